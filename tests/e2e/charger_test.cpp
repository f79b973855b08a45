// The charger test end to end, on plain files in place of the power-supply class: the switch
// bytes written, and the current check with its real-time average and fuel-gauge fallback.
#include "daemon_fixture.h"

#include <filesystem>

namespace {

using handset::Handset;

// The subcommand of the charger test; the action is the first payload byte.
constexpr uint8_t kCharger = 18;
constexpr uint8_t kEnable = 1, kCheck = 2, kStop = 3;
// What a current file holds: its text, or one of these.
const std::string kMissing = "(missing)", kDirectory = "(directory)";

// Adds a way to swap the current files while the daemon runs, so one daemon can serve many
// readings.
class ChargerTest : public DaemonTest {
  protected:
    void setFile(const std::string &rel, const std::string &content) {
        // The old entry goes first because a case may need a file where the previous one left a
        // directory, or the reverse. For a missing file, this removal is the whole job.
        std::filesystem::remove_all(hs.path(rel));
        if (content == kDirectory)
            hs.makeDir(rel);
        else if (content != kMissing)
            hs.writeFile(rel, content);
    }
};

TEST_F(ChargerTest, SwitchBytes) {
    hs.withCharger();
    start();
    const struct {
        uint8_t action;
        std::string bytes;
    } cases[] = {{kEnable, std::string("0\0", 2)},
                 {kStop, std::string("1\0", 2)},
                 {0, std::string("1\0", 2)},
                 {4, std::string("1\0", 2)},
                 {kEnable, std::string("0\0", 2)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.action));
        station::Reply r = ask(kCharger, {c.action});
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(hs.readFile(Handset::kStopCharge), c.bytes);
    }
    EXPECT_EQ(hs.countLog("[ batEnableCharger ++ ]"), 3); // actions 0 and 4 touch nothing
}

TEST_F(ChargerTest, WithoutTheSwitchEnablingFailsAndCreatesNothing) {
    start();
    expectFailureOnly(kCharger, {kEnable});
    expectFailureOnly(kCharger, {kStop});
    // Enable and stop both go through the same function, so the message is expected twice.
    EXPECT_EQ(hs.countLog("batEnableCharger(): open '/sys/class/power_supply/battery/stop_charge' "
                          "error: No such file or directory"),
              2);
    EXPECT_FALSE(hs.exists(Handset::kStopCharge));
}

TEST_F(ChargerTest, CurrentCheck) {
    const struct {
        const char *name;
        std::string realTime, fgu;
        int result;
        std::vector<std::string> logged;
        bool fguAsked;
    } cases[] = {
        {"average 51 passes",
         "51\n",
         kMissing,
         0,
         {"batGetRealTimeCurrent(): curr = 1020,num = 20"},
         false},
        {"average 50 fails, the fuel gauge passes",
         "50\n",
         "1\n",
         0,
         {"batGetRealTimeCurrent(): curr = 50, min = 50", "batGetFGUCurrent(): fgu_current = 1"},
         true},
        {"fuel gauge 0", "50\n", "0\n", -1, {"batGetFGUCurrent(): fgu_current = 0"}, true},
        {"discharging",
         "-120\n",
         "-35\n",
         -1,
         {"curr = -2400,num = 20", "curr = -120, min = 50", "fgu_current = -35"},
         true},
        {"readings past the int range",
         "99999999999\n",
         kMissing,
         0,
         {"batGetRealTimeCurrent(): curr = 42949672940,num = 20"},
         false},
        {"readings below the int range",
         "-99999999999\n",
         "7\n",
         0,
         {"curr = -42949672960,num = 20", "curr = -2147483648, min = 50"},
         true},
        {"no number", "none\n", "n/a\n", -1, {"curr = 0,num = 20", "fgu_current = 0"}, true},
        {"no real-time file",
         kMissing,
         "3\n",
         0,
         {"batGetRealTimeCurrent(): open '/sys/class/power_supply/battery/real_time_current' "
          "error: No such file or directory"},
         true},
        {"real-time read fails",
         kDirectory,
         "2\n",
         0,
         {"batGetRealTimeCurrent(): read RealTimeCurrent error: Is a directory",
          "curr = 0,num = 20"},
         true},
        {"no fuel gauge",
         "0\n",
         kMissing,
         -1,
         {"batGetFGUCurrent(): open '/sys/class/power_supply/zelkfgu/fgu_current' error: No such "
          "file or directory"},
         true},
        {"fuel gauge read fails",
         "0\n",
         kDirectory,
         -1,
         {"batGetFGUCurrent(): read batGetFGUCurrent error: Is a directory"},
         true},
    };
    hs.withCharger();
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setFile(Handset::kRealTimeCurrent, c.realTime);
        setFile(Handset::kFguCurrent, c.fgu);
        std::vector<int> before;
        for (const auto &line : c.logged)
            before.push_back(hs.countLog(line));
        int fgu = hs.countLog("[ batGetFGUCurrent ++ ]");
        station::Reply r = ask(kCharger, {kCheck});
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(r.data.empty());
        for (size_t i = 0; i < c.logged.size(); i++)
            EXPECT_EQ(hs.countLog(c.logged[i]), before[i] + 1) << c.logged[i];
        EXPECT_EQ(hs.countLog("[ batGetFGUCurrent ++ ]") - fgu, c.fguAsked ? 1 : 0);
    }
    EXPECT_EQ(hs.readFile(Handset::kStopCharge), ""); // the check doesn't switch
}

} // namespace
