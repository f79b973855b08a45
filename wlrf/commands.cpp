// Command handlers: each checks its words, appends its NPI attributes and picks the printer
// for the driver's answer. The command table at the end of this file is the listing order.
// The C library's <stdint.h> gives C++ its limit macros only when asked before its first
// inclusion (the build's flags ask too).
#ifndef __STDC_LIMIT_MACROS
#define __STDC_LIMIT_MACROS 1
#endif
#include "command.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kUsage = 1;
constexpr int kReported = 2;
constexpr int kNoRoom = -ENOBUFS;

constexpr size_t kMaxDebugName = 32;
constexpr uint32_t kMaxRegCount = 255;
constexpr int kMacBytes = 6;

// Bytes wanted by the queries.
constexpr uint32_t kWantWord = 4;
constexpr uint32_t kWantMac = 6;
constexpr uint32_t kWantRxCounters = 12;

struct RegSpace {
    const char *name; // its length is the number of leading characters compared
    uint8_t code;
    bool wordAligned; // offsets must be multiples of 4
};

// Tried in this order, so "rfx" is rf and "mac2" is mac.
constexpr RegSpace kRegSpaces[] = {
    {"mac", 0, true},
    {"rf", 3, false},
    {"phy0", 1, false},
    {"phy1", 2, false},
};

// ---- wire helpers ----

__attribute__((warn_unused_result)) int putU32(NlMessage *message, int type, uint32_t value) {
    uint8_t payload[4];
    npiPutLe(payload, value, 4);
    return nlAttrPut(message, type, sizeof(payload), payload) < 0 ? kNoRoom : 0;
}

__attribute__((warn_unused_result)) int putBytes(NlMessage *message, int type, const void *data,
                                                 size_t length) {
    return nlAttrPut(message, type, length, data) < 0 ? kNoRoom : 0;
}

void installPrinter(NlCallbacks *callbacks, NlMessageCallback printer) {
    nlCallbacksSet(callbacks, NL_CB_VALID, printer, nullptr);
}

// ---- number conversions, with the 32-bit ranges of the target's long ----

// strtol in `base` (16: "0x" optional): no error check, non-numbers give 0, out-of-range values
// saturate to the signed 32-bit range.
int32_t longArg(const char *text, int base) {
    long long value = strtoll(text, nullptr, base);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t decimalArg(const char *text) { return longArg(text, 10); }

// strtoul base 16: unsigned 32-bit, a leading minus negates, magnitudes beyond 32 bits give
// the maximum.
uint32_t hexValueArg(const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const bool negative = *p == '-';
    errno = 0;
    unsigned long long value = strtoull(text, nullptr, 16);
    const unsigned long long magnitude = negative ? 0 - value : value;
    if (errno == ERANGE || magnitude > UINT32_MAX)
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

const RegSpace *findRegSpace(const char *word) {
    for (const RegSpace &space : kRegSpaces) {
        if (strncmp(word, space.name, strlen(space.name)) == 0)
            return &space;
    }
    return nullptr;
}

// Offset word to offset, or kReported after the alignment message.
__attribute__((warn_unused_result)) int regOffset(const RegSpace *space, const char *word,
                                                  uint32_t *offset) {
    *offset = static_cast<uint32_t>(longArg(word, 16));
    if (space->wordAligned && *offset % 4 != 0) {
        printf("ret: Invild addr 0x%x, should 4 bytes align :end\n", *offset);
        return kReported;
    }
    return 0;
}

__attribute__((warn_unused_result)) bool debugNameFits(const char *name) {
    const size_t n = strlen(name);
    if (n > kMaxDebugName) {
        fprintf(stderr, "Invild debug name length(%d)\n", static_cast<int>(n));
        return false;
    }
    return true;
}

// ---- handlers ----

int cmdPlain(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc, char **argv) {
    installPrinter(callbacks, printStatus);
    return 0;
}

// A query with no words: one bytes-wanted attribute and its printer.
int query(NlCallbacks *callbacks, NlMessage *message, int argc, int type, uint32_t wanted,
          NlMessageCallback printer) {
    if (argc != 0)
        return kUsage;
    if (putU32(message, type, wanted) < 0)
        return kNoRoom;
    installPrinter(callbacks, printer);
    return 0;
}

int cmdGetLnaStatus(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                    char **argv) {
    return query(callbacks, message, argc, NPI_ATTR_LNA_STATUS, kWantWord, printIntResult);
}

int cmdGetMac(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc, char **argv) {
    return query(callbacks, message, argc, NPI_ATTR_GET_MAC, kWantMac, printMacResult);
}

int cmdGetTxPower(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                  char **argv) {
    return query(callbacks, message, argc, NPI_ATTR_GET_TX_POWER, kWantWord, printLevelResult);
}

int cmdGetRate(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc, char **argv) {
    return query(callbacks, message, argc, NPI_ATTR_GET_RATE, kWantWord, printIntResult);
}

int cmdGetRssi(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc, char **argv) {
    return query(callbacks, message, argc, NPI_ATTR_GET_RSSI, kWantWord, printIntResult);
}

int cmdGetRxOk(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc, char **argv) {
    return query(callbacks, message, argc, NPI_ATTR_GET_RX_OK, kWantRxCounters, printRxCounters);
}

int cmdGetChannel(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                  char **argv) {
    return query(callbacks, message, argc, NPI_ATTR_GET_CHANNEL, kWantWord, printIntResult);
}

// A setter of one decimal number, answered with a status.
int setNumber(NlCallbacks *callbacks, NlMessage *message, int argc, char **argv, int type) {
    if (argc != 1 || argv == nullptr)
        return kUsage;
    if (putU32(message, type, static_cast<uint32_t>(decimalArg(argv[0]))) < 0)
        return kNoRoom;
    installPrinter(callbacks, printStatus);
    return 0;
}

int cmdSetGuardInterval(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                        char **argv) {
    return setNumber(callbacks, message, argc, argv, NPI_ATTR_GUARD_INTERVAL);
}

int cmdSetBandwidth(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                    char **argv) {
    return setNumber(callbacks, message, argc, argv, NPI_ATTR_BANDWIDTH);
}

int cmdSetPreamble(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                   char **argv) {
    return setNumber(callbacks, message, argc, argv, NPI_ATTR_PREAMBLE);
}

int cmdSetPktLength(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                    char **argv) {
    return setNumber(callbacks, message, argc, argv, NPI_ATTR_PKT_LENGTH);
}

int cmdSetTxCount(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                  char **argv) {
    return setNumber(callbacks, message, argc, argv, NPI_ATTR_TX_COUNT);
}

int cmdSetTxPower(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                  char **argv) {
    return setNumber(callbacks, message, argc, argv, NPI_ATTR_TX_POWER);
}

int cmdSetChannel(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                  char **argv) {
    return setNumber(callbacks, message, argc, argv, NPI_ATTR_CHANNEL);
}

int cmdSetRate(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc, char **argv) {
    return setNumber(callbacks, message, argc, argv, NPI_ATTR_RATE);
}

// SBLOCK payload: s32 send length, s32 count (0: send for ever).
int cmdSblock(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc, char **argv) {
    if ((argc != 1 && argc != 2) || argv == nullptr)
        return kUsage;
    uint8_t payload[8];
    npiPutLe(payload, static_cast<uint32_t>(decimalArg(argv[0])), 4);
    npiPutLe(payload + 4, static_cast<uint32_t>(argc == 2 ? decimalArg(argv[1]) : 0), 4);
    if (putBytes(message, NPI_ATTR_SBLOCK, payload, sizeof(payload)) < 0)
        return kNoRoom;
    installPrinter(callbacks, printStatus);
    return 0;
}

// The name goes out as the argument's bytes, all of them: the attribute length follows the
// whole word, so a name with white space in it is sent as it stands.
int cmdGetDebug(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                char **argv) {
    if (argc != 1 || argv == nullptr)
        return kUsage;
    if (!debugNameFits(argv[0]))
        return kReported;
    if (putU32(message, NPI_ATTR_GET_DEBUG_LEN, kWantWord) < 0 ||
        putBytes(message, NPI_ATTR_GET_DEBUG_NAME, argv[0], strlen(argv[0])) < 0)
        return kNoRoom;
    installPrinter(callbacks, printHexResult);
    return 0;
}

// SET_DEBUG payload: u16 n | n name bytes | u32 value at byte 2 + n (often unaligned).
int cmdSetDebug(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                char **argv) {
    if (argc != 2 || argv == nullptr)
        return kUsage;
    if (!debugNameFits(argv[0]))
        return kReported;
    const size_t n = strlen(argv[0]);
    uint8_t payload[2 + kMaxDebugName + 4];
    static_assert(sizeof(payload) == 38, "longest SET_DEBUG payload");
    npiPutLe(payload, static_cast<uint16_t>(n), 2);
    memcpy(payload + 2, argv[0], n);
    npiPutLe(payload + 2 + n, hexValueArg(argv[1]), 4);
    if (putBytes(message, NPI_ATTR_SET_DEBUG, payload, n + 6) < 0)
        return kNoRoom;
    installPrinter(callbacks, printStatus);
    return 0;
}

// GET_REG payload: u8 space | u32 offset (bytes 1-4) | u8 count.
int cmdGetReg(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc, char **argv) {
    if ((argc != 2 && argc != 3) || argv == nullptr)
        return kUsage;
    const int32_t count = argc == 3 ? decimalArg(argv[2]) : 1;
    if (static_cast<uint32_t>(count) > kMaxRegCount) {
        printf("ret: Invild count %d, too large :end\n", count);
        return kReported;
    }
    const RegSpace *space = findRegSpace(argv[0]);
    if (space == nullptr) {
        printf("ret: Invild reg name %s :end\n", argv[0]);
        return kUsage;
    }
    uint32_t offset = 0;
    if (regOffset(space, argv[1], &offset) != 0)
        return kReported;

    uint8_t payload[6];
    payload[0] = space->code;
    npiPutLe(payload + 1, offset, 4);
    payload[5] = static_cast<uint8_t>(count);
    if (putU32(message, NPI_ATTR_GET_REG_LEN, static_cast<uint32_t>(count) * 4) < 0 ||
        putBytes(message, NPI_ATTR_GET_REG, payload, sizeof(payload)) < 0)
        return kNoRoom;
    installPrinter(callbacks, printRegValues);
    return 0;
}

// SET_REG payload: u8 space | u32 offset (bytes 1-4) | u32 value (bytes 5-8).
int cmdSetReg(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc, char **argv) {
    if (argc != 3 || argv == nullptr)
        return kUsage;
    const RegSpace *space = findRegSpace(argv[0]);
    if (space == nullptr) {
        printf("ret: Invild reg name %s :end\n", argv[0]);
        return kReported;
    }
    uint32_t offset = 0;
    if (regOffset(space, argv[1], &offset) != 0)
        return kReported;

    uint8_t payload[9];
    payload[0] = space->code;
    npiPutLe(payload + 1, offset, 4);
    npiPutLe(payload + 5, hexValueArg(argv[2]), 4);
    if (putBytes(message, NPI_ATTR_SET_REG, payload, sizeof(payload)) < 0)
        return kNoRoom;
    installPrinter(callbacks, printStatus);
    return 0;
}

int cmdSetMac(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc, char **argv) {
    if (argc != 1 || argv == nullptr)
        return kUsage;
    uint8_t mac[kMacBytes];
    if (macFromText(mac, argv[0]) < 0) {
        fprintf(stderr, "ret: invalid mac address :end\n");
        return kReported;
    }
    if (putBytes(message, NPI_ATTR_MAC, mac, sizeof(mac)) < 0)
        return kNoRoom;
    installPrinter(callbacks, printStatus);
    return 0;
}

} // namespace

// Six hex fields joined by ':'. A field is read as sscanf "%x" would (leading white space,
// optional sign and "0x", up to the first non-hex character) and must be at most 255; text
// after a sixth ':' is ignored. The argument is left as it is.
int macFromText(uint8_t *bytes, const char *text) {
    const char *field = text;
    for (int i = 0; i < kMacBytes; ++i) {
        const char *colon = strchr(field, ':');
        char *end = nullptr;
        errno = 0;
        const unsigned long value = strtoul(field, &end, 16);
        if (end == field || errno == ERANGE || value > 255)
            return -1;
        bytes[i] = static_cast<uint8_t>(value);
        if (colon == nullptr)
            return i == kMacBytes - 1 ? 0 : -1;
        field = colon + 1;
    }
    return 0;
}

// ---- the command table, in listing order ----
// The build keeps this file's definitions in source order; "set" and "get" must stay last.

WLRF_COMMAND(speed_down, "speed_down", nullptr, "speed down", 0x20, cmdPlain);
WLRF_COMMAND(speed_up, "speed_up", nullptr, "speed up", 0x1F, cmdPlain);
WLRF_COMMAND(lna_status, "lna_status", nullptr, "Get lna status.", 0x1E, cmdGetLnaStatus);
WLRF_COMMAND(lna_off, "lna_off", nullptr, "lna off", 0x1D, cmdPlain);
WLRF_COMMAND(lna_on, "lna_on", nullptr, "lna no", 0x1C, cmdPlain);
WLRF_COMMAND(get_debug, "get_debug", "<value_name>", nullptr, 0x18, cmdGetDebug);
WLRF_COMMAND(get_reg, "get_reg", "<mac/phy0/phy1/rf> <addr_offset> [count]",
             "<addr_offset>: should be hex type like(0x1234)\n[count]: if not set default is 1.",
             0x15, cmdGetReg);
WLRF_COMMAND(get_mac, "get_mac", nullptr, "Get mac addr.", 0x04, cmdGetMac);
WLRF_COMMAND(get_tx_power, "get_tx_power", nullptr, "Get tx power.", 0x10, cmdGetTxPower);
WLRF_COMMAND(get_rate, "get_rate", nullptr, "Get tx rate.", 0x0A, cmdGetRate);
WLRF_COMMAND(get_rssi, "get_rssi", nullptr, "Get rssi.", 0x07, cmdGetRssi);
WLRF_COMMAND(get_rx_ok, "get_rx_ok", nullptr, "Get rx right count.", 0x12, cmdGetRxOk);
WLRF_COMMAND(get_channel, "get_channel", nullptr, "Get channal num.", 0x06, cmdGetChannel);
WLRF_COMMAND(get_sblock, "get_sblock", "<send_len> [count]",
             "count 0 or no count means send forever.", 0x1A, cmdSblock);
WLRF_COMMAND(set_sblock, "set_sblock", "<send_len> [count]",
             "count 0 or no count means send forever.", 0x19, cmdSblock);
WLRF_COMMAND(set_debug, "set_debug", "<value_name> <value>",
             "value should be like 0x12345678 hex type.", 0x17, cmdSetDebug);
WLRF_COMMAND(set_reg, "set_reg", "<mac/phy0/phy1/rf> <addr_offset> <value>",
             "<addr_offset> and <value> should be hex type like(0x1234).", 0x16, cmdSetReg);
WLRF_COMMAND(set_guard_interval, "set_guard_interval", "<NUM>", "Set Short Guard Interval.", 0x24,
             cmdSetGuardInterval);
WLRF_COMMAND(set_bandwidth, "set_bandwidth", "<NUM>", "Set Bandwidth.", 0x23, cmdSetBandwidth);
WLRF_COMMAND(set_preamble, "set_preamble", "<NUM>", "Set Preamble Type.", 0x22, cmdSetPreamble);
WLRF_COMMAND(set_pkt_length, "set_pkt_length", "<NUM>", "Set payload.", 0x21, cmdSetPktLength);
WLRF_COMMAND(set_mac, "set_mac", "<xx:xx:xx:xx:xx:xx>", "Set mac addr like 00:22:33:44:55:66.",
             0x03, cmdSetMac);
WLRF_COMMAND(set_tx_count, "set_tx_count", "<NUM>", "Set tx count. (0:tx forever)", 0x11,
             cmdSetTxCount);
WLRF_COMMAND(set_tx_power, "set_tx_power", "<NUM>", "Set tx power.", 0x0F, cmdSetTxPower);
WLRF_COMMAND(set_channel, "set_channel", "<NUM>", "Set channal num.", 0x05, cmdSetChannel);
WLRF_COMMAND(set_rate, "set_rate", "<NUM>", "Set rate.", 0x09, cmdSetRate);
WLRF_COMMAND(sin_wave, "sin_wave", nullptr, "Sin wave.", 0x1B, cmdPlain);
WLRF_COMMAND(rx_stop, "rx_stop", nullptr, "Stop rx.", 0x0E, cmdPlain);
WLRF_COMMAND(rx_start, "rx_start", nullptr, "Start rx.", 0x0D, cmdPlain);
WLRF_COMMAND(tx_stop, "tx_stop", nullptr, "Stop tx.", 0x0C, cmdPlain);
WLRF_COMMAND(tx_start, "tx_start", nullptr, "Start tx.", 0x0B, cmdPlain);
WLRF_COMMAND(stop, "stop", nullptr, "Stop npi thread in CP2.", 0x02, cmdPlain);
WLRF_COMMAND(start, "start", nullptr, "Start npi thread in CP2.", 0x01, cmdPlain);
WLRF_COMMAND(set, "set", nullptr, nullptr, 0, nullptr);
WLRF_COMMAND(get, "get", nullptr, nullptr, 0, nullptr);
