// Pieces of the host platform library that its own tests reach directly: the pure parts of the
// log and property calls, with the paths that the public calls fix taken as arguments.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qvplat {

// Formats the records of one log call into `out` (at most `cap` bytes, always zero-terminated
// when cap > 0): one line "SEC.USEC P PID TAG: TEXT\n" per line of `text`, trailing line feeds
// dropped, an empty text giving one record. Returns the length the whole text needs (without
// the zero), like snprintf; a result >= cap means `out` holds a cut text.
size_t logFormat(char *out, size_t cap, long sec, long usec, int prio, int pid, const char *tag,
                 const char *text);

// The priority letter of a log priority (V D I W E F); priorities outside that range are
// clamped to its ends.
char logPriorityLetter(int prio);

// property_get on the property directory `dir` instead of /dev/__properties__.
int propertyRead(const char *dir, const char *key, char *value, const char *default_value);

// Whether `key` can name a property file: not empty, shorter than PROPERTY_KEY_MAX, no '/',
// no '=', no control characters, and not "." or "..".
bool propertyKeyValid(const char *key);

// The monotonic clock in milliseconds, in 64 bits (a 32-bit long would wrap after 24.9 days of
// uptime): the property wait's, and that of the platform's programs (siminit, bridged).
int64_t monotonicMs();

} // namespace qvplat
