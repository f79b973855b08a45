// The charger test: the battery's charging switch and the charge current, in sysfs.
//
//   sub-command 18, testCharger   payload: action (1 enable charging, 2 check the charge
//     current, 3 stop charging; others do nothing). 0 done or passed, -1 failed. No data.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testCharger(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
extern const PayloadRule kChargerPayload;
