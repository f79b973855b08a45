// The test driver and the LCD, GPIO and I2C tests, end to end: what reaches the driver, what
// the requester gets back, and the driver's reference count across requests.
#include "daemon_fixture.h"

#include <errno.h>
#include <signal.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr uint8_t kLCD = 2, kGPIO = 7, kIIC = 17;
constexpr uint32_t kReqGIOSet = 0x40084112;
constexpr uint32_t kReqGIODir = 0xC0084110;
const std::string kZeros14(28, '0');

class DrvTest : public DaemonTest {
  protected:
    // Starts the daemon with the test driver installed; start-up holds its reference.
    void startWithDriver() {
        hs.installTestDriver();
        start();
        ASSERT_TRUE(hs.driverLoaded());
    }

    // The driver requests that arrived since the last call.
    Lines newRequests() { return requests_.take(hs.driverRequests()); }

    // Sends the request and waits for the handler's closing trace line.
    station::Reply serve(uint8_t sub, const Bytes &payload) {
        int done = hs.countLog("[ test_DoTest -- ]");
        station::Reply r = ask(sub, payload);
        for (int i = 0; i < 500 && hs.countLog("[ test_DoTest -- ]") == done; i++)
            usleep(10 * 1000);
        return r;
    }

    FreshLines requests_;
};

TEST_F(DrvTest, RequestsReachTheDriverAndAnswersComeBack) {
    const struct {
        const char *name;
        uint32_t failing; // request made to fail with EIO, 0 for none
        uint8_t sub;
        Bytes payload;
        int result;
        Bytes data;
        Lines requests;
    } cases[] = {
        {"lcd value", 0, kLCD, {0x01, 0x12, 0x34, 0x56}, 0, {}, {"0x40044130 val 0x123456"}},
        {"lcd nothing", 0, kLCD, {0x02}, 0, {}, {}},
        {"lcd unknown", 0, kLCD, {0x03}, -1, {}, {}},
        {"gpio read",
         0,
         kGPIO,
         {0x00, 0x05},
         1,
         {1},
         {"0xc0084110 rec 0500000000000000", "0xc0084111 rec 0500000000000000"}},
        {"gpio write",
         0,
         kGPIO,
         {0x01, 0x06, 0x01},
         0,
         {},
         {"0xc0084110 rec 0600010000000000", "0x40084112 rec 0600000100000000"}},
        {"gpio nothing", 0, kGPIO, {0x02, 0x05}, 0, {}, {}},
        {"gpio unknown", 0, kGPIO, {0x09, 0x05}, -1, {}, {}},
        {"gpio read, direction fails",
         kReqGIODir,
         kGPIO,
         {0x00, 0x05},
         -1,
         {},
         {"0xc0084110 rec 0500000000000000"}},
        {"gpio write, set fails",
         kReqGIOSet,
         kGPIO,
         {0x01, 0x07, 0x01},
         -1,
         {},
         {"0xc0084110 rec 0700010000000000", "0x40084112 rec 0700000100000000"}},
        {"i2c read",
         0,
         kIIC,
         {0x48, 0x00, 0x01, 0x00},
         2,
         {0x00, 0x5a},
         {"0xc01a4100 rec 0100480000000800000400"
          "00" +
          kZeros14}},
        {"i2c register not answering",
         0,
         kIIC,
         {0x48, 0x07, 0x01, 0x01},
         -1,
         {},
         {"0xc01a4100 rec 0100480007000800000400"
          "00" +
          kZeros14}},
    };
    hs.setGpioLevel(5, 1);
    hs.setI2CRegister(1, 0x48, 0x00, 0x5a);
    startWithDriver();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hs.writeFile("/dev/__sim__/quilvnt/fail", "");
        if (c.failing)
            hs.failDriverRequest(c.failing, EIO);
        newRequests();
        station::Reply r = serve(c.sub, c.payload);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(newRequests(), c.requests);
    }
    EXPECT_EQ(hs.gpioLevel(6), 1); // driven by the write
    EXPECT_EQ(hs.countLog("testGpio(): invalid gpio data[0]"), 1);
    EXPECT_EQ(hs.countLog("drvGIOSet(): ioctl error: Input/output error"), 1);
    EXPECT_EQ(hs.countLog("drvI2CRead(): ioctl error: No such device or address"), 1);
    EXPECT_GE(hs.countLog("addr = 48, reg = 07, bus = 01, ack = 1"), 1);
    EXPECT_GE(hs.countLog("drvI2CRead(): data = 0x5a, 0x0"), 1);
    // Every request took and dropped its own reference: the node stayed open throughout.
    EXPECT_EQ(hs.moduleCalls(), Lines{"init_module quilvnt ''"});
}

TEST_F(DrvTest, ReferencesKeepTheNodeOpenUntilTheLastCloses) {
    startWithDriver();
    EXPECT_EQ(serve(kGPIO, {0x00, 0x05}).result, 1);
    EXPECT_EQ(hs.countLog("drvOpen(): already opened: cnt = 2"), 1);
    EXPECT_EQ(hs.countLog("drvClose(): open count = 2"), 1);

    // MIPI on keeps its reference across requests; MIPI off drops it.
    EXPECT_EQ(serve(kLCD, {0x11}).result, 0);
    EXPECT_EQ(serve(kGPIO, {0x00, 0x05}).result, 1);
    EXPECT_EQ(hs.countLog("drvOpen(): already opened: cnt = 3"), 1);
    EXPECT_EQ(serve(kLCD, {0x12}).result, 0);
    EXPECT_EQ(hs.countLog("drvClose(): open count = 3"), 1);
    EXPECT_EQ(hs.countLog("drvClose(): open count = 2"), 2); // the GPIO read, MIPI off
    EXPECT_TRUE(hs.driverLoaded());
    EXPECT_EQ(newRequests(),
              (Lines{"0xc0084110 rec 0500000000000000", "0xc0084111 rec 0500000000000000",
                     "0x40044131 val 0x0", "0xc0084110 rec 0500000000000000",
                     "0xc0084111 rec 0500000000000000", "0x40044132 val 0x0"}));

    // An unpaired MIPI off (a station's clean-up) is sent and answered, and drops no
    // reference: start-up's keeps the node open.
    EXPECT_EQ(serve(kLCD, {0x12}).result, 0);
    EXPECT_EQ(newRequests(), Lines{"0x40044132 val 0x0"});
    EXPECT_EQ(hs.countLog("testLCD(): no MIPI on held"), 1);
    EXPECT_EQ(hs.countLog("drvClose(): open count = 1"), 0);
    EXPECT_TRUE(hs.driverLoaded());
    hs.setI2CRegister(2, 0x1c, 0x0f, 0x33);
    EXPECT_EQ(serve(kIIC, {0x1c, 0x0f, 0x02, 0x00}).data, (Bytes{0x00, 0x33}));
    EXPECT_TRUE(hs.driverLoaded());
    EXPECT_EQ(hs.moduleCalls(), Lines{"init_module quilvnt ''"});

    // After a shutdown no reference is held: each test loads and unloads the module itself.
    kill(hs.daemonPid(), SIGHUP);
    ASSERT_TRUE(hs.waitForLog("[ test_Deinit -- ]"));
    ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
    EXPECT_FALSE(hs.driverLoaded());
    EXPECT_FALSE(hs.exists("/dev/quilvnt"));
    EXPECT_EQ(serve(kIIC, {0x1c, 0x0f, 0x02, 0x00}).data, (Bytes{0x00, 0x33}));
    EXPECT_FALSE(hs.driverLoaded());
    EXPECT_EQ(hs.moduleCalls(), (Lines{"init_module quilvnt ''", "delete_module quilvnt 0x880",
                                       "init_module quilvnt ''", "delete_module quilvnt 0x880"}));
}

TEST_F(DrvTest, AMipiOnHoldsTheNodeOverTheKeypadsReferenceUntilItsOff) {
    constexpr uint8_t kKPD = 1;
    auto nodeDescriptors = [&] {
        int n = 0;
        for (const auto &target : hs.daemonDescriptors())
            n += target.find("/dev/quilvnt") != std::string::npos;
        return n;
    };
    hs.addInputDevice(0, "qmx-keypad");
    startWithDriver();
    EXPECT_EQ(nodeDescriptors(), 1); // start-up's reference

    // A keypad open and two closes: the second drops nothing, start-up's reference holds.
    EXPECT_EQ(serve(kKPD, {0x01}).result, 0);
    EXPECT_EQ(serve(kKPD, {0x03}).result, 0);
    EXPECT_EQ(serve(kKPD, {0x03}).result, 0);
    EXPECT_EQ(nodeDescriptors(), 1);
    EXPECT_TRUE(hs.driverLoaded());

    // A shutdown drops it: no reference is held any more.
    kill(hs.daemonPid(), SIGHUP);
    ASSERT_TRUE(hs.waitForLog("[ test_Deinit -- ]"));
    ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
    EXPECT_EQ(nodeDescriptors(), 0);
    EXPECT_FALSE(hs.driverLoaded());

    // MIPI on, then the keypad opened and closed: the keypad's close drops its own reference,
    // the MIPI on's holds the node.
    EXPECT_EQ(serve(kLCD, {0x11}).result, 0);
    EXPECT_EQ(serve(kKPD, {0x01}).result, 0);
    EXPECT_EQ(hs.countLog("drvOpen(): already opened: cnt = 2"), 2); // the first open's too
    EXPECT_EQ(serve(kKPD, {0x03}).result, 0);
    EXPECT_EQ(hs.countLog("drvClose(): open count = 2"), 2);
    EXPECT_EQ(nodeDescriptors(), 1);
    EXPECT_TRUE(hs.driverLoaded());

    // Its off closes the node once and unloads the module: each load unloaded once.
    EXPECT_EQ(serve(kLCD, {0x12}).result, 0);
    EXPECT_EQ(nodeDescriptors(), 0);
    EXPECT_FALSE(hs.driverLoaded());
    EXPECT_EQ(hs.moduleCalls(), (Lines{"init_module quilvnt ''", "delete_module quilvnt 0x880",
                                       "init_module quilvnt ''", "delete_module quilvnt 0x880"}));
}

TEST_F(DrvTest, WithoutTheDriverEveryDriverActionFails) {
    start(); // no module file
    EXPECT_EQ(hs.countLog("insmod(): load file '/system/lib/modules/quilvnt.ko' fail: No such "
                          "file or directory"),
              1);
    EXPECT_EQ(hs.countLog("drvOpen(): install driver '/system/lib/modules/quilvnt.ko' error!"), 1);
    const struct {
        uint8_t sub;
        Bytes payload;
        int result;
    } cases[] = {
        {kLCD, {0x01, 0x12, 0x34, 0x56}, -1},
        {kLCD, {0x11}, -1},
        {kLCD, {0x12}, -1},
        {kGPIO, {0x00, 0x05}, -1},
        {kGPIO, {0x01, 0x05, 0x01}, -1},
        {kIIC, {0x48, 0x00, 0x01, 0x00}, -1},
        {kLCD, {0x02}, 0},
        {kGPIO, {0x02, 0x05}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.sub) << "/" << int(c.payload[0]));
        station::Reply r = serve(c.sub, c.payload);
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(r.data.empty());
    }
    // MIPI off issues nothing while the node is closed, and without a MIPI on drops nothing.
    EXPECT_EQ(hs.countLog("drvLcd_mipi_off(): uninialize!"), 1);
    EXPECT_EQ(hs.countLog("testLCD(): no MIPI on held"), 1);
    // Each close after a failed open tried the unload; the count went below zero.
    EXPECT_EQ(hs.countLog("rmmod(): Unable to unload driver module \"quilvnt\": No such file or "
                          "directory"),
              4);
    EXPECT_EQ(hs.countLog("drvClose(): open count = -3"), 1);

    // Once the module is there, the next open starts the count afresh.
    hs.installTestDriver();
    EXPECT_EQ(serve(kGPIO, {0x00, 0x05}).result, 1);
    EXPECT_EQ(hs.countLog("drvClose(): open count = 1"), 1);
    EXPECT_FALSE(hs.driverLoaded());
}

TEST_F(DrvTest, ANodeThatNeverAppearsLeavesNoModule) {
    hs.installTestDriver(false);
    start();
    EXPECT_EQ(ask(kGPIO, {0x00, 0x05}).result, -1);
    EXPECT_EQ(hs.countLog("drvOpen(): open '/dev/quilvnt' error: No such file or directory"), 2);
    EXPECT_FALSE(hs.driverLoaded()); // unloaded again
}

TEST_F(DrvTest, AModuleLeftLoadedByAKilledDaemonIsTakenOver) {
    startWithDriver();
    kill(-hs.daemonPid(), SIGKILL);
    ASSERT_NE(hs.waitDaemonExit(10000), -1);
    ASSERT_TRUE(hs.driverLoaded()); // nothing could unload it

    hs.setGpioLevel(5, 1);
    hs.startDaemon();
    ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
    station::Reply r = serve(kGPIO, {0x00, 0x05});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.data, Bytes{1});
    int taken = 0;
    for (const auto &rec : hs.log())
        taken += rec.text == "quilvnt module already loaded" && rec.prio == 'I';
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(hs.countLog("init_module '/system/lib/modules/quilvnt.ko' fail"), 0);
    EXPECT_EQ(hs.countLog("install driver"), 0);
    EXPECT_TRUE(hs.driverLoaded()); // start-up's reference holds it

    // Shutdown drops start-up's reference and unloads the module as usual.
    kill(hs.daemonPid(), SIGHUP);
    ASSERT_TRUE(hs.waitForLog("[ test_Deinit -- ]", 20000));
    EXPECT_FALSE(hs.driverLoaded());
    EXPECT_EQ(hs.countLog("Unable to unload"), 0);
    EXPECT_EQ(hs.moduleCalls(), (Lines{"init_module quilvnt ''", "init_module quilvnt ''",
                                       "delete_module quilvnt 0x880"}));
}

TEST_F(DrvTest, ShutdownRetriesABusyUnload) {
    const struct {
        int busy;
        bool unloaded;
        int attempts;
        int left;
    } cases[] = {
        {3, true, 4, 0},    // unloads at the fourth attempt
        {12, false, 10, 2}, // gives up after ten
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.busy);
        Session session;
        handset::Handset &phone = session.phone;
        phone.installTestDriver();
        ASSERT_TRUE(session.start());
        pid_t pid = session.pid;
        phone.setUnloadBusy(c.busy);
        kill(pid, SIGHUP);
        ASSERT_TRUE(phone.waitForLog("[ test_Deinit -- ]", 20000));
        EXPECT_EQ(phone.countLog("drvClose(): open count = 1"), 1);
        EXPECT_EQ(phone.driverLoaded(), !c.unloaded);
        int deletes = 0;
        for (const auto &call : phone.moduleCalls())
            deletes += call == "delete_module quilvnt 0x880";
        EXPECT_EQ(deletes, c.attempts);
        EXPECT_EQ(phone.countLog("rmmod(): Unable to unload driver module \"quilvnt\": Resource "
                                 "temporarily unavailable"),
                  c.unloaded ? 0 : 1);
        if (!c.unloaded) {
            EXPECT_EQ(phone.unloadBusy(), c.left);
        }
        EXPECT_FALSE(phone.wakeLockHeld("wl_quilvent"));
    }
}

} // namespace
