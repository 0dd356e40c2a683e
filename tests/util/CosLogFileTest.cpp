// The rotating file output: which file a run starts with, the byte limit, the
// ring of fifteen files, and folders and files that cannot be used.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TestSupport.h"
#include "util/CosLog.h"

namespace fs = std::filesystem;
using movira::test::ReadFile;
using movira::test::ReadLines;
using movira::test::ScratchDir;

namespace {

std::string FileIn(const std::string &folder, int n) { return folder + "/mvr_run_" + std::to_string(n) + ".log"; }

constexpr long long kSecond = 1'000'000'000; // in nanoseconds

// Sets the times after fclose, because writing would move the modification time to now. A failed
// ASSERT leaves only this helper, not the calling test.
void WriteFileWithTimeNs(const std::string &path, const std::string &content, long long nanoseconds)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(content.c_str(), file);
    std::fclose(file);
    // Splits the count into whole seconds and a rest: 1700000000000000007 becomes 1700000000 s and
    // 7 ns.
    const timespec time{static_cast<time_t>(nanoseconds / kSecond), static_cast<long>(nanoseconds % kSecond)};
    struct timespec times[2] = {time, time};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void WriteFileWithTime(const std::string &path, const std::string &content, long long seconds)
{
    WriteFileWithTimeNs(path, content, seconds * kSecond);
}

// A file that cannot be examined gives time zero, which Before() places ahead of any present time.
timespec ModifiedAt(const std::string &path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    return info.st_mtim;
}

// Nanoseconds decide only when the seconds are equal: 5 s 900 ns is before 6 s 100 ns.
bool Before(const timespec &a, const timespec &b) { return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec; }

// Packs the variable arguments into the va_list that Cos_LogCategyPrint takes, and hands back its
// result for the tests to check.
int CategoryPrint(ST_COS_LOG_CATEGORY *category, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int result = Cos_LogCategyPrint(category, "Test::Print", 1, "TAG", COS_LOG_INFO, fmt, args);
    va_end(args);
    return result;
}

// A category of its own with one file output whose byte limit is small.
struct SmallRing {
    // Leaves output null when the category or its file cannot be made, so tests assert on output
    // before they use the ring.
    explicit SmallRing(const std::string &folderPath, unsigned limit) : folder(folderPath)
    {
        category = Cos_LogCategyCreate();
        if (!category) return;
        if (Cos_LogAddFileOutPut(category, folder.c_str()) == 0) {
            // The category is new and has this single output, so the head of the list is the one
            // just added.
            ST_COS_LIST_ITERATOR it = nullptr;
            output = static_cast<ST_COS_LOG_OUTPUT *>(Cos_ListLoopHead(&category->stOutputs, &it));
            // Lowered once the first file is already open; it governs the lines written from here
            // on.
            output->uiByteLimit = limit;
        }
    }
    ~SmallRing() { Cos_LogDestroy(category); }

    std::string folder;
    ST_COS_LOG_CATEGORY *category = nullptr;
    ST_COS_LOG_OUTPUT *output = nullptr;
};

} // namespace

// The expected start is the index after the newest file, modulo 15, or 0 when no file counts. Each
// case builds files with set times, makes one short run, and then checks both the start file and
// its neighbours.
TEST(CosLogFile, RunStartsAfterTheNewestFileAndEmptiesIt)
{
    struct Case {
        const char *name;
        std::map<int, long long> times; // file index -> modification time in nanoseconds
        int start;
    };
    const long long t = 1700000000 * kSecond;
    const long long s = kSecond;
    // In the nanosecond case file 5 is newest, so the run starts at 6; comparing whole seconds
    // alone would see a tie, pick 3 and start at 4. In the case with times of 0, counting file 2
    // would give 3 instead of 0.
    const Case cases[] = {
        {"empty folder", {}, 0},
        {"newest last of 0-4", {{0, t}, {1, t + s}, {2, t + 2 * s}, {3, t + 3 * s}, {4, t + 4 * s}}, 5},
        {"newest in the middle", {{0, t}, {1, t + 5 * s}, {2, t + 9 * s}, {3, t + s}, {4, t + 2 * s}}, 3},
        {"newest is 14, index wraps", {{3, t}, {14, t + s}, {7, t - 5 * s}}, 0},
        {"tie goes to the lower index", {{3, t + 2 * s}, {7, t + 2 * s}, {5, t}}, 4},
        {"within one second the later nanosecond wins", {{3, t + 7}, {7, t + 8}, {5, t + 999'999'999}}, 6},
        {"a tie within the second goes to the lower index", {{3, t + 40}, {7, t + 40}, {5, t + 39}}, 4},
        {"times of 0 never count", {{2, 0}, {9, 0}}, 0},
        {"old content of the start file", {{0, t + s}, {1, t}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = ScratchDir("start");
        std::string folder = dir + "/log";
        // The first case leaves the folder absent, so Cos_LogInit has to create it.
        if (!c.times.empty()) fs::create_directories(folder);
        for (const auto &[index, time] : c.times) WriteFileWithTimeNs(FileIn(folder, index), "old line\n", time);

        ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
        Cos_LogPrintf("Test::Run", 1, "TAG", COS_LOG_INFO, "new run");
        Cos_LogClose();

        auto lines = ReadLines(FileIn(folder, c.start));
        // A single line proves that old content was emptied, since "old line" would otherwise come
        // first.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("new run"), std::string::npos);
        for (const auto &[index, time] : c.times) {
            if (index != c.start) {
                EXPECT_EQ(ReadFile(FileIn(folder, index)), "old line\n") << "file " << index;
            }
        }
    }
}

// Players created and ended one after another in one process open the log
// several times within a second: each run keeps a file of its own.
TEST(CosLogFile, ThreeOpeningsWithinOneSecondKeepThreeFiles)
{
    bool withinOneSecond = false;
    // The runs may still slip over a second's end on a slow machine, so up to three attempts are
    // made, and one that stays within a second is enough.
    for (int attempt = 0; attempt < 3 && !withinOneSecond; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // Begin early in a second, so that all three runs fall into it.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // Starting within the first 300 ms leaves at least 700 ms for the three runs; later than
        // that, the loop below waits for the next second.
        if (now.tv_nsec > 300'000'000) {
            const time_t next = now.tv_sec + 1;
            while (clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec < next) usleep(1000);
        }
        std::string dir = ScratchDir("same-second");
        std::string folder = dir + "/log";
        for (int run = 0; run < 3; ++run) {
            ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
            Cos_LogPrintf("Test::Run", 1, "TAG", COS_LOG_INFO, "line of run %d", run);
            Cos_LogClose();
            // The file system's clock steps every few milliseconds: the next run
            // writes once it has moved past this run's file.
            const timespec written = ModifiedAt(FileIn(folder, run));
            // Without this wait files 0 and 1 could carry equal times. The tie would go to file 0,
            // and run 2 would start at file 1 and empty the line of run 1.
            for (timespec coarse{}; clock_gettime(CLOCK_REALTIME_COARSE, &coarse) == 0 && !Before(written, coarse);)
                usleep(1000);
        }
        for (int run = 0; run < 3; ++run) {
            auto lines = ReadLines(FileIn(folder, run));
            ASSERT_EQ(lines.size(), 1u) << "file " << run;
            EXPECT_NE(lines[0].find("line of run " + std::to_string(run)), std::string::npos) << lines[0];
        }
        EXPECT_FALSE(fs::exists(FileIn(folder, 3)));
        // Only the first and last file need comparing, as run 1 was written between them.
        withinOneSecond = ModifiedAt(FileIn(folder, 0)).tv_sec == ModifiedAt(FileIn(folder, 2)).tv_sec;
    }
    EXPECT_TRUE(withinOneSecond) << "the three runs never fell into one second";
}

TEST(CosLogFile, LineCrossingTenMebibytesStaysWholeAndTheNextOpensTheNextFile)
{
    std::string dir = ScratchDir("limit");
    std::string folder = dir + "/log";
    fs::create_directories(folder);
    // File 14 being newest makes the run wrap to file 0, and the older file 1 is the one the
    // rotation must empty.
    WriteFileWithTime(FileIn(folder, 14), "newest\n", 1700000100);
    WriteFileWithTime(FileIn(folder, 1), "stale content of an earlier run\n", 1700000000);

    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    const std::string message(3000, 'm');
    Cos_LogPrintf("Test::Fill", 1, "TAG", COS_LOG_INFO, "%s", message.c_str());
    // Measured while the log is open, which relies on each line having reached the file when
    // Cos_LogPrintf returns.
    const auto lineLength = static_cast<std::uintmax_t>(fs::file_size(FileIn(folder, 0)));
    const std::uintmax_t limit = 10485760;
    // Rounds up to the first count that reaches the limit. With lines of 3050 bytes it is 3438,
    // which makes 10485900 bytes, 140 past the limit.
    const std::uintmax_t lines = (limit + lineLength - 1) / lineLength;
    // An exact hit would leave no crossing line to look at; the next test covers that case.
    ASSERT_NE(lines * lineLength, limit) << "pick a message length whose line crosses the limit";
    // Starts at 1 because the measuring line is already in the file.
    for (std::uintmax_t i = 1; i < lines; ++i) Cos_LogPrintf("Test::Fill", 1, "TAG", COS_LOG_INFO, "%s", message.c_str());
    EXPECT_EQ(fs::file_size(FileIn(folder, 0)), lines * lineLength) << "the crossing line stays whole in the old file";
    Cos_LogPrintf("Test::Fill", 2, "TAG", COS_LOG_INFO, "first of the next file");
    Cos_LogClose();

    EXPECT_EQ(fs::file_size(FileIn(folder, 0)), lines * lineLength);
    std::string text = ReadFile(FileIn(folder, 0));
    EXPECT_EQ(text.back(), '\n');
    auto next = ReadLines(FileIn(folder, 1));
    // One line also shows that the stale content of file 1 is gone.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].find("first of the next file"), std::string::npos);
}

// The rotation follows the line that brings the file to the limit: a file
// one byte short of it takes the next line too.
TEST(CosLogFile, LineReachingExactlyTenMebibytesRotatesOneByteShortDoesNot)
{
    const struct {
        const char *name;
        std::uintmax_t shortBy;
        int probeFile;
    } cases[] = {
        {"reaches the limit", 0, 1},
        {"one byte short", 1, 0},
    };
    const std::uintmax_t limit = 10485760;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = ScratchDir(std::string("exact-") + (c.shortBy ? "short" : "reach"));
        std::string folder = dir + "/log";
        fs::create_directories(folder);
        WriteFileWithTime(FileIn(folder, 14), "newest\n", 1700000100);
        ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
        // A line is its header, the message and a newline; the header's length
        // is the same for every line of this thread.
        const auto size = [&] { return static_cast<std::uintmax_t>(fs::file_size(FileIn(folder, 0))); };
        auto line = [](std::uintmax_t messageLength) {
            Cos_LogPrintf("Test::Fill", 1, "TAG", COS_LOG_INFO, "%s", std::string(messageLength, 'm').c_str());
        };
        line(1000);
        // The 1001 bytes are the message of 1000 and its newline; what remains is the header.
        const std::uintmax_t header = size() - 1001;
        const std::uintmax_t target = limit - c.shortBy;
        while (target - size() > 3000) line(1000);
        // Fills the gap exactly. With a header of 50 and a gap of 3000 the message is 2949 long,
        // and 50 + 2949 + 1 = 3000. The loop above stops at the first gap of 3000 or less, which
        // leaves room for the header and newline.
        line(target - size() - header - 1);
        ASSERT_EQ(size(), target);
        Cos_LogPrintf("Test::Probe", 2, "TAG", COS_LOG_INFO, "probe line");
        Cos_LogClose();

        for (int file : {0, 1}) {
            // Existence alone does not tell the cases apart: when the file is one byte short, the
            // probe itself reaches the limit and file 1 is then opened, empty.
            const bool hasProbe = fs::exists(FileIn(folder, file)) &&
                                  ReadFile(FileIn(folder, file)).find("probe line") != std::string::npos;
            EXPECT_EQ(hasProbe, file == c.probeFile) << "file " << file;
        }
    }
}

TEST(CosLogFile, FifteenFilesAreReusedInTurn)
{
    std::string folder = ScratchDir("ring");
    SmallRing ring(folder, 100);
    ASSERT_NE(ring.output, nullptr);
    const std::string filler(120, 'f');
    // Every line is longer than the limit of 100, so each causes a rotation and line i lands in
    // file i % 15. After 17 lines the index is 17 % 15 = 2.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(CategoryPrint(ring.category, "line %d %s", i, filler.c_str()), 0);
    EXPECT_EQ(ring.output->uiFileIndex, 2u);

    // Line 16 went to file 1, and the rotation after it opened file 2, emptied.
    EXPECT_EQ(ReadFile(FileIn(folder, 2)), "");
    for (int n = 0; n < 15; ++n) {
        if (n == 2) continue;
        auto lines = ReadLines(FileIn(folder, n));
        ASSERT_EQ(lines.size(), 1u) << "file " << n;
        int expected = n < 2 ? n + 15 : n;
        EXPECT_NE(lines[0].find("line " + std::to_string(expected) + " "), std::string::npos) << lines[0];
    }
    EXPECT_FALSE(fs::exists(FileIn(folder, 15)));
}

TEST(CosLogFile, UnopenableFilesAreSkippedAtStartAndInTheRing)
{
    std::string dir = ScratchDir("unopenable");
    std::string folder = dir + "/log";
    fs::create_directories(folder);
    // File 4 is the newest, so 5 would be the start file if it could be opened.
    for (int n = 0; n <= 4; ++n) WriteFileWithTime(FileIn(folder, n), "old\n", 1700000000 + n);
    // Directories where the start file and a later one would be.
    for (int n : {5, 7}) {
        fs::create_directory(FileIn(folder, n));
        // A new directory would carry the present time; this old one keeps it from being the
        // newest entry.
        struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, FileIn(folder, n).c_str(), times, 0), 0);
    }

    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    Cos_LogPrintf("Test::Run", 1, "TAG", COS_LOG_INFO, "went to six");
    Cos_LogClose();
    auto lines = ReadLines(FileIn(folder, 6));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("went to six"), std::string::npos);

    // The run above has just written file 6, which makes it the newest when this ring scans the
    // same folder.
    SmallRing ring(folder, 10);
    ASSERT_NE(ring.output, nullptr);
    EXPECT_EQ(ring.output->uiFileIndex, 8u) << "after the newest (6), 7 is a directory";
    CategoryPrint(ring.category, "in eight");
    // The header and "in eight" together pass the limit of 10, so the ring has already moved on to
    // 9.
    EXPECT_EQ(ring.output->uiFileIndex, 9u);
}

TEST(CosLogFile, RingWithNoOpenableFileFallsSilent)
{
    std::string dir = ScratchDir("silent");
    std::string folder = dir + "/log";
    SmallRing ring(folder, 10);
    ASSERT_NE(ring.output, nullptr);
    // Take the folder away and put a plain file in its place: nothing opens any more.
    fs::rename(folder, dir + "/moved");
    WriteFileWithTime(folder, "", 1700000000);
    // The line itself is written and returns 0; the rotation after it then finds no path that
    // opens, because the folder's name now belongs to a plain file.
    EXPECT_EQ(CategoryPrint(ring.category, "rotates into nothing"), 0);
    EXPECT_EQ(ring.output->pstFile, nullptr);
    // With no file open the line is discarded, yet the call still reports 0, while the explicit
    // flush below reports 1.
    EXPECT_EQ(CategoryPrint(ring.category, "dropped"), 0);
    EXPECT_EQ(Cos_LogFileFlush(ring.category, ring.output, 0), 1);
    auto lines = ReadLines(FileIn(dir + "/moved", 0));
    // Only the line before the failed rotation is there; "dropped" went nowhere.
    ASSERT_EQ(lines.size(), 1u);
}

TEST(CosLogFile, PercentSignsInTheDirectoryAreTakenLiterally)
{
    // If the path were used as a format, "%%" would shrink to "%" and the other conversions would
    // read arguments that were never passed.
    std::string dir = ScratchDir("percent") + "/a%s%n%d%%b";
    fs::create_directories(dir);
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    Cos_LogPrintf("Test::Run", 1, "TAG", COS_LOG_INFO, "percent %s", "ok");
    Cos_LogClose();
    auto lines = ReadLines(dir + "/log/mvr_run_0.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("percent ok"), std::string::npos);
    // Exactly one entry means that no second file was made under a differently formatted name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/log"), fs::directory_iterator()), 1);
}

TEST(CosLogFile, AbsentFolderMeansTheCurrentDirectoryAndBadArgumentsAreRefused)
{
    std::string dir = ScratchDir("cwd");
    // A null folder gives names relative to the working directory, so the process first moves into
    // an empty one, where the index has to be 0.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ST_COS_LOG_CATEGORY *category = Cos_LogCategyCreate();
    ASSERT_NE(category, nullptr);
    EXPECT_EQ(Cos_LogAddFileOutPut(category, nullptr), 0);
    CategoryPrint(category, "here");
    EXPECT_EQ(ReadLines(dir + "/mvr_run_0.log").size(), 1u);
    EXPECT_EQ(Cos_LogDestroy(category), 0);

    // Refusals return 1, except that Cos_LogAddOutPut, which returns a pointer, gives null.
    EXPECT_EQ(Cos_LogAddFileOutPut(nullptr, dir.c_str()), 1);
    EXPECT_EQ(Cos_LogFileFlush(nullptr, nullptr, 1), 1);
    EXPECT_EQ(Cos_LogDestroy(nullptr), 1);
    EXPECT_EQ(Cos_LogAddOutPut(nullptr, COS_LOG_OUTPUT_FILE, Cos_LogFileWrite), nullptr);
    // An empty list will do, since the null category must be refused and the format "x" takes no
    // arguments.
    va_list none {};
    EXPECT_EQ(Cos_LogCategyPrint(nullptr, "F", 1, "T", COS_LOG_ERR, "x", none), 1);
    FILE *file = nullptr;
    EXPECT_EQ(Cos_FileOpen(nullptr, &file), 1);
    ST_COS_FILE_STATUS status {};
    EXPECT_EQ(Cos_FileStat((dir + "/missing").c_str(), &status), 1);
    // A directory counts as a successful query and is told apart by bIsDirectory, whereas a
    // missing path gives 1.
    EXPECT_EQ(Cos_FileStat(dir.c_str(), &status), 0);
    EXPECT_TRUE(status.bIsDirectory);
}
