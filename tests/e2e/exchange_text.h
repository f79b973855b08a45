// A request a row sent, as text: "SUB:HEX" (the requester's raw form).
#pragma once

#include "run/runner.h"

#include <stdint.h>
#include <stdio.h>
#include <string>

inline std::string sent(const station::Exchange &e) {
    std::string s = std::to_string(e.sub) + ":";
    char b[4];
    for (uint8_t v : e.payload) {
        snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}
