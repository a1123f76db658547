/*
 * Searches and extends control information, taking each SOH as the start of a kludge.
 */
#include "msgbase/kludge.h"

namespace tanvik {

std::string_view dropTrailingNuls(std::string_view bytes) {
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    return bytes;
}

bool findKludge(std::string_view control, std::string_view keyword, std::string& value) {
    control = dropTrailingNuls(control);
    size_t pos = 0;
    while ((pos = control.find(kSoh, pos)) != std::string_view::npos) {
        ++pos;
        // Only text right after an SOH can match, so a keyword inside another kludge's value is
        // passed over.
        if (control.substr(pos, keyword.size()) == keyword) {
            size_t start = pos + keyword.size();
            size_t end = control.find(kSoh, start);
            if (end == std::string_view::npos) end = control.size();
            value.assign(control.substr(start, end - start));
            return true;
        }
    }
    return false;
}

// To be called before the closing NUL is added: a NUL left in the middle would become part of the
// preceding value.
void appendKludge(std::string& control, std::string_view line) {
    control += kSoh;
    control += line;
}

}  // namespace tanvik
