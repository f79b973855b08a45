// The FM test, end to end: what reaches the FM module and the audio routing, per request.
#include "daemon_fixture.h"

#include <algorithm>

namespace {

using Lines = std::vector<std::string>;

// First payload byte picks the action: 1 tunes to the three-byte big-endian frequency after it, 2
// switches off, and 3 answers 0 without a module call.
constexpr uint8_t kFM = 13;

class FmTest : public DaemonTest {
  protected:
    // The calls of `id` ("fm", or "audio" without its permission checks) since the last look.
    Lines fresh(const std::string &id) {
        Lines out;
        // The literal is 15 characters long, so only the start of a line is compared. The dropped
        // lines still count as seen and do not turn up in a later look.
        for (const std::string &line : seen_[id].take(hs.simCalls(id)))
            if (line.compare(0, 15, "checkPermission") != 0)
                out.push_back(line);
        return out;
    }

    // One read position per log, created on first use, so looking at "fm" leaves the unread
    // "audio" lines alone.
    std::map<std::string, FreshLines> seen_;
};

const Lines kOnCalls = {"set_control 0x8000004 1", "set_control 0x980905 12"};
// Sent when the device is newly opened, before the tune: a failed tune still leaves these two
// calls, but no kRouteOn.
const Lines kOutsOff = {"setDeviceConnectionState 0x2000000 0 '' -> 0",
                        "setDeviceConnectionState 0x1000000 0 '' -> 0"};
const Lines kRouteOn = {"setDeviceConnectionState 0x1000000 1 '' -> 0"};

// Flattens the parts in order, since the expected call lists are compared element by element.
Lines join(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(FmTest, TunesRetunesAndSwitchesOff) {
    hs.withAudio();
    hs.withFm();
    start();
    // 0x015640 is 87616, the number the module must see in its tune call.
    EXPECT_EQ(ask(kFM, {1, 0x01, 0x56, 0x40}).result, 0);
    EXPECT_EQ(fresh("fm"), join({{"load", "open fm"}, kOnCalls, {"tune 87616"}}));
    EXPECT_EQ(fresh("audio"), join({kOutsOff, kRouteOn}));
    EXPECT_EQ(hs.countLog("!! permission service is null !!"), 1);

    // Open already: only re-tuned and routed again.
    EXPECT_EQ(ask(kFM, {1, 0x00, 0x27, 0x10}).result, 0);
    EXPECT_EQ(hs.countLog("fmOpen(): already opened."), 1);
    EXPECT_EQ(fresh("fm"), join({kOnCalls, {"tune 10000"}}));
    // No kOutsOff here: with the device already open, only the switch-on is repeated.
    EXPECT_EQ(fresh("audio"), kRouteOn);

    EXPECT_EQ(ask(kFM, {3}).result, 0);
    EXPECT_EQ(fresh("fm"), Lines{});

    EXPECT_EQ(ask(kFM, {2}).result, 0);
    EXPECT_EQ(fresh("fm"), (Lines{"set_control 0x8000004 0", "close", "unload"}));
    EXPECT_EQ(fresh("audio"), (Lines{"setDeviceConnectionState 0x1000000 0 '' -> 0"}));
    // A second switch-off still answers 0 but reaches neither the module nor the routing.
    EXPECT_EQ(ask(kFM, {2}).result, 0);
    EXPECT_EQ(fresh("fm"), Lines{});
    EXPECT_EQ(fresh("audio"), Lines{});

    // Loaded anew by the next request.
    EXPECT_EQ(ask(kFM, {1, 0x01, 0x56, 0x40}).result, 0);
    EXPECT_EQ(fresh("fm"), join({{"load", "open fm"}, kOnCalls, {"tune 87616"}}));
    // One entry for each of the six requests so far; the short request below comes after the
    // count.
    EXPECT_EQ(hs.countLog("[ testFM ++ ]"), 6);
    expectFailureOnly(kFM, {1, 0x01, 0x56}); // no whole frequency
}

TEST_F(FmTest, FailuresAnswerMinusOne) {
    const struct {
        const char *name;
        const char *fmConfig;
        const char *audioConfig;
        // Must differ from case to case: all cases share one daemon and its growing log, and each
        // text is expected exactly once.
        const char *log;
        Lines fm;    // the FM calls of the failing request
        Lines audio; // its routing calls
        Lines off;   // the FM calls of the switch-off after it
    } cases[] = {
        // A failed device open gives the module back at once.
        {"open fails",
         "open_status -19\n",
         "",
         "fmOpen(): open err = -19!",
         {"load", "open fm", "unload"},
         {},
         {}},
        {"open gives no device",
         "open_null 1\n",
         "",
         "fmOpen(): open err = 0!",
         {"load", "open fm", "unload"},
         {},
         {}},
        // Open: the module stays loaded until the switch-off.
        {"tune fails", "tune_status -1\ntune_errno 5\n", "",
         "fmPlay(): ioctl error: Input/output error",
         join({{"load", "open fm"}, kOnCalls, {"tune 500"}}), kOutsOff,
         Lines{"set_control 0x8000004 0", "close", "unload"}},
        {"route refused",
         "",
         "caller_pid 1\n",
         "fmPlay(): out to fm headset error!",
         join({{"load", "open fm"}, kOnCalls, {"tune 500"}}),
         {"setDeviceConnectionState 0x2000000 0 '' -> -1",
          "setDeviceConnectionState 0x1000000 0 '' -> -1",
          "setDeviceConnectionState 0x1000000 1 '' -> -1"},
         Lines{"set_control 0x8000004 0", "close", "unload"}},
    };
    hs.withAudio();
    hs.withFm();
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten while the daemon runs, so each case gets its failure without a restart.
        hs.writeSim("fm", "config", c.fmConfig);
        hs.withAudio(c.audioConfig);
        // 0x0001f4 is 500, the frequency in the expected tune calls.
        EXPECT_EQ(ask(kFM, {1, 0x00, 0x01, 0xf4}).result, -1);
        EXPECT_EQ(hs.countLog(c.log), 1);
        EXPECT_EQ(fresh("fm"), c.fm);
        // In the refused case the two switch-offs return -1 as well, yet the tune and the
        // switch-on are still tried.
        EXPECT_EQ(fresh("audio"), c.audio);
        hs.writeSim("fm", "config", "");
        hs.withAudio();
        EXPECT_EQ(ask(kFM, {2}).result, 0);
        EXPECT_EQ(fresh("fm"), c.off);
        // Discards the switch-off's routing calls, which would otherwise count towards the next
        // case.
        fresh("audio");
    }
}

TEST_F(FmTest, FailedOpensKeepNoLoadOfTheModule) {
    hs.withAudio();
    hs.withFm("open_status -19\n");
    start();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ask(kFM, {1, 0x01, 0x56, 0x40}).result, -1);
    hs.writeSim("fm", "config", "");
    EXPECT_EQ(ask(kFM, {1, 0x01, 0x56, 0x40}).result, 0);
    EXPECT_EQ(ask(kFM, {2}).result, 0);
    Lines calls = hs.simCalls("fm");
    // Three failed opens and one good one make four loads, and each needs its own unload.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "load"), 4);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unload"), 4);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "unload"); // nothing of it left in the daemon
}

TEST_F(FmTest, NoModuleAnswersMinusOne) {
    hs.withAudio();
    start();
    EXPECT_EQ(ask(kFM, {1, 0x01, 0x56, 0x40}).result, -1);
    EXPECT_EQ(hs.countLog("fmOpen(): hw_get_module: err = -2"), 1);
    EXPECT_EQ(ask(kFM, {2}).result, 0);
    // Reads the raw log instead of fresh(), so even a permission check would fail this.
    EXPECT_EQ(hs.simCalls("audio"), Lines{});
}

TEST_F(FmTest, DeviceWithoutCloseIsForgotten) {
    hs.withAudio();
    hs.withFm("no_close 1\n");
    start();
    EXPECT_EQ(ask(kFM, {1, 0x01, 0x56, 0x40}).result, 0);
    EXPECT_EQ(ask(kFM, {2}).result, 0);
    Lines calls = hs.simCalls("fm");
    // The module offers no close to call, but the switch-off must still answer 0 and unload it.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 0);
    EXPECT_EQ(calls.back(), "unload");
}

} // namespace
