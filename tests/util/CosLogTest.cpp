// The Cos log: levels, the line layout and its bounds, the life cycle of the
// process log, concurrent loggers, and the Cos list and text functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/StdoutCapture.h"
#include "support/TestSupport.h"
#include "util/CosLog.h"

using movira::test::ReadFile;
using movira::test::ReadLines;
using movira::test::ScratchDir;

namespace {

// Groups 1 to 5 are month, day, hour, minute and second, 6 the thread id, 7 the tag, 8 the level,
// 9 the function, 10 the line and 11 the message. Group 9 stops at the first ']', so the message
// itself may hold brackets.
const std::regex kLongHeader(R"(^(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\((\d+)\) (\S+) (\S+): \[([^\]]*):(\d+)\](.*)$)");
// Without function and line the message moves up to group 9. A long line matches this pattern as
// well, so a match alone does not prove the header is short.
const std::regex kShortHeader(R"(^(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\((\d+)\) (\S+) (\S+):(.*)$)");

class CosLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The time check below converts with gmtime_r, so local time must equal UTC; tzset makes
        // the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        dir = ScratchDir("coslog");
    }
    // The log belongs to the process. One left open by a test that stopped at an ASSERT would make
    // the next Cos_LogInit return 0 and keep writing to the old folder. Closing an already closed
    // log is allowed, and several tests end that way.
    void TearDown() override { Cos_LogClose(); }

    std::string File(int n) const { return dir + "/log/mvr_run_" + std::to_string(n) + ".log"; }
    std::vector<std::string> Lines() const { return ReadLines(File(0)); }

    std::string dir;
};

// Packs the variable arguments into the va_list that Cos_LogFormatLine takes. Line number, tag and
// level are fixed, so on one thread the header length depends on the function name alone. Returns
// the length of the text without its terminator, or 0 if no line was made.
int FormatLine(char *buffer, unsigned size, const char *func, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int length = Cos_LogFormatLine(buffer, size, func, 7, "TAG", "INFO", fmt, args);
    va_end(args);
    return length;
}

} // namespace

TEST_F(CosLogTest, LineLayoutMatchesTimeThreadTagLevelFunctionAndLine)
{
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    // The print may cross into the next second, so its time is only known to lie between this
    // reading and the one after it.
    std::time_t before = std::time(nullptr);
    EXPECT_EQ(Cos_LogPrintf("Movira::~Movira", 82, "MOVIRA", COS_LOG_INFO, "Instance %d destructed", 1), 0);
    std::time_t after = std::time(nullptr);

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLongHeader)) << lines[0];
    bool timeMatches = false;
    // Tries each second of the span: with before = 100 and after = 101 a line stamped with either
    // one passes.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm tm {};
        gmtime_r(&t, &tm);
        // tm_mon counts from 0, hence the + 1. The header carries no year, so none is compared.
        timeMatches |= std::stoi(m[1]) == tm.tm_mon + 1 && std::stoi(m[2]) == tm.tm_mday && std::stoi(m[3]) == tm.tm_hour &&
                       std::stoi(m[4]) == tm.tm_min && std::stoi(m[5]) == tm.tm_sec;
    }
    EXPECT_TRUE(timeMatches) << lines[0];
    EXPECT_EQ(std::stoi(m[6]), gettid());
    EXPECT_EQ(m[7], "MOVIRA");
    EXPECT_EQ(m[8], "INFO");
    // The name holds colons too; the pattern still splits "Movira::~Movira:82" at the last one,
    // because only digits may stand between it and the ']'.
    EXPECT_EQ(m[9], "Movira::~Movira");
    EXPECT_EQ(m[10], "82");
    EXPECT_EQ(m[11], "Instance 1 destructed");
    // Looks at the raw file, since a match on a single line cannot show that a line feed ended it.
    EXPECT_EQ(ReadFile(File(0)).back(), '\n');
}

TEST_F(CosLogTest, MissingTagShowsIchAndMissingFunctionGivesTheShortHeader)
{
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    Cos_LogPrintf("F::G", 3, nullptr, COS_LOG_WARN, "no tag");
    Cos_LogPrintf(nullptr, 4, "MEMISC", COS_LOG_ERR, "no function");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLongHeader)) << lines[0];
    EXPECT_EQ(m[7], "ICH");
    EXPECT_EQ(m[11], "no tag");
    ASSERT_TRUE(std::regex_match(lines[1], m, kShortHeader)) << lines[1];
    EXPECT_EQ(m[7], "MEMISC");
    EXPECT_EQ(m[8], "ERR");
    EXPECT_EQ(m[9], "no function");
    // The short pattern would accept "ERR: [F::G:3]text" as well, so the missing bracket is what
    // proves that function and line were left out.
    EXPECT_EQ(lines[1].find('['), std::string::npos);

    // Nothing but a level: the short header with the tag "ICH" and the cut mark.
    EXPECT_EQ(Cos_LogPrintf(nullptr, 0, nullptr, COS_LOG_ERR, nullptr), 0);
    lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_TRUE(std::regex_match(lines[2], m, kShortHeader)) << lines[2];
    EXPECT_EQ(m[7], "ICH");
    EXPECT_EQ(m[9], "***");
}

TEST_F(CosLogTest, LevelDecidesWhetherAndUnderWhichNameALineIsWritten)
{
    struct Case {
        unsigned level;
        bool written;
        const char *name;
    };
    // In this table a line is written exactly when one of the bits 1, 2 or 4 is set: 17 (16 + 1)
    // passes, 16 and 8 do not. The name goes by the whole value, so 3 and 0x81 pass the filter yet
    // match none of the named levels.
    const Case cases[] = {
        {0, false, nullptr},       {1, true, "ERR"},          {2, true, "WARN"},        {3, true, "UNKOWN"},
        {4, true, "INFO"},         {8, false, nullptr},       {16, false, nullptr},     {17, true, "ERRFILTER"},
        {34, true, "WARNFILTER"},  {68, true, "INFFILTER"},   {0x80, false, nullptr},   {0x81, true, "UNKOWN"},
    };
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    // The message repeats its level, so a line can be tied to its case even though dropped levels
    // leave no trace.
    for (const Case &c : cases) Cos_LogPrintf("T::L", 1, "TAG", c.level, "level %u", c.level);

    auto lines = Lines();
    std::size_t next = 0;
    for (const Case &c : cases) {
        if (!c.written) continue;
        // Must be fatal: the next lines index the vector with this value.
        ASSERT_LT(next, lines.size()) << "level " << c.level << " missing";
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[next], m, kLongHeader)) << lines[next];
        EXPECT_EQ(m[8], c.name) << "level " << c.level;
        EXPECT_EQ(m[11], "level " + std::to_string(c.level));
        ++next;
    }
    // Each written case used up one line, so anything left over came from a level that should have
    // been silent.
    EXPECT_EQ(next, lines.size()) << "a line was written for a level that must be dropped";
}

TEST(CosLogFormat, LineOfExactlyTheLimitIsWholeAndOneMoreIsCut)
{
    char buffer[COS_LOG_LINE_BUF_SIZE];
    // An empty message leaves just the header and the line feed; taking off 1 gives the header
    // length that the sizes below are built from.
    const int header = FormatLine(buffer, sizeof buffer, "F::G", "%s", "") - 1;
    // Stops on a failed call, which would return 0 and make the header -1 and all later lengths
    // meaningless.
    ASSERT_GT(header, 20);
    // The most text, header included, that a line may hold uncut. From 4096 bytes 7 are kept back,
    // which covers the mark "***", the line feed and the terminator (5 bytes).
    const int limit = COS_LOG_LINE_BUF_SIZE - 7;
    ASSERT_EQ(limit, 4089);

    // Fills the line to the last allowed character: with a header of 36 that is 4053 letters. The
    // result is 4089 characters and the line feed, 4090 in all, with no mark.
    std::string fits(limit - header, 'a');
    int length = FormatLine(buffer, sizeof buffer, "F::G", "%s", fits.c_str());
    EXPECT_EQ(length, 4090);
    EXPECT_EQ(std::string(buffer).size(), 4090u);
    EXPECT_EQ(std::string(buffer + header, 4090 - header), fits + "\n");

    // One letter more than fits. The text is cut back to 4089 and followed by "***" and the line
    // feed, so the length is 4089 + 3 + 1 = 4093.
    std::string over(limit - header + 1, 'b');
    length = FormatLine(buffer, sizeof buffer, "F::G", "%s", over.c_str());
    EXPECT_EQ(length, 4093);
    EXPECT_EQ(std::string(buffer).size(), 4093u);
    EXPECT_EQ(std::string(buffer + header, 4093 - header), over.substr(0, limit - header) + "***\n");

    // A message larger than the whole buffer must end at the same place as one that is a single
    // letter too long.
    std::string huge(10000, 'c');
    length = FormatLine(buffer, sizeof buffer, "F::G", "%s", huge.c_str());
    EXPECT_EQ(length, 4093);
    EXPECT_EQ(std::string(buffer).substr(4089), "***\n");
}

TEST(CosLogFormat, OverlongHeaderIsCutAndBadInputGivesNoLine)
{
    char buffer[COS_LOG_LINE_BUF_SIZE];
    // The name alone is past the limit, so the cut falls inside the header and no part of the
    // message can follow.
    std::string longName(5000, 'f');
    int length = FormatLine(buffer, sizeof buffer, longName.c_str(), "%s", "message");
    EXPECT_EQ(length, 4093);
    std::string line(buffer);
    EXPECT_EQ(line.size(), 4093u);
    EXPECT_EQ(line.substr(4089), "***\n");
    EXPECT_EQ(line.find("message"), std::string::npos);

    // No format at all: the header is followed by the cut mark.
    length = FormatLine(buffer, sizeof buffer, "F::G", nullptr);
    // The returned length counts the line feed but not the terminator, so the last four characters
    // start at length - 4.
    EXPECT_EQ(std::string(buffer).substr(length - 4), "***\n");
    EXPECT_EQ(FormatLine(nullptr, 4096, "F::G", "%s", "x"), 0);
    // Four bytes cannot hold even the cut mark, a line feed and the terminator, so the result is
    // 0, as for a null buffer.
    EXPECT_EQ(FormatLine(buffer, 4, "F::G", "%s", "x"), 0);
}

TEST_F(CosLogTest, CutLineReachesTheFileWithASingleNewline)
{
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    std::string huge(6000, 'x');
    Cos_LogPrintf("F::G", 1, "TAG", COS_LOG_INFO, "%s", huge.c_str());
    Cos_LogPrintf("F::G", 2, "TAG", COS_LOG_INFO, "after");
    std::string text = ReadFile(File(0));
    std::size_t firstNewline = text.find('\n');
    // 4089 characters of text and three stars take the offsets 0 to 4091, so the line feed is at
    // 4092.
    ASSERT_EQ(firstNewline, 4092u);
    // Offsets 4086 to 4088 are the last three letters of the message, then come the mark and the
    // line feed.
    EXPECT_EQ(text.substr(4086, 7), "xxx***\n");
    EXPECT_NE(text.find("after\n", firstNewline), std::string::npos);
}

// The return value tells the caller whether the log was open: 1 means closed and the line is
// dropped, not kept for a later init. The file outlives the close and is read by its path
// afterwards.
TEST_F(CosLogTest, PrintingWhileClosedReturnsOneAndWritesNothing)
{
    EXPECT_EQ(Cos_LogPrintf("F::G", 1, "TAG", COS_LOG_ERR, "before init"), 1);
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    EXPECT_EQ(Cos_LogPrintf("F::G", 1, "TAG", COS_LOG_ERR, "while open"), 0);
    Cos_LogClose();
    EXPECT_EQ(Cos_LogPrintf("F::G", 1, "TAG", COS_LOG_ERR, "after close"), 1);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("while open"), std::string::npos);
}

TEST_F(CosLogTest, SecondInitChangesNothingAndInitAfterCloseOpensAgain)
{
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    std::string other = ScratchDir("coslog-other");
    // Returns 0 like a successful init, but the folder passed here is ignored: the line printed
    // next goes to the first one.
    EXPECT_EQ(Cos_LogInit(other.c_str()), 0);
    Cos_LogPrintf("F::G", 1, "TAG", COS_LOG_INFO, "first");
    EXPECT_EQ(Lines().size(), 1u);
    EXPECT_FALSE(movira::test::ReadFile(other + "/log/mvr_run_0.log").size());

    // A single close ends the log although init was called twice; calls are not nested. Only after
    // it does the next init take the new folder.
    Cos_LogClose();
    ASSERT_EQ(Cos_LogInit(other.c_str()), 0);
    Cos_LogPrintf("F::G", 1, "TAG", COS_LOG_INFO, "second");
    auto lines = ReadLines(other + "/log/mvr_run_0.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("second"), std::string::npos);
    // The first file must not have grown after the log moved to the other folder.
    EXPECT_EQ(Lines().size(), 1u);
}

// A failed init still counts as one, so the next init returns 0 without opening anything. A 0 from
// init therefore does not prove that the log is open; the print returning 1 shows it is not. Only
// Cos_LogClose takes the count back and lets a later init try again.
TEST_F(CosLogTest, FailedInitKeepsTheLogClosedUntilTheClose)
{
    EXPECT_EQ(Cos_LogInit(""), 1);
    EXPECT_EQ(Cos_LogInit(dir.c_str()), 0) << "the count stays 1 after a failed init";
    EXPECT_EQ(Cos_LogPrintf("F::G", 1, "TAG", COS_LOG_ERR, "lost"), 1);
    Cos_LogClose();
    EXPECT_EQ(Cos_LogInit(nullptr), 1);
    // Needed although nothing was opened: without it the init below would return 0 and the line
    // "kept" would be lost.
    Cos_LogClose();
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    EXPECT_EQ(Cos_LogPrintf("F::G", 1, "TAG", COS_LOG_ERR, "kept"), 0);
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(CosLogTest, EightThreadsLeaveOnlyWholeLines)
{
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 500;
    std::vector<std::thread> threads;
    std::vector<int> tids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop changes t while the threads run. Each
        // thread writes just its own element of tids, and those are read after the joins, so no
        // lock is needed.
        threads.emplace_back([t, &tids] {
            tids[t] = gettid();
            // Every thread has its own letter and length, from 37 times 'a' to 296 times 'h', so a
            // line mixed from two threads fails the comparison below.
            std::string filler(37 * (t + 1), static_cast<char>('a' + t));
            for (int i = 0; i < kLinesEach; ++i)
                Cos_LogPrintf("Worker::Run", t, "TAG", COS_LOG_INFO, "t%d n%d %s|", t, i, filler.c_str());
        });
    }
    for (auto &thread : threads) thread.join();

    auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
    std::vector<int> next(kThreads, 0);
    // One digit for the thread and the letters a to h are enough for eight threads; raising
    // kThreads means widening this pattern.
    const std::regex body(R"(t(\d) n(\d+) ([a-h]+)\|)");
    for (const std::string &line : lines) {
        std::smatch m, b;
        ASSERT_TRUE(std::regex_match(line, m, kLongHeader)) << line;
        // The match b keeps iterators into the text it searched, so the message needs a named
        // string that lives as long as b.
        const std::string message = m[11];
        ASSERT_TRUE(std::regex_match(message, b, body)) << line;
        int t = std::stoi(b[1]);
        EXPECT_EQ(std::stoi(m[6]), tids[t]);
        // Threads may interleave freely, so each one has its own counter for the number expected
        // next.
        EXPECT_EQ(std::stoi(b[2]), next[t]++) << "lines of one thread stay in order";
        EXPECT_EQ(b[3], std::string(37 * (t + 1), static_cast<char>('a' + t)));
    }
}

TEST_F(CosLogTest, CloseWhileOtherThreadsLogTouchesNoFreedMemoryAndEndsInBoundedTime)
{
    // Eight threads log without pause, so nearly always some thread is inside
    // the print, most of them finding the log closed. Each close must end in
    // bounded time all the same; a close that waited for a moment with no
    // printer at all would not (under a sanitizer, hardly ever).
    constexpr int kRounds = 200;
    constexpr auto kCloseLimit = std::chrono::seconds(20);
    std::atomic<bool> stop {false};
    std::atomic<long> written {0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 8; ++t) {
        loggers.emplace_back([&] {
            while (!stop.load()) {
                // Prints return 0 only while the log is open, so this counts the lines that really
                // met an open log.
                if (Cos_LogPrintf("Racer::Run", 1, "TAG", COS_LOG_INFO, "racing %d", 42) == 0) written.fetch_add(1);
            }
        });
    }
    std::mutex mutex;
    std::condition_variable roundEnded;
    int rounds = 0;
    std::thread closer([&] {
        for (int round = 0; round < kRounds && !stop.load(); ++round) {
            // A failing ASSERT leaves just this lambda. The rounds then stop, and the waiting loop
            // below reports it once its limit runs out.
            ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
            // Gives the loggers a chance to get into the print before the log is closed again.
            std::this_thread::yield();
            Cos_LogClose();
            std::lock_guard<std::mutex> guard(mutex);
            ++rounds;
            roundEnded.notify_all();
        }
    });
    {
        // The lock must be gone before the joins below, because the closer takes the same mutex
        // after every close. wait_for gives it up while waiting.
        std::unique_lock<std::mutex> lock(mutex);
        // The limit applies to each wait, not to the whole test. Several rounds may end before
        // this thread wakes: seen can go from 3 straight to 5.
        for (int seen = 0; seen < kRounds; seen = rounds) {
            // The condition is checked under the lock before sleeping, so a round that ended
            // earlier is not missed and a spurious wake-up is not taken for progress.
            if (!roundEnded.wait_for(lock, kCloseLimit, [&] { return rounds != seen; })) {
                ADD_FAILURE() << "round " << seen << " has not closed the log within the limit";
                break;
            }
        }
    }
    // Stopped loggers let even a stuck close end, so the test ends either way.
    stop.store(true);
    for (auto &logger : loggers) logger.join();
    closer.join();
    // Without this the test would also pass if every print had found the log closed and nothing
    // had raced.
    EXPECT_GT(written.load(), 0);
}

TEST_F(CosLogTest, FolderThatIsAPlainFileMakesInitFailWithItsLine)
{
    // A plain file now has the name that the log folder needs, so the folder cannot be made.
    ASSERT_EQ(movira::test::RunCommand("touch '" + dir + "/log'"), 0);
    // Must be set up before the init, whose error goes to standard output because there is no log
    // to hold it.
    movira::test::StdoutCapture out;
    EXPECT_EQ(Cos_LogInit(dir.c_str()), 1);
    EXPECT_TRUE(std::regex_search(out.Text(), std::regex(R"(^Cos_LogInit:Cos_LogAddFileOutPut :\d+\n$)"))) << out.Text();
    EXPECT_EQ(Cos_LogPrintf("F::G", 1, "TAG", COS_LOG_ERR, "lost"), 1);
}

// ---------------------------------------------------------------------------
// Cos list

namespace {

// The node sits inside the record it links, and its pvData points back to that record. The list
// itself allocates nothing for it here.
struct Item {
    int value;
    ST_COS_LIST_NODE node;
};

// Collects the values from head to tail. The loop functions hand out the pvData of each node and
// return null at the end, which also covers an empty list.
std::vector<int> Walk(ST_COS_LIST &list)
{
    std::vector<int> values;
    ST_COS_LIST_ITERATOR it = nullptr;
    for (auto *item = static_cast<Item *>(Cos_ListLoopHead(&list, &it)); item;
         item = static_cast<Item *>(Cos_ListLoopNext(&list, &it)))
        values.push_back(item->value);
    return values;
}

// Walks backwards through the links, to check both directions agree.
std::vector<int> WalkBack(ST_COS_LIST &list)
{
    std::vector<int> values;
    // Each value is put in front of the earlier ones, so the result reads from head to tail and
    // can be compared with that of Walk.
    for (ST_COS_LIST_NODE *node = list.pstTail; node; node = node->pstPrev)
        values.insert(values.begin(), static_cast<Item *>(node->pvData)->value);
    return values;
}

// Builds a list of the values 0 to 3, each equal to its index. List and nodes point at one
// another, so an object must stay where it was built; a copy would still link to the original.
struct ListOf4 {
    ST_COS_LIST list {};
    Item items[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    ListOf4()
    {
        for (Item &item : items) {
            // Ties the node to its record first, since a walk reaches the record only through the
            // node.
            Cos_list_NodeInit(&item.node, &item);
            Cos_List_NodeAddTail(&list, &item.node);
        }
    }
};

} // namespace

TEST(CosList, RemovingHeadMiddleOrTailKeepsLinksAndCount)
{
    struct Case {
        int removed;
        std::vector<int> left;
    };
    for (const Case &c : {Case {0, {1, 2, 3}}, Case {2, {0, 1, 3}}, Case {3, {0, 1, 2}}}) {
        ListOf4 l;
        Cos_list_NodeRmv(&l.list, &l.items[c.removed].node);
        EXPECT_EQ(Walk(l.list), c.left) << "removed " << c.removed;
        EXPECT_EQ(WalkBack(l.list), c.left) << "removed " << c.removed;
        EXPECT_EQ(l.list.uiCount, 3u);
        // Removal also clears the node's own pointers, so afterwards the record can no longer be
        // reached through the node.
        EXPECT_EQ(l.items[c.removed].node.pstList, nullptr);
        EXPECT_EQ(l.items[c.removed].node.pvData, nullptr);
    }
    ListOf4 l;
    // Takes the head each time; the last one is head and tail at once, so both ends must become
    // null.
    for (Item &item : l.items) Cos_list_NodeRmv(&l.list, &item.node);
    EXPECT_EQ(l.list.uiCount, 0u);
    EXPECT_EQ(l.list.pstHead, nullptr);
    EXPECT_EQ(l.list.pstTail, nullptr);
}

TEST(CosList, AWalkMayRemoveTheRecordItWasJustGiven)
{
    ListOf4 l;
    std::vector<int> seen;
    ST_COS_LIST_ITERATOR it = nullptr;
    for (auto *item = static_cast<Item *>(Cos_ListLoopHead(&l.list, &it)); item;
         item = static_cast<Item *>(Cos_ListLoopNext(&l.list, &it))) {
        seen.push_back(item->value);
        // Clears the node the walk has just passed, so the iterator must already hold the way to
        // the next one. After 0 is removed the walk still has to reach 1.
        if (item->value % 2 == 0) Cos_list_NodeRmv(&l.list, &item->node);
    }
    EXPECT_EQ(seen, (std::vector<int> {0, 1, 2, 3}));
    EXPECT_EQ(Walk(l.list), (std::vector<int> {1, 3}));
    EXPECT_EQ(l.list.uiCount, 2u);
}

TEST(CosList, EntryOfAnotherListIsRefusedWithTheErrorLine)
{
    std::string dir = ScratchDir("coslist");
    // The list functions return nothing about a refusal; the log is the only place where it shows.
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    ListOf4 a, b;
    // The node belongs to b, so a must refuse it. Unlinking it here would change b's links and
    // take 1 off the count of a.
    Cos_list_NodeRmv(&a.list, &b.items[1].node);
    Cos_list_NodeRmv(nullptr, &a.items[0].node);
    Cos_List_NodeAddTail(&a.list, nullptr);
    EXPECT_EQ(Cos_ListLoopHead(nullptr, nullptr), nullptr);
    Cos_LogClose();

    // None of the refused calls may have touched either list, so links and counts are compared as
    // well as the log text.
    EXPECT_EQ(Walk(a.list), (std::vector<int> {0, 1, 2, 3}));
    EXPECT_EQ(Walk(b.list), (std::vector<int> {0, 1, 2, 3}));
    EXPECT_EQ(a.list.uiCount, 4u);
    EXPECT_EQ(b.list.uiCount, 4u);
    std::string text = ReadFile(dir + "/log/mvr_run_0.log");
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(cos_log ERR: \[Cos_list_NodeRmv:\d+\]pstNode in error pstList,list:0x[0-9a-f]+,node-list:0x[0-9a-f]+\n)")))
        << text;
    EXPECT_NE(text.find("[Cos_list_NodeRmv:"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[Cos_list_NodeRmv:\d+\]inparam err \(\(_VOID \*\)\(pstList\)\) == COS_NULL\n)")));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[Cos_List_NodeAddTail:\d+\]inparam err \(\(_VOID \*\)\(pstNode\)\) == COS_NULL\n)")));
}

// ---------------------------------------------------------------------------
// Text functions

TEST(CosText, SprintfAllocCutsAt2047WithItsMessage)
{
    movira::test::StdoutCapture out;
    // With the terminator this makes 2048 bytes, the longest text that comes back whole and
    // without a message.
    std::string fits(2047, 'a');
    char *text = Cos_SprintfAlloc("%s", fits.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), fits);
    // The text belongs to the caller and is released with free.
    std::free(text);
    EXPECT_EQ(out.Text(), "");

    std::string over(3000, 'b');
    text = Cos_SprintfAlloc("%s", over.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), over.substr(0, 2047));
    std::free(text);
    EXPECT_EQ(out.Text(), "vsPrintf Alloc exceed max size");

    // An empty result gives null, just as a null format does, so null from this function does not
    // always mean a failure.
    EXPECT_EQ(Cos_SprintfAlloc("%s", ""), nullptr);
    EXPECT_EQ(Cos_SprintfAlloc(nullptr), nullptr);
}

TEST(CosText, CopiesAndConversionsOfAbsentOrEmptyTexts)
{
    EXPECT_EQ(Cos_StrDup(nullptr), nullptr);
    // Unlike the conversion below, copying an empty text gives a real one-byte allocation that the
    // caller must free.
    char *copy = Cos_StrDup("");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[0], '\0');
    std::free(copy);

    EXPECT_EQ(Cos_Utf8ToWide(nullptr), nullptr);
    EXPECT_EQ(Cos_Utf8ToWide(""), nullptr);
    // Eleven bytes become seven UTF-16 units: the two accented letters take two bytes and one unit
    // each, the last character four bytes and a surrogate pair.
    char16_t *wide = Cos_Utf8ToWide("d\xC3\xA9j\xC3\xA0 \xF0\x9F\x8E\xAC");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), u"d\u00e9j\u00e0 \U0001F3AC");
    std::free(wide);
}
