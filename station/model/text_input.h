// An input of text lines read as they come (the operator's answers): a descriptor (standard
// input, one the program inherits), a regular file, read to its end once, or a FIFO, which
// several writers may use one after another: at each writer's end it is opened again, so that
// the next writer is read too and the input never ends.
#pragma once

#include <functional>
#include <string>

namespace station {

struct TextInput {
    int fd = -1;
    bool own = true;     // its descriptor is closed at its end (standard input is not)
    std::string fifo;    // the FIFO's path, to open it again; "" for another input
    std::string pending; // bytes read, not yet a whole line
    std::string name;    // as messages call it: "standard input", "--answers answers.txt"
};

// Opens the file at `path`: a FIFO without waiting for its writer (a blocking open would wait).
// False (errno set) when it can't be opened.
[[nodiscard]] bool textInputOpen(TextInput *in, const std::string &path);

// Reads what the input holds (once poll said it is readable), each whole line handed to `line`.
// False once the input has ended: its last line handed over, its descriptor closed (fd -1). A
// FIFO's writer that closes ends its last line but not the input: the FIFO is opened again.
bool textInputRead(TextInput *in, const std::function<void(const std::string &)> &line);

// Closes the input (what it held unread is left out).
void textInputClose(TextInput *in);

} // namespace station
