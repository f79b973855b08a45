// The command table: one CommandEntry per command, each placed by WLRF_COMMAND into the data
// section "__cmd" and walked from the section's start to its end. The linker lays the entries
// out in definition order (the table file is built so), and that order is the listing order.
//
// Compilers pad section entries differently (GCC aligns a 40-byte object to 32 bytes, clang
// does not), so the step between entries is measured at start-up from the last two entries,
// "set" and "get", which carry only a name and are never listed.
#pragma once

#include "npi.h"

#include <stdint.h>

struct CommandEntry {
    const char *name;
    const char *args; // synopsis, lines separated by '\n', or null
    const char *help; // help lines separated by '\n', or null
    uint32_t npiCmd;  // generic-netlink command; 0 runs the handler without an exchange
    uint32_t msgFlags;
    CommandHandler handler;
};

// `used` keeps an entry nobody names; the build must not garbage-collect sections either.
#define WLRF_COMMAND(ident, name, args, help, npiCmd, handler)                                     \
    extern const CommandEntry cmdEntry_##ident;                                                    \
    __attribute__((used, section("__cmd")))                                                        \
    const CommandEntry cmdEntry_##ident = {name, args, help, npiCmd, 0, handler}

// Measures the entry step. Call once before any walk.
void commandTableInit();
const CommandEntry *commandTableFirst();
// The entry after `entry`, or null at the section end.
const CommandEntry *commandTableNext(const CommandEntry *entry);
// First entry whose name equals `word` exactly, or null.
const CommandEntry *commandTableFind(const char *word);

// Parses "xx:xx:xx:xx:xx:xx" (hex fields, each at most 255) into bytes[6]. Returns 0 or -1.
__attribute__((warn_unused_result)) int macFromText(uint8_t *bytes, const char *text);
