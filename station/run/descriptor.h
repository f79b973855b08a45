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

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace station {

// A request that closes what a row of a test may have left open (the undo of one of its
// opens), sent before a run's first test: a requester that was killed leaves the handset as its
// last row had it. Sent whether or not anything is open: a close answered -1 found nothing.
struct ColdClose {
    uint8_t sub;
    uint8_t size; // of the payload's bytes used
    uint8_t payload[3];
};
struct ColdCloses {
    const ColdClose *at = nullptr;
    size_t count = 0;
};
template <size_t N> constexpr ColdCloses coldCloses(const ColdClose (&list)[N]) {
    return ColdCloses{list, N};
}

struct TestDescriptor {
    TestKind kind;
    Sequence &run;
    ColdCloses cold = {}; // what a run closes of this test's before its first test
    // What a row keeps with the run of its own (Ctx::keep), as the docs name it; null: nothing.
    const char *keeps = nullptr;
};

// The entry of a kind without parameters: one row, named after the test; described by "".
void parseNoParams(Reader &entry, const std::string &test, std::vector<TestSpec> *rows);
std::string describeNoParams(const TestSpec &row);

// How long an output stays on for the operator to judge it: the entry's "hold_ms" (500 without
// it), and its text in a row's description (", hold_ms 500").
int entryHoldMs(Reader &entry);
std::string holdText(int ms);

} // namespace station
