// The daemon's entry: start-up, shutdown and the request loop around the server link.
#pragma once

// Runs start-up, then connects to the server and serves request frames for ever: after a lost
// connection it reconnects at once, after a failed connect it waits 1 s. Returns -1 only when
// start-up fails or the exchange buffer can't be allocated.
int quilvent_main();

// Keeps the handset awake, logs the version, stops the framework, installs the signal
// handling, registers the command handlers and opens the test driver. Always 0.
int test_Init();
// Runs between two requests: closes what requests left open (keypad, MIPI, Bluetooth, GPS,
// FM, Wi-Fi), drops start-up's driver reference (once) and releases the wake lock. Always 0.
int test_Deinit();
