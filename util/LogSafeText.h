#pragma once
// Texts that come from outside the library (a stream's SEI and metadata, a
// server's answer and the URLs it names, the real-time SDK's messages) enter
// the log through these helpers, so that none of them can write a line that
// looks like the library's own, or binary bytes into the log file.
#include <string>
#include <string_view>

namespace movira {

// Control characters become escapes: a line feed "\n", a carriage return
// "\r", a tab "\t", any other C0 character and DEL "\xHH", a C1 character
// (U+0080 to U+009F) "\u00HH"; every byte that is not part of well-formed
// UTF-8 becomes "\xHH". Everything else, a backslash included, stays as it is:
// the escapes are for reading, not for decoding back.
std::string LogSafeText(std::string_view text);

// The same, but line feeds and tabs stay: for a text that the library laid out
// itself (JSON that it wrote again, whose strings its writer has escaped).
std::string LogSafeLaidOutText(std::string_view text);

// A URL, or a text that holds URLs: passwords masked, then escaped as above.
std::string LogSafeUrlText(const std::string &text);

// A JSON text that may be broken or cut short, as a JSON reader would read its
// strings ("\/" as '/', "\u0040" as '@' ...), so that the URL masking sees the
// URLs that a reader would see; then masked and escaped as above.
std::string LogSafeJsonText(std::string_view json);

// The JSON string escapes of a text decoded wherever they stand; an escape
// that a JSON reader would refuse stays as written.
std::string JsonUnescaped(std::string_view text);

} // namespace movira
