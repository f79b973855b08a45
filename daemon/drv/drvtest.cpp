// LCD, GPIO and I2C tests on the test driver. Each takes a driver reference for its work and
// drops it again, also when the open failed; the one exception is the MIPI pair, whose "on"
// keeps its reference until the "off" request. An "off" without an "on" of this daemon drops
// nothing: the references held for the daemon's life are not its to drop.
#include "drv/drvtest.h"

#include "core/log.h"
#include "drv/drv.h"

namespace {

enum LcdAction : uint8_t {
    kLcdSendValue = 1,
    kLcdNothing = 2,
    kLcdMipiOn = 0x11,
    kLcdMipiOff = 0x12,
};

enum GpioAction : uint8_t {
    kGpioRead = 0,
    kGpioWrite = 1,
    kGpioNothing = 2,
};

constexpr uint8_t kGpioInput = 0;
constexpr uint8_t kGpioOutput = 1;

const PayloadNeed kLcdNeeds[] = {
    {kLcdSendValue, 4}, // action, value bits 23-16, 15-8, 7-0
    {kLcdNothing, 1},
    {kLcdMipiOn, 1},
    {kLcdMipiOff, 1},
};
const PayloadNeed kGpioNeeds[] = {
    {kGpioRead, 2},  // action, GPIO
    {kGpioWrite, 3}, // action, GPIO, level
    {kGpioNothing, 1},
};
// Address, register, bus; the ack byte after them is only logged.
const PayloadNeed kIICNeeds[] = {{0, 3}};

// The driver references MIPI-on requests hold (the request thread's, and the shutdown's under
// the handlers' lock).
int sMipiRefs = 0;

} // namespace

const PayloadRule kLcdPayload = PAYLOAD_RULE(0, kLcdNeeds);
const PayloadRule kGpioPayload = PAYLOAD_RULE(0, kGpioNeeds);
const PayloadRule kIICPayload = PAYLOAD_RULE(kPayloadNoSelector, kIICNeeds);

int testLCD(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("data[0] = %d\n", data[0]);
    int ret = -1;
    switch (data[0]) {
    case kLcdSendValue:
        if (drvOpen() == 0) {
            int value = (data[1] << 16) | (data[2] << 8) | data[3];
            ret = drvLcdSendData(value) < 0 ? -1 : 0;
        }
        drvClose();
        break;
    case kLcdNothing:
        ret = 0;
        break;
    case kLcdMipiOn:
        // The reference stays held until the MIPI-off request drops it.
        if (drvOpen() == 0) {
            sMipiRefs++;
            ret = drvLcd_mipi_on() < 0 ? -1 : 0;
        }
        break;
    case kLcdMipiOff:
        ret = drvLcd_mipi_off() < 0 ? -1 : 0;
        // A station's clean-up before its run switches off what no "on" of ours switched on.
        if (sMipiRefs > 0) {
            sMipiRefs--;
            drvClose();
        } else {
            DBGMSG("no MIPI on held\n");
        }
        break;
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}

void lcdRelease() {
    if (sMipiRefs == 0)
        return;
    if (drvLcd_mipi_off() < 0) {
        // Logged by the driver layer; the references go all the same.
    }
    for (; sMipiRefs > 0; sMipiRefs--)
        drvClose();
}

int testGpio(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("data[0] = %d\n", data[0]);
    uint8_t gpio = data[1];
    int ret = -1;
    switch (data[0]) {
    case kGpioRead: {
        uint8_t level = 0;
        if (drvOpen() == 0 && drvGIODir(gpio, kGpioInput) >= 0 && drvGIOGet(gpio, &level) >= 0) {
            rsp[0] = level;
            ret = 1;
        }
        drvClose();
        break;
    }
    case kGpioWrite:
        if (drvOpen() == 0 && drvGIODir(gpio, kGpioOutput) >= 0 && drvGIOSet(gpio, data[2]) >= 0)
            ret = 0;
        drvClose();
        break;
    case kGpioNothing:
        ret = 0;
        break;
    default:
        ERRMSG("invalid gpio data[0]\n");
        break;
    }
    FUN_EXIT;
    return ret;
}

int testIIC(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    uint8_t addr = data[0], reg = data[1], bus = data[2];
    uint8_t ack = data_len > 3 ? data[3] : 0;
    INFMSG("addr = %02X, reg = %02X, bus = %02X, ack = %d\n", addr, reg, bus, ack);
    int ret = -1;
    uint8_t value = 0;
    if (drvOpen() == 0 && drvI2CRead(bus, addr, reg, &value) >= 0) {
        rsp[0] = 0;
        rsp[1] = value;
        ret = 2;
    }
    drvClose();
    FUN_EXIT;
    return ret;
}
