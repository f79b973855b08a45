// The service table of siminit, the simulated init, and the parser of its configuration.
#pragma once

#include <string>
#include <vector>

namespace siminit {

// One configured service. A request moves it to the requested state at once, after delayMs
// (when > 0), or - when stuck - never.
struct Service {
    std::string name;
    bool running = false;
    int delayMs = 0;
    bool stuck = false;
};

// Parses a configuration text: one service a line, "NAME STATE [delay=MS] [stuck]" with STATE
// "running" or "stopped"; blank lines and lines starting with '#' are skipped. On a bad line
// returns false and describes it in *error ("line N: ...").
[[nodiscard]] bool parseConfig(const std::string &text, std::vector<Service> *services,
                               std::string *error);

} // namespace siminit
