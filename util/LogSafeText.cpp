#include "util/LogSafeText.h"

#include <cstdio>

#include "platform/PlatformText.h"
#include "util/LogSafeUrl.h"

namespace movira {

namespace {

void AppendHexByte(std::string &out, unsigned char byte)
{
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    out.append(escape);
}

// The length of the well-formed UTF-8 sequence at text[at] (2 to 4), or 0.
size_t Utf8SequenceLength(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // no overlong forms
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

std::string Escaped(std::string_view text, bool keepLayout)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (keepLayout && (c == '\n' || c == '\t')) out.push_back(static_cast<char>(c));
            else if (c == '\n') out.append("\\n");
            else if (c == '\r') out.append("\\r");
            else if (c == '\t') out.append("\\t");
            else AppendHexByte(out, c);
            ++i;
            continue;
        }
        const size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            AppendHexByte(out, c);
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            char escape[7];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out.append(escape);
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hexadecimal digits after "\u" at text[at], or -1.
long CodeUnitAt(std::string_view text, size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long value = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const int digit = HexValue(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

std::string LogSafeText(std::string_view text) { return Escaped(text, false); }

std::string LogSafeLaidOutText(std::string_view text) { return Escaped(text, true); }

std::string LogSafeUrlText(const std::string &text) { return LogSafeText(LogSafeUrl(text)); }

std::string LogSafeJsonText(std::string_view json) { return LogSafeText(LogSafeUrl(JsonUnescaped(json))); }

std::string JsonUnescaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i++]);
            continue;
        }
        const char kind = text[i + 1];
        const char *simple = nullptr;
        switch (kind) {
        case '"': simple = "\""; break;
        case '\\': simple = "\\"; break;
        case '/': simple = "/"; break;
        case 'b': simple = "\b"; break;
        case 'f': simple = "\f"; break;
        case 'n': simple = "\n"; break;
        case 'r': simple = "\r"; break;
        case 't': simple = "\t"; break;
        default: break;
        }
        if (simple) {
            out.append(simple);
            i += 2;
            continue;
        }
        const long unit = CodeUnitAt(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long second = CodeUnitAt(text, i + 6);
            if (second >= 0xDC00 && second <= 0xDFFF) {
                const char16_t pair[] = {static_cast<char16_t>(unit), static_cast<char16_t>(second)};
                out += platform::Utf16ToUtf8(std::u16string_view(pair, 2));
                i += 12;
                continue;
            }
        } else if (unit >= 0 && (unit < 0xDC00 || unit > 0xDFFF)) {
            const char16_t single = static_cast<char16_t>(unit);
            out += platform::Utf16ToUtf8(std::u16string_view(&single, 1));
            i += 6;
            continue;
        }
        // Not an escape a reader would take (a lone surrogate included): as written.
        out.push_back(text[i++]);
    }
    return out;
}

} // namespace movira
