// Parser of siminit's configuration.
#include "siminit_config.h"

#include <stdlib.h>

#include <sstream>

namespace siminit {

static bool parseLine(const std::string &line, Service *svc, std::string *why) {
    std::istringstream in(line);
    std::string state, word;
    if (!(in >> svc->name >> state)) {
        *why = "expected NAME STATE";
        return false;
    }
    if (state == "running")
        svc->running = true;
    else if (state == "stopped")
        svc->running = false;
    else {
        *why = "unknown state '" + state + "'";
        return false;
    }
    while (in >> word) {
        if (word == "stuck") {
            svc->stuck = true;
        } else if (word.compare(0, 6, "delay=") == 0 && word.size() > 6) {
            char *end = nullptr;
            long ms = strtol(word.c_str() + 6, &end, 10);
            if (*end != '\0' || ms < 0 || ms > 3600000) {
                *why = "bad delay '" + word + "'";
                return false;
            }
            svc->delayMs = static_cast<int>(ms);
        } else {
            *why = "unknown option '" + word + "'";
            return false;
        }
    }
    return true;
}

bool parseConfig(const std::string &text, std::vector<Service> *services, std::string *error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    services->clear();
    while (std::getline(in, line)) {
        number++;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        Service svc;
        std::string why;
        if (!parseLine(line, &svc, &why)) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        for (const Service &other : *services) {
            if (other.name == svc.name) {
                *error = "line " + std::to_string(number) + ": service '" + svc.name +
                         "' configured twice";
                return false;
            }
        }
        services->push_back(svc);
    }
    return true;
}

} // namespace siminit
