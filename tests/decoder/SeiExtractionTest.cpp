// The SEI walk over length-prefixed and Annex B packets, the base64 decoder
// and the sync text of type 5, byte by byte. Packets are copied into buffers
// of their exact size, so that AddressSanitizer sees any read past them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/SeiExtraction.h"
#include "support/SeiClip.h"

namespace movira {
namespace {

using Units = std::vector<std::string>;

// Most significant byte first: 5 becomes 00 00 00 05. The braces build the string from four chars,
// so zero bytes are kept as content.
std::string Be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string LengthPrefixed(const Units &units)
{
    std::string s;
    for (const std::string &u : units) s += Be32(static_cast<uint32_t>(u.size())) + u;
    return s;
}

// Start codes of 4 bytes before the first unit and of 3 bytes between the
// others, or 3 bytes everywhere.
std::string AnnexB(const Units &units, bool fourByteCodes)
{
    std::string s;
    // The length is given because both literals start with a NUL, where the one-argument
    // constructor would stop and yield an empty string.
    for (const std::string &u : units) s += std::string(fourByteCodes ? "\0\0\0\1" : "\0\0\1", fourByteCodes ? 4 : 3) + u;
    return s;
}

std::vector<SeiPayload> Extract(const std::string &bytes, bool annexB, int32_t expectedResult = 0)
{
    std::vector<uint8_t> exact(bytes.begin(), bytes.end()); // exactly sized heap copy
    std::vector<SeiPayload> out;
    EXPECT_EQ(ExtractSeiMessages(exact.data(), static_cast<int32_t>(exact.size()), out, annexB), expectedResult);
    return out;
}

std::string Entries(const std::vector<SeiPayload> &entries)
{
    std::string s;
    for (const SeiPayload &e : entries) s += std::to_string(e.payloadType) + ":'" + e.payload + "' ";
    return s;
}

const std::string kUuid = "0123456789abcdef";
// In H.264 the low five bits of a unit's first byte are its type: 0x65 gives 5, a slice of a key
// picture, 0x67 gives 7, a parameter set, and the 0x06 of the SEI units below gives 6.
const std::string kIdr = "\x65\x88\x84\x21\x43"; // slice units around the SEI
const std::string kSps = "\x67\x42\xc0\x0d\x8c";
// As HEVC this header means type 19. Read by the H.264 rule, 0x26 & 0x1f is 6, an SEI, and the
// next byte, 0x01, becomes payload type 1.
const std::string kHevcIdr = "\x26\x01\xaf\x0b\x27";

TEST(SeiWalk, FindsTheFirstMessageOfEverySeiUnitInAllThreeLayouts)
{
    struct Case {
        const char *name;
        Units units;
        std::string expected;
    };
    // Type and size are each a run of bytes added up to and including the first that isn't 0xff:
    // 255 + 255 + 10 is type 520, and 255 + 1 is 256 bytes. An SEI unit gives one entry, for its
    // first message. The payload stays empty for types other than 5 and 100, for a size beyond the
    // unit (9 with four bytes left) and for a type 5 message of 16 bytes or fewer.
    const Case cases[] = {
        {"type 100 between two other units", {kSps, test::SeiUnit(100, "abc"), kIdr}, "100:'abc' "},
        {"type 5 after its identifier", {test::SeiUnit(5, kUuid + "hello"), kIdr}, "5:'hello' "},
        {"type 5 of exactly 16 bytes", {test::SeiUnit(5, kUuid), kIdr}, "5:'' "},
        {"type 5 shorter than its identifier", {std::string("\x06\x05\x0f", 3) + kUuid.substr(0, 15) + "\x80", kIdr},
         "5:'' "},
        {"a type run of 255, 255, 10", {std::string("\x06\xff\xff\x0a\x03xyz\x80"), kIdr}, "520:'' "},
        {"a size run of 255, 1", {std::string("\x06\x64\xff\x01") + std::string(256, 'r') + "\x80"},
         "100:'" + std::string(256, 'r') + "' "},
        {"a size larger than the unit", {std::string("\x06\x64\x09" "abc\x80"), kIdr}, "100:'' "},
        {"type 100 of size 0", {std::string("\x06\x64\x00\x80", 4), kIdr}, "100:'' "},
        {"only the first of two messages", {std::string("\x06\x64\x02" "ab\x64\x02" "cd\x80"), kIdr}, "100:'ab' "},
        {"two SEI units", {test::SeiUnit(100, "one"), test::SeiUnit(100, "two"), kIdr}, "100:'one' 100:'two' "},
        {"another payload type", {test::SeiUnit(1, "zz"), kIdr}, "1:'' "},
        {"an HEVC IDR header reads as SEI of type 1", {kHevcIdr}, "1:'' "},
        {"no SEI at all", {kSps, kIdr, kIdr}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Entries(Extract(LengthPrefixed(c.units), false)), c.expected) << "length-prefixed";
        EXPECT_EQ(Entries(Extract(AnnexB(c.units, true), true)), c.expected) << "Annex B, 4-byte codes";
        EXPECT_EQ(Entries(Extract(AnnexB(c.units, false), true)), c.expected) << "Annex B, 3-byte codes";
    }
}

TEST(SeiWalk, HostileLengthsAndCutHeadersStayInsideThePacket)
{
    const std::string sei = test::SeiUnit(100, "abc");
    struct Case {
        const char *name;
        std::string bytes;
        bool annexB;
        int32_t result;
        std::string expected;
    };
    // A length that doesn't fit ends the walk, but the result stays 0 and the entries already
    // found are kept; a length of 0 is merely stepped over. A type run that is cut off reports the
    // sum so far: two bytes of 0xff give 510, three give 765. A size run that is cut off leaves
    // the payload empty.
    const Case cases[] = {
        {"4 bytes", std::string("\x00\x00\x00\x00", 4), false, -1, ""},
        {"a unit of length 0, then an SEI", Be32(0) + Be32(static_cast<uint32_t>(sei.size())) + sei, false, 0, "100:'abc' "},
        {"length 0xFFFFFFFF after an SEI", LengthPrefixed({sei}) + Be32(0xFFFFFFFFu) + "\x06\x64", false, 0, "100:'abc' "},
        {"length 0x7FFFFFFF", Be32(0x7FFFFFFFu) + sei, false, 0, ""},
        {"a length running one byte past the end", Be32(static_cast<uint32_t>(sei.size() + 1)) + sei, false, 0, ""},
        {"a length cut off at the end", LengthPrefixed({sei}) + "\x00\x00", false, 0, "100:'abc' "},
        {"a type run cut off by the unit", LengthPrefixed({std::string("\x06\xff\xff")}), false, 0, "510:'' "},
        {"a size run cut off by the unit", LengthPrefixed({std::string("\x06\x64\xff")}), false, 0, "100:'' "},
        {"a type run cut off by the data", std::string("\x00\x00\x01\x06\xff\xff\xff", 7), true, 0, "765:'' "},
        {"a size running past the data", std::string("\x00\x00\x01\x06\x64\xff\xff", 7), true, 0, "100:'' "},
        {"no start code", std::string("\x06\x64\x03" "abc\x80"), true, 0, ""},
        {"only start codes and zeros", std::string("\x00\x00\x01\x00\x00\x01\x00\x00\x00", 9), true, 0, ""},
        {"a start code's 1 as the last byte", std::string("\x00\x00\x00\x00\x01", 5), true, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Entries(Extract(c.bytes, c.annexB, c.result)), c.expected);
    }
    std::vector<SeiPayload> out;
    // Length 4, then an SEI of type 100 with the one byte 'a'. The list staying empty shows that
    // the negative size kept this message from being read.
    const uint8_t bytes[8] = {0, 0, 0, 4, 6, 100, 1, 'a'};
    EXPECT_EQ(ExtractSeiMessages(nullptr, 8, out, false), -1);
    EXPECT_EQ(ExtractSeiMessages(bytes, -8, out, false), -1) << "a negative size is no huge one";
    EXPECT_TRUE(out.empty());
}

TEST(SeiWalk, StartCodeSearch)
{
    struct Case {
        const char *name;
        std::string bytes;
        size_t from;
        size_t expected; // offset; the size when none
    };
    // The result includes one zero just before the three-byte code: in 65 00 00 00 01 65 that code
    // starts at offset 2 and the answer is 1. With from at 1, the zero at offset 0 is out of
    // range, so the answer is 1 there too, not 0.
    const Case cases[] = {
        {"3-byte code at the start", std::string("\x00\x00\x01\x65", 4), 0, 0},
        {"4-byte code: one earlier", std::string("\x65\x00\x00\x00\x01\x65", 6), 0, 1},
        {"a zero before the range is not counted", std::string("\x00\x00\x00\x01", 4), 1, 1},
        {"0 0 2 is none", std::string("\x65\x00\x00\x02\x65", 5), 0, 5},
        {"a lone 1", std::string("\x01\x01\x00\x01", 4), 0, 4},
        {"two bytes", std::string("\x00\x00", 2), 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b(c.bytes.begin(), c.bytes.end());
        const uint8_t *found = FindStartCode(b.data() + c.from, b.data() + b.size());
        EXPECT_EQ(static_cast<size_t>(found - b.data()), c.expected);
    }
}

TEST(Base64, DecodesGroupsOfFourAndRefusesTheRest)
{
    struct Case {
        const char *in;
        int32_t length;
        int32_t result;
        std::string bytes; // the first result bytes written
    };
    // The result is three bytes for each group of four, less one for each =. A length that isn't a
    // multiple of four gives 0 for the whole input, even after a complete group. A character
    // outside the alphabet isn't refused: four of ! give 24 one bits.
    const Case cases[] = {
        {"aGk=", 4, 2, "hi"},     {"aQ==", 4, 1, "i"},          {"aGk", 3, 0, ""},
        {"aGk=aGk", 7, 0, ""},    {"aGVsbG8h", 8, 6, "hello!"}, {"!!!!", 4, 3, "\xff\xff\xff"},
        {"", 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Sized for whole groups, not for the result: aGk= returns 2 but writes 3 bytes. The extra
        // byte keeps the buffer from being empty for length 0.
        std::vector<uint8_t> out(static_cast<size_t>(c.length) * 3 / 4 + 1, 0xAA);
        const int32_t n = Base64Decode(out.data(), c.in, c.length);
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.bytes);
    }
    uint8_t out[3];
    EXPECT_EQ(Base64Decode(out, "aGk=", 4), 2);
    EXPECT_EQ(out[2], 0) << "the padding's bits are written too";
    EXPECT_EQ(Base64Decode(nullptr, "aGk=", 4), 0);
    EXPECT_EQ(Base64Decode(out, nullptr, 4), 0);
}

TEST(SyncText, ElementsBecomeItemsByTheirRules)
{
    struct Case {
        const char *name;
        std::string text; // decoded text; the payload is its base64
        std::string expected;
    };
    const std::string hi = "{\"s\":\"b1\",\"u\":5,\"c\":\"aGk=\"}";
    // An expected item lists 5, the number after =, then s, u and the decoded c. Without an = or
    // an & the number is 0. The array is taken from the first [ to the last ]. Missing members and
    // a null element give 0 or empty text, while a number, text, bool or array element is dropped
    // and its neighbours stay. u is cut toward zero (2.9 gives 2) and must fit a signed 64-bit
    // integer, so 2^63 drops its element.
    const Case cases[] = {
        {"the example", "t=4321&[" + hi + "]", "{5,4321,b1,5,hi}"},
        {"text around the number and the array", "ts=77&y[" + hi + "]tail", "{5,77,b1,5,hi}"},
        {"no =", "t4321&[" + hi + "]", "{5,0,b1,5,hi}"},
        {"no &", "t=4321[" + hi + "]", "{5,0,b1,5,hi}"},
        {"& before =, digits then the array", "&t=12[" + hi + "]", "{5,12,b1,5,hi}"},
        {"a number element between two objects",
         "[{\"s\":\"a\",\"u\":1,\"c\":\"YQ==\"},7,{\"s\":\"b\",\"u\":2,\"c\":\"Yg==\"}]", "{5,0,a,1,a}{5,0,b,2,b}"},
        {"text, array and bool elements", "[\"x\",[1],true," + hi + "]", "{5,0,b1,5,hi}"},
        {"a null element", "t=1&[null]", "{5,1,,0,}"},
        {"members missing", "[{}]", "{5,0,,0,}"},
        {"u as text is skipped", "[{\"s\":\"a\",\"u\":\"5\"}," + hi + "]", "{5,0,b1,5,hi}"},
        {"u of 1e30 is skipped", "[{\"s\":\"a\",\"u\":1e30}," + hi + "]", "{5,0,b1,5,hi}"},
        {"u of 2^63 as a double is skipped", "[{\"u\":9223372036854775808.0}]", ""},
        {"u above the 64-bit range is skipped", "[{\"u\":18446744073709551615}]", ""},
        {"u negative and u real", "[{\"u\":-5},{\"u\":2.9}]", "{5,0,,-5,}{5,0,,2,}"},
        {"s as a number is text", "[{\"s\":12}]", "{5,0,12,0,}"},
        {"s or c as an array or object is skipped", "[{\"s\":[1]},{\"c\":{}}," + hi + "]", "{5,0,b1,5,hi}"},
        {"c not a multiple of 4 gives empty content", "[{\"s\":\"a\",\"c\":\"aGk\"}]", "{5,0,a,0,}"},
        {"a last ] before the first [", "t=9&]x[" + hi, ""},
        {"not an array", "{\"s\":\"a\"}", ""},
        {"an empty array", "t=3&[]", ""},
        {"not JSON", "t=3&[{]", ""},
        {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), ""},
        {"deep nesting inside an object", "[{\"s\":" + std::string(5000, '[') + std::string(5000, ']') + "}]", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncItemList items;
        const std::string payload = test::Base64Encode(c.text);
        // Only the leading text.size() bytes are compared, so bytes that follow the text in the
        // decoded string don't matter here.
        EXPECT_EQ(DecodeSyncText(payload, &items).substr(0, c.text.size()), c.text);
        EXPECT_EQ(test::SyncItemsText(items), c.expected);
        EXPECT_EQ(DecodeSyncText(payload, nullptr).substr(0, c.text.size()), c.text) << "without a list";
    }
}

TEST(SyncText, PayloadsOfOtherLengthsArePaddedWithZeros)
{
    // 16 bytes encode to 22 characters and "==": without the "=" the payload
    // gets "00" appended, which adds two bytes after the text.
    const std::string text = "t=3&[{\"s\":\"q\"}] ";
    std::string payload = test::Base64Encode(text);
    ASSERT_EQ(payload.substr(22), "==");
    payload.resize(22);
    SyncItemList items;
    const std::string decoded = DecodeSyncText(payload, &items);
    // 22 characters plus the two zeros make 24, six groups of three bytes: the 16 of the text and
    // 2 more. They land behind the closing ], so the item is still found.
    EXPECT_EQ(decoded.size(), 18u);
    EXPECT_EQ(decoded.substr(0, 16), text);
    EXPECT_EQ(test::SyncItemsText(items), "{5,3,q,0,}");

    // As FFmpeg's h264_metadata writes it: the text's base64 and a NUL.
    items.clear();
    // Drops the 16-byte identifier, which the walk also leaves out of a type 5 payload. The 36
    // bytes of text make 48 characters and the NUL makes 49, so the length again needs padding.
    const std::string written = test::SyncTextPayload("t=4321&[{\"s\":\"b1\",\"u\":5,\"c\":\"aGk=\"}]").substr(16);
    ASSERT_EQ(written.back(), '\0');
    DecodeSyncText(written, &items);
    EXPECT_EQ(test::SyncItemsText(items), "{5,4321,b1,5,hi}");

    items.clear();
    EXPECT_EQ(DecodeSyncText("", &items), "");
    EXPECT_EQ(DecodeSyncText("%%%%", &items).size(), 3u) << "bad base64 decodes to bytes, no items";
    EXPECT_TRUE(items.empty());
}

} // namespace
} // namespace movira
