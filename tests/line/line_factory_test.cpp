// The line and the factory's system: each slot's run checked before it with the slot's name, a
// unit the factory refuses not tested (stored so, its end line saying why), the reports the
// factory did not take kept in the outbox and published again by the line in the background,
// each once.
#include "factory_peer.h"
#include "line_fixture.h"

#include <map>
#include <set>

namespace {

using linetest::handsetWith;
using linetest::StoredRun;

class LineFactory : public linetest::LineFixture {};

TEST_F(LineFactory, ChecksEachSlotAndPublishesTheOutboxInTheBackground) {
    factorypeer::Peer peer;
    ASSERT_TRUE(peer.start());
    peer.refuseSerial("LINE-B", "not due: route says FT2 first");
    peer.setPublishStatus(503);
    plugIn({handsetWith("LINE-A"), handsetWith("LINE-B")});
    start(R"({"name": "line-model", "tests": [{"test": "version"}]})",
          R"({"name": "line-1", "timeouts": {"connect_ms": 10000},
              "factory": {"url": ")" +
              peer.url() + R"(", "retry_ms": 200, "outbox": "outbox.db"}})");
    ASSERT_TRUE(waitFor("emulator-5554 LINE-A pass: 1 tests: 1 passed")) << said();
    ASSERT_TRUE(waitFor("emulator-5556 LINE-B not-tested: 1 tests: 0 passed, 0 failed, 0 done, "
                        "1 skipped in 0.00 s; not tested: refused by the factory: not due: "
                        "route says FT2 first"))
        << said();
    ASSERT_TRUE(waitFor("not published (it answered HTTP 503): kept in the outbox", 2)) << said();
    EXPECT_TRUE(peer.published().empty());

    // The factory takes them again: the line publishes the outbox by itself, each run once.
    peer.setPublishStatus(200);
    ASSERT_TRUE(waitFor("reports published to the factory from the outbox")) << said();
    std::vector<StoredRun> runs = linetest::storedRuns(store());
    ASSERT_EQ(runs.size(), 2u) << said();
    std::map<std::string, int> want;
    for (const StoredRun &r : runs) {
        want[r.runId] = 1;
        if (r.serial == "LINE-B") {
            EXPECT_EQ(r.outcome, "not-tested");
            EXPECT_EQ(r.reason,
                      "not tested: refused by the factory: not due: route says FT2 first");
        }
    }
    for (int waited = 0; peer.published().size() < 2 && waited < 20000; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.published(), want) << said();
    std::set<std::string> slots;
    for (const std::string &c : peer.checks()) {
        nlohmann::json ask = nlohmann::json::parse(c);
        slots.insert(ask["slot"].get<std::string>() + " " + ask["serial"].get<std::string>());
    }
    EXPECT_EQ(slots, (std::set<std::string>{"emulator-5554 LINE-A", "emulator-5556 LINE-B"}));
    EXPECT_EQ(end(), 4) << said();
    // A second retry round after the end delivers nothing again.
    EXPECT_EQ(peer.published(), want);
}

} // namespace
