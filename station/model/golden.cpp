// A golden run judged against its reference, and the slots' lock.
#include "model/golden.h"

#include "model/format.h"

#include <math.h>

#include <vector>

namespace station {

namespace {

// The tolerance of a row's measurement: its "ROW/NAME" key first, then its "NAME" key; none:
// the measurement is not compared.
const double *toleranceOf(const GoldenSettings &settings, const std::string &row,
                          const std::string &name) {
    for (const std::string &key : {row + "/" + name, name})
        for (const auto &t : settings.tolerance)
            if (t.first == key)
                return &t.second;
    return nullptr;
}

const Measurement *measurementOf(const Record &rec, const std::string &row,
                                 const std::string &name) {
    for (const Row &r : rec.rows)
        if (r.name == row)
            for (const Measurement &m : r.measurements)
                if (m.name == name)
                    return &m;
    return nullptr;
}

} // namespace

void goldenVerify(const GoldenSettings &settings, const Record *reference, Record *run) {
    run->goldenAccepted = false;
    if (run->outcome != Outcome::Pass) {
        run->goldenCheck = std::string("not accepted: the golden run did not pass (") +
                           outcomeName(run->outcome) + ")";
        return;
    }
    // Every tolerance must find its measurement: a key that names none verifies nothing.
    std::vector<std::string> faults;
    for (const auto &t : settings.tolerance) {
        bool found = false;
        for (const Row &r : run->rows)
            for (const Measurement &m : r.measurements)
                found = found || t.first == r.name + "/" + m.name || t.first == m.name;
        if (!found)
            faults.push_back(t.first + " not measured");
    }
    if (reference) {
        for (const Row &r : run->rows)
            for (const Measurement &m : r.measurements) {
                const double *tol = toleranceOf(settings, r.name, m.name);
                if (!tol)
                    continue;
                const Measurement *ref = measurementOf(*reference, r.name, m.name);
                if (!ref)
                    faults.push_back(r.name + "/" + m.name + " not in the reference");
                else if (!(fabs(m.value - ref->value) <= *tol))
                    faults.push_back(fmt("%s/%s %.6g off the reference's %.6g by more than %.6g",
                                         r.name.c_str(), m.name.c_str(), m.value, ref->value,
                                         *tol));
            }
    }
    if (!faults.empty()) {
        std::string why;
        for (const auto &f : faults)
            why += (why.empty() ? "" : "; ") + f;
        run->goldenCheck = "not accepted: " + why;
        return;
    }
    run->goldenAccepted = true;
    run->goldenCheck = reference ? "accepted: within tolerance of run " + reference->runId
                                 : "accepted: the first, the reference";
}

bool GoldenLock::locked(const std::string &slot, int64_t nowMs) {
    std::lock_guard<std::mutex> g(m_);
    auto it = verifiedMs_.find(slot);
    return it == verifiedMs_.end() || (everyMs_ > 0 && nowMs - it->second >= everyMs_);
}

void GoldenLock::verified(const std::string &slot, int64_t nowMs) {
    std::lock_guard<std::mutex> g(m_);
    verifiedMs_[slot] = nowMs;
}

} // namespace station

namespace station {

void GoldenLock::doubted(const std::string &slot) {
    std::lock_guard<std::mutex> g(m_);
    verifiedMs_.erase(slot);
}

} // namespace station
