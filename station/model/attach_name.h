// An attachment's name as the station may use it in a path: a plain file name, never a path.
#pragma once

#include <string>

namespace station {

// A plain, safe file name: 1..255 printable ASCII characters, none of them a slash, a backslash
// or a blank, not starting with a dot (so neither "." nor ".." nor a hidden file). A name that
// is not one is never joined to a directory.
bool attachmentNameSafe(const std::string &name);

} // namespace station
