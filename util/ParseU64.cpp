#include "util/ParseU64.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kLargestTimesTenable = 0x1999999999999999ull; // 1844674407370955161

} // namespace

bool ParseU64(const char *first, const char *last, std::uint64_t &out)
{
    out = 0;
    if (!first || !last || first >= last) return false;
    bool skippedSpace = false;
    while (first != last && IsSpace(*first)) {
        ++first;
        skippedSpace = true;
    }
    if (first == last) return false;

    bool negative = false;
    if (*first == '-') {
        negative = true;
        ++first;
    } else if (*first == '+') {
        ++first;
    }
    if (first == last) return false;

    std::uint64_t value = 0;
    for (const char *cursor = first; cursor != last; ++cursor) {
        if (!IsDigit(*cursor)) return false;
        unsigned digit = static_cast<unsigned>(*cursor - '0');
        if (cursor != first) {
            if (negative) {
                if (value == 0 && digit != 0) {
                    out = 0;
                    return false;
                }
            } else if (value > kLargestTimesTenable || (value == kLargestTimesTenable && digit > 5)) {
                out = UINT64_MAX;
                return false;
            }
            value *= 10;
        }
        value = negative ? value - digit : value + digit;
        out = value;
    }
    return !skippedSpace;
}
