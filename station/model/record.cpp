// The names of results and outcomes as the reports and the store write them, and the exit
// status of a run, where the yield places it and what it is put down to.
#include "model/record.h"

namespace station {

// resultFromName compares with these texts, so changing one also changes which stored or reported
// names can be read back.
const char *resultName(Result r) {
    switch (r) {
    case Result::Pass:
        return "PASS";
    case Result::Fail:
        return "FAIL";
    case Result::Done:
        return "DONE";
    case Result::Skip:
        return "SKIP";
    case Result::Aborted:
        return "ABORTED";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

const char *outcomeName(Outcome o) {
    switch (o) {
    case Outcome::Pass:
        return "pass";
    case Outcome::Fail:
        return "fail";
    case Outcome::Aborted:
        return "aborted";
    case Outcome::LinkLost:
        return "link-lost";
    case Outcome::Refused:
        return "refused";
    case Outcome::NotTested:
        return "not-tested";
    case Outcome::StationFault:
        return "station-fault";
    }
    return "?";
}

std::optional<Result> resultFromName(const std::string &name) {
    // A new enumerator has to be added to this list as well, or its name is not recognised. The
    // comparison minds case: "pass" is no result here.
    for (Result r : {Result::Pass, Result::Fail, Result::Done, Result::Skip, Result::Aborted})
        if (name == resultName(r))
            return r;
    return std::nullopt;
}

std::optional<Outcome> outcomeFromName(const std::string &name) {
    for (Outcome o : {Outcome::Pass, Outcome::Fail, Outcome::Aborted, Outcome::LinkLost,
                      Outcome::Refused, Outcome::NotTested, Outcome::StationFault})
        if (name == outcomeName(o))
            return o;
    return std::nullopt;
}

CauseCategory causeCategory(Outcome o) {
    switch (o) {
    case Outcome::Pass:
        return CauseCategory::None;
    case Outcome::Fail:
        return CauseCategory::Handset;
    case Outcome::NotTested:
        return CauseCategory::NotTested;
    case Outcome::Aborted:
    case Outcome::LinkLost:
    case Outcome::Refused:
    case Outcome::StationFault:
        break;
    }
    return CauseCategory::Station;
}

const char *causeCategoryName(CauseCategory c) {
    switch (c) {
    case CauseCategory::None:
        return "";
    case CauseCategory::Handset:
        return "handset";
    case CauseCategory::Station:
        return "station";
    case CauseCategory::NotTested:
        return "not-tested";
    }
    return "";
}

const char *runModeName(RunMode m) {
    return m == RunMode::Engineering ? "engineering" : "production";
}

std::optional<RunMode> runModeFromName(const std::string &name) {
    for (RunMode m : {RunMode::Production, RunMode::Engineering})
        if (name == runModeName(m))
            return m;
    return std::nullopt;
}

// Any result but Fail is written as "pass".
const char *measurementOutcomeName(Result r) { return r == Result::Fail ? "fail" : "pass"; }

std::optional<Result> measurementOutcomeFromName(const std::string &name) {
    if (name == "pass")
        return Result::Pass;
    if (name == "fail")
        return Result::Fail;
    return std::nullopt;
}

// Limits 115 and 115 ask for one value; a single limit never does.
bool exactLimits(const std::optional<double> &low, const std::optional<double> &high) {
    return low && high && *low == *high;
}

int exitStatus(const Record &rec) {
    if (rec.outcome == Outcome::Refused)
        return 1;
    if (rec.outcome == Outcome::LinkLost || rec.outcome == Outcome::NotTested ||
        rec.outcome == Outcome::StationFault)
        return 2;
    if (rec.outcome == Outcome::Aborted)
        return 4;
    for (const auto &r : rec.rows)
        if (r.result == Result::Fail)
            return 3;
    return 0;
}

int64_t placedMs(const Record &rec) {
    // Without an import time the start is used even for a suspect clock, since 0 would place the
    // run in 1970.
    return rec.clockSuspect && rec.importedMs ? rec.importedMs : rec.startMs;
}

bool testedHandset(const Record &rec) {
    if (rec.outcome == Outcome::Aborted || rec.outcome == Outcome::NotTested ||
        rec.outcome == Outcome::StationFault)
        return false;
    for (const auto &r : rec.rows)
        if (r.attempts > 0)
            return true;
    return false;
}

std::string runCause(const Record &rec) {
    if (rec.outcome == Outcome::Pass)
        return "";
    // A run the station ended (a lost link: the row it cut short failed) or that tested nothing
    // is put down to its reason, not to a row.
    if (!testedHandset(rec) || causeCategory(rec.outcome) != CauseCategory::Handset)
        return rec.reason.empty() ? outcomeName(rec.outcome) : rec.reason;
    for (const auto &r : rec.rows) {
        if (r.result != Result::Fail)
            continue;
        for (const auto &m : r.measurements)
            if (m.outcome == Result::Fail)
                return r.name + ": " + m.name;
        return r.detail.empty() ? r.name : r.detail;
    }
    if (!rec.reason.empty())
        return rec.reason;
    return outcomeName(rec.outcome);
}

} // namespace station
