// The line's board: a question answered once and only by its own slot's answer, whichever way
// the answer comes; the waits' ends; the snapshot's slots and strip.
#include "view/board.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using station::Answer;
using station::Board;
using station::SlotState;

station::BoardInfo info() {
    station::BoardInfo i;
    i.station = "line-1";
    i.profile = "model-a";
    i.startMs = 1766300000000;
    return i;
}

// Waits until the board shows `n` questions waiting; their ids in order.
std::vector<uint64_t> questionsWaiting(const Board &b, size_t n) {
    uint64_t seen = 0;
    for (int i = 0; i < 200; i++) {
        json doc = json::parse(b.snapshot());
        if (doc["questions"].size() == n) {
            std::vector<uint64_t> ids;
            for (const auto &q : doc["questions"])
                ids.push_back(q["id"].get<uint64_t>());
            return ids;
        }
        seen = b.waitChange(seen, 50);
    }
    return {};
}

TEST(Board, AnAnswerReachesItsOwnQuestionOnce) {
    Board b(info());
    auto a1 =
        std::async(std::launch::async, [&] { return b.ask("A1", "lights", "lit?", 5000, -1); });
    auto a2 =
        std::async(std::launch::async, [&] { return b.ask("A2", "lights", "lit?", 5000, -1); });
    auto ids = questionsWaiting(b, 2);
    ASSERT_EQ(ids.size(), 2u);
    // By slot and row: A2's question alone takes it, and only once.
    EXPECT_FALSE(b.answer("A3", "lights", true));
    EXPECT_FALSE(b.answer("A2", "vibrator", true));
    EXPECT_TRUE(b.answer("A2", "lights", false));
    EXPECT_EQ(a2.get(), Answer::No);
    EXPECT_FALSE(b.answer("A2", "lights", true));
    // By id (the view): A1's.
    json doc = json::parse(b.snapshot());
    ASSERT_EQ(doc["questions"].size(), 1u);
    EXPECT_EQ(doc["questions"][0]["slot"], "A1");
    uint64_t id = doc["questions"][0]["id"];
    EXPECT_TRUE(b.answer(id, true));
    EXPECT_FALSE(b.answer(id, false));
    EXPECT_EQ(a1.get(), Answer::Yes);
    EXPECT_TRUE(json::parse(b.snapshot())["questions"].empty());
}

// The terminal's and the answer stream's lines: the slot's name in any case, and "SLOT y|n" for
// a slot's only question; with several waiting, or a name that may be two slots, nothing is
// taken and the reason says why.
TEST(Board, AnswersByTheSlotInAnyCaseOrBySlotAlone) {
    Board b(info());
    for (const char *slot : {"A1", "B1", "ab", "AB"})
        b.slotDeclare(slot);
    auto a1 =
        std::async(std::launch::async, [&] { return b.ask("A1", "lights", "lit?", 5000, -1); });
    ASSERT_EQ(questionsWaiting(b, 1).size(), 1u);
    auto b1Lights =
        std::async(std::launch::async, [&] { return b.ask("B1", "lights", "lit?", 5000, -1); });
    ASSERT_EQ(questionsWaiting(b, 2).size(), 2u);
    auto b1Flash =
        std::async(std::launch::async, [&] { return b.ask("B1", "flash", "lit?", 5000, -1); });
    ASSERT_EQ(questionsWaiting(b, 3).size(), 3u);
    auto ab = std::async(std::launch::async, [&] { return b.ask("ab", "fm", "heard?", 5000, -1); });
    ASSERT_EQ(questionsWaiting(b, 4).size(), 4u);
    struct {
        const char *slot, *row;
        bool yes, taken;
        const char *why; // what the refusal says
    } cases[] = {
        {"a1", "vibrator", true, false, "no question of A1 vibrator waits"},
        {"b1", "", true, false,
         "2 questions of B1 wait (lights, flash): say which, \"B1 ROW y|n\""},
        {"Ab", "", true, false, "\"Ab\" may be any of the slots AB, ab"},
        {"AB", "", true, false, "no question of AB waits"},
        {"C1", "", true, false, "no question of C1 waits"},
        {"a1", "lights", true, true, ""},
        {"A1", "", true, false, "no question of A1 waits"},
        {"b1", "flash", false, true, ""},
        {"b1", "", false, true, ""}, // the one left: lights
        {"ab", "", true, true, ""},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(b.answer(c.slot, c.row, c.yes, &why), c.taken) << c.slot << " " << c.row;
        EXPECT_EQ(why, c.why) << c.slot << " " << c.row;
    }
    EXPECT_EQ(a1.get(), Answer::Yes);
    EXPECT_EQ(b1Flash.get(), Answer::No);
    EXPECT_EQ(b1Lights.get(), Answer::No);
    EXPECT_EQ(ab.get(), Answer::Yes);
}

TEST(Board, AQuestionEndsByTimeAbortOrClose) {
    Board b(info());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.ask("A1", "lights", "lit?", 150, -1), Answer::None);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    EXPECT_FALSE(b.answer("A1", "lights", true));

    int abort[2];
    ASSERT_EQ(pipe(abort), 0);
    auto asked = std::async(std::launch::async,
                            [&] { return b.ask("A1", "lights", "lit?", 30000, abort[0]); });
    ASSERT_EQ(questionsWaiting(b, 1).size(), 1u);
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(write(abort[1], "x", 1), 1);
    EXPECT_EQ(asked.get(), Answer::Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    close(abort[0]);
    close(abort[1]);

    asked = std::async(std::launch::async, [&] { return b.ask("A2", "mic", "heard?", 30000, -1); });
    ASSERT_EQ(questionsWaiting(b, 1).size(), 1u);
    b.close();
    EXPECT_EQ(asked.get(), Answer::Interrupted);
    // A closed board's waits return at once.
    start = std::chrono::steady_clock::now();
    b.waitChange(b.version(), 10000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A question that can't be put on the board (no descriptor left for its wake-up: a process at
// its limit of open files) is never shown and never waited on: Unasked with the reason, not
// left unanswered.
TEST(Board, AQuestionThatCantBePutIsUnasked) {
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(said[0]);
        Board b(info());
        uint64_t before = b.version();
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &lim);
        std::vector<int> held;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        std::string why = "-";
        Answer a = b.ask("A1", "lights", "lit?", 30000, -1, &why);
        for (int fd : held)
            close(fd);
        json doc = json::parse(b.snapshot());
        std::string text = std::string(a == Answer::Unasked ? "unasked" : "asked") + ": " + why +
                           ", " + std::to_string(doc["questions"].size()) + " shown, " +
                           (b.version() == before ? "no change" : "changed");
        _exit(write(said[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                            : 1);
    }
    close(said[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(said[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(said[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "unasked: Too many open files, 0 shown, no change");
}

station::Record record(const std::string &serial, station::Outcome outcome, bool failRow) {
    station::Record rec;
    rec.serial = serial;
    rec.outcome = outcome;
    rec.startMs = 1000;
    rec.endMs = 5000;
    station::Row r;
    r.name = "keypad";
    r.result = failRow ? station::Result::Fail : station::Result::Pass;
    r.detail = failRow ? "<b>VOLUP</b> not pressed" : "";
    r.attempts = 1;
    rec.rows.push_back(r);
    return rec;
}

TEST(Board, SlotsAndStrip) {
    Board b(info());
    b.slotDeclare("A1");
    b.slotDeclare("A2");
    // The bridge's serial until the run knows the handset's own.
    b.slotSeen("A1", "emulator-5554", SlotState::Waiting, "relay starting");
    EXPECT_EQ(json::parse(b.snapshot())["slots"][0]["serial"], "emulator-5554");
    b.runStarted("A1", "SN1", "model <i>", 3);
    b.rowStarted("A1", "keypad", "press VOLUP");
    b.keyWaiting("A1", "VOLUP");
    json s = json::parse(b.snapshot())["slots"];
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]["state"], "running");
    EXPECT_EQ(s[0]["serial"], "SN1");
    EXPECT_EQ(s[0]["model"], "model <i>");
    EXPECT_EQ(s[0]["key"], "VOLUP");
    EXPECT_EQ(s[0]["row"], "keypad");
    EXPECT_EQ(s[1]["state"], "empty");

    b.rowEnded("A1", record("SN1", station::Outcome::Fail, true).rows[0]);
    b.runEnded("A1", record("SN1", station::Outcome::Fail, true));
    s = json::parse(b.snapshot())["slots"];
    EXPECT_EQ(s[0]["state"], "ended");
    EXPECT_EQ(s[0]["outcome"], "fail");
    EXPECT_EQ(s[0]["done"], 1);
    EXPECT_EQ(s[0]["key"], "");
    ASSERT_EQ(s[0]["failed"].size(), 1u);
    EXPECT_EQ(s[0]["failed"][0]["detail"], "<b>VOLUP</b> not pressed");

    // The handset leaves and comes back: its second run passes; a first pass is its first run.
    b.slotGone("A1");
    EXPECT_EQ(json::parse(b.snapshot())["slots"][0]["serial"], "");
    b.slotSeen("A1", "emulator-5554", SlotState::Waiting);
    EXPECT_EQ(json::parse(b.snapshot())["slots"][0]["serial"], "emulator-5554");
    // A handset without a serial of its own: its run's record names it.
    b.runStarted("A1", "", "", 1);
    EXPECT_EQ(json::parse(b.snapshot())["slots"][0]["serial"], "emulator-5554");
    b.runEnded("A1", record("SN1", station::Outcome::Pass, false));
    EXPECT_EQ(json::parse(b.snapshot())["slots"][0]["serial"], "SN1");
    // A handset in no named slot comes and goes; an unnamed slot goes with its handset.
    b.slotSeen("SN9", "SN9", SlotState::Outside);
    EXPECT_EQ(json::parse(b.snapshot())["slots"].size(), 3u);
    b.slotGone("SN9");
    b.slotSeen("A2", "SN2", SlotState::Running);
    b.runEnded("A2", record("SN2", station::Outcome::Pass, false));
    json doc = json::parse(b.snapshot());
    EXPECT_EQ(doc["slots"].size(), 2u);
    EXPECT_EQ(doc["strip"]["handsets"], 2);
    EXPECT_EQ(doc["strip"]["runs"], 3);
    EXPECT_EQ(doc["strip"]["passed"], 2);
    EXPECT_EQ(doc["strip"]["failed"], 1);
    EXPECT_DOUBLE_EQ(doc["strip"]["first_pass_yield"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(doc["strip"]["mean_seconds"].get<double>(), 4.0);
}

// What the line decides its slots from: each slot's state, handset, outcome and since when a
// lost link is kept, as the board shows them; keeping a lost link changes nothing shown.
TEST(Board, ASlotViewIsWhatTheSlotShows) {
    Board b(info());
    b.slotDeclare("A1");
    station::SlotView v = b.slotView("A1");
    EXPECT_EQ(v.name, "A1");
    EXPECT_EQ(v.state, SlotState::Empty);
    EXPECT_EQ(v.serial, "");
    EXPECT_EQ(b.slotView("B9").state, SlotState::Empty); // no such slot: empty, none made
    ASSERT_EQ(b.slotViews().size(), 1u);

    b.slotSeen("A1", "emulator-5554", SlotState::Waiting, "offline");
    b.slotSeen("SN9", "SN9", SlotState::Outside, "device");
    std::vector<station::SlotView> all = b.slotViews();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].state, SlotState::Waiting);
    EXPECT_EQ(all[0].serial, "emulator-5554");
    EXPECT_EQ(all[1].name, "SN9");
    EXPECT_EQ(all[1].state, SlotState::Outside);

    b.runStarted("A1", "SN1", "", 1);
    b.runEnded("A1", record("SN1", station::Outcome::LinkLost, false));
    v = b.slotView("A1");
    EXPECT_EQ(v.state, SlotState::Ended);
    EXPECT_EQ(v.serial, "emulator-5554");
    EXPECT_EQ(v.outcome, "link-lost");
    EXPECT_EQ(v.lostSinceMs, 0);
    std::string shown = b.snapshot();
    b.lostLinkKept("A1", 5000);
    b.lostLinkKept("B9", 5000);
    EXPECT_EQ(b.slotView("A1").lostSinceMs, 5000);
    EXPECT_EQ(b.slotViews().size(), 2u);
    json before = json::parse(shown), after = json::parse(b.snapshot());
    before.erase("now");
    after.erase("now");
    EXPECT_EQ(before, after);
}

// A lost link stays kept until a handset is in its slot again or the slot goes.
TEST(Board, AKeptLostLinkEndsWithTheSlotsNextHandset) {
    struct Case {
        const char *what;
        std::function<void(Board &)> then;
        int64_t kept;
    } cases[] = {
        {"nothing", [](Board &) {}, 5000},
        {"its handset back, waiting",
         [](Board &b) { b.slotSeen("SN1", "SN1", SlotState::Waiting, "offline"); }, 0},
        {"another handset", [](Board &b) { b.slotSeen("SN1", "SN2", SlotState::Waiting); }, 0},
        {"a run", [](Board &b) { b.runStarted("SN1", "SN1", "", 1); }, 0},
        {"the slot gone", [](Board &b) { b.slotGone("SN1"); }, 0},
    };
    for (const Case &c : cases) {
        Board b(info());
        b.slotSeen("SN1", "SN1", SlotState::Waiting, "starting");
        b.runStarted("SN1", "SN1", "", 1);
        b.runEnded("SN1", record("SN1", station::Outcome::LinkLost, false));
        b.lostLinkKept("SN1", 5000);
        c.then(b);
        EXPECT_EQ(b.slotView("SN1").lostSinceMs, c.kept) << c.what;
    }
}

// A run stored nowhere: its ended tile keeps its result and says so in its note, until the
// slot's next run or handset.
TEST(Board, ARunStoredNowhereSaysSo) {
    Board b(info());
    b.slotDeclare("A1");
    b.slotSeen("A1", "emulator-5554", SlotState::Waiting, "starting");
    b.runStarted("A1", "SN1", "", 1);
    b.runEnded("A1", record("SN1", station::Outcome::Pass, false));
    b.runNotStored("A1", "database or disk is full");
    json s = json::parse(b.snapshot())["slots"][0];
    EXPECT_EQ(s["state"], "ended");
    EXPECT_EQ(s["outcome"], "pass");
    EXPECT_EQ(s["note"], "not stored: database or disk is full");
    b.runStarted("A1", "SN1", "", 1);
    EXPECT_EQ(json::parse(b.snapshot())["slots"][0]["note"], "");
    b.runEnded("A1", record("SN1", station::Outcome::Pass, false));
    b.runNotStored("A1", "database or disk is full");
    b.slotSeen("A1", "emulator-5556", SlotState::Waiting, "offline");
    EXPECT_EQ(json::parse(b.snapshot())["slots"][0]["note"], "offline");
}

station::Row rowOf(const std::string &name, station::Result result, int attempts) {
    station::Row r;
    r.name = r.test = name;
    r.result = result;
    r.attempts = attempts;
    r.detail = result == station::Result::Fail ? name + ": failed" : "";
    return r;
}

// The strip counts handsets by serial and runs beside them; a run's tile counts the rows that
// ran, not those its end left out, and shows a failed row as it fails.
TEST(Board, CountsSayWhatRan) {
    Board b(info());
    b.slotDeclare("A1");
    // Five runs of three handsets, one failing once.
    const char *serials[] = {"SN1", "SN2", "SN1", "SN3", "SN1"};
    for (int i = 0; i < 5; i++) {
        b.slotSeen("A1", serials[i], SlotState::Waiting);
        b.runStarted("A1", serials[i], "", 1);
        b.runEnded("A1", record(serials[i],
                                i == 1 ? station::Outcome::Fail : station::Outcome::Pass, i == 1));
        b.slotGone("A1");
    }
    json strip = json::parse(b.snapshot())["strip"];
    EXPECT_EQ(strip["handsets"], 3);
    EXPECT_EQ(strip["runs"], 5);
    EXPECT_EQ(strip["passed"], 4);
    EXPECT_EQ(strip["failed"], 1);
    EXPECT_DOUBLE_EQ(strip["first_pass_yield"].get<double>(), 2.0 / 3);
    EXPECT_DOUBLE_EQ(strip["mean_seconds"].get<double>(), 4.0);

    // A run of 11 rows whose link is lost after 7: the 4 left out did not run.
    b.slotSeen("A1", "SN4", SlotState::Waiting);
    b.runStarted("A1", "SN4", "", 11);
    station::Record rec = record("SN4", station::Outcome::LinkLost, false);
    rec.rows.clear();
    for (int i = 0; i < 11; i++) {
        station::Result r = i == 2  ? station::Result::Fail
                            : i < 7 ? station::Result::Pass
                                    : station::Result::Skip;
        rec.rows.push_back(rowOf("row" + std::to_string(i), r, i < 7 ? 1 : 0));
        b.rowEnded("A1", rec.rows.back());
        json slot = json::parse(b.snapshot())["slots"][0];
        if (i == 2) {
            // Failed: shown at once, the run going on.
            EXPECT_EQ(slot["state"], "running");
            ASSERT_EQ(slot["failed"].size(), 1u);
            EXPECT_EQ(slot["failed"][0]["row"], "row2");
        }
    }
    b.runEnded("A1", rec);
    json slot = json::parse(b.snapshot())["slots"][0];
    EXPECT_EQ(slot["outcome"], "link-lost");
    EXPECT_EQ(slot["done"], 7);
    EXPECT_EQ(slot["not_run"], 4);
    EXPECT_EQ(slot["rows"], 11);
    // The record alone says the same (rows that never reached the board among them).
    b.slotGone("A1");
    b.slotSeen("A1", "SN5", SlotState::Waiting);
    b.runStarted("A1", "SN5", "", 11);
    b.runEnded("A1", rec);
    slot = json::parse(b.snapshot())["slots"][0];
    EXPECT_EQ(slot["done"], 7);
    EXPECT_EQ(slot["not_run"], 4);

    // Runs without a serial of their own (refused: the handsets have none) name no handset,
    // whatever name the bridge gave their tiles.
    json before = json::parse(b.snapshot())["strip"];
    for (const char *bridge : {"emulator-5554", "emulator-5556"}) {
        b.slotGone("A1");
        b.slotSeen("A1", bridge, SlotState::Waiting);
        b.runStarted("A1", bridge, "", 1);
        b.runEnded("A1", record("", station::Outcome::Refused, false));
    }
    json after = json::parse(b.snapshot())["strip"];
    EXPECT_EQ(after["handsets"], before["handsets"]);
    EXPECT_EQ(after["runs"], before["runs"].get<int>() + 2);
    EXPECT_EQ(after["first_pass_yield"], before["first_pass_yield"]);

    // A golden handset's run verifies the station: a run, no production handset's first pass.
    station::Record golden = record("GOLD-1", station::Outcome::Pass, false);
    golden.golden = true;
    b.slotGone("A1");
    b.slotSeen("A1", "GOLD-1", SlotState::Waiting);
    b.runStarted("A1", "GOLD-1", "", 1);
    b.runEnded("A1", golden);
    json verified = json::parse(b.snapshot())["strip"];
    EXPECT_EQ(verified["runs"], after["runs"].get<int>() + 1);
    EXPECT_EQ(verified["first_pass_yield"], after["first_pass_yield"]);
}

// The slots keep one order whatever comes and goes: the named ones as declared, then the
// others by name (their serials).
TEST(Board, SlotsKeepOneOrder) {
    auto names = [](const Board &b) {
        std::vector<std::string> out;
        json doc = json::parse(b.snapshot());
        for (const auto &s : doc["slots"])
            out.push_back(s["name"]);
        return out;
    };
    Board named(info());
    for (const char *s : {"B2", "A1", "B1"})
        named.slotDeclare(s);
    named.slotSeen("SN9", "SN9", SlotState::Outside);
    named.slotSeen("SN3", "SN3", SlotState::Outside);
    named.slotSeen("B1", "SN5", SlotState::Running);
    EXPECT_EQ(names(named), (std::vector<std::string>{"B2", "A1", "B1", "SN3", "SN9"}));
    named.slotGone("SN3");
    named.slotGone("B2");
    named.slotSeen("SN3", "SN3", SlotState::Outside);
    EXPECT_EQ(names(named), (std::vector<std::string>{"B2", "A1", "B1", "SN3", "SN9"}));

    // No named slots: each handset's own, by serial, however they came and went.
    Board own(info());
    for (const char *s : {"emulator-5556", "SN2", "emulator-5554"})
        own.slotSeen(s, s, SlotState::Waiting);
    own.slotGone("SN2");
    own.slotSeen("SN2", "SN2", SlotState::Running);
    own.slotGone("emulator-5554");
    own.slotSeen("emulator-5554", "emulator-5554", SlotState::Waiting);
    EXPECT_EQ(names(own), (std::vector<std::string>{"SN2", "emulator-5554", "emulator-5556"}));
}

TEST(Board, BytesThatAreNoTextStillMakeASnapshot) {
    Board b(info());
    b.slotSeen("A1", std::string("SN\xff\xfe", 4), SlotState::Waiting);
    EXPECT_NO_THROW(json::parse(b.snapshot()));
}

} // namespace

// What the station does with a slot's handset after its run and what the operator does with
// it show on its tile until another handset or run is in the slot; a question says its time
// left; the board's controls go to the line's handler, none without one.
TEST(Board, AfterTheRunAndTheOperatorsControls) {
    station::BoardInfo i = info();
    i.sound = true;
    Board b(i);
    b.slotDeclare("A1");
    b.slotSeen("A1", "emulator-5554", SlotState::Waiting, "starting");
    b.runStarted("A1", "SN1", "", 1);
    b.runEnded("A1", record("SN1", station::Outcome::Pass, false));
    b.runInstruction("A1", "passed: remove it");
    b.slotAfter("A1", "rebooting");
    json doc = json::parse(b.snapshot());
    EXPECT_EQ(doc["sound"], true);
    EXPECT_EQ(doc["slots"][0]["instruction"], "passed: remove it");
    EXPECT_EQ(doc["slots"][0]["after"], "rebooting");
    b.runStarted("A1", "SN1", "", 1);
    doc = json::parse(b.snapshot());
    EXPECT_EQ(doc["slots"][0]["instruction"], "");
    EXPECT_EQ(doc["slots"][0]["after"], "");
    b.slotAfter("A1", "unavailable: not back");
    b.slotSeen("A1", "emulator-5556", SlotState::Waiting, "offline");
    EXPECT_EQ(json::parse(b.snapshot())["slots"][0]["after"], "");

    // The time left to answer, at most the question's time.
    std::thread asker([&] { b.ask("A1", "lcd", "seen?", 30000, -1); });
    std::vector<uint64_t> ids = questionsWaiting(b, 1);
    ASSERT_EQ(ids.size(), 1u);
    int64_t left = json::parse(b.snapshot())["questions"][0]["left_ms"].get<int64_t>();
    EXPECT_GT(left, 20000);
    EXPECT_LE(left, 30000);
    b.answer(ids[0], true);
    asker.join();

    std::string why;
    EXPECT_FALSE(b.control("A1", "retest", &why));
    EXPECT_EQ(why, "the line takes no controls");
    std::vector<std::string> given;
    b.onControl([&](const std::string &slot, const std::string &action, std::string *w) {
        given.push_back(slot + " " + action);
        *w = "refused";
        return action == "abort";
    });
    EXPECT_TRUE(b.control("A1", "abort", &why));
    EXPECT_FALSE(b.control("A2", "retest", &why));
    EXPECT_EQ(why, "refused");
    EXPECT_EQ(given, (std::vector<std::string>{"A1 abort", "A2 retest"}));
}
