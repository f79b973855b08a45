// A finished run into the result store, and the store checked before the first run.
#include "line/line_store.h"

#include "model/golden.h"
#include "store/store.h"
#include "store/store_spool.h"

#include <stdio.h>

namespace station {

int storeAfterRun(const Record &rec, const std::string &url, const std::string &spool, int storeMs,
                  int status, const std::string &errWho, const std::string &outWho,
                  std::string *notStored) {
    station::Target t;
    t.url = url;
    t.spool = spool;
    t.storeMs = storeMs;
    t.warn = [&errWho](const std::string &w) {
        fprintf(stderr, "%s%s\n", errWho.c_str(), w.c_str());
    };
    std::string line;
    int r = station::storeRun(t, rec, &line);
    fprintf(r < 0 ? stderr : stdout, "%s%s\n", (r < 0 ? errWho : outWho).c_str(), line.c_str());
    fflush(stdout);
    if (notStored) {
        // The line says "run ID not stored: WHY": the why.
        const std::string said = "run " + rec.runId + " not stored: ";
        *notStored = r >= 0                                    ? ""
                     : line.compare(0, said.size(), said) == 0 ? line.substr(said.size())
                                                               : line;
    }
    // Kept in the spool: the run's own status. Stored nowhere: a report not written.
    return r < 0 && status == 0 ? 5 : status;
}

int goldenReference(const std::string &url, int storeMs, const Record &run, Record *out,
                    std::string *error) {
    std::unique_ptr<station::Store> s = station::storeOpen(url, storeMs, error, StoreAccess::Read);
    if (!s)
        return -1;
    std::vector<Cells> rows;
    if (!s->db->exec("SELECT run_id FROM runs WHERE golden = 1 AND golden_accepted = 1 AND"
                     " serial = $1 AND station_name = $2 AND profile_sha256 = $3"
                     " ORDER BY placed_ms, id LIMIT 1",
                     {run.serial, run.stationName, run.profileSha256}, &rows))
        return *error = s->db->error(), -1;
    if (rows.empty())
        return 0;
    return station::storeGet(*s, cellText(rows[0][0]), out, error);
}

void goldenJudge(const GoldenSettings &settings, const std::string &url, int storeMs, Record *run) {
    Record reference;
    std::string error;
    int found = url.empty() ? 0 : goldenReference(url, storeMs, *run, &reference, &error);
    if (found < 0) {
        run->goldenAccepted = false;
        run->goldenCheck = "not accepted: the reference can't be read: " + error;
        return;
    }
    goldenVerify(settings, found > 0 ? &reference : nullptr, run);
}

bool storeCheck(const std::string &url, const std::string &spool, const std::string &errWho,
                std::string *error) {
    for (const std::string *u : {&url, &spool})
        if (!u->empty() && !station::storeCheckUrl(*u, error))
            return false;
    if (!spool.empty() && station::storeIsPostgres(spool))
        return *error = "the spool is a local SQLite file, not " + spool, false;
    // A SQLite store is opened and written to (a row taken back) now: one that can't take the
    // run is found before it runs, not after under the run's own status. A server is not
    // reached now: the spool is there for one that is away.
    if (!station::storeIsPostgres(url)) {
        std::unique_ptr<station::Store> s = station::storeOpen(url, 0, error);
        if (!s || !station::storeCheckWritable(*s, error))
            return false;
    }
    if (!spool.empty()) {
        // A spool that can't be opened never stops the station: moved aside, a new one.
        std::string aside, damage;
        if (!station::spoolOpen(spool, &aside, &damage, error))
            return false;
        if (!aside.empty()) {
            station::Target t;
            t.url = url;
            t.spool = spool;
            fprintf(stderr, "%s%s\n", errWho.c_str(),
                    station::spoolWarning(t, aside, damage).c_str());
        }
    }
    return true;
}

} // namespace station
