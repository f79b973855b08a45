// Text without the blanks around it, for every room of the station: the bridge's answers, the
// operator's and the line's lines, the store's messages.
#pragma once

#include <string>

namespace station {

// `s` without the blanks at either end. A blank is ASCII whitespace as isspace has it in the C
// locale, whatever the locale: space, \t, \n, \v, \f and \r (so a CR LF line end goes too).
std::string trimmed(const std::string &s);

} // namespace station
