// Wi-Fi driver and supplicant control: the calls the daemon makes, as the platform exports them.
// Results: 0 on success, non-zero (as a rule -1) on failure, unless a call says otherwise.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero while the Wi-Fi driver is loaded.
int is_wifi_driver_loaded(void);
int wifi_load_driver(void);
int wifi_unload_driver(void);

// `p2p`: 0 starts the supplicant for the station interface only.
int wifi_start_supplicant(int p2p);
int wifi_stop_supplicant(int p2p);

// Opens the command and event connections to the running supplicant.
int wifi_connect_to_supplicant(void);
// Closes both connections. A thread waiting for an event is woken and sees the end.
void wifi_close_supplicant_connection(void);

// Sends `command` (zero-terminated) and waits for the reply: at most *reply_len bytes go into
// `reply`, not terminated; on success *reply_len is set to the reply's length. 0 on success,
// -1 with errno on failure.
int wifi_command(const char *command, char *reply, size_t *reply_len);

// Waits for the next supplicant event: its text in `buf` (at most `len` bytes, zero-terminated
// only when shorter) and its length (> 0). Without a connection it answers at once with a text
// that holds "TERMINATING".
int wifi_wait_for_event(char *buf, size_t len);

#ifdef __cplusplus
}
#endif
