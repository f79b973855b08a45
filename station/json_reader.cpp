// The JSON text of a profile or station file, with the line of a syntax error.
#include "json_reader.h"

namespace factory {

bool parseJson(const std::string &text, const std::string &file, Json *out, std::string *error) {
    try {
        *out = Json::parse(text);
    } catch (const Json::parse_error &e) {
        // The line of the byte where parsing stopped.
        size_t at = e.byte > 0 ? e.byte - 1 : 0;
        int line = 1;
        for (size_t i = 0; i < at && i < text.size(); i++)
            line += text[i] == '\n';
        std::string what = e.what();
        size_t colon = what.rfind(": ");
        *error = file + ": line " + std::to_string(line) + ": " +
                 (colon == std::string::npos ? what : what.substr(colon + 2));
        return false;
    }
    return true;
}

} // namespace factory
