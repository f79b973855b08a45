// Process entry, start-up, shutdown and the request loop: the composition root of the daemon,
// which names every device's handlers and hands the shutdown steps to the signal handling.
#include "core/main.h"

#include "conn/bt.h"
#include "conn/gps.h"
#include "conn/sim.h"
#include "conn/tcard.h"
#include "conn/wifi.h"
#include "core/dispatch.h"
#include "core/link.h"
#include "core/log.h"
#include "core/logcat.h"
#include "core/shutdown.h"
#include "core/svc.h"
#include "drv/drv.h"
#include "drv/drvtest.h"
#include "drv/input.h"
#include "drv/light.h"
#include "media/audiotest.h"
#include "media/camera.h"
#include "media/charger.h"
#include "media/fm.h"
#include "media/sensor.h"

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Command handlers, registered in this order by start-up.
// Each with the rule of the payload bytes its actions read.
const struct {
    unsigned cmd;
    TestFunc fn;
    const PayloadRule *payload;
} kHandlers[] = {
    {0, testReserved, &kReservedPayload},
    {1, testKPD, &kKpdPayload},
    {2, testLCD, &kLcdPayload},
    {5, testmipiCamParal, &kCameraPayload},
    {6, testmipiCamParal, &kCameraPayload},
    {7, testGpio, &kGpioPayload},
    {8, testTCard, &kTCardPayload},
    {9, testSIM, &kSimPayload},
    {10, testAudioIN, &kAudioInPayload},
    {11, testAudioOUT, &kAudioOutPayload},
    {12, testLKBV, &kLkbvPayload},
    {13, testFM, &kFmPayload},
    {15, testBT, &kBtPayload},
    {16, testWIFI, &kWifiPayload},
    {17, testIIC, &kIICPayload},
    {18, testCharger, &kChargerPayload},
    {21, testSensor, &kSensorPayload},
    {22, testGps, &kGpsPayload},
};

// Start-up's driver reference, held from a successful open to the first shutdown.
int sStartupRef = 0;

} // namespace

int test_Init() {
    wakeLockAcquire();
    FUN_ENTER;
    char version[256];
    verGetLine(version, sizeof(version));
    DBGMSG("%s\n", version);

    utilStopFramework(__func__);
    // The shutdown on a signal is test_Deinit; an abort's handler that can't wait for it closes
    // the test driver without a lock.
    signalInstall(test_Deinit, drvAbortClose);

    testClearFun();
    for (const auto &h : kHandlers) {
        testRegisterFun(h.cmd, h.fn);
        testRegisterPayload(h.cmd, h.payload);
    }

    // Held for the daemon's life. Without the driver the daemon still serves; the tests that
    // need it fail.
    if (drvOpen() == 0)
        __atomic_store_n(&sStartupRef, 1, __ATOMIC_RELEASE);

    FUN_EXIT;
    return 0;
}

int test_Deinit() {
    // Between two requests: the one in flight answers first.
    testLockHandlers();
    shutdownUnderWay();
    FUN_ENTER;
    // What requests left open, so that nothing outlives the process, however it ends next:
    // the keypad's reader first (its key lookups use the driver), the MIPI, the radios and the
    // Wi-Fi driver, then start-up's driver reference. The daemon serves on; later requests open
    // afresh.
    inputRelease();
    lcdRelease();
    btRelease();
    gpsRelease();
    fmRelease();
    wifiRelease();
    if (__atomic_exchange_n(&sStartupRef, 0, __ATOMIC_ACQ_REL))
        drvClose();
    wakeLockRelease();
    FUN_EXIT;
    testUnlockHandlers();
    return 0;
}

int quilvent_main() {
    DBGMSG("........ quilvent_main enter ........\n");
    if (test_Init() < 0) {
        test_Deinit();
        return -1;
    }
    // Never freed: the loop below has no exit.
    uint8_t *exchange = static_cast<uint8_t *>(malloc(kLinkExchangeSize));
    if (exchange == nullptr) {
        test_Deinit();
        return -1;
    }

    // A signal interrupts the wait of either (the link is then made afresh); its shutdown runs
    // on the signal thread, or here when that thread could not start.
    for (;;) {
        signalRunPending();
        int sck = linkConnect(__func__);
        if (sck < 0) {
            sleep(1);
            continue;
        }
        while (linkServe(__func__, sck, exchange) >= 0)
            signalRunPending();
        close(sck);
    }
}

int main(int argc, char **argv) {
    logcatStart("/data/logcat.log");
    quilvent_main();
    return 0;
}
