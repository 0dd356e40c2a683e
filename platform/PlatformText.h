#pragma once
// UTF-8 and UTF-16 conversion, as the Windows code page conversions do it:
// malformed input becomes U+FFFD, nothing is dropped silently.
#include <string>
#include <string_view>

namespace movira::platform {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

} // namespace movira::platform
