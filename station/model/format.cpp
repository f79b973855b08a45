// Text helpers of the station side.
#include "model/format.h"
#include "model/utf8.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

namespace station {

std::string fmt(const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    // The first vsnprintf uses up `ap`, so the second pass needs its own copy, taken beforehand.
    va_list again;
    va_copy(again, ap);
    // Measures only: the length comes back without the terminating zero, or negative on an error,
    // which yields an empty string.
    int n = vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&s[0], s.size() + 1, f, again);
    va_end(again);
    return s;
}

std::string hexBytes(const std::vector<uint8_t> &b) {
    std::string s;
    for (uint8_t v : b)
        s += fmt("%02x", v);
    return s;
}

// A cut name is 67 characters long: the first 64 and three dots.
std::string shortName(const std::string &name) {
    const size_t kMax = 64;
    return name.size() <= kMax ? name : name.substr(0, kMax) + "...";
}

std::string serialEscaped(const std::string &serial) {
    std::string out;
    for (size_t i = 0; i < serial.size();) {
        size_t at = i;
        long c = utf8Next(serial, &i);
        if (c < 0x20 || c == 0x7f) // a byte that is no UTF-8 too (-1)
            out += fmt("\\x%02x", static_cast<unsigned char>(serial[at]));
        else if (c >= 0x80 && c <= 0x9f)
            out += fmt("\\u%04lx", c);
        else if (c == '\\' || c == '"')
            out += std::string("\\") + static_cast<char>(c);
        else
            out.append(serial, at, i - at);
    }
    return out;
}

std::string serialShown(const std::string &serial) {
    std::string e = serialEscaped(serial);
    return serial.empty() || serial.find(' ') != std::string::npos ? "\"" + e + "\"" : e;
}

std::string secondsText(int ms) { return fmt("%g s", ms / 1000.0); }

int64_t utcNowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// With `millis`, 1500 gives "1970-01-01T00:00:01.500Z"; without it the fraction is dropped, not
// rounded.
std::string utcIso(int64_t ms, bool millis) {
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[40];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    if (millis)
        snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
    else
        snprintf(buf + n, sizeof buf - n, "Z");
    return buf;
}

std::string macText(double value) {
    // The limit is 2^48, the first value that no longer fits six bytes. Anything outside the
    // range, NaN included, becomes all zeros; 258 gives "00:00:00:00:01:02".
    uint64_t v = value > 0 && value < 281474976710656.0 ? static_cast<uint64_t>(value) : 0;
    std::string out;
    for (int shift = 40; shift >= 0; shift -= 8)
        out += fmt("%s%02x", out.empty() ? "" : ":", static_cast<unsigned>(v >> shift & 0xff));
    return out;
}

void linesTake(std::string *pending, const char *bytes, size_t n,
               const std::function<void(const std::string &)> &line) {
    // A call with no bytes marks the end of the input: a last line without a line feed is handed
    // over now.
    if (n == 0) {
        if (!pending->empty())
            line(*pending);
        pending->clear();
        return;
    }
    pending->append(bytes, n);
    for (size_t nl; (nl = pending->find('\n')) != std::string::npos;) {
        line(pending->substr(0, nl));
        pending->erase(0, nl + 1);
    }
    // An unfinished line past the limit is passed on as it is, so input without line feeds can't
    // grow `pending` from call to call.
    if (pending->size() > kLineMax) {
        line(*pending);
        pending->clear();
    }
}

} // namespace station
