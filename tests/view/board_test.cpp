// The line's board: a question answered once and only by its own slot's answer, whichever way
// the answer comes; the waits' ends; the snapshot's slots and strip.
#include "view/board.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using factory::Answer;
using factory::Board;
using factory::SlotState;
using nlohmann::json;

factory::BoardInfo info() {
    factory::BoardInfo i;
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

factory::Record record(const std::string &serial, factory::Outcome outcome, bool failRow) {
    factory::Record rec;
    rec.serial = serial;
    rec.outcome = outcome;
    rec.startMs = 1000;
    rec.endMs = 5000;
    factory::Row r;
    r.name = "keypad";
    r.result = failRow ? factory::Result::Fail : factory::Result::Pass;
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

    b.rowEnded("A1", record("SN1", factory::Outcome::Fail, true).rows[0]);
    b.runEnded("A1", record("SN1", factory::Outcome::Fail, true));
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
    b.runEnded("A1", record("SN1", factory::Outcome::Pass, false));
    EXPECT_EQ(json::parse(b.snapshot())["slots"][0]["serial"], "SN1");
    // A handset in no named slot comes and goes; an unnamed slot goes with its handset.
    b.slotSeen("SN9", "SN9", SlotState::Outside);
    EXPECT_EQ(json::parse(b.snapshot())["slots"].size(), 3u);
    b.slotGone("SN9");
    b.slotSeen("A2", "SN2", SlotState::Running);
    b.runEnded("A2", record("SN2", factory::Outcome::Pass, false));
    json doc = json::parse(b.snapshot());
    EXPECT_EQ(doc["slots"].size(), 2u);
    EXPECT_EQ(doc["strip"]["handsets"], 3);
    EXPECT_EQ(doc["strip"]["passed"], 2);
    EXPECT_EQ(doc["strip"]["failed"], 1);
    EXPECT_DOUBLE_EQ(doc["strip"]["first_pass_yield"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(doc["strip"]["mean_seconds"].get<double>(), 4.0);
}

TEST(Board, BytesThatAreNoTextStillMakeASnapshot) {
    Board b(info());
    b.slotSeen("A1", std::string("SN\xff\xfe", 4), SlotState::Waiting);
    EXPECT_NO_THROW(json::parse(b.snapshot()));
}

} // namespace
