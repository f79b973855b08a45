// The catalogue of test kinds: the lookups that the profile, the list and the runner make.
#include "model/test_kind.h"

#include <algorithm>

namespace station {

// Keeps the pointers, not copies, so the kinds must outlive the catalogue. The sort works on a
// separate list, which leaves kinds_ in the order given.
Catalogue::Catalogue(std::vector<const TestKind *> kinds) : kinds_(std::move(kinds)) {
    std::vector<const TestKind *> background;
    for (const TestKind *k : kinds_)
        if (k->background > 0)
            background.push_back(k);
    // Backgrounds of 2, 0 and 1 give the third kind's name, then the first's; equal numbers stay
    // in catalogue order.
    std::stable_sort(
        background.begin(), background.end(),
        [](const TestKind *a, const TestKind *b) { return a->background < b->background; });
    for (const TestKind *k : background)
        overlap_.push_back(k->name);
}

// Compares the text, not the pointers; of two kinds with one name the first wins.
const TestKind *Catalogue::find(const std::string &name) const {
    for (const TestKind *k : kinds_)
        if (name == k->name)
            return k;
    return nullptr;
}

bool Catalogue::overlapAllowed(const std::string &name) const {
    const TestKind *k = find(name);
    return k && k->background > 0;
}

std::string Catalogue::describe(const TestSpec &row) const {
    const TestKind *k = find(row.test);
    return k ? k->describe(row) : "";
}

} // namespace station
