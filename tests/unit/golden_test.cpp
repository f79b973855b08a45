// The station file's production keys ("approved_profiles", "golden") as read and as refused, a
// golden run judged against its reference, and the slots' lock over time.
#include "model/golden.h"
#include "model/profile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using station::Outcome;
using station::Record;

TEST(StationGolden, ReadAndRefused) {
    std::string sha(64, 'a');
    struct {
        const char *what, *file, *error; // error "": read
    } cases[] = {
        {"both keys", R"({"name": "s", "approved_profiles": ["SHA"],
            "golden": {"serials": ["G1", "G2"], "profile": "g.json", "every_h": 8,
                       "tolerance": {"wifi/signal_dbm": 3, "level[0]": 250.5}}})",
         ""},
        {"an approved list of no profile: production runs none",
         R"({"name": "s", "approved_profiles": []})", ""},
        {"not a SHA-256", R"({"name": "s", "approved_profiles": ["ABC"]})",
         "st/s.json: approved_profiles[0]: expected a profile's SHA-256"},
        {"no serial", R"({"name": "s", "golden": {"serials": [], "profile": "g.json"}})",
         "st/s.json: golden: key \"serials\": expected at least one serial"},
        {"no profile", R"({"name": "s", "golden": {"serials": ["G1"]}})",
         "st/s.json: golden: key \"profile\": missing"},
        {"a tolerance below 0", R"({"name": "s", "golden": {"serials": ["G1"], "profile": "g.json",
            "tolerance": {"level": -1}}})",
         "st/s.json: golden: key \"tolerance\": \"level\": expected a number of at least 0"},
        {"a key of its own",
         R"({"name": "s", "golden": {"serials": ["G1"], "profile": "g.json", "hours": 2}})",
         "st/s.json: golden: key \"hours\": unknown key"},
        {"every_h of 0",
         R"({"name": "s", "golden": {"serials": ["G1"], "profile": "g.json", "every_h": 0}})",
         "st/s.json: golden: key \"every_h\""},
    };
    for (const auto &c : cases) {
        std::string text = c.file, error;
        for (size_t at; (at = text.find("SHA")) != std::string::npos;)
            text.replace(at, 3, sha);
        station::Station st;
        bool ok = station::parseStation(text, "st/s.json", &st, &error);
        if (!*c.error) {
            EXPECT_TRUE(ok) << c.what << ": " << error;
            continue;
        }
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    }
    station::Station st;
    std::string error;
    ASSERT_TRUE(station::parseStation(R"({"name": "s", "approved_profiles": [")" + sha +
                                          R"("], "golden": {"serials": ["G1"],
            "profile": "g.json", "every_h": 8, "tolerance": {"wifi/signal_dbm": 3}}})",
                                      "st/s.json", &st, &error))
        << error;
    // The golden profile beside the station file; the serials and the tolerances as given.
    EXPECT_EQ(st.golden.profile, "st/g.json");
    EXPECT_EQ(st.golden.everyH, 8);
    ASSERT_EQ(st.golden.tolerance.size(), 1u);
    EXPECT_EQ(st.golden.tolerance[0].second, 3);
    EXPECT_TRUE(station::goldenSerial(st, "G1"));
    EXPECT_FALSE(station::goldenSerial(st, "G2"));
    EXPECT_FALSE(station::goldenSerial(st, ""));
    station::Profile approved, other, builtin;
    approved.name = "a";
    approved.hash = sha;
    other.name = "b";
    other.hash = std::string(64, 'c');
    EXPECT_EQ(station::profileUnapproved(approved, st), "");
    EXPECT_NE(station::profileUnapproved(other, st).find("profile b (sha256 ccc"),
              std::string::npos);
    EXPECT_NE(station::profileUnapproved(builtin, st).find("none: the built-in profile"),
              std::string::npos);
    // Without the key, any profile.
    EXPECT_EQ(station::profileUnapproved(other, station::Station()), "");
}

Record goldenRun(Outcome outcome, std::vector<std::pair<const char *, double>> wifi) {
    Record rec;
    rec.runId = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    rec.outcome = outcome;
    station::Row row;
    row.name = "wifi";
    for (const auto &m : wifi) {
        station::Measurement x;
        x.name = m.first;
        x.value = m.second;
        row.measurements.push_back(x);
    }
    rec.rows.push_back(row);
    station::Row audio;
    audio.name = "audio-in[builtin]";
    station::Measurement level;
    level.name = "level[0]";
    level.value = 5000;
    audio.measurements.push_back(level);
    rec.rows.push_back(audio);
    return rec;
}

TEST(GoldenVerify, AgainstTheReference) {
    station::GoldenSettings settings;
    settings.serials = {"G1"};
    settings.tolerance = {{"wifi/signal_dbm", 3}, {"level[0]", 100}};
    Record reference = goldenRun(Outcome::Pass, {{"signal_dbm", -42}, {"access_points", 2}});
    struct {
        const char *what;
        Record run;
        bool withReference;
        bool accepted;
        const char *check;
    } cases[] = {
        {"the first: the reference itself",
         goldenRun(Outcome::Pass, {{"signal_dbm", -60}, {"access_points", 2}}), false, true,
         "accepted: the first, the reference"},
        {"within tolerance, at its edge; a measurement named nowhere not compared",
         goldenRun(Outcome::Pass, {{"signal_dbm", -45}, {"access_points", 9}}), true, true,
         "accepted: within tolerance of run 0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"},
        {"outside it", goldenRun(Outcome::Pass, {{"signal_dbm", -45.5}, {"access_points", 2}}),
         true, false, "not accepted: wifi/signal_dbm -45.5 off the reference's -42 by more than 3"},
        {"a failed run, its values aside",
         goldenRun(Outcome::Fail, {{"signal_dbm", -42}, {"access_points", 2}}), true, false,
         "not accepted: the golden run did not pass (fail)"},
        {"a tolerance naming a measurement the run lacks", goldenRun(Outcome::Pass, {}), true,
         false, "not accepted: wifi/signal_dbm not measured"},
    };
    for (auto &c : cases) {
        station::goldenVerify(settings, c.withReference ? &reference : nullptr, &c.run);
        EXPECT_EQ(c.run.goldenAccepted, c.accepted) << c.what;
        EXPECT_EQ(c.run.goldenCheck, c.check) << c.what;
    }
    // A measurement the reference lacks can't be compared.
    Record noLevel = reference;
    noLevel.rows.pop_back();
    Record run = goldenRun(Outcome::Pass, {{"signal_dbm", -42}});
    station::goldenVerify(settings, &noLevel, &run);
    EXPECT_FALSE(run.goldenAccepted);
    EXPECT_EQ(run.goldenCheck, "not accepted: audio-in[builtin]/level[0] not in the reference");
}

TEST(GoldenLock, LockedUntilVerifiedAndAgainAfterItsHours) {
    const int64_t h = 3600000;
    station::GoldenLock every8(8), once(0);
    EXPECT_TRUE(every8.locked("A1", 0)); // at the start
    every8.verified("A1", 10 * h);
    EXPECT_FALSE(every8.locked("A1", 10 * h));
    EXPECT_FALSE(every8.locked("A1", 18 * h - 1));
    EXPECT_TRUE(every8.locked("A1", 18 * h));
    EXPECT_TRUE(every8.locked("A2", 10 * h)); // each slot its own
    once.verified("A1", 0);
    EXPECT_FALSE(once.locked("A1", 1000 * h));
    once.doubted("A1"); // a golden run not accepted
    EXPECT_TRUE(once.locked("A1", 1000 * h));
}

} // namespace
