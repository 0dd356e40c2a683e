#include "util/LogSafeUrl.h"

#include <algorithm>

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
        const size_t at = text.rfind('@', authorityEnd - 1);
        if (authorityEnd == authority || at == std::string::npos || at < authority) continue;
        const size_t colon = text.find(':', authority);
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
