// What the profile and `requester list` know of the tests: a test kind (TestKind), the
// catalogue of the kinds a profile may name (Catalogue), and the rows a profile names
// (TestSpec).
//
// This room names no test. Each kind is declared once by the run, beside the sequence that runs
// it (run/seq_*.cpp, the table in run/catalogue.cpp): the profile's parser and the list take
// the kinds from there as a Catalogue.
#pragma once

#include <any>
#include <string>
#include <vector>

namespace station {

class Reader;

// One row a profile names: a test, or one instance of a test ("gpio[5]").
struct TestSpec {
    std::string test;  // its kind's name
    std::string name;  // row name: the test's name, or its instance name
    std::any params;   // its kind's own parameters, as its entry parser made them (paramsOf)
    int retries = 0;   // a failed row runs again up to this many times
    int timeoutMs = 0; // each attempt's time, judged between requests (0: none)
};

// A row of a kind's entry; `params` empty for a kind without parameters.
template <class P> TestSpec makeSpec(const std::string &test, const std::string &name, P params) {
    TestSpec t;
    t.test = test;
    t.name = name;
    t.params = std::move(params);
    return t;
}
inline TestSpec makeSpec(const std::string &test, const std::string &name) {
    TestSpec t;
    t.test = test;
    t.name = name;
    return t;
}

// A row's parameters of type P (std::bad_any_cast for a row of another kind: the caller's
// fault); paramsIf: null for another type.
template <class P> const P &paramsOf(const TestSpec &t) {
    return std::any_cast<const P &>(t.params);
}
template <class P> const P *paramsIf(const TestSpec &t) { return std::any_cast<P>(&t.params); }

// The rows of one profile entry of kind `test`, read from `entry` (its "test", "retries" and
// "timeout_ms" already taken; a fault goes through `entry`, which names the entry).
using EntryParser = void(Reader &entry, const std::string &test, std::vector<TestSpec> *rows);
// A row's parameters and limits as the profile names them ("gpio 5, level 0"); "" for none.
using RowDescriber = std::string(const TestSpec &row);

// A test kind as the profile and the list see it. The parser and the describer are references:
// a kind without them does not build.
struct TestKind {
    const char *name;     // as a profile names it ("keypad")
    const char *instance; // how its instances are named ("key[NAME]"), or "" when it has none
    const char *checks;   // what it checks, one line
    EntryParser &parse;
    RowDescriber &describe;
    // 0: it runs in the foreground only. N: it may run in the background while the other rows
    // run (the daemon runs it on threads of its own between requests), and a profile's default
    // "overlap" names it N-th.
    int background;
};

// The kinds a profile may name, in the order `requester list` shows them.
class Catalogue {
  public:
    explicit Catalogue(std::vector<const TestKind *> kinds);

    const std::vector<const TestKind *> &kinds() const { return kinds_; }
    const TestKind *find(const std::string &name) const; // null: no such kind
    // The kinds that may run in the background, as a profile's "overlap" names them by
    // default.
    const std::vector<std::string> &overlapDefault() const { return overlap_; }
    bool overlapAllowed(const std::string &name) const;
    // `row` as its kind describes it; "" for a row of no kind of the catalogue.
    std::string describe(const TestSpec &row) const;

  private:
    std::vector<const TestKind *> kinds_;
    std::vector<std::string> overlap_;
};

} // namespace station
