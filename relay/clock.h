// The relay's clock: the monotonic clock in milliseconds, in 64 bits on every build. A long would
// be 32 bits on the handset and wrap after 24.9 days of uptime, and its deadlines with it.
//
// In a file of its own, apart from the loop: the loop's tests link a clock of their own that
// starts where they need it (next to the 32-bit wrap).
#pragma once

#include <stdint.h>

int64_t clockNowMs();
