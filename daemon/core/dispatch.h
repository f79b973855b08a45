// Command table and dispatch of request frames.
//
// Request frame (one read of the request loop), little-endian:
//
//   0       4       6      7       8
//   +-------+-------+------+-------+-------------------+
//   | (any) |  len  | type |subcmd | payload ...       |
//   +-------+-------+------+-------+-------------------+
//
// `len` is the sender's idea of the frame length and `type` is always 0x38; both are only
// checked (an assertion line) and never stop a frame. `subcmd` selects the command handler.
//
// Command handler contract: handler(data, data_len, rsp, rsp_size) gets the payload (frame
// offset 8), the bytes received minus 8, the response area and its capacity. It returns the
// number of response bytes written at the start of `rsp` (1 to rsp_size), 0 for none, or a
// negative value (as a rule -1) on failure.
#pragma once

#include <stdint.h>

constexpr int kReqHeaderSize = 8;
constexpr uint8_t kReqType = 0x38;
constexpr unsigned kSubCmdCount = 32;

typedef int (*TestFunc)(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);

// The payload bytes a handler acts on, per action. The request area keeps the bytes of earlier
// frames, so a handler reading past `data_len` would act on stale bytes: dispatch checks the
// handler's rule before calling it and answers -1 (with an error line) when the payload is
// shorter than the action needs. Bytes that a handler only logs don't count; it logs them as 0
// when they are absent.
//
// `selector` is the payload byte holding the action (0 for most sub-commands); an action that
// no row names needs the selector byte only. kPayloadNoSelector: one action, `needs[0]`.
constexpr int kPayloadNoSelector = -1;
struct PayloadNeed {
    int action; // value of the selector byte
    int bytes;  // payload bytes the action reads, selector included
};
struct PayloadRule {
    int selector;
    const PayloadNeed *needs;
    int count;
};
#define PAYLOAD_RULE(selector, needs)                                                              \
    { (selector), (needs), int(sizeof(needs) / sizeof((needs)[0])) }

// The bytes `rule` asks of a payload of `data_len` bytes whose selector byte is `data`'s.
// 0 when the payload has them, else the number needed (the selector itself when it is missing).
int testPayloadShort(const PayloadRule *rule, const uint8_t *data, int data_len);

// Empties every slot of the command table.
void testClearFun();
// Stores `fn` for sub-command `cmd`, replacing an earlier one. 0, or -1 when cmd > 31.
int testRegisterFun(unsigned cmd, TestFunc fn);
// Sets the payload rule of sub-command `cmd` (null: no check). 0, or -1 when cmd > 31.
int testRegisterPayload(unsigned cmd, const PayloadRule *rule);
// Serves one frame of `req_len` bytes: the handler's result, or -1 when there is none to call.
// The handler runs under the handlers' lock.
int test_DoTest(const uint8_t *frame, int req_len, uint8_t *rsp, int rsp_size);
// The handlers' lock: held around each handler call, and by the shutdown, which so runs between
// two requests, never beside one.
void testLockHandlers();
void testUnlockHandlers();

// Sub-command 0: version report (action 0) and the mirror log switch (actions 1 and 2).
int testReserved(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
extern const PayloadRule kReservedPayload;

// "QuilVent for android <release>, <build date> <build time>"
const char *verGetBuildInfo();
// "v0.3.1"
const char *verGetNumber();
// Forms "Quilvent Version: <build info> <number>" in `buf`; returns its length.
int verGetLine(char *buf, int size);
