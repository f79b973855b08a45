// The GPS test end to end: the HAL's init on the processing thread, starts and stops asked for
// while it runs, the engine's threads created for the HAL and their satellite reports, closing,
// and the HAL's failures.
#include "daemon_fixture.h"
#include "proc.h"

#include <algorithm>
#include <chrono>
#include <hardware/gps.h>
#include <random>
#include <thread>

namespace {

using Lines = std::vector<std::string>;

constexpr uint8_t kGPS = 22;
constexpr uint8_t kOpen = 1, kStart = 2, kSvNum = 3, kClose = 4;
constexpr const char *kId = "gps";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool startsWith(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The requester's side of one daemon with the stand-in module.
struct Gps {
    handset::Handset &hs;
    station::Server &srv;

    station::Reply ask(uint8_t action) {
        station::Reply r;
        EXPECT_EQ(srv.request(kGPS, {action}, &r, kReplyMs), station::Status::Ok) << srv.error();
        return r;
    }
    int act(uint8_t action) { return ask(action).result; }
    // The satellite count action 3 reports; -1 when the answer is not one byte.
    int svNum() {
        station::Reply r = ask(kSvNum);
        return r.result == 1 && r.data.size() == 1 ? r.data[0] : -1;
    }
    bool waitSvNum(int want, int timeout_ms = 10000) {
        return waitUntil([&] { return svNum() == want; }, timeout_ms);
    }

    // Module calls starting with `prefix`.
    int calls(const std::string &prefix) const {
        Lines all = hs.simCalls(kId);
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [&](const std::string &l) { return startsWith(l, prefix); }));
    }
    bool waitCalls(const std::string &prefix, int n = 1, int timeout_ms = 10000) const {
        return waitUntil([&] { return calls(prefix) >= n; }, timeout_ms);
    }
    // Waits until the processing thread of the last open has ended.
    bool waitProcessEnd(int n = 1) const {
        return waitUntil([&] { return hs.countLog("[ processThread -- ]") >= n; });
    }
};

class GpsTest : public DaemonTest {
  protected:
    Gps gps{hs, server};
};

// Engine threads of process `pid` (the stand-in's are named "gps-...").
int engineThreads(pid_t pid) {
    std::vector<std::string> names;
    if (!testproc::threadNames(pid, &names))
        return -1;
    return static_cast<int>(std::count_if(
        names.begin(), names.end(), [](const std::string &n) { return startsWith(n, "gps-"); }));
}

// For each open of the call log: what the module was asked after that open's cleanup, other
// than closing the device. Empty when nothing ran after a cleanup. (An engine thread created
// before the cleanup may log its start after the cleanup's line: not a call.)
Lines callsAfterCleanup(const Lines &calls) {
    Lines out;
    bool cleaned = false;
    for (const auto &l : calls) {
        if (startsWith(l, "open "))
            cleaned = false;
        else if (l == "cleanup")
            cleaned = true;
        else if (cleaned && l != "close" && l != "unload" && !startsWith(l, "thread "))
            out.push_back(l);
    }
    return out;
}

TEST_F(GpsTest, OpenStartReadSatellitesStopAndClose) {
    // Reports come seldom enough that the read right after a start sees none yet.
    hs.withGps("init_ms 50\nsvs 12\nreport_ms 1500\n");
    start();

    EXPECT_EQ(gps.svNum(), 0); // before anything
    for (int action : {0, 5, 255})
        EXPECT_EQ(gps.act(static_cast<uint8_t>(action)), -1) << action;
    EXPECT_EQ(ask(kGPS, {}).result, -1); // no action byte
    EXPECT_EQ(gps.act(kClose), 0);       // nothing open: nothing to stop or clean up
    EXPECT_TRUE(hs.simCalls(kId).empty());

    ASSERT_EQ(gps.act(kOpen), 0);
    ASSERT_TRUE(gps.waitProcessEnd());
    EXPECT_EQ(gps.act(kOpen), 0); // held: no second load or thread
    EXPECT_EQ(hs.countLog("gpsOpen(): already init!"), 1);
    EXPECT_EQ(gps.calls("open gps"), 1);
    EXPECT_EQ(gps.calls("init size=" + std::to_string(sizeof(GpsCallbacks))), 1);
    EXPECT_EQ(hs.countLog("[ processThread ++ ]"), 1);

    // The two threads the HAL asked for each run their own routine, under their own names.
    ASSERT_TRUE(gps.waitCalls("thread ", 2));
    EXPECT_EQ(gps.calls("thread sv arg=1 name=gps-sv"), 1);
    EXPECT_EQ(gps.calls("thread location arg=2 name=gps-location-re"), 1); // 15 characters

    ASSERT_EQ(gps.act(kStart), 0);
    EXPECT_EQ(gps.svNum(), 0);
    ASSERT_EQ(gps.act(kStart), 0); // initialised: each start reaches the engine
    EXPECT_EQ(gps.calls("start -> 0"), 2);
    EXPECT_EQ(hs.countLog("gpsStart(): gps interface start: 0"), 2);
    EXPECT_TRUE(gps.waitSvNum(12));
    EXPECT_GE(hs.countLog("sv_status_callback(): GpsSvStatus: num_svs  = 12"), 1);
    EXPECT_GE(hs.countLog("sv_status_callback(): GpsSvStatus lst[11]: prn       = 12"), 1);
    EXPECT_GE(hs.countLog("sv_status_callback(): GpsSvStatus lst[11]: snr       = 31.000000"), 1);
    ASSERT_TRUE(gps.waitCalls("location"));
    EXPECT_GE(hs.countLog("location_callback(): loc: latitude  = 31.250000"), 1);
    EXPECT_GE(hs.countLog("status_callback(): GpsStatus: status  = 1"), 1);
    EXPECT_GE(hs.countLog("nmea_callback(): length = 62, nmea = $GPGGA,"), 1);

    ASSERT_EQ(gps.act(kClose), 0);
    EXPECT_EQ(gps.svNum(), 0);
    EXPECT_EQ(hs.countLog("gpsStop(): gps interface stop: 0"), 1);
    Lines calls = hs.simCalls(kId);
    auto stop = std::find(calls.begin(), calls.end(), "stop -> 0");
    ASSERT_NE(stop, calls.end());
    EXPECT_EQ(Lines(stop, calls.end()), (Lines{"stop -> 0", "cleanup", "close"}));
    EXPECT_EQ(hs.countLog("gps thread is running"), 0); // it had ended
    // Nothing reports after the stop.
    sleepMs(300);
    EXPECT_EQ(gps.svNum(), 0);
    EXPECT_EQ(hs.simCalls(kId).back(), "close");

    // Closed: the next open loads the module afresh.
    ASSERT_EQ(gps.act(kOpen), 0);
    EXPECT_TRUE(gps.waitCalls("init -> 0", 2));
    EXPECT_EQ(gps.calls("open gps"), 2);
}

// Start and stop asked for while init still runs on the processing thread.
TEST_F(GpsTest, StartAndStopDuringInit) {
    hs.withGps("init_ms 1500\nsvs 3\nreport_ms 50\n");
    start();

    ASSERT_EQ(gps.act(kOpen), 0);
    EXPECT_EQ(gps.act(kStart), 0);
    EXPECT_EQ(hs.countLog("gpsStart(): gps initlizing..."), 1);
    EXPECT_TRUE(hs.waitForLog("processThread(): gps interface do start."));
    EXPECT_TRUE(gps.waitSvNum(3));
    EXPECT_EQ(gps.calls("start -> 0"), 1);
    EXPECT_EQ(gps.act(kClose), 0);
    EXPECT_EQ(gps.calls("stop -> 0"), 1);

    // A stop during init: the close that follows it cleans the engine up, and the processing
    // thread of that open then calls nothing on it, neither the pending start nor the stop.
    ASSERT_EQ(gps.act(kOpen), 0);
    ASSERT_TRUE(gps.waitCalls("init size=", 2));
    EXPECT_EQ(gps.act(kStart), 0);
    EXPECT_EQ(gps.act(kClose), 0);
    ASSERT_TRUE(gps.waitProcessEnd(2));
    EXPECT_EQ(gps.calls("init ended by cleanup"), 1);
    EXPECT_EQ(hs.countLog("gpsStop(): gps initlizing..."), 1);
    EXPECT_GE(hs.countLog("gpsClose(): gps thread is running..."), 1);
    EXPECT_LE(hs.countLog("gpsClose(): gps thread is running!"), 10);
    // The init outlasted the close's wait: the close's cleanup ended it early, and the
    // processing thread called cleanup once more after it returned.
    EXPECT_EQ(hs.countLog("processThread(): gps closed during init: cleanup after it"), 1);
    // A later start or stop finds nothing initialised.
    EXPECT_EQ(gps.act(kStart), 0);
    EXPECT_EQ(hs.countLog("gpsStart(): gps initlizing..."), 3);
    EXPECT_EQ(gps.act(kClose), 0);
    sleepMs(300);
    EXPECT_EQ(gps.calls("start"), 1);
    EXPECT_EQ(gps.calls("stop"), 1);
    EXPECT_EQ(hs.countLog("processThread(): gps interface do start."), 1);
    EXPECT_EQ(hs.countLog("processThread(): gps interface do stop."), 0);
    EXPECT_EQ(gps.svNum(), 0);
}

TEST_F(GpsTest, HalFailures) {
    const struct {
        const char *name;
        bool installed;
        std::string config;
        int open1, open2;      // results of the first and the second action 1
        std::string initWait;  // a log line to wait for before the second action 1
        int start;             // result of action 2
        std::string startWait; // a log line to wait for after action 2
        Lines logged;
        Lines calls;
        Lines noCalls; // prefixes
    } cases[] = {
        {"no module", false, "", -1, -1, "", 0, "", {"gpsOpen(): error: -2"}, {}, {}},
        {"open fails",
         true,
         "open_status -5\n",
         -1,
         0,
         "",
         0,
         "",
         {"gpsOpen(): error: -5", "gpsOpen(): already init!"},
         {"open gps -> -5"},
         {"init", "cleanup"}},
        {"no interface",
         true,
         "null_interface\n",
         -1,
         0,
         "",
         0,
         "",
         {"gpsOpen(): error: 0", "gpsOpen(): already init!"},
         {"get_gps_interface -> null"},
         {"init"}},
        {"init fails",
         true,
         "init_status -1\ninit_errno 5\n",
         0,
         0,
         "processThread(): gps interface init error: Input/output error",
         0,
         "",
         {"gpsStart(): gps initlizing..."},
         {"init -> -1"},
         {"create_thread", "start", "stop"}},
        {"start fails",
         true,
         "init_ms 0\nstart_status -1\n",
         0,
         0,
         "[ processThread -- ]",
         -1,
         "",
         {"gpsStart(): gps interface start: -1"},
         {"start -> -1"},
         {}},
        {"start fails on the processing thread",
         true,
         "init_ms 800\nstart_status -1\n",
         0,
         0,
         "",
         0,
         "processThread(): gps interface start error: Input/output error",
         {},
         {"start -> -1"},
         {}},
        {"stop fails",
         true,
         "init_ms 0\nstop_status -1\n",
         0,
         0,
         "[ processThread -- ]",
         0,
         "",
         {"gpsStop(): gps interface stop: -1"},
         {"stop -> -1", "close"},
         {}},
        {"no device close",
         true,
         "init_ms 0\nno_close\n",
         0,
         0,
         "[ processThread -- ]",
         0,
         "",
         {},
         {"cleanup"},
         {"close"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        handset::Handset &phone = session.phone;
        station::Server &srv = session.srv;
        if (c.installed)
            phone.withGps(c.config);
        ASSERT_TRUE(session.start());
        Gps g{phone, srv};

        EXPECT_EQ(g.act(kOpen), c.open1);
        if (!c.initWait.empty()) {
            EXPECT_TRUE(phone.waitForLog(c.initWait));
        }
        EXPECT_EQ(g.act(kOpen), c.open2);
        EXPECT_EQ(g.act(kStart), c.start);
        if (!c.startWait.empty()) {
            EXPECT_TRUE(phone.waitForLog(c.startWait));
        }
        EXPECT_EQ(g.svNum(), 0);
        EXPECT_EQ(g.act(kClose), 0);
        for (const auto &l : c.logged)
            EXPECT_GE(phone.countLog(l), 1) << l;
        for (const auto &l : c.calls)
            EXPECT_EQ(g.calls(l), 1) << l;
        for (const auto &l : c.noCalls)
            EXPECT_EQ(g.calls(l), 0) << l;
    }
}

TEST_F(GpsTest, TwentyOpenCloseCyclesLeaveNoThreadBehind) {
    hs.withGps("init_ms 30\nsvs 4\nreport_ms 20\n");
    start();
    // The daemon's own threads are all up once it has served a request.
    EXPECT_EQ(gps.svNum(), 0);
    const int baseline = testproc::threadCount(hs.daemonPid());
    ASSERT_GT(baseline, 0);

    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(gps.act(kOpen), 0);
        ASSERT_EQ(gps.act(kStart), 0);
        // Every other cycle closes at once, the others once the engine reports.
        if (i % 2 == 1) {
            ASSERT_TRUE(gps.waitSvNum(4));
        }
        ASSERT_EQ(gps.act(kClose), 0);
    }
    EXPECT_EQ(gps.calls("open gps"), 20);
    EXPECT_EQ(gps.calls("cleanup"), 20);
    EXPECT_EQ(gps.calls("close"), 20);
    EXPECT_GE(gps.calls("thread sv arg=1"), 10); // engine threads did come up
    int now = -1;
    waitUntil([&] { return (now = testproc::threadCount(hs.daemonPid())) == baseline; });
    EXPECT_EQ(now, baseline);
    EXPECT_EQ(gps.calls("cleanup:"), 0); // every cleanup saw its threads end
}

TEST_F(GpsTest, ACloseBeforeInitBeginsEndsTheEngineThatInitStarts) {
    // init pauses at its entry: the close comes while the processing thread is in init's call,
    // before init has begun.
    hs.withGps("init_delay_ms 400\ninit_ms 50\nsvs 3\nreport_ms 50\n");
    start();
    ASSERT_EQ(gps.act(kOpen), 0);
    ASSERT_TRUE(hs.waitForLog("processThread(): gps interface do init."));
    EXPECT_EQ(gps.act(kClose), 0);
    // A thread that the cleanup saw end may still be on its way out for a moment.
    EXPECT_TRUE(waitUntil([&] { return engineThreads(hs.daemonPid()) == 0; }, 100));
    EXPECT_EQ(callsAfterCleanup(hs.simCalls(kId)), Lines{});
    EXPECT_EQ(gps.calls("create_thread"), 2); // init ran to its end, cleanup after it
    EXPECT_EQ(gps.calls("cleanup"), 1);
    EXPECT_EQ(gps.calls("cleanup:"), 0); // its threads ended
    EXPECT_EQ(hs.countLog("processThread(): gps closed during init: nothing more to do"), 1);
    EXPECT_GE(hs.countLog("gpsClose(): gps thread is running..."), 1);
}

TEST_F(GpsTest, AThousandQuickOpenCloseRoundsLeaveNoEngineBehind) {
    hs.withGps("init_ms 5\nsvs 2\nreport_ms 20\n");
    start();
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int alive = 0;
    for (int i = 0; i < 1000 && alive == 0; i++) {
        ASSERT_EQ(gps.act(kOpen), 0) << i;
        sleepMs(static_cast<int>(rng() % 51));
        ASSERT_EQ(gps.act(kClose), 0) << i;
        // A thread that the cleanup saw end may still be on its way out for a moment.
        for (int t = 0; t < 20 && (alive = engineThreads(hs.daemonPid())) != 0; t++)
            sleepMs(5);
        EXPECT_EQ(alive, 0) << "engine threads alive after close " << i;
    }
    EXPECT_EQ(callsAfterCleanup(hs.simCalls(kId)), Lines{});
    EXPECT_EQ(gps.calls("open gps"), 1000);
    EXPECT_EQ(gps.calls("cleanup:"), 0);
}

} // namespace
