// Text helpers of the station side: printf-style formatting without a cut, hex bytes, times.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace station {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string hexBytes(const std::vector<uint8_t> &b);
// A name from a file or the command line as messages show it: at most 64 characters, a longer
// one cut with "...".
std::string shortName(const std::string &name);
// A serial as a terminal shows it, whatever the handset reports: each control character (C0,
// DEL, C1) and each byte that is no UTF-8 as \xHH (\u0080..\u009f for C1), a backslash as \\ and
// a double quote as \", the rest as it is; so it can neither move the cursor nor recolour.
std::string serialEscaped(const std::string &serial);
// The same in double quotes when it is empty or holds a space: one word on a line of words.
std::string serialShown(const std::string &serial);
// "1.5 s" for 1500 ms.
std::string secondsText(int ms);
// The current UTC time in milliseconds since the epoch.
int64_t utcNowMs();
// "2026-01-02T03:04:05Z"; with millis, "2026-01-02T03:04:05.678Z".
std::string utcIso(int64_t ms, bool millis);
// A 48-bit address kept as a number (schema-1 reports, stores before version 3), as the stack
// prints it: "0a:1b:2c:3d:4e:5f"; 0 for a number that is none.
std::string macText(double value);

// A line-based input read in pieces: `n` bytes appended to *pending, each whole line (without
// its newline) handed to `line`; bytes past kLineMax without a newline are handed over as one
// line (a line is short: such bytes are no line of the input). With n == 0 (the input's end), a
// last line without its newline still counts.
constexpr size_t kLineMax = 4096;
void linesTake(std::string *pending, const char *bytes, size_t n,
               const std::function<void(const std::string &)> &line);

} // namespace station
