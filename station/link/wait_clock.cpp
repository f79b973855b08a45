// The station's clock: the monotonic clock, which never steps back.
#include "link/wait.h"

#include <time.h>

namespace station {

int64_t waitNowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace station
