// The line's view read back by its end-to-end tests: its state from the address the line printed.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <string>

namespace linetest {

// The view's state, from the address in the line's output `out` (null when it printed none or
// the view did not answer).
inline nlohmann::json viewState(const std::string &out) {
    size_t v = out.find("view: http://");
    if (v == std::string::npos)
        return nullptr;
    std::string host = out.substr(v + 13, out.find('/', v + 13) - v - 13);
    httplib::Client http("http://" + host);
    httplib::Result got = http.Get("/state");
    return got ? nlohmann::json::parse(got->body, nullptr, false) : nlohmann::json();
}

} // namespace linetest
