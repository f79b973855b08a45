// The line's handsets after their runs, end to end on Debian's adb and simulated handsets: the
// station file's after_run (rebooted back to normal operation, powered off) with the tiles'
// instructions, a hung daemon recovered by a reboot and one that never comes back, the
// operator's retest and abort on standard input, and a loose cable.
#include "line_fixture.h"

#include <httplib.h>

#include <map>

using linetest::freePort;
using linetest::handsetWith;
using linetest::StoredRun;
using linetest::storedRuns;

namespace {

const char kQuickProfile[] = R"({"name": "line-quick", "tests": [
  {"test": "version"},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]}
]})";
// A question nobody answers until the test does: the run waits there.
const char kWaitingProfile[] = R"({"name": "line-waiting", "tests": [
  {"test": "version"},
  {"test": "vibrator", "seconds": 1, "hold_ms": 200},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 0}]}
]})";

// The demo's handset with its serial and its "power" piece merged in.
std::string handsetPowered(const std::string &serial, const nlohmann::json &power,
                           bool failing = false) {
    nlohmann::json d = nlohmann::json::parse(handsetWith(serial, failing));
    d["handset"]["power"] = power;
    return d.dump();
}

class LineAfter : public linetest::LineFixture {
  protected:
    // Starts the line with its view on a port of its own.
    void startViewed(const std::string &profile, const std::string &station) {
        viewPort_ = freePort();
        ASSERT_GT(viewPort_, 0);
        start(profile, station, {"--view", "127.0.0.1:" + std::to_string(viewPort_)});
        ASSERT_TRUE(waitFor("view: http://")) << said();
    }
    // The board's slot `name` as the view's /state has it (null when there is none).
    nlohmann::json slot(const std::string &name) {
        httplib::Client http("127.0.0.1", viewPort_);
        httplib::Result got = http.Get("/state");
        if (!got || got->status != 200)
            return nullptr;
        nlohmann::json doc = nlohmann::json::parse(got->body, nullptr, false);
        for (const auto &s : doc["slots"])
            if (s.value("name", "") == name)
                return s;
        return nullptr;
    }
    // Waits until the slot's `key` says `value`.
    bool slotSays(const std::string &name, const std::string &key, const std::string &value,
                  int ms = 60000) {
        for (int waited = 0; waited < ms; waited += 100) {
            nlohmann::json s = slot(name);
            if (s.is_object() && s.value(key, "") == value)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The stored runs of each serial, their outcomes in order.
    std::map<std::string, std::vector<std::string>> outcomes() {
        std::map<std::string, std::vector<std::string>> by;
        for (const StoredRun &r : storedRuns(store()))
            by[r.serial].push_back(r.outcome);
        return by;
    }
    int viewPort_ = 0;
};

} // namespace

// "after_run": "reboot" on a line of three: each handset is rebooted once its run is stored and
// comes back with its framework running again; the line keeps each slot's result and its
// instruction (the station file's for a pass, the default for a failure) and runs none of them
// again. A new handset in a slot runs.
TEST_F(LineAfter, RebootedAfterTheRunAndNotRunAgain) {
    nlohmann::json power = {{"reboot_ms", 1000}};
    plugIn({handsetPowered("LINE-0001", power), handsetPowered("LINE-0002", power, true),
            handsetPowered("LINE-0003", power)});
    startViewed(kQuickProfile, R"({"name": "line-after", "after_run": "reboot",
        "instructions": {"pass": "passed: to the packing table"},
        "timeouts": {"boot_ms": 30000, "connect_ms": 10000}})");
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass:")) << said();
    ASSERT_TRUE(waitFor("emulator-5556 LINE-0002 fail:")) << said();
    ASSERT_TRUE(waitFor("emulator-5558 LINE-0003 pass:")) << said();
    for (auto &h : handsets_) {
        ASSERT_TRUE(h->printed("handset: rebooting", 1)) << h->output() << said();
        ASSERT_TRUE(h->printed("handset: booted", 1)) << h->output() << said();
    }
    for (size_t i = 0; i < 3; i++)
        ASSERT_TRUE(adb_.waitFor(emulator(i), "device", 30000)) << i;
    // Back on the bridge, and the slots keep their results: no run more, for a while.
    for (size_t i = 0; i < 3; i++)
        ASSERT_TRUE(slotSays(emulator(i), "after", "rebooted")) << i << slot(emulator(i)).dump();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(count(out(), " LINE-000"), 3u) << said();
    EXPECT_EQ(count(err(), "(answer:"), 0u) << said();
    nlohmann::json a = slot(emulator(0)), b = slot(emulator(1));
    EXPECT_EQ(a.value("state", ""), "ended") << a.dump();
    EXPECT_EQ(a.value("outcome", ""), "pass") << a.dump();
    EXPECT_EQ(a.value("instruction", ""), "passed: to the packing table") << a.dump();
    EXPECT_EQ(b.value("outcome", ""), "fail") << b.dump();
    EXPECT_EQ(b.value("instruction", ""), "failed: to the repair bin") << b.dump();
    // Its framework ran again: init started as it first did, and the daemon, at its start-up
    // as at the first boot, found the framework running and stopped it again.
    std::string requests = program::programRead(handsets_[0]->root() + ".requests");
    EXPECT_EQ(count(requests, "ctl.stop zygote"), 2u) << requests;
    EXPECT_EQ(handsets_[0]->output().find("handset: rebooting",
                                          handsets_[0]->output().find("handset: booted")),
              std::string::npos)
        << "rebooted twice: " << handsets_[0]->output();

    // The first handset taken away and another put in its slot: that one runs (and is
    // rebooted in its turn).
    handsets_[0].reset();
    ASSERT_TRUE(adb_.waitFor(emulator(0), "", 30000));
    for (int waited = 0; slot(emulator(0)).is_object() && waited < 30000; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(slot(emulator(0)).is_object()) << slot(emulator(0)).dump();
    handsets_[0].reset(new bridgeline::BridgedHandset(handsetPowered("LINE-0004", power), "5555"));
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0004 pass:")) << said();
    EXPECT_TRUE(handsets_[0]->printed("handset: booted", 1)) << handsets_[0]->output();
    EXPECT_EQ(end(SIGINT), 4) << said();
    std::map<std::string, std::vector<std::string>> by = outcomes();
    EXPECT_EQ(by["LINE-0001"], std::vector<std::string>{"pass"});
    EXPECT_EQ(by["LINE-0002"], std::vector<std::string>{"fail"});
    EXPECT_EQ(by["LINE-0003"], std::vector<std::string>{"pass"});
    EXPECT_EQ(by["LINE-0004"], std::vector<std::string>{"pass"});
}

// "after_run": "poweroff": the handset leaves the bridge for good, its tile keeps the result and
// says so; plugged in (powered on) again, it runs anew.
TEST_F(LineAfter, PoweredOffAfterTheRun) {
    plugIn({handsetWith("LINE-0001")});
    startViewed(kQuickProfile, R"({"name": "line-off", "after_run": "poweroff"})");
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass:")) << said();
    ASSERT_TRUE(handsets_[0]->printed("handset: powered off", 1)) << handsets_[0]->output();
    ASSERT_TRUE(adb_.waitFor(emulator(0), "", 30000));
    ASSERT_TRUE(slotSays(emulator(0), "after", "powered off")) << slot(emulator(0)).dump();
    nlohmann::json s = slot(emulator(0));
    EXPECT_EQ(s.value("outcome", ""), "pass") << s.dump();
    EXPECT_EQ(s.value("instruction", ""), "passed: remove it") << s.dump();
    EXPECT_EQ(handsets_[0]->output().find("handset: booted"), std::string::npos);
    handsets_[0]->plug();
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass:", 2)) << said();
    EXPECT_EQ(end(SIGINT), 4) << said();
    EXPECT_EQ(outcomes()["LINE-0001"], (std::vector<std::string>{"pass", "pass"}));
}

// "recover": "reboot": two daemons hang while their questions wait; each run ends as a lost
// link, stored. The station reboots both: the first comes back (recovered, not run again by
// itself, its retest runs), the second never does ("unavailable" until it is plugged in again,
// when it runs).
TEST_F(LineAfter, HungDaemonsRecovered) {
    plugIn({handsetPowered("LINE-0001", {{"reboot_ms", 1000}}),
            handsetPowered("LINE-0002", {{"comes_back", false}})});
    stdinPipe_ = true;
    startViewed(kWaitingProfile, R"({"name": "line-recover", "recover": "reboot",
        "timeouts": {"reply_ms": 3000, "boot_ms": 20000, "ask_ms": 60000}})");
    for (size_t i = 0; i < 2; i++)
        ASSERT_TRUE(asked(emulator(i), "vibrator")) << i << said();
    for (auto &h : handsets_)
        h->hang();
    answer(emulator(0) + " vibrator y");
    answer(emulator(1) + " vibrator y");
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 link-lost:")) << said();
    ASSERT_TRUE(waitFor("emulator-5556 LINE-0002 link-lost:")) << said();
    ASSERT_TRUE(waitFor("requester line: emulator-5554: recovered", 1, true)) << said();
    ASSERT_TRUE(waitFor("requester line: emulator-5556: unavailable: not back on the bridge "
                        "within 20 s of its reboot",
                        1, true))
        << said();
    EXPECT_EQ(count(err(), "emulator-5554: recovering: rebooting the handset"), 1u) << said();
    nlohmann::json a = slot(emulator(0)), b = slot(emulator(1));
    EXPECT_EQ(a.value("after", ""), "recovered") << a.dump();
    EXPECT_EQ(a.value("outcome", ""), "link-lost") << a.dump();
    ASSERT_TRUE(slotSays(emulator(1), "after",
                         "unavailable: not back on the bridge within 20 s of its reboot"))
        << slot(emulator(1)).dump();
    // The recovered one is back and waits: no run by itself.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(count(err(), "(answer: emulator-5554 vibrator y|n)"), 1u) << said();
    // The operator's retest runs it; the record says it is a retest.
    typed(emulator(0) + " retest");
    ASSERT_TRUE(asked(emulator(0), "vibrator", 2)) << said();
    answer(emulator(0) + " vibrator y");
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass:")) << said();
    // The unavailable one plugged in again (powered on): it runs.
    handsets_[1]->plug();
    ASSERT_TRUE(asked(emulator(1), "vibrator", 2)) << said() << handsets_[1]->output();
    answer(emulator(1) + " vibrator y");
    ASSERT_TRUE(waitFor("emulator-5556 LINE-0002 pass:")) << said();
    EXPECT_EQ(end(SIGINT), 4) << said();
    std::vector<StoredRun> runs = storedRuns(store());
    std::map<std::string, std::vector<std::string>> by = outcomes();
    EXPECT_EQ(by["LINE-0001"], (std::vector<std::string>{"link-lost", "pass"}));
    EXPECT_EQ(by["LINE-0002"], (std::vector<std::string>{"link-lost", "pass"}));
    for (const StoredRun &r : runs)
        if (r.serial == "LINE-0001" && r.outcome == "pass")
            EXPECT_EQ(r.reason, "retest of LINE-0001 by the operator");
        else
            EXPECT_EQ(r.reason.find("retest"), std::string::npos) << r.reason;
}

// The operator on standard input: "SLOT abort" ends the slot's running run as aborted by the
// operator, stored; "SLOT retest" runs its handset again now, its record a retest of that
// serial. A control that does not apply is said and left out.
TEST_F(LineAfter, RetestAndAbortOnStandardInput) {
    plugIn({handsetWith("LINE-0001"), handsetWith("LINE-0002")});
    stdinPipe_ = true;
    start(kWaitingProfile, R"({"name": "line-ctl", "timeouts": {"ask_ms": 60000}})");
    ASSERT_TRUE(asked(emulator(0), "vibrator")) << said();
    ASSERT_TRUE(asked(emulator(1), "vibrator")) << said();
    typed(emulator(0) + " retest"); // running: not retested
    ASSERT_TRUE(waitFor("requester line: emulator-5554 is running: abort it first: "
                        "\"emulator-5554 retest\" left out",
                        1, true))
        << said();
    typed("EMULATOR-5554   abort"); // the slot's name in any case
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 aborted:")) << said();
    // The other slot runs on.
    EXPECT_EQ(out().find("emulator-5556 LINE-0002"), std::string::npos) << said();
    typed(emulator(0) + " abort"); // ended: nothing to abort
    ASSERT_TRUE(waitFor("requester line: no run of emulator-5554 to abort: "
                        "\"emulator-5554 abort\" left out",
                        1, true))
        << said();
    typed("nowhere retest");
    ASSERT_TRUE(waitFor("requester line: no handset in nowhere to retest", 1, true)) << said();
    typed(emulator(0) + " retest");
    ASSERT_TRUE(asked(emulator(0), "vibrator", 2)) << said();
    answer(emulator(0) + " vibrator y");
    answer(emulator(1) + " vibrator y");
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass:")) << said();
    ASSERT_TRUE(waitFor("emulator-5556 LINE-0002 pass:")) << said();
    EXPECT_EQ(end(SIGINT), 4) << said();
    std::vector<StoredRun> runs = storedRuns(store());
    ASSERT_EQ(runs.size(), 3u) << said();
    std::map<std::string, std::vector<std::string>> reasons;
    for (const StoredRun &r : runs)
        reasons[r.serial + " " + r.outcome].push_back(r.reason);
    EXPECT_EQ(reasons["LINE-0001 aborted"],
              std::vector<std::string>{"aborted by the operator (emulator-5554 abort)"});
    EXPECT_EQ(reasons["LINE-0001 pass"],
              std::vector<std::string>{"retest of LINE-0001 by the operator"});
    EXPECT_EQ(reasons["LINE-0002 pass"], std::vector<std::string>{""});
}

// A loose cable: the handset drops off the bridge mid-run and is back a moment later. Its run
// ended as one lost link, stored, and it is not run again by itself; plugged in again later, as
// an operator does, it runs.
TEST_F(LineAfter, LooseCableIsOneLostLink) {
    plugIn({handsetWith("LINE-0001")});
    start(kWaitingProfile, R"({"name": "line-cable", "timeouts": {"ask_ms": 60000}})");
    ASSERT_TRUE(asked(emulator(0), "vibrator")) << said();
    handsets_[0]->unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    handsets_[0]->plug();
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 link-lost:")) << said();
    ASSERT_TRUE(adb_.waitFor(emulator(0), "device", 30000));
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(count(err(), "(answer: emulator-5554 vibrator y|n)"), 1u) << said();
    EXPECT_EQ(storedRuns(store()).size(), 1u) << said();
    // Taken out and plugged in again after a while: a run of its own.
    handsets_[0]->unplug();
    std::this_thread::sleep_for(std::chrono::seconds(7));
    handsets_[0]->plug();
    ASSERT_TRUE(asked(emulator(0), "vibrator", 2)) << said();
    answer(emulator(0) + " vibrator y");
    ASSERT_TRUE(waitFor("emulator-5554 LINE-0001 pass:")) << said();
    EXPECT_EQ(end(SIGINT), 4) << said();
    EXPECT_EQ(outcomes()["LINE-0001"], (std::vector<std::string>{"link-lost", "pass"}));
}
