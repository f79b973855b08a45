#include "model/attach_name.h"

namespace station {

bool attachmentNameSafe(const std::string &name) {
    if (name.empty() || name.size() > 255 || name[0] == '.')
        return false;
    for (char c : name)
        if (c <= ' ' || c > '~' || c == '/' || c == '\\')
            return false;
    return true;
}

} // namespace station
