// A golden run's reference in the store: the first accepted golden run of its serial on its
// station with its golden profile, whatever was stored after it or beside it.
#include "line/line_store.h"
#include "program.h"
#include "records.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Stored {
    long id;
    const char *serial, *station;
    char profile; // the profile's SHA-256: 64 of this digit
    bool golden, accepted;
    int64_t atMs;
};

TEST(GoldenReference, TheFirstAcceptedOfItsSerialStationAndProfile) {
    std::string dir = program::programTempDir("/tmp/qvgoldref.XXXXXX");
    ASSERT_FALSE(dir.empty());
    std::string db = dir + "/store.db", error;
    const int64_t t0 = 1766300400000;
    const Stored runs[] = {
        {1, "G1", "line-1", 'a', true, false, t0},        // not accepted
        {2, "G1", "line-1", 'a', false, false, t0 + 1},   // no golden run (a production one)
        {3, "G2", "line-1", 'a', true, true, t0 + 2},     // another golden handset
        {4, "G1", "line-2", 'a', true, true, t0 + 3},     // another station
        {5, "G1", "line-1", 'b', true, true, t0 + 4},     // another golden profile
        {6, "G1", "line-1", 'a', true, true, t0 + 5},     // the reference
        {7, "G1", "line-1", 'a', true, true, t0 + 6},     // accepted after it
        {8, "G1", "line-1", 'a', true, true, t0 - 99999}, // stored later, placed before: first
    };
    {
        auto s = station::storeOpen(db, 0, &error);
        ASSERT_TRUE(s) << error;
        for (const Stored &r : runs) {
            station::Record rec = records::run(records::idOf(r.id), r.serial, r.atMs);
            rec.stationName = r.station;
            rec.profileSha256 = std::string(64, r.profile);
            rec.golden = r.golden;
            rec.goldenAccepted = r.accepted;
            ASSERT_EQ(station::storePut(*s, rec, &error), 1) << error;
        }
    }
    struct {
        const char *serial, *station;
        char profile;
        long want; // 0: none
    } cases[] = {
        {"G1", "line-1", 'a', 8}, {"G1", "line-1", 'b', 5}, {"G1", "line-2", 'a', 4},
        {"G2", "line-1", 'a', 3}, {"G2", "line-2", 'a', 0}, {"G3", "line-1", 'a', 0},
    };
    for (const auto &c : cases) {
        station::Record run = records::run(records::idOf(99), c.serial, t0 + 10);
        run.stationName = c.station;
        run.profileSha256 = std::string(64, c.profile);
        station::Record ref;
        int found = station::goldenReference(db, 0, run, &ref, &error);
        EXPECT_EQ(found, c.want ? 1 : 0) << c.serial << " " << c.station << ": " << error;
        if (found == 1) {
            EXPECT_EQ(ref.runId, records::idOf(c.want)) << c.serial << " " << c.station;
        }
    }
    // A store that can't be read: not accepted, saying why.
    station::GoldenSettings settings;
    station::Record run = records::run(records::idOf(99), "G1", t0);
    run.outcome = station::Outcome::Pass;
    station::goldenJudge(settings, dir + "/none/store.db", 0, &run);
    EXPECT_FALSE(run.goldenAccepted);
    EXPECT_EQ(run.goldenCheck.rfind("not accepted: the reference can't be read: ", 0), 0u)
        << run.goldenCheck;
    program::programRun("/bin/rm", {"-rf", dir}, "/dev/null");
}

} // namespace
