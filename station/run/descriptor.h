// A test kind as the run declares it, once, beside its sequence (seq_*.cpp): what the profile
// and `requester list` know of it (TestKind: its name, its instance syntax, what it checks, how
// its profile entry is read and a row described, whether it may run in the background) and the
// sequence that runs each of its rows. Every part is a reference or a value: a kind declared
// without its sequence, its entry parser or its describer does not build. The table of the
// kinds is catalogue.cpp.
//
// And what the kinds' entry parsers and describers share.
#pragma once

#include "model/test_kind.h"
#include "run/sequence.h"

#include <string>
#include <vector>

namespace factory {

struct TestDescriptor {
    TestKind kind;
    Sequence &run;
};

// The entry of a kind without parameters: one row, named after the test; described by "".
void parseNoParams(Reader &entry, const std::string &test, std::vector<TestSpec> *rows);
std::string describeNoParams(const TestSpec &row);

// How long an output stays on for the operator to judge it: the entry's "hold_ms" (500 without
// it), and its text in a row's description (", hold_ms 500").
int entryHoldMs(Reader &entry);
std::string holdText(int ms);

} // namespace factory
