// The golden handset on a line end to end: a slot no golden handset has verified tests no other
// handset; a golden run accepted unlocks it, one outside its tolerance of the reference locks it
// again. The golden runs are stored flagged, out of production's yield.
#include "line_fixture.h"

#include "line_view_state.h"

#include <string>
#include <vector>

using linetest::handsetWith;
using linetest::StoredRun;
using linetest::storedRuns;

namespace {

const char kProfile[] = R"({"name": "line-quick", "tests": [
  {"test": "version"},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]}
]})";
const char kGoldenProfile[] = R"({"name": "line-golden", "tests": [
  {"test": "version"},
  {"test": "wifi"}
]})";
// One slot, at the first emulator port; the golden handset GOLD-1 runs golden.json (beside the
// station file), its strongest signal within 3 dBm of the reference.
const char kStation[] = R"({"name": "line-g", "slots": [{"name": "A1", "serial": "emulator-5554"}],
  "golden": {"serials": ["GOLD-1"], "profile": "golden.json",
             "tolerance": {"wifi/signal_dbm": 3}}})";

// The golden handset, its strongest access point at `dbm`.
std::string goldenAt(int dbm) {
    nlohmann::json d = nlohmann::json::parse(handsetWith("GOLD-1"));
    d["handset"]["wifi"]["aps"][0][2] = dbm;
    return d.dump();
}

// The stored runs' serial, outcome, golden flags and mode, a line each, in the order stored.
std::vector<std::string> storedGolden(const std::string &path) {
    std::vector<std::string> v;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT serial || ' ' || outcome || ' ' || golden || ' ' ||"
                               " golden_accepted || ' ' || mode || ' ' || slot || ' ' ||"
                               " profile_name FROM runs ORDER BY id",
                               -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                v.push_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

class Golden : public linetest::LineFixture {
  protected:
    // The live view's tile of slot A1 (the view's address from the line's first line).
    nlohmann::json tile() {
        nlohmann::json state = linetest::viewState(out());
        return state.is_object() && state["slots"].size() == 1 ? state["slots"][0] : nullptr;
    }
    // The handset in slot A1 replaced by another (the first port's).
    void inSlot(const std::string &description) {
        handsets_.clear();
        plugIn({description});
    }
};

} // namespace

TEST_F(Golden, LockedUntilAGoldenRunIsAccepted) {
    program::programWrite(dir_, "golden.json", kGoldenProfile);
    plugIn({handsetWith("LINE-0001")});
    start(kProfile, kStation, {"--view", "127.0.0.1:0"});
    // Locked at the start: not tested, stored with the reason.
    ASSERT_TRUE(waitFor("A1 LINE-0001 not-tested: ")) << said();
    EXPECT_NE(out().find("not tested: verification: run a golden handset"), std::string::npos)
        << said();
    nlohmann::json t = tile();
    EXPECT_EQ(t["outcome"], "not-tested") << t;
    // The golden handset: its first accepted run is the reference, the slot unlocked.
    inSlot(goldenAt(-42));
    ASSERT_TRUE(waitFor("A1 GOLD-1 pass: ")) << said();
    EXPECT_NE(out().find("; golden run accepted: the first, the reference"), std::string::npos)
        << said();
    // Outside the tolerance (8 dBm off): not accepted, the slot locked again.
    inSlot(goldenAt(-50));
    ASSERT_TRUE(waitFor("A1 GOLD-1 pass: ", 2)) << said();
    EXPECT_NE(out().find("; golden run not accepted: wifi/signal_dbm -50 off the reference's -42 "
                         "by more than 3"),
              std::string::npos)
        << said();
    t = tile();
    EXPECT_EQ(t["outcome"], "pass") << t;
    EXPECT_EQ(t.value("note", ""), "golden run not accepted: wifi/signal_dbm -50 off the "
                                   "reference's -42 by more than 3")
        << t;
    inSlot(handsetWith("LINE-0001"));
    ASSERT_TRUE(waitFor("A1 LINE-0001 not-tested: ", 2)) << said();
    // Within it: accepted against the reference, and the next handset is tested.
    inSlot(goldenAt(-43));
    ASSERT_TRUE(waitFor("A1 GOLD-1 pass: ", 3)) << said();
    EXPECT_NE(out().find("; golden run accepted: within tolerance of run "), std::string::npos)
        << said();
    inSlot(handsetWith("LINE-0001"));
    ASSERT_TRUE(waitFor("A1 LINE-0001 pass: ")) << said();
    ASSERT_TRUE(waitFor("stored in", 6)) << said();
    EXPECT_EQ(end(SIGINT), 4) << said();

    EXPECT_EQ(storedGolden(store()), (std::vector<std::string>{
                                         "LINE-0001 not-tested 0 0 production A1 line-quick",
                                         "GOLD-1 pass 1 1 production A1 line-golden",
                                         "GOLD-1 pass 1 0 production A1 line-golden",
                                         "LINE-0001 not-tested 0 0 production A1 line-quick",
                                         "GOLD-1 pass 1 1 production A1 line-golden",
                                         "LINE-0001 pass 0 0 production A1 line-quick",
                                     }))
        << said();
    // Production's yield: the one handset tested, the two locked runs not tested; no golden run.
    std::string yield = dir_ + "/yield.out";
    ASSERT_EQ(program::programRun(QV_REQUESTER_BIN, {"yield", "--store", store()}, yield), 0);
    std::string y = program::programRead(yield);
    EXPECT_NE(y.find("runs 3 "), std::string::npos) << y;
    EXPECT_NE(y.find(", handsets 1\n"), std::string::npos) << y;
    EXPECT_NE(y.find("runs not tested (the handset not fit or not due): 2"), std::string::npos)
        << y;
    EXPECT_NE(y.find("runs not tested, by reason\n       2  not tested: verification: run a "
                     "golden handset"),
              std::string::npos)
        << y;
    EXPECT_EQ(y.find("wifi"), std::string::npos) << y;
    // The golden runs' own.
    ASSERT_EQ(program::programRun(QV_REQUESTER_BIN,
                                  {"yield", "--store", store(), "--mode", "golden"}, yield),
              0);
    y = program::programRead(yield);
    EXPECT_NE(y.find("runs 3 "), std::string::npos) << y;
    EXPECT_NE(y.find("retests          2 (2.00 per handset)"), std::string::npos) << y;
}
