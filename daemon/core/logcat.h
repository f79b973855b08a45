// The capture of the Android log into a file, for the daemon's life.
#pragma once

// Stores `path` (cut to 64 characters) and starts the detached logcat capture into it.
void logcatStart(const char *path);
