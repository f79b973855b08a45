// The SIM check, through one of the modem's AT command channels.
//
//   sub-command 9, testSIM   payload: channel index (0 = channel 13). Sends "AT+EUICC?" and
//     answers 0 when the modem reports a SIM state of 0 or 1, else -1. No data.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testSIM(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
extern const PayloadRule kSimPayload;
