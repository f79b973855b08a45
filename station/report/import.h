// JSON reports into run records: reports of the current schema (2) as they are, reports of
// schema 1 as they were written (their Bluetooth "address" measurement becomes the row's
// attribute, limits of one exact value make a check, a lost link's "link_error" is the run's
// reason), and reports written before the schema existed (no "schema"), their run id made from the
// file's SHA-256 so that a second import of the same file adds nothing.
#pragma once

#include "model/record.h"

#include <stdint.h>

#include <string>

namespace store {

// False naming `file` and why it is refused.
[[nodiscard]] bool importReport(const std::string &text, const std::string &file,
                                factory::Record *out, std::string *error);

// "2026-12-21T05:01:26.123Z" (or without the milliseconds) into ms since the epoch.
[[nodiscard]] bool parseUtcIso(const std::string &s, int64_t *ms);

// A UUID (version 8) from a SHA-256 in hex.
std::string idFromSha256(const std::string &hex);

} // namespace store
