#include "util/LogSafeUrl.h"

#include <algorithm>
#include <string_view>

namespace movira {

std::string LogSafeUrl(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t scheme; (scheme = text.find("://", pos)) != std::string::npos;) {
        const size_t authority = scheme + 3;
        out.append(text, pos, authority - pos);
        pos = authority;
        const size_t authorityEnd = std::min(text.find_first_of("/?#", authority), text.size());
        // Searched within the authority only: a text of many URLs (an answer
        // of the scheduling service) is read once, not once per URL.
        const std::string_view authorityText(text.data() + authority, authorityEnd - authority);
        const size_t atInAuthority = authorityText.rfind('@');
        if (atInAuthority == std::string_view::npos) continue;
        const size_t at = authority + atInAuthority;
        const size_t colon = authority + std::min(authorityText.find(':'), atInAuthority);
        if (colon < at) {
            out.append(text, authority, colon + 1 - authority);
            out.append("***");
        } else {
            out.append(text, authority, at - authority);
        }
        out.push_back('@');
        pos = at + 1;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

} // namespace movira
