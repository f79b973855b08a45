// requester run's mode and the golden handset against the real daemon on a simulated handset:
// production runs only a profile the station approves (refused at the start otherwise, nothing
// run), engineering any, each run stored with its mode; a golden handset's serial runs the
// station's golden profile, its run stored flagged and judged against the first accepted one.
#include "handset.h"
#include "program.h"
#include "store/store.h"

#include "model/profile.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

namespace {

using handset::Handset;

const char kProfile[] = R"({"name": "model-a", "tests": [{"test": "version"}]})";
const char kGolden[] = R"({"name": "golden-a", "tests": [{"test": "version"},
    {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]}]})";

class RunMode : public testing::Test {
  protected:
    void SetUp() override {
        dir = program::programTempDir("/tmp/qvrunmode.XXXXXX");
        ASSERT_FALSE(dir.empty());
        profile = program::programWrite(dir, "p.json", kProfile);
        program::programWrite(dir, "g.json", kGolden);
        db = dir + "/store.db";
    }
    void TearDown() override { program::programRun("/bin/rm", {"-rf", dir}, "/dev/null"); }

    // A run on a fresh handset with the station file `station` and `more` options.
    int run(const std::string &station, const std::vector<std::string> &more, std::string *out) {
        Handset phone;
        phone.installTestDriver();
        pid_t pid = phone.startDaemon();
        phone.setGpioLevel(5, 0);
        std::vector<std::string> args{"run",
                                      "--profile",
                                      profile,
                                      "--station",
                                      program::programWrite(dir, "s.json", station),
                                      "--store",
                                      db,
                                      "--expect-pid",
                                      std::to_string(pid)};
        args.insert(args.end(), more.begin(), more.end());
        std::string log = dir + "/out.txt";
        int status = program::programRun(QV_REQUESTER_BIN, args, log);
        *out = program::programRead(log);
        return status;
    }
    // The stored runs: "SERIAL PROFILE MODE GOLDEN ACCEPTED", a line each, in the order stored.
    std::vector<std::string> stored() {
        std::string error;
        auto s = station::storeOpen(db, 0, &error);
        EXPECT_TRUE(s) << error;
        std::vector<station::Cells> rows;
        std::vector<std::string> v;
        if (s && s->db->exec("SELECT serial || ' ' || profile_name || ' ' || mode || ' ' ||"
                             " golden || ' ' || golden_accepted FROM runs ORDER BY id",
                             {}, &rows))
            for (const auto &r : rows)
                v.push_back(station::cellText(r[0]));
        return v;
    }

    std::string dir, profile, db;
};

TEST_F(RunMode, ProductionRunsOnlyApprovedProfiles) {
    std::string sha = station::sha256Hex(kProfile), other(64, 'f'), out;
    std::string approvesOther = R"({"name": "st", "approved_profiles": [")" + other + R"("]})";
    EXPECT_EQ(run(approvesOther, {"--serial", "SN1"}, &out), 1) << out;
    EXPECT_NE(out.find("requester run: profile model-a (sha256 " + sha +
                       ") is not one of the station's approved profiles"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("stored in"), std::string::npos) << out;
    // A trial runs it, stored as engineering's.
    EXPECT_EQ(run(approvesOther, {"--serial", "SN1", "--mode", "engineering"}, &out), 0) << out;
    // Approved: production's.
    EXPECT_EQ(run(R"({"name": "st", "approved_profiles": [")" + sha + R"("]})", {"--serial", "SN2"},
                  &out),
              0)
        << out;
    EXPECT_EQ(stored(), (std::vector<std::string>{"SN1 model-a engineering 0 0",
                                                  "SN2 model-a production 0 0"}));
    // A mode of neither.
    EXPECT_EQ(run(approvesOther, {"--serial", "SN3", "--mode", "trial"}, &out), 1) << out;
    EXPECT_NE(out.find("bad --mode trial (production or engineering)"), std::string::npos) << out;
}

// The golden serial runs the golden profile (whatever --profile says, approved or not), stored
// flagged; its first accepted run is the reference of the next.
TEST_F(RunMode, AGoldenSerialRunsTheGoldenProfile) {
    const std::string station =
        R"({"name": "st", "approved_profiles": [], "golden": {"serials": ["GOLD-1"],
            "profile": "g.json", "tolerance": {"level": 0}}})";
    std::string out;
    EXPECT_EQ(run(station, {"--serial", "GOLD-1"}, &out), 0) << out;
    EXPECT_NE(out.find("2 tests: 2 passed"), std::string::npos) << out;
    EXPECT_NE(out.find("; golden run accepted: the first, the reference"), std::string::npos)
        << out;
    EXPECT_EQ(run(station, {"--serial", "GOLD-1"}, &out), 0) << out;
    EXPECT_NE(out.find("; golden run accepted: within tolerance of run "), std::string::npos)
        << out;
    EXPECT_EQ(run(station, {"--serial", "GOLD-1", "version"}, &out), 1) << out;
    EXPECT_NE(out.find("GOLD-1 is a golden handset: it runs the whole golden profile"),
              std::string::npos)
        << out;
    EXPECT_EQ(stored(), (std::vector<std::string>{"GOLD-1 golden-a production 1 1",
                                                  "GOLD-1 golden-a production 1 1"}));
}

} // namespace
