// The operator's terminal (standard input and standard error).
#pragma once

#include <optional>
#include <string>

namespace factory {

// Asks `question` with "[y/n]" until a y or n line comes: true yes, false no, nullopt no answer
// within timeoutMs or the input ended.
std::optional<bool> askTerminal(const std::string &question, int timeoutMs);

} // namespace factory
