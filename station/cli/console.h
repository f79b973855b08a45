// The operator's terminal: questions on standard input and error, prompts.
#pragma once

#include "run/sequence.h"

#include <string>

namespace factory {

// Asks `question` with "[y/n]" until a y or n line comes, within timeoutMs. Ends at once when
// `abortFd` (when not -1) becomes readable. At the end of the input it says "no answer (input
// closed)", ending the line it printed.
Answer askTerminal(const std::string &question, int timeoutMs, int abortFd);

// Tells the operator what to do: a line on the terminal when there is one, else on standard
// error.
void tellOperator(const std::string &text);

} // namespace factory
