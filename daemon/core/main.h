// Start-up and shutdown around the request loop.
#pragma once

// Keeps the handset awake, logs the version, stops the framework, installs the signal
// handling, registers the command handlers and opens the test driver. Always 0.
int test_Init();
// Closes the test driver and releases the wake lock. Always 0.
int test_Deinit();

// Stores `path` (cut to 64 characters) and starts the detached logcat capture into it.
void logcatStart(const char *path);
