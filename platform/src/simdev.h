// The simulated kernel side of the host platform: module loading, the test driver behind its
// node, and evdev input devices. Shared by the pieces of platform/src only.
//
// Everything lives in the handset root, so that a test outside the root configures and
// observes it through plain files (paths as the daemon sees them):
//
//   /sys/module/NAME/node         a loaded module (the node path it offers, maybe empty)
//   /sys/module/NAME/busy         decimal count: that many unloads fail with EAGAIN
//   /dev/__sim__/modules          one line per module call, appended
//   /dev/__sim__/DRV/...          state of the driver behind node /dev/DRV (see testdrv.cpp)
//   /dev/input/eventN             an input device: a FIFO the test writes input_event into
//   /sys/class/input/eventN/device/name   its name, as EVIOCGNAME returns it
#pragma once

#include <stddef.h>

namespace qvplat {

constexpr const char *kSimDir = "/dev/__sim__";
constexpr const char *kModuleDir = "/sys/module";

// Reads at most cap-1 bytes of `path` into `buf`, zero-terminated. The length, or -1.
int simReadFile(const char *path, char *buf, size_t cap);
// Replaces the contents of `path`, creating the file. 0, or -1 with errno.
int simWriteFile(const char *path, const char *text, size_t len);
// Appends one line to `path` in one write. Failures are dropped: observation only.
void simAppendLine(const char *path, const char *line);
// Appends `src` to the string in `dst` (cap bytes), cut to fit: the new length. Appends
// `value` in `base` (10 or 16). Both async-signal-safe, as are simReadFile, simWriteFile and
// simAppendLine.
size_t simCat(char *dst, size_t cap, const char *src);
size_t simCatNum(char *dst, size_t cap, unsigned long value, unsigned base);
// Creates `path` and its parents as directories. 0, or -1 with errno.
int simMakeDirs(const char *path);

// Whether `path` is the node of a loaded module.
bool simIsDriverNode(const char *path);
// Serves `request` on the driver behind `node`: the request's result, or -1 with errno.
int simDriverIoctl(const char *node, unsigned long request, unsigned long arg);
// Serves `request` on the input device `path` (/dev/input/eventN): as simDriverIoctl, or -2
// (errno untouched) when the request is not one the simulation serves.
int simInputIoctl(const char *path, unsigned long request, unsigned long arg);

} // namespace qvplat
