// The monotonic clock, which never steps back and counts from the handset's boot.
#include "clock.h"

#include <time.h>

int64_t clockNowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
