// The Wi-Fi test: switches Wi-Fi on, scans for access points in the background, reports their
// BSSIDs and signal levels, and switches Wi-Fi off, through the platform's driver and supplicant
// control calls.
//
//   sub-command 16, testWIFI   payload: action (byte 0; others do nothing and answer 0)
//     1 open    0; -1 when the driver, the supplicant or the connection to it fails. Opening
//               again while open does nothing.
//     2 scan    0 once results are ready; -1 otherwise (also right after starting a scan, and
//               while one runs). Ready results stay until the close: no new scan.
//     3 BSSIDs  6 bytes per access point, at most 10, in the supplicant's order: the BSSID's
//               octets as printed. -1 without results.
//     4 close   0.
//     5 levels  10 bytes per access point, at most 10: the 6 octets as for 3, then the signal
//               level (signed 32 bits, little-endian). -1 without results.
//
// The layer below answers the handler; a scan runs on a detached thread of its own and a
// detached event thread reads the supplicant's events while Wi-Fi is open.
#pragma once

#include "core/dispatch.h"

#include <stdint.h>

int testWIFI(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size);
extern const PayloadRule kWifiPayload;

// One access point of a scan.
struct WifiApRecord {
    uint8_t mac[6]; // BSSID octets in reverse printed order: mac[5] is the first printed
    char bssid[24]; // the BSSID field as text, at most 23 characters
    char ssid[24];  // the SSID field, at most 23 characters; empty for a hidden network
    int32_t signal; // the signal level field, as the supplicant reports it
};

// Status flags of wifiGetStatus.
constexpr int kWifiOpened = 0x2;
constexpr int kWifiScanning = 0x4;
constexpr int kWifiResultsReady = 0x8;

// 0; -1 driver load failed, -2 supplicant start failed, -3 no connection to the supplicant.
int wifiOpen();
// Stops a running scan thread and waits for its end (at most 1 s; the next scan or open waits
// again for one that has not ended), then stops the supplicant, unloads the driver, closes the
// connection and forgets every result. Always 0.
int wifiClose();
// For the shutdown: closes Wi-Fi when it is open, as action 4 does.
void wifiRelease();
// The status flags.
int wifiGetStatus();
// Starts a scan thread unless one runs: 0, or -1 when not opened or the thread can't start.
int wifiAsyncScanAP();
// Copies up to `max` records of the last scan: their number, or -1 when there are none.
int wifiGetAPs(WifiApRecord *records, int max);

// Parses a scan-results reply of `len` bytes (header line first) into up to `max` records:
// the number filled. Every line after the header counts, a malformed one too.
int wifiParseScanResults(const char *reply, int len, WifiApRecord *records, int max);
