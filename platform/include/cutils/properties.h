// System properties.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value of `key` (or `default_value` when unset or empty) into `value`, which holds
// PROPERTY_VALUE_MAX bytes. Returns the length of the copied text.
int property_get(const char *key, char *value, const char *default_value);

// Asks init to set `key`; "ctl.start" and "ctl.stop" start and stop the named service.
// Returns 0 or -1.
int property_set(const char *key, const char *value);

#ifdef __cplusplus
}
#endif
