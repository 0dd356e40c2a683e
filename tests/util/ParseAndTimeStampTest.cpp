// ParseU64 over exact-size buffers (reading past the range trips ASan) and the
// per-thread time-stamp text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "util/ParseU64.h"
#include "util/TimeStamp.h"

namespace {

// The value reported for numbers too large, and the base for negative ones: -n reads as 2^64 - n,
// so "-5" gives kMax - 4.
constexpr std::uint64_t kMax = UINT64_MAX;

// Parses text from a heap copy of exactly its size, with no terminator.
std::pair<bool, std::uint64_t> Parse(const std::string &text)
{
    // The spare byte in front keeps first a valid pointer inside the allocation even for an empty
    // text, which is then an empty range and not a null one.
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    char *first = buffer.get() + 1; // the range ends at the end of the allocation
    std::memcpy(first, text.data(), text.size());
    // A value no case expects, so a parse that leaves out unwritten is noticed.
    std::uint64_t out = 12345678;
    bool ok = ParseU64(first, first + text.size(), out);
    return {ok, out};
}

} // namespace

TEST(ParseU64, Table)
{
    struct Case {
        std::string text;
        bool ok;
        std::uint64_t value;
    };
    // The value is checked for refused texts too, because out is written either way: "12a3" fails
    // but leaves the 12 read so far, and an overflow leaves kMax. Spaces before or after the
    // digits refuse the text, although " 42" still yields 42.
    const Case cases[] = {
        {"12345", true, 12345},
        {"+7", true, 7},
        {"007", true, 7},
        {"0", true, 0},
        {" 42", false, 42},
        {"\t\n\v\f\r42", false, 42},
        {"42 ", false, 42},
        {"12a3", false, 12},
        {"a", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"18446744073709551615", true, kMax},
        {"018446744073709551615", true, kMax},
        {"18446744073709551616", false, kMax},
        {"18446744073709551619", false, kMax},
        {"18446744073709551620", false, kMax},
        {"184467440737095516150", false, kMax},
        {"99999999999999999999", false, kMax},
        {"1844674407370955161", true, 1844674407370955161ull},
        {"-5", true, kMax - 4},
        {"-1", true, kMax},
        {"-0", true, 0},
        {"-00", true, 0},
        {"-05", false, 0},
        {"-10", true, kMax - 9},
        {"-18446744073709551616", true, 0},
        {"-12x", false, kMax - 11},
        {" -3", false, kMax - 2},
    };
    for (const Case &c : cases) {
        auto [ok, value] = Parse(c.text);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
}

TEST(ParseU64, ReadsOnlyItsRangeAndRefusesBadPointers)
{
    const char text[] = "1234";
    std::uint64_t out = 99;
    // More digits follow in the array, so a result of 12 shows that the end pointer is obeyed.
    EXPECT_TRUE(ParseU64(text, text + 2, out));
    EXPECT_EQ(out, 12u);
    out = 99;
    EXPECT_FALSE(ParseU64(nullptr, nullptr, out));
    EXPECT_EQ(out, 0u);
    out = 99;
    // The start lies behind the end. Like the null range this must fail and set out to 0,
    // replacing the 99.
    EXPECT_FALSE(ParseU64(text + 3, text + 1, out));
    EXPECT_EQ(out, 0u);
}

namespace {

const std::regex kStamp(R"(^\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d):(\d{3})\]$)");

} // namespace

TEST(TimeStamp, FormatAndFieldsFollowTheLocalTime)
{
    // In this notation the sign is reversed: -5:30 means five and a half hours east of UTC.
    setenv("TZ", "IST-5:30", 1); // a half-hour offset shows a wrong zone at once; no zone files needed
    tzset();
    std::time_t before = std::time(nullptr);
    std::string stamp = GetTimeStampString();
    std::time_t after = std::time(nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(stamp, m, kStamp)) << stamp;
    // Two brackets, 10 characters of date, a space, 8 of time, a colon and 3 of milliseconds make
    // 25.
    EXPECT_EQ(stamp.size(), 25u);
    bool matches = false;
    // The stamp may fall in any second between the two readings, so each is tried; milliseconds
    // have nothing to be compared with.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm tm {};
        localtime_r(&t, &tm);
        matches |= std::stoi(m[1]) == tm.tm_year + 1900 && std::stoi(m[2]) == tm.tm_mon + 1 &&
                   std::stoi(m[3]) == tm.tm_mday && std::stoi(m[4]) == tm.tm_hour && std::stoi(m[5]) == tm.tm_min &&
                   std::stoi(m[6]) == tm.tm_sec;
    }
    EXPECT_TRUE(matches) << stamp;
}

TEST(TimeStamp, EachThreadHasItsOwnText)
{
    const char *mine = GetTimeStampString();
    // Later calls on this thread may rewrite the text behind the pointer, so the first one is
    // copied.
    std::string myCopy = mine;
    const char *theirs = nullptr;
    std::string theirCopy;
    std::thread other([&] {
        theirs = GetTimeStampString();
        // Copied while the thread still runs, since its text may be gone once it ends. After the
        // join only the pointer's value is compared.
        theirCopy = theirs;
        for (int i = 0; i < 1000; ++i) GetTimeStampString();
    });
    // Runs alongside the other thread's loop, so a text shared by both could show up half written.
    for (int i = 0; i < 1000; ++i) {
        std::string again = GetTimeStampString();
        ASSERT_TRUE(std::regex_match(again, kStamp)) << again;
    }
    other.join();
    EXPECT_NE(mine, theirs);
    EXPECT_TRUE(std::regex_match(theirCopy, kStamp)) << theirCopy;
    EXPECT_TRUE(std::regex_match(myCopy, kStamp)) << myCopy;
}
