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

// Empties every slot of the command table.
void testClearFun();
// Stores `fn` for sub-command `cmd`, replacing an earlier one. 0, or -1 when cmd > 31.
int testRegisterFun(unsigned cmd, TestFunc fn);
// Serves one frame of `req_len` bytes: the handler's result, or -1 when there is none to call.
int test_DoTest(const uint8_t *frame, int req_len, uint8_t *rsp, int rsp_size);

// Sub-command 0: version report (action 0) and the mirror log switch (actions 1 and 2).
int testReserved(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);

// "QuilVent for android <release>, <build date> <build time>"
const char *verGetBuildInfo();
// "v0.3.1"
const char *verGetNumber();
// Forms "Quilvent Version: <build info> <number>" in `buf`; returns its length.
int verGetLine(char *buf, int size);
