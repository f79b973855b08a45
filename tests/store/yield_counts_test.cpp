// The yield's counts of what happened against small stores counted by hand: every run's cause in
// its category (the handset's, the station's, not tested), the first-pass and final yields of
// the runs with a verdict, each test's first attempts (a row that passed on a retry failed its
// first), retests per serial, retries within runs, each slot's yield, and a yield of one mode
// (engineering's and the golden handsets' runs out of production's). Each store's yield is read
// twice: from the hour summaries and from the runs themselves, with the same figures.
#include "program.h"
#include "records.h"
#include "store/store.h"
#include "yield/yield.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using station::Outcome;
using station::Result;
using station::RunMode;
using station::YieldMode;

// A run as the cases write it: its rows "NAME=R[N]" apart by blanks (R: P pass, F fail, D done,
// S skip; N the attempts, 1 without one).
struct Planted {
    const char *serial;
    Outcome outcome;
    const char *rows;
    const char *slot = "";
    RunMode mode = RunMode::Production;
    bool golden = false;
};

station::Record recordOf(const Planted &p, long n, int64_t at) {
    station::Record rec = records::run(records::idOf(n), p.serial, at);
    rec.outcome = p.outcome;
    rec.slot = p.slot;
    rec.mode = p.mode;
    rec.golden = p.golden;
    std::istringstream words(p.rows);
    std::string w;
    int position = 0;
    while (words >> w) {
        size_t eq = w.find('=');
        char r = w[eq + 1];
        Result result = r == 'P'   ? Result::Pass
                        : r == 'F' ? Result::Fail
                        : r == 'D' ? Result::Done
                                   : Result::Skip;
        station::Row row = records::row(++position, w.substr(0, eq), result);
        if (w.size() > eq + 2)
            row.attempts = atoi(w.c_str() + eq + 2);
        rec.rows.push_back(row);
    }
    if (p.outcome == Outcome::NotTested || p.outcome == Outcome::Refused)
        rec.reason = p.outcome == Outcome::Refused ? "refused: the handset has no serial"
                                                   : "not tested: verification: run a golden "
                                                     "handset";
    if (p.outcome == Outcome::LinkLost)
        rec.reason = "link lost: the handset left the bridge";
    if (p.outcome == Outcome::StationFault)
        rec.reason = "station fault: tester 127.0.0.1:5025: connect: Connection refused";
    return rec;
}

// The figures a case counts, as one text: compared whole, so that a case shows every figure.
std::string figures(const station::YieldReport &y) {
    std::ostringstream o;
    o << "runs " << y.runs << ", handsets " << y.handsets << ", first " << y.firstPassed
      << ", final " << y.finalPassed << ", station " << y.stationRuns << ", not tested "
      << y.notTestedRuns << ", retests " << y.retests << ", retries " << y.retries;
    o << "; retested";
    for (const auto &r : y.retestCounts)
        o << " " << r.retests << ":" << r.handsets;
    o << "; causes";
    for (const auto *list : {&y.causes, &y.stationCauses, &y.notTestedCauses})
        for (const auto &c : *list)
            o << " " << station::causeCategoryName(c.category) << " " << c.runs;
    o << "; tests";
    for (const auto &t : y.tests)
        o << " " << t.name << " " << t.ran << "/" << t.firstPassed << "/" << t.passed << "/"
          << t.retries;
    o << "; failing";
    for (const auto &f : y.failing)
        o << " " << f.name << " " << f.failures << "/" << f.ran;
    o << "; slots";
    for (const auto &s : y.slots)
        o << " " << (s.name.empty() ? "-" : s.name) << " " << s.runs << "/" << s.tested << "/"
          << s.passed;
    return o.str();
}

struct Case {
    const char *what;
    std::vector<Planted> runs;
    YieldMode mode;
    const char *want;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> k = {
        {"a row that passed on its second attempt: the run passed, the row's first attempt failed",
         {{"S1", Outcome::Pass, "a=P2 b=P"}},
         YieldMode::Production,
         "runs 1, handsets 1, first 1, final 1, station 0, not tested 0, retests 0, retries 1;"
         " retested 0:1; causes; tests a 1/0/1/1 b 1/1/1/0; failing; slots - 1/1/1"},
        {"a lost link is the station's: the handset's first verdict is its next run, the lost "
         "run's rows in no test's figures",
         {{"S1", Outcome::LinkLost, "a=F b=S"}, {"S1", Outcome::Pass, "a=P b=P"}},
         YieldMode::Production,
         "runs 2, handsets 1, first 1, final 1, station 1, not tested 0, retests 0, retries 0;"
         " retested 0:1; causes station 1; tests a 1/1/1/0 b 1/1/1/0; failing; slots - 2/1/1"},
        {"an abort and a refused serial are the station's too",
         {{"S1", Outcome::Aborted, "a=P b=S"},
          {"", Outcome::Refused, "a=S b=S"},
          {"S1", Outcome::Fail, "a=F b=P"}},
         YieldMode::Production,
         "runs 3, handsets 1, first 0, final 0, station 2, not tested 0, retests 0, retries 0;"
         " retested 0:1; causes handset 1 station 1 station 1; tests a 1/0/0/0 b 1/1/1/0;"
         " failing a 1/1; slots - 3/1/0"},
        {"retests per serial and the final yield: each serial's last run",
         {{"S1", Outcome::Fail, "a=F"},
          {"S1", Outcome::Fail, "a=F3"},
          {"S1", Outcome::Pass, "a=P"},
          {"S2", Outcome::Pass, "a=P"},
          {"S3", Outcome::Fail, "a=F"}},
         YieldMode::Production,
         "runs 5, handsets 3, first 1, final 2, station 0, not tested 0, retests 2, retries 2;"
         " retested 0:2 2:1; causes handset 3; tests a 5/2/2/2; failing a 3/5; slots - 5/5/2"},
        {"a station fault (the RF tester down mid-run) is the station's: a row it cut short "
         "failed, yet no verdict on the handset",
         {{"S1", Outcome::StationFault, "a=P b=F"}, {"S1", Outcome::Pass, "a=P b=P"}},
         YieldMode::Production,
         "runs 2, handsets 1, first 1, final 1, station 1, not tested 0, retests 0, retries 0;"
         " retested 0:1; causes station 1; tests a 1/1/1/0 b 1/1/1/0; failing; slots - 2/1/1"},
        {"not tested (a locked slot): its own table, no verdict",
         {{"S1", Outcome::NotTested, "a=S"}, {"S1", Outcome::Pass, "a=P"}},
         YieldMode::Production,
         "runs 2, handsets 1, first 1, final 1, station 0, not tested 1, retests 0, retries 0;"
         " retested 0:1; causes not-tested 1; tests a 1/1/1/0; failing; slots - 2/1/1"},
        {"each slot's yield",
         {{"S1", Outcome::Pass, "a=P", "A1"},
          {"S2", Outcome::Fail, "a=F", "A1"},
          {"S3", Outcome::Pass, "a=P", "A2"},
          {"S4", Outcome::LinkLost, "a=F", "A2"}},
         YieldMode::Production,
         "runs 4, handsets 3, first 2, final 2, station 1, not tested 0, retests 0, retries 0;"
         " retested 0:3; causes handset 1 station 1; tests a 3/2/2/0; failing a 1/3;"
         " slots A1 2/2/1 A2 2/1/1"},
    };
    return k;
}

// Engineering's and the golden handsets' runs beside production's, each yield of its own.
const std::vector<Planted> kMixed = {
    {"S1", Outcome::Fail, "a=F", "", RunMode::Engineering},
    {"S1", Outcome::Fail, "a=F", "", RunMode::Engineering},
    {"G1", Outcome::Pass, "w=P", "", RunMode::Production, true},
    {"S1", Outcome::Pass, "a=P"},
    {"S2", Outcome::Pass, "a=P2"},
    {"G1", Outcome::Pass, "w=P", "", RunMode::Engineering, true},
};
const Case kModes[] = {
    {"production",
     {},
     YieldMode::Production,
     "runs 2, handsets 2, first 2, final 2, station 0, not tested 0, retests 0, retries 1;"
     " retested 0:2; causes; tests a 2/1/2/1; failing; slots - 2/2/2"},
    {"engineering",
     {},
     YieldMode::Engineering,
     "runs 2, handsets 1, first 0, final 0, station 0, not tested 0, retests 1, retries 0;"
     " retested 1:1; causes handset 2; tests a 2/0/0/0; failing a 2/2; slots - 2/2/0"},
    {"golden",
     {},
     YieldMode::Golden,
     "runs 2, handsets 1, first 1, final 1, station 0, not tested 0, retests 1, retries 0;"
     " retested 1:1; causes; tests w 2/2/2/0; failing; slots - 2/2/2"},
};

class YieldCounts : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = program::programTempDir("/tmp/qvyield.XXXXXX");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { program::programRun("/bin/rm", {"-rf", dir_}, "/dev/null"); }

    // A store of `runs`, a second apart within one hour.
    std::unique_ptr<station::Store> planted(const std::string &name,
                                            const std::vector<Planted> &runs) {
        std::string error;
        auto s = station::storeOpen(dir_ + "/" + name + ".db", 0, &error);
        EXPECT_TRUE(s) << error;
        for (size_t i = 0; s && i < runs.size(); i++)
            EXPECT_EQ(
                station::storePut(*s, recordOf(runs[i], long(i) + 1, kT0 + 1000 * long(i)), &error),
                1)
                << error;
        return s;
    }
    // The yield's figures read from the summaries (no window), and from the runs (a window that
    // cuts the hour): the same, or the two told apart.
    std::string yieldOf(station::Store &s, YieldMode mode) {
        std::string error;
        station::YieldQuery whole, cut;
        whole.mode = cut.mode = mode;
        cut.sinceMs = kT0 - 1;
        station::YieldReport a, b;
        EXPECT_TRUE(station::yieldCompute(s, whole, &a, &error)) << error;
        EXPECT_TRUE(station::yieldCompute(s, cut, &b, &error)) << error;
        std::string fa = figures(a), fb = figures(b);
        return fa == fb ? fa : "summaries: " + fa + "\nruns: " + fb;
    }

    static constexpr int64_t kT0 = 1766300400000 + 60000; // a minute past an hour
    std::string dir_;
};

TEST_F(YieldCounts, AgainstStoresCountedByHand) {
    int n = 0;
    for (const Case &c : cases()) {
        auto s = planted("case" + std::to_string(++n), c.runs);
        ASSERT_TRUE(s);
        EXPECT_EQ(yieldOf(*s, c.mode), c.want) << c.what;
    }
}

// Engineering's runs and the golden handsets' are out of production's yield, and each has one of
// its own.
TEST_F(YieldCounts, EachModeItsOwn) {
    auto s = planted("mixed", kMixed);
    ASSERT_TRUE(s);
    for (const Case &c : kModes)
        EXPECT_EQ(yieldOf(*s, c.mode), c.want) << c.what;
}

// The text and the JSON document carry the counts: each category's table, the first attempts,
// the retests and retries, the slots; the JSON's older keys ("apart_runs", a cause's "apart")
// as they were.
TEST_F(YieldCounts, TextAndJsonSayThem) {
    auto s = planted("said", {{"S1", Outcome::Fail, "a=F", "A1"},
                              {"S1", Outcome::Pass, "a=P2", "A1"},
                              {"S2", Outcome::LinkLost, "a=F", "A2"},
                              {"S3", Outcome::NotTested, "a=S", "A2"}});
    ASSERT_TRUE(s);
    station::YieldReport y;
    std::string error;
    ASSERT_TRUE(station::yieldCompute(*s, station::YieldQuery(), &y, &error)) << error;
    std::string text = station::yieldText(y);
    for (const char *line :
         {"; production runs; times in UTC\n",
          "runs the station ended or refused (a lost link, an abort, a refusal): 1\n",
          "runs not tested (the handset not fit or not due): 1\n",
          "retests          1 (1.00 per handset); 1 handset retested 1 time\nretries in runs  1\n",
          "runs that failed on the handset, by cause\n       1  a: FAIL\n",
          "runs the station ended or refused, by reason\n       1  link lost: the handset left "
          "the bridge\n",
          "runs not tested, by reason\n       1  not tested: verification: run a golden handset\n",
          "first attempts (a row that passed on a retry failed its first)\n"
          "  test                    ran   first   yield   final retries\n"
          "  a                         2       0    0.0%   50.0%       1\n",
          "slots\n  slot                   runs  tested  passed   yield\n"
          "  A1                        2       2       1   50.0%\n"
          "  A2                        2       0       0       -\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    nlohmann::json doc = nlohmann::json::parse(station::yieldJson(y));
    EXPECT_EQ(doc["query"]["mode"], "production");
    EXPECT_EQ(doc["station_runs"], 1);
    EXPECT_EQ(doc["not_tested_runs"], 1);
    EXPECT_EQ(doc["apart_runs"], 2);
    EXPECT_EQ(doc["retests"]["runs"], 1);
    EXPECT_EQ(doc["retries"], 1);
    EXPECT_EQ(doc["causes"][0]["category"], "handset");
    EXPECT_EQ(doc["causes"][0]["apart"], false);
    EXPECT_EQ(doc["station_causes"][0]["category"], "station");
    EXPECT_EQ(doc["station_causes"][0]["apart"], true);
    EXPECT_EQ(doc["not_tested_causes"][0]["category"], "not-tested");
    EXPECT_EQ(doc["tests"][0]["first_attempt_yield"], 0.0);
    EXPECT_EQ(doc["tests"][0]["final_yield"], 0.5);
    EXPECT_EQ(doc["slots"][1]["name"], "A2");
    EXPECT_TRUE(doc["slots"][1]["yield"].is_null());
}

} // namespace
