// Command table, dispatch of one request frame, and the version/mirror sub-command.
#include "core/dispatch.h"

#include "core/log.h"

#include <cutils/properties.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

namespace {

// Both tables share the sub-command as index and are filled separately. A null handler makes
// test_DoTest answer -1, while a null rule lets a payload of any length through to the handler.
TestFunc sTable[kSubCmdCount];
const PayloadRule *sRules[kSubCmdCount];

// Handlers run one at a time under it; the shutdown takes it too.
pthread_mutex_t sHandlerLock = PTHREAD_MUTEX_INITIALIZER;

constexpr const char *kVersionNumber = "v0.3.1";
constexpr const char *kReleaseDefault = "2.3";

enum ReservedAction : uint8_t {
    kActVersion = 0,
    kActMirrorOn = 1,
    kActMirrorOff = 2,
};

// An action without a row here needs the same 1 byte, since testPayloadShort falls back to
// selector + 1.
const PayloadNeed kReservedNeeds[] = {
    {kActVersion, 1},
    {kActMirrorOn, 1},
    {kActMirrorOff, 1},
};

} // namespace

// Every action reads the action byte only; an empty payload has none (not "never fails").
const PayloadRule kReservedPayload = PAYLOAD_RULE(0, kReservedNeeds);

void testClearFun() {
    memset(sTable, 0, sizeof(sTable));
    memset(sRules, 0, sizeof(sRules));
}

int testPayloadShort(const PayloadRule *rule, const uint8_t *data, int data_len) {
    if (rule == nullptr)
        return 0;
    int need;
    if (rule->selector == kPayloadNoSelector) {
        need = rule->count > 0 ? rule->needs[0].bytes : 0;
    } else {
        // The selector must have arrived before it is read: with selector 0 and an empty payload
        // the result is 1.
        if (data_len <= rule->selector)
            return rule->selector + 1;
        // This default stands when no row matches. Among rows naming the same action, the first
        // one wins.
        need = rule->selector + 1;
        for (int i = 0; i < rule->count; i++) {
            if (rule->needs[i].action == data[rule->selector]) {
                need = rule->needs[i].bytes;
                break;
            }
        }
    }
    // The result is the full need, not the shortfall: an action needing 5 bytes gives 5 for a
    // 3-byte payload and 0 for 5 bytes or more.
    return data_len < need ? need : 0;
}

int testRegisterPayload(unsigned cmd, const PayloadRule *rule) {
    if (cmd >= kSubCmdCount) {
        ASSERT(cmd < kSubCmdCount);
        ERRMSG("Invalid: cmd = %d, max = %d\n", cmd, kSubCmdCount);
        return -1;
    }
    // Only the pointer is kept, so the rule must outlive its use by test_DoTest.
    sRules[cmd] = rule;
    return 0;
}

int testRegisterFun(unsigned cmd, TestFunc fn) {
    if (cmd >= kSubCmdCount) {
        ASSERT(cmd < kSubCmdCount);
        ERRMSG("Invalid: cmd = %d, max = %d\n", cmd, kSubCmdCount);
        return -1;
    }
    // A second registration is logged but still succeeds, and the later handler takes the slot.
    if (sTable[cmd] != nullptr)
        WRNMSG("cmd(%d) already register!\n", cmd);
    sTable[cmd] = fn;
    return 0;
}

void testLockHandlers() { pthread_mutex_lock(&sHandlerLock); }

void testUnlockHandlers() { pthread_mutex_unlock(&sHandlerLock); }

int test_DoTest(const uint8_t *frame, int req_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    // Anything shorter than a header would be served on bytes left over from earlier frames.
    if (req_len < kReqHeaderSize) {
        ERRMSG("frame too short: %d bytes\n", req_len);
        return -1;
    }
    // Little-endian: bytes 0x10, 0x01 give 272. The value feeds only the log and the assertion;
    // the payload length comes from req_len.
    unsigned len = frame[4] | (frame[5] << 8);
    uint8_t type = frame[6];
    uint8_t subcmd = frame[7];

    DBGMSG("test_DoTest dh->len=%d,req_len=%d\n", len, req_len);
    ASSERT(static_cast<int>(len) <= req_len);
    ASSERT(type == kReqType);
    if (subcmd >= kSubCmdCount) {
        ERRMSG("invalid sub cmd: 0x%x\n", subcmd);
        return -1;
    }

    int ret = -1;
    const uint8_t *data = frame + kReqHeaderSize;
    int data_len = req_len - kReqHeaderSize;
    // Without a handler the rule is not consulted and neither branch below runs, so ret keeps its
    // -1.
    int need = sTable[subcmd] != nullptr ? testPayloadShort(sRules[subcmd], data, data_len) : 0;
    if (need > 0) {
        const PayloadRule *rule = sRules[subcmd];
        if (rule->selector != kPayloadNoSelector && data_len > rule->selector)
            ERRMSG("payload too short: sub cmd %d, action %d needs %d bytes, got %d\n", subcmd,
                   data[rule->selector], need, data_len);
        else
            ERRMSG("payload too short: sub cmd %d needs %d bytes, got %d\n", subcmd, need,
                   data_len);
    } else if (sTable[subcmd] != nullptr) {
        // The lock covers the handler call only, and a handler must not take it again.
        testLockHandlers();
        ret = sTable[subcmd](data, data_len, rsp, rsp_size);
        testUnlockHandlers();
        // A longer answer than the response area would send bytes that are not there.
        if (ret > rsp_size) {
            // The handler has already written by now, so this only withholds the count; staying
            // within rsp_size is the handler's own duty.
            ASSERT(ret <= rsp_size);
            ret = -1;
        }
    }
    FUN_EXIT;
    return ret;
}

const char *verGetBuildInfo() {
    // Each call rewrites this static buffer, so a caller that keeps the text must copy it.
    static char info[128];
    // An overlong release value is cut so that the build date and time always fit.
    constexpr int kReleaseShown =
        static_cast<int>(sizeof(info) - sizeof("QuilVent for android ,  " __DATE__ __TIME__));
    char release[PROPERTY_VALUE_MAX];
    property_get("ro.build.version.release", release, kReleaseDefault);
    // The fixed text, date, time and terminator take 44 of the 128 bytes, which leaves at most 84
    // characters for the release.
    snprintf(info, sizeof(info), "QuilVent for android %.*s, %s %s", kReleaseShown, release,
             __DATE__, __TIME__);
    return info;
}

const char *verGetNumber() { return kVersionNumber; }

int verGetLine(char *buf, int size) {
    int n = snprintf(buf, static_cast<size_t>(size), "Quilvent Version: %s %s", verGetBuildInfo(),
                     verGetNumber());
    // snprintf returns the length the whole text would need, so a cut text is reported as what
    // fits: size 100 gives at most 99.
    if (n >= size)
        n = size - 1;
    return n < 0 ? 0 : n;
}

int testReserved(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    // The action byte is read unconditionally, so this handler relies on kReservedPayload being
    // registered with it.
    INFMSG("data[0] = %d\n", data[0]);

    int ret = 0;
    switch (data[0]) {
    case kActVersion: {
        char line[256];
        int n = verGetLine(line, sizeof(line));
        // The line is sent without a terminator and cut to one byte less than the area: rsp_size
        // 10 gives 9 bytes, 1 or less gives none.
        if (n > rsp_size - 1)
            n = rsp_size > 0 ? rsp_size - 1 : 0;
        memcpy(rsp, line, static_cast<size_t>(n));
        ret = n;
        break;
    }
    case kActMirrorOn:
        dbgMsg2FileEnable(1);
        break;
    case kActMirrorOff:
        dbgMsg2FileEnable(0);
        break;
    // An unknown action is not a failure: it answers 0, as the two mirror switches do.
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}
