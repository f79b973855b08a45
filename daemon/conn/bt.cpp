// Bluetooth layer on the Bluetooth HAL. The stack reports the adapter state, the discovery
// state and each device found through three callbacks, on a thread of its own; the request
// thread only reads what they left.
#include "conn/bt.h"

#include "core/log.h"

#include <errno.h>
#include <hardware/bluetooth.h>
#include <hardware/hardware.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

namespace {

// sInqStatus values.
constexpr int kInqIdle = -4;    // no inquiry reported since the adapter was switched on or off
constexpr int kInqStarted = -1; // discovery started
constexpr int kInqStopped = -2; // discovery stopped

constexpr int kInqListSize = 12;
constexpr int kBdAddrLen = 6;
constexpr int kRspAddrSize = kBdAddrLen;

enum BtAction : uint8_t {
    kBtOn = 1,
    kBtInquire = 2,
    kBtReport = 3,
    kBtOff = 4,
};

struct BtInqEntry {
    uint8_t addr[kBdAddrLen]; // as the stack delivered it
};

// Request thread only (and the shutdown, under the handlers' lock). Obtained by btOpen, never
// released.
bluetooth_device_t *sBtDevice = nullptr;
const bt_interface_t *sBtInterface = nullptr;
// An enable was accepted and no disable asked for since.
bool sBtEnabled = false;

// Stored by the callbacks and read by the request thread: __atomic loads and stores.
int sAdapterState = BT_STATE_OFF;
int sInqStatus = kInqIdle;

// The inquiry list and its count: the request thread empties it while the stack's thread
// appends, so both sides take sInqLock, and results are copied out under it. The lock also
// makes a discovery report's check of sInqAsked and its status store one step against the
// idle status that open and close set: a report that the current open did not ask for (a
// late stop of a discovery from before a close) changes nothing, and can't present the old
// list as the answer of an inquiry not yet started.
pthread_mutex_t sInqLock = PTHREAD_MUTEX_INITIALIZER;
BtInqEntry sInqList[kInqListSize];
int sDevCount = 0;
bool sInqAsked = false;

void setInqIdle() {
    pthread_mutex_lock(&sInqLock);
    sInqAsked = false;
    __atomic_store_n(&sInqStatus, kInqIdle, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&sInqLock);
}

void btAdapterStateChangedCallback(bt_state_t state) {
    __atomic_store_n(&sAdapterState, static_cast<int>(state), __ATOMIC_RELEASE);
    DBGMSG("BT Adapter State Changed: %d", state);
}

void btDiscoveryStateChangedCallback(bt_discovery_state_t state) {
    int status;
    const char *text;
    if (state == BT_DISCOVERY_STOPPED) {
        status = kInqStopped;
        text = "BT_DISCOVERY_STOPPED";
    } else if (state == BT_DISCOVERY_STARTED) {
        status = kInqStarted;
        text = "BT_DISCOVERY_STARTED";
    } else {
        return;
    }
    pthread_mutex_lock(&sInqLock);
    bool asked = sInqAsked;
    if (asked)
        __atomic_store_n(&sInqStatus, status, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&sInqLock);
    if (!asked) {
        DBGMSG("BT discovery state %s before an inquiry was asked: ignored", text);
        return;
    }
    DBGMSG("BT Discovery State Changed: %s", text);
}

// The address of a property that carries one: 6 bytes with a value; else null.
const uint8_t *propertyAddr(const bt_property_t *p) {
    if (p->type != BT_PROPERTY_BDADDR || p->len < kBdAddrLen || p->val == nullptr)
        return nullptr;
    return static_cast<const uint8_t *>(p->val);
}

void btDeviceFoundCallback(int num_properties, bt_property_t *properties) {
    DBGMSG("BT found device, got her (%d)  properties", num_properties);
    if (properties == nullptr)
        num_properties = 0;
    pthread_mutex_lock(&sInqLock);
    if (sDevCount > kInqListSize - 1) {
        pthread_mutex_unlock(&sInqLock);
        DBGMSG("BT inquiry device list was full!");
        return;
    }
    const uint8_t *found = nullptr;
    for (int i = 0; i < num_properties; i++) {
        const uint8_t *a = propertyAddr(&properties[i]);
        if (a == nullptr)
            continue;
        for (int j = 0; j < sDevCount; j++) {
            if (memcmp(sInqList[j].addr, a, kBdAddrLen) == 0) {
                pthread_mutex_unlock(&sInqLock);
                DBGMSG("BT inquiry device was OLD:%d:%d:%d:%d:%d:%d", a[0], a[1], a[2], a[3], a[4],
                       a[5]);
                return;
            }
        }
        found = a;
    }
    if (found == nullptr) {
        // A report without a usable address names no device.
        pthread_mutex_unlock(&sInqLock);
        DBGMSG("BT found device without address: ignored");
        return;
    }
    memcpy(sInqList[sDevCount].addr, found, kBdAddrLen);
    int count = ++sDevCount;
    pthread_mutex_unlock(&sInqLock);
    DBGMSG("BT inquiry device was NEW:%d:%d:%d:%d:%d:%d", found[0], found[1], found[2], found[3],
           found[4], found[5]);
    DBGMSG("BT totally found (%d) device(s).", count);
}

// The stack's table has more slots than the daemon fills, and their number differs between
// releases: zeroed, then the size word and the daemon's three callbacks by name.
bt_callbacks_t btMakeCallbacks() {
    bt_callbacks_t t;
    memset(&t, 0, sizeof t);
    t.size = sizeof t;
    t.adapter_state_changed_cb = btAdapterStateChangedCallback;
    t.device_found_cb = btDeviceFoundCallback;
    t.discovery_state_changed_cb = btDiscoveryStateChangedCallback;
    return t;
}

// Filled before main; the stack may keep the pointer it is given.
bt_callbacks_t sBtCallbacks = btMakeCallbacks();

// Loads and opens the module and takes its interface: 0, or a negative result.
int btHalLoad() {
    INFMSG("Loading HAL lib + extensions");
    const hw_module_t *module = nullptr;
    int err = hw_get_module(BT_HARDWARE_MODULE_ID, &module);
    if (err == 0) {
        hw_device_t *device = nullptr;
        err = module->methods->open(module, BT_HARDWARE_MODULE_ID, &device);
        if (err == 0) {
            sBtDevice = reinterpret_cast<bluetooth_device_t *>(device);
            const bt_interface_t *iface = sBtDevice->get_bluetooth_interface();
            if (iface == nullptr) {
                ERRMSG("no bluetooth interface\n");
                err = -ENODEV;
            } else {
                sBtInterface = iface;
            }
        }
    }
    DBGMSG("HAL library loaded (%s)", strerror(err));
    return err;
}

int btInit() {
    INFMSG("INIT BT ");
    int status = sBtInterface->init(&sBtCallbacks);
    DBGMSG("BT init: %d", status);
    return status;
}

void btCheckRtnVal(int status) {
    if (status != BT_STATUS_SUCCESS)
        DBGMSG("HAL REQUEST FAILED ");
    else
        DBGMSG("HAL REQUEST SUCCESS");
}

int btGetAdapterState() {
    if (sBtInterface == nullptr)
        __atomic_store_n(&sAdapterState, static_cast<int>(BT_STATE_OFF), __ATOMIC_RELEASE);
    return __atomic_load_n(&sAdapterState, __ATOMIC_ACQUIRE);
}

int btGetInquireStatus() { return __atomic_load_n(&sInqStatus, __ATOMIC_ACQUIRE); }

// 0 when the adapter enable was accepted, -1 otherwise.
int btOpen() {
    FUN_ENTER;
    if (btHalLoad() < 0) {
        FUN_EXIT;
        return -1;
    }
    int status = btInit();
    if (status != BT_STATUS_SUCCESS && status != BT_STATUS_DONE) {
        FUN_EXIT;
        return -1;
    }
    status = sBtInterface->enable();
    btCheckRtnVal(status);
    if (status != BT_STATUS_SUCCESS)
        ERRMSG("BT enable Fail(%d)!\n", status);
    else
        sBtEnabled = true;
    setInqIdle();
    FUN_EXIT;
    return status == BT_STATUS_SUCCESS ? 0 : -1;
}

// The status of the disable request (0 accepted). With no interface held there is nothing to
// ask: that answers as a refused disable.
int btClose() {
    FUN_ENTER;
    setInqIdle();
    sBtEnabled = false;
    int status = sBtInterface != nullptr ? sBtInterface->disable() : -1;
    if (status != BT_STATUS_SUCCESS)
        ERRMSG("BT disable Fail(%d)!\n", status);
    else
        INFMSG("BT disable OK\n");
    FUN_EXIT;
    return status;
}

// 0 when discovery was requested, -1 when the adapter is not on. The status is left to the
// discovery-state report.
int btAsyncInquire() {
    if (btGetAdapterState() != BT_STATE_ON) {
        ERRMSG("Device is not available\n");
        return -1;
    }
    pthread_mutex_lock(&sInqLock);
    sDevCount = 0;
    sInqAsked = true;
    pthread_mutex_unlock(&sInqLock);
    sBtInterface->start_discovery();
    return 0;
}

// Copies up to `max` entries: their number, or the (negative) status while no inquiry was
// reported started or stopped.
int btGetInquireResult(BtInqEntry *entries, int max) {
    int status = btGetInquireStatus();
    if (status != kInqStarted && status != kInqStopped) {
        DBGMSG("BT get INQ result failed! sInqStatus = %d", status);
        return status;
    }
    pthread_mutex_lock(&sInqLock);
    int n = sDevCount < max ? sDevCount : max;
    memcpy(entries, sInqList, static_cast<size_t>(n) * sizeof(entries[0]));
    pthread_mutex_unlock(&sInqLock);
    const uint8_t *b = entries[0].addr;
    DBGMSG("BT found device num = %d\n", n);
    DBGMSG("BT first found dev = %x:%x:%x:%x:%x:%x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return n;
}

const PayloadNeed kBtNeeds[] = {
    {kBtOn, 1},
    {kBtInquire, 1},
    {kBtReport, 1},
    {kBtOff, 1},
};

} // namespace

const PayloadRule kBtPayload = PAYLOAD_RULE(0, kBtNeeds);

void btRelease() {
    if (sBtEnabled)
        btClose();
}

int testBT(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    INFMSG("BT Test CMD:%d\n", data[0]);
    int ret = 0;
    switch (data[0]) {
    case kBtOn:
        if (btGetAdapterState() == BT_STATE_OFF && btOpen() < 0)
            ret = -1;
        break;
    case kBtInquire:
        if (btGetInquireStatus() == kInqIdle) {
            DBGMSG("BT IRQ:Begin to Search!");
            if (btAsyncInquire() < 0) {
                // Logged; the next poll tries again.
            }
            ret = -1;
        } else {
            BtInqEntry list[kInqListSize];
            memset(list, 0, sizeof(list));
            ret = btGetInquireResult(list, kInqListSize) > 0 ? 0 : -1;
        }
        break;
    case kBtReport: {
        BtInqEntry entry;
        memset(&entry, 0, sizeof(entry));
        int n = btGetInquireResult(&entry, 1);
        if (n <= 0) {
            ret = -1;
            break;
        }
        DBGMSG("BT get inquire:num = %d, pb = %p\n", n, static_cast<void *>(&entry));
        for (int i = 0; i < kRspAddrSize; i++)
            rsp[i] = entry.addr[kBdAddrLen - 1 - i];
        ret = kRspAddrSize;
        break;
    }
    case kBtOff:
        btClose();
        break;
    default:
        break;
    }
    DBGMSG("Return Value:%d", ret);
    FUN_EXIT;
    return ret;
}
