#include "util/LogSafeUrl.h"

namespace movira {

std::string LogSafeUrl(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t scheme = text.find("://", pos);
        if (scheme == std::string::npos) break;
        size_t authority = scheme + 3;
        // The user information ends at the last '@' before the path, query or fragment.
        size_t end = text.find_first_of("/?#", authority);
        size_t boundary = end == std::string::npos ? text.size() : end;
        // Whitespace ends a URL inside a longer text.
        size_t blank = text.find_first_of(" \t\r\n'\"", authority);
        if (blank != std::string::npos && blank < boundary) boundary = blank;
        size_t at = text.rfind('@', boundary == 0 ? 0 : boundary - 1);
        if (at == std::string::npos || at < authority) {
            out.append(text, pos, authority - pos);
            pos = authority;
            continue;
        }
        size_t colon = text.find(':', authority);
        out.append(text, pos, authority - pos);
        if (colon != std::string::npos && colon < at) {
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
