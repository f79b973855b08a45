// NPI exchange with the WLAN driver's generic-netlink family: the request and reply format,
// the one exchange a run makes, and the printers for the driver's answers.
//
// Command handler contract, handler(state, callbacks, message, argc, argv) with argv the
// words after the command word. The message already holds both headers and
// NPI_ATTR_IFINDEX. The handler checks its arguments, appends its attributes, installs its
// reply printer in the valid slot with a null argument, and returns
//    0  ready to send,
//    1  wrong arguments: the command's usage is to be printed,
//    2  the handler has printed an error of its own,
//   -ENOBUFS  an attribute did not fit.
//
// Request on the wire (host byte order; NPI payload integers little-endian):
//
//   0          4      6      8          12         16   17   18    20
//   +----------+------+------+----------+----------+----+----+-----+
//   | len      | 1022 |0x0005| seq=time | pid = 0  |cmd | 0  |  0  |
//   +----------+------+------+----------+----------+----+----+-----+
//   20                         28
//   +--------+--------+--------+------------------------------------+
//   | len 8  | type 1 | ifindex| command attributes, padded to 4 ...|
//   +--------+--------+--------+------------------------------------+
#pragma once

#include "nl/nl.h"

#include <stdint.h>

constexpr int NPI_FAMILY_ID = 1022;

// NPI attribute types. Replies are indexed for types 1..NPI_ATTR_MAX.
enum NpiAttr {
    NPI_ATTR_IFINDEX = 1,         // u32; 0xFFFFFFFF when the name does not resolve
    NPI_ATTR_STATUS = 2,          // reply: s32 status of a set-type command
    NPI_ATTR_RESULT = 3,          // reply: result bytes of a query
    NPI_ATTR_TX_COUNT = 12,       // s32
    NPI_ATTR_GET_RSSI = 13,       // u32 bytes wanted
    NPI_ATTR_GET_RX_OK = 14,      // u32 bytes wanted
    NPI_ATTR_GET_TX_POWER = 16,   // u32 bytes wanted
    NPI_ATTR_TX_POWER = 17,       // s32
    NPI_ATTR_GET_CHANNEL = 18,    // u32 bytes wanted
    NPI_ATTR_CHANNEL = 19,        // s32
    NPI_ATTR_RATE = 20,           // s32
    NPI_ATTR_GET_RATE = 21,       // u32 bytes wanted
    NPI_ATTR_MAC = 22,            // 6 address bytes, first octet first
    NPI_ATTR_GET_MAC = 23,        // u32 bytes wanted
    NPI_ATTR_SET_REG = 24,        // u8 space, u32 offset, u32 value (unaligned)
    NPI_ATTR_GET_REG_LEN = 25,    // u32 bytes wanted = 4 * count
    NPI_ATTR_GET_REG = 26,        // u8 space, u32 offset (unaligned), u8 count
    NPI_ATTR_SET_DEBUG = 27,      // u16 n, n name bytes, u32 value (unaligned)
    NPI_ATTR_GET_DEBUG_LEN = 28,  // u32 bytes wanted
    NPI_ATTR_GET_DEBUG_NAME = 29, // name bytes without terminator
    NPI_ATTR_SBLOCK = 30,         // s32 send length, s32 count
    NPI_ATTR_LNA_STATUS = 34,     // u32 bytes wanted
    NPI_ATTR_PKT_LENGTH = 37,     // s32
    NPI_ATTR_PREAMBLE = 38,       // s32
    NPI_ATTR_BANDWIDTH = 39,      // s32
    NPI_ATTR_GUARD_INTERVAL = 40, // s32
    NPI_ATTR_MAX = 40,
};

// The connected socket and the family id. Every handler receives it; none reads it.
struct NpiState {
    NlSocket *socket;
    int familyId;
};

struct CommandEntry;

typedef int (*CommandHandler)(NpiState *state, NlCallbacks *callbacks, NlMessage *message, int argc,
                              char **argv);

// Allocates and connects the generic-netlink socket. Returns 0, or 1 after the message on
// standard error.
__attribute__((warn_unused_result)) int npiSocketSetup(NpiState *state);
void npiSocketClose(NpiState *state);

// One exchange for an entry whose NPI command id is not 0; argv holds the words after the
// command word. Returns 0, 1 (print usage), 2 (error already reported) or a negative errno.
__attribute__((warn_unused_result)) int npiRunCommand(NpiState *state, const CommandEntry *entry,
                                                      int ifindex, int argc, char **argv);

// Exchange callbacks; the argument is the exchange status (int*).
int npiErrorHandler(struct sockaddr_nl *from, struct nlmsgerr *error, void *status);
int npiFinishHandler(NlMessage *message, void *status);
int npiAckHandler(NlMessage *message, void *status);

// Reply printers for the valid slot. Each prints one result to standard output and returns
// NL_ACT_SKIP; the argument is ignored.
int printIntResult(NlMessage *message, void *arg);
int printHexResult(NlMessage *message, void *arg);
int printLevelResult(NlMessage *message, void *arg);
int printStatus(NlMessage *message, void *arg);
int printMacResult(NlMessage *message, void *arg);
int printRxCounters(NlMessage *message, void *arg);
int printRegValues(NlMessage *message, void *arg);

constexpr int MAC_TEXT_SIZE = 18; // "xx:xx:xx:xx:xx:xx" and the terminator
// Writes the 6 bytes as lower-case hex pairs joined by ':' into text[MAC_TEXT_SIZE].
void macToText(char *text, const uint8_t *bytes);

// NPI payload integers are little-endian: the low `bytes` bytes of `value` at `at`, and the
// 32-bit value at `at`.
inline void npiPutLe(uint8_t *at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t npiGetLe32(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
