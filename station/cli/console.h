// The operator's answers (from the terminal, or from a station program's answer stream) and
// prompts.
#pragma once

#include "model/text_input.h"
#include "run/sequence.h"

#include <string>

namespace station {

// Asks `question` with "[y/n]" on standard error until y or n comes, within timeoutMs. On a
// terminal the bare key answers (no Enter: the terminal is in raw mode while asking, restored
// before the answer returns); else a y or n line. Ends at once when `abortFd` (when not -1)
// becomes readable. At the end of the input (EOF, Ctrl-D) it says "no answer (input closed)",
// and every later question is unanswered at once.
Answer askTerminal(const std::string &question, int timeoutMs, int abortFd);

// The answer stream of --answers: `source` a descriptor's number ("3") or a file's path: a
// regular file, read to its end once, or a FIFO, opened without waiting for a writer and opened
// again after each writer's end (several writers may answer, one after another). False with the
// reason when it can't be read.
[[nodiscard]] bool answersOpen(const std::string &source, std::string *error);
// The same source opened for a reader of its own (the line's), into `in`. False with the reason.
[[nodiscard]] bool answersSource(const std::string &source, TextInput *in, std::string *error);

// The answer to row `row`'s question from the answer stream: its line "ROW y|n", waited for
// within timeoutMs; lines for other rows are kept for their questions, a line of another form
// is said on standard error and left out. Once the stream has ended (a FIFO's never does), a
// row without a line kept is unanswered at once (Closed). The question and its answer are shown on
// standard error.
Answer askStream(const std::string &row, const std::string &question, int timeoutMs, int abortFd);

// Tells the operator what to do: a line on the terminal when there is one, else on standard
// error.
void tellOperator(const std::string &text);

} // namespace station
