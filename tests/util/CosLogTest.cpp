#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unistd.h>

#include "support/TestSupport.h"
#include "util/CosLog.h"

using movira::test::ReadLines;
using movira::test::ScratchDir;

namespace {

const std::regex kLongHeader(R"(^(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\((\d+)\) (\S+) (\S+): \[([^\]]*):(\d+)\](.*)$)");

struct LogDir {
    std::string dir = ScratchDir("coslog");
    std::string File(int n) const { return dir + "/log/mvr_run_" + std::to_string(n) + ".log"; }
};

} // namespace

TEST(CosLog, InitWritesLinesInTheLayoutAndClose)
{
    LogDir log;
    ASSERT_EQ(Cos_LogInit(log.dir.c_str()), 0);
    EXPECT_EQ(Cos_LogPrintf("Movira::~Movira", 82, "MOVIRA", COS_LOG_INFO, "Instance %d destructed", 1), 0);
    Cos_LogClose();

    auto lines = ReadLines(log.File(0));
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLongHeader)) << lines[0];
    EXPECT_EQ(std::stoi(m[6]), gettid());
    EXPECT_EQ(m[7], "MOVIRA");
    EXPECT_EQ(m[8], "INFO");
    EXPECT_EQ(m[9], "Movira::~Movira");
    EXPECT_EQ(m[10], "82");
    EXPECT_EQ(m[11], "Instance 1 destructed");
}
