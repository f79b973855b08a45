// The vibrator. It stops by itself when the time given to vibrator_on is up.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Both return 0, or -1 with errno set.
int vibrator_on(int timeout_ms);
int vibrator_off(void);

#ifdef __cplusplus
}
#endif
