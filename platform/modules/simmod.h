/* What every stand-in hardware module shares: its script and its call log, kept under
 * /dev/__sim__/ID/ in the handset root (paths as the daemon sees them):
 *
 *   /dev/__sim__/ID/config   the script a test writes: "KEY VALUE" lines, read at each call
 *   /dev/__sim__/ID/calls    what the module was asked, appended, one line a call
 *
 * Written in C, so that a module really unloads at dlclose (no unique symbols). */
#ifndef QV_SIMMOD_H
#define QV_SIMMOD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "/dev/__sim__/ID/NAME" into buf. */
void simmodPath(const char *id, const char *name, char *buf, size_t cap);
/* The integer value of KEY in ID's config (C notation, strtol base 0), or dflt. */
long simmodConfigInt(const char *id, const char *key, long dflt);
/* The rest of KEY's line in ID's config into buf (zero-terminated): its length, or -1. */
int simmodConfigStr(const char *id, const char *key, char *buf, size_t cap);
/* Whether KEY appears in ID's config. */
int simmodConfigHas(const char *id, const char *key);
/* Reads the whole data file NAME of ID into buf (at most cap bytes): the length, or -1. */
long simmodReadData(const char *id, const char *name, void *buf, size_t cap);
/* Appends one formatted line to ID's call log in one write (a line feed added). */
void simmodLog(const char *id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Sleeps `ms` milliseconds. */
void simmodSleepMs(long ms);

#ifdef __cplusplus
}
#endif

#endif
