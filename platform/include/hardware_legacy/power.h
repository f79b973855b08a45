// Wake locks and the screen state.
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

// Switches the screen on (1) or off (0): 0, or -1 with errno set.
int set_screen_state(int on);

#ifdef __cplusplus
}
#endif
