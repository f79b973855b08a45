// Report files: checked before a run, written whole or not at all.
#pragma once

#include <string>

namespace factory {

// Whether a report can be created at `path` (a file made beside it and removed); false with
// the reason (strerror) in *error.
[[nodiscard]] bool reportCheck(const std::string &path, std::string *error);
// Writes `text` to a temporary name in the same directory and renames it to `path`, so a
// crash never leaves half a file; false with the reason in *error.
[[nodiscard]] bool reportWrite(const std::string &path, const std::string &text,
                               std::string *error);

} // namespace factory
