// Scripted state of the simulated platform services (media server, service manager, sensor
// service), in the vocabulary of the stand-in modules, under /dev/__sim__/ID/ in the root:
//
//   config   "KEY VALUE" lines a test writes; read again at each look-up
//   calls    what the service was asked, appended, one line a call
//   NAME     data files (mic.pcm, track.pcm, services)
#pragma once

#include <stddef.h>
#include <string>

namespace qvplat {

// "/dev/__sim__/ID/NAME".
std::string simPath(const char *id, const char *name);
// The value of KEY in ID's config (C notation), or dflt.
long simConfigInt(const char *id, const char *key, long dflt);
// Whether KEY appears in ID's config.
bool simConfigHas(const char *id, const char *key);
// The lines of ID's data file NAME (empty when there is none).
std::string simReadData(const char *id, const char *name);
// Appends one formatted line to ID's call log.
void simCall(const char *id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace qvplat
