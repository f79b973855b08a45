// Wake locks. (The 4.4 release has no screen-state call here: see the daemon's lights.)
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PARTIAL_WAKE_LOCK = 1,
    FULL_WAKE_LOCK = 2,
};

// Both return 0 or a negative value.
int acquire_wake_lock(int lock, const char *id);
int release_wake_lock(const char *id);

#ifdef __cplusplus
}
#endif
