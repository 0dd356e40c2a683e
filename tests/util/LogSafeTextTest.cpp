// Texts from outside enter the log escaped: no line break, control character
// or malformed UTF-8 of theirs reaches the file, and a JSON text is masked as
// a JSON reader would read it.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "util/LogSafeText.h"

namespace movira {
namespace {

using namespace std::string_literals;

TEST(LogSafeText, EscapesControlCharactersAndMalformedUtf8)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, 'quoted' and \\ back", "plain text, 'quoted' and \\ back"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"nul\0bell\a esc\x1b[31m del\x7f"s, "nul\\x00bell\\x07 esc\\x1b[31m del\\x7f"},
        // Well-formed UTF-8 stays, up to four bytes.
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xac", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xac"},
        // C1 controls (NEL, CSI) are control characters too.
        {"x\xc2\x85y\xc2\x9b", "x\\u0085y\\u009b"},
        {"\xc2\xa0", "\xc2\xa0"},
        // Bytes that are no part of well-formed UTF-8, each escaped by itself.
        {"\xff\xfe", "\\xff\\xfe"},
        {"\x80 lone continuation", "\\x80 lone continuation"},
        {"cut \xe6\x97", "cut \\xe6\\x97"},
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
        {"", ""},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(LogSafeText(in), out) << in;
    // A text laid out by the library keeps its line feeds and tabs, nothing else.
    EXPECT_EQ(LogSafeLaidOutText("{\n\t\"a\" : 1\r\x01\xff}"), "{\n\t\"a\" : 1\\r\\x01\\xff}");
}

TEST(LogSafeText, JsonTextIsMaskedAsAReaderReadsIt)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"url":"rtmp:\/\/viewer:s3cret@a\/l"})", R"({"url":"rtmp://viewer:***@a/l"})"},
        {R"({"url":"rtmp:\u002f\u002fviewer\u003as3cret\u0040a/l")", R"({"url":"rtmp://viewer:***@a/l")"},
        // Cut short, as an answer over the size cap or a truncated one is.
        {R"({"pullUrls":[{"url":"http:\/\/u:p@h\/x"},{"url":"rtm)", R"({"pullUrls":[{"url":"http://u:***@h/x"},{"url":"rtm)"},
        // What a reader would decode, escaped again for the log.
        {R"({"a":"line\nbreak\u0000\u001b"})", R"({"a":"line\nbreak\x00\x1b"})"},
        {R"("\u00e9 \ud83c\udfac")", "\"\xc3\xa9 \xf0\x9f\x8e\xac\""},
        {R"("quote \" and backslash \\ and \\\/")", R"("quote " and backslash \ and \/")"},
        // Escapes a reader refuses stay as written.
        {R"("\ud800 alone \q \u12")", R"("\ud800 alone \q \u12")"},
        {"raw \xff and \n", "raw \\xff and \\n"},
        {"ends with \\", "ends with \\"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(LogSafeJsonText(in), out) << in;
}

TEST(LogSafeText, UrlTextIsMaskedThenEscaped)
{
    EXPECT_EQ(LogSafeUrlText("rtmp://u:p@h/l\n01-01 00:00:00(1) MOVIRA ERR: [X::Y:1]forged"),
              "rtmp://u:***@h/l\\n01-01 00:00:00(1) MOVIRA ERR: [X::Y:1]forged");
}

} // namespace
} // namespace movira
