// The memory card (TCard) check, in sysfs.
//
//   sub-command 8, testTCard   payload: one byte, only logged. Answers 0 when a card sits under
//     the SD host controller and a block device in /sys/block links to it, else -1. No data.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testTCard(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
extern const PayloadRule kTCardPayload;
