// The test driver: the kernel module "/system/lib/modules/quilvnt.ko" and its node
// "/dev/quilvnt", opened under a reference count, and one call per driver request.
//
// Results: drvOpen gives 0 when the node is open (newly or already), -1 when the module can't
// be installed, -2 when the node can't be opened (the module is unloaded again). drvClose
// always gives 0; the last reference closes the node and unloads the module. Each close lowers
// the count, also after a failed open; the next successful open sets it to 1 again.
//
// The request calls give the ioctl result (0 or more on success, negative on failure). While
// the node is closed they give -1 without a request and leave their outputs alone; after a
// failed request the outputs are delivered from the record as the driver left it.
//
// Any thread may call in: open and close are serialised, and a request keeps the node open
// until its ioctl returns, so a close on another thread never takes the descriptor from under
// it.
#pragma once

#include <stdint.h>

__attribute__((warn_unused_result)) int drvOpen();
int drvClose();
// The abort path's close, from a signal handler when the orderly close can't run: takes no
// lock, closes the node (when open) and makes one unload attempt (when the module is loaded and
// no unload is under way). Async-signal-safe. The references held then are dropped by their
// own closes as usual, and the last of them unloads the module if the attempt could not; an
// open meanwhile opens the node afresh.
void drvAbortClose();

// Reads register `reg` of device `addr` on I2C bus `bus` into *data.
__attribute__((warn_unused_result)) int drvI2CRead(uint8_t bus, uint16_t addr, uint16_t reg,
                                                   uint8_t *data);
// Makes `gpio` an input (dir 0) or an output (dir 1).
__attribute__((warn_unused_result)) int drvGIODir(uint16_t gpio, uint8_t dir);
// Reads the level of `gpio` into *level.
__attribute__((warn_unused_result)) int drvGIOGet(uint16_t gpio, uint8_t *level);
// Drives `gpio` to `level`.
__attribute__((warn_unused_result)) int drvGIOSet(uint16_t gpio, uint8_t level);
// Sends `value` (24 bits used) to the LCD panel.
__attribute__((warn_unused_result)) int drvLcdSendData(int value);
// Switches the LCD's MIPI interface on / off.
__attribute__((warn_unused_result)) int drvLcd_mipi_on();
__attribute__((warn_unused_result)) int drvLcd_mipi_off();
// The wiring of the key with Linux key code `key`: row 1 for volume up and 0 for every other
// key, column 0, and the key's GPIO number as the driver reports it. Any output may be null.
__attribute__((warn_unused_result)) int drvGetKpdInfo(int key, uint16_t *row, uint16_t *col,
                                                      uint16_t *gio);
