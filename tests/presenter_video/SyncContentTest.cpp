// Sync content of drawn frames delivered to the application (synthetic frames
// with their items, on a display without window), and the sync-timestamp
// listener on its timer measured over real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "VideoTestKit.h"
#include "presenter/ZoVideoDisplay.h"

using namespace movira;
using namespace movira::test;
using namespace std::chrono_literals;

namespace {

// Builds an item whose content is delivered once per id and timestamp, inside a JSON array.
SyncItem Json5(const std::string &id, int64_t timestamp, const std::string &content, uint64_t syncTimestamp = 0)
{
    SyncItem item;
    item.type = 5;
    item.syncTimestamp = syncTimestamp;
    item.id = id;
    item.timestamp = timestamp;
    item.content = content;
    return item;
}

// Builds an item whose text is handed over unchanged at every draw. It needs no id or timestamp,
// as it is not checked for repetition.
SyncItem Raw100(const std::string &content)
{
    SyncItem item;
    item.type = 100;
    item.content = content;
    return item;
}

// The frame has items but no picture, which is enough for DispatchSyncContent. Tests that go
// through VideoImageDisplay use MakeFrame instead.
std::shared_ptr<ZoFrame> WithItems(SyncItemList items)
{
    auto frame = std::make_shared<ZoFrame>();
    frame->syncItems = std::move(items);
    return frame;
}

// Serves only for comparison: the callbacks check that the handle given at registration comes back
// unchanged, and do not dereference it.
MVR_HANDLE const kHandle = reinterpret_cast<MVR_HANDLE>(0x5EED);
std::vector<std::string> g_calls;
int g_wrongHandle = 0;

void RecordContent(MVR_HANDLE handle, const char *text)
{
    if (handle != kHandle) ++g_wrongHandle;
    g_calls.emplace_back(text);
}

class SyncContentTest : public ::testing::Test {
protected:
    // The table test also calls this by hand for each case. The new display has seen no content
    // yet, so one case cannot suppress deliveries in the next.
    void SetUp() override
    {
        serial->Set(1);
        display = std::make_unique<ZoVideoDisplay>(serial, nullptr, q.accesses, 3600.0);
        display->SetSyncContentCallback(kHandle, RecordContent);
        g_calls.clear();
        g_wrongHandle = 0;
    }
    void TearDown() override { EXPECT_EQ(g_wrongHandle, 0); }

    std::shared_ptr<ZoSerial> serial = std::make_shared<ZoSerial>();
    TestQueue q = MakeQueue();
    // Declared after the serial and the queue, so it is destroyed before them.
    std::unique_ptr<ZoVideoDisplay> display;
};

TEST_F(SyncContentTest, DrawsDeliverRawTextsEachTimeAndNewContentsOnceAsOneArray)
{
    SyncItemList hundredFrom10;
    std::vector<std::string> hundredContents;
    // The stamps 10 to 109 make exactly 100 different keys under one id, which fills the record of
    // seen contents without pushing a key out.
    for (int t = 10; t < 110; ++t) {
        hundredFrom10.push_back(Json5("b", t, "c" + std::to_string(t)));
        hundredContents.push_back("\"c" + std::to_string(t) + "\"");
    }
    std::string hundredArray = "[";
    for (size_t i = 0; i < hundredContents.size(); ++i) hundredArray += (i ? "," : "") + hundredContents[i];
    hundredArray += "]\n";

    auto hello = WithItems({Json5("b", 1, "hello"), Raw100("raw")});
    struct Case {
        const char *name;
        std::vector<std::shared_ptr<ZoFrame>> draws;
        std::vector<std::string> calls;
    };
    // A batch is led by the first item's id. When b2 leads a frame, the seen keys are cleared and
    // b1's "x" is delivered again; when a raw text leads, they stay and "x" is suppressed. Id and
    // timestamp must not simply be joined, since (b1, 42) and (b14, 2) would both read b142. Keys
    // compare as text, so with 100 stored the key 10 makes room for 5, although 5 is the smaller
    // number.
    const Case cases[] = {
        {"a redraw: raw text again, the content once", {hello, hello}, {"raw", "[\"hello\"]\n", "raw"}},
        {"the same content on a later frame",
         {WithItems({Json5("b", 1, "hello")}), WithItems({Json5("b", 1, "hello"), Json5("b", 2, "world")})},
         {"[\"hello\"]\n", "[\"world\"]\n"}},
        {"raw texts first, in order, then one array",
         {WithItems({Raw100("r1"), Json5("b", 1, "hello"), Raw100("r2"), Json5("b", 2, "world")})},
         {"r1", "r2", "[\"hello\",\"world\"]\n"}},
        {"nothing to deliver, no call", {WithItems({}), WithItems({Json5("b", 1, "x")}), WithItems({Json5("b", 1, "x")})},
         {"[\"x\"]\n"}},
        {"an empty raw text is still a call", {WithItems({Raw100("")})}, {""}},
        {"a new batch id clears what was seen",
         {WithItems({Json5("b1", 1, "x")}), WithItems({Json5("b2", 1, "y")}), WithItems({Json5("b1", 1, "x")})},
         {"[\"x\"]\n", "[\"y\"]\n", "[\"x\"]\n"}},
        {"a frame led by a raw text starts no batch",
         {WithItems({Json5("b1", 1, "x")}), WithItems({Raw100("r"), Json5("b2", 1, "z")}), WithItems({Json5("b1", 1, "x")})},
         {"[\"x\"]\n", "r", "[\"z\"]\n"}},
        {"id and timestamp stay apart: (b1, 42) and (b14, 2)",
         {WithItems({Json5("b1", 42, "first"), Json5("b14", 2, "second")})}, {"[\"first\",\"second\"]\n"}},
        {"the writer's escapes",
         {WithItems({Json5("b", 1, "a\"b"), Json5("b", 2, "c\\d"), Json5("b", 3, "e\nf"), Json5("b", 4, "\xc3\xa9")})},
         {"[\"a\\\"b\",\"c\\\\d\",\"e\\nf\",\"\\u00e9\"]\n"}},
        {"at 100 keys the smallest in byte order goes",
         {WithItems(hundredFrom10), WithItems({Json5("b", 5, "new")}), WithItems({Json5("b", 11, "c11")}),
          WithItems({Json5("b", 10, "c10 again")}), WithItems({Json5("b", 100, "c100 again")})},
         // "10" went for "5"; then "100" (now the smallest) for "10", then "101" for "100".
         {hundredArray, "[\"new\"]\n", "[\"c10 again\"]\n", "[\"c100 again\"]\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The frames go straight to the dispatch without being drawn. Passing the same frame twice
        // stands for a redraw.
        for (const auto &frame : c.draws) display->DispatchSyncContent(frame);
        EXPECT_EQ(g_calls, c.calls);
    }
}

// Drawing does both jobs: it publishes the frame's sync timestamp and dispatches its items. The
// redraw therefore repeats the raw text, while "hello" is already known and stays out.
TEST_F(SyncContentTest, DrawnFramesPublishTheirSyncTimestampAndDispatchOnRedraws)
{
    auto first = MakeFrame(16, 16, AV_PIX_FMT_YUV420P, 0, 0.04);
    first->syncItems = {Json5("b", 1, "hello", 4321), Raw100("raw")};
    auto plain = MakeFrame(16, 16, AV_PIX_FMT_YUV420P, 0.04, 0.04);
    EXPECT_EQ(display->SyncTimestamp(), 0u);
    display->VideoImageDisplay(first);
    EXPECT_EQ(display->SyncTimestamp(), 4321u);
    display->VideoImageDisplay(first); // a redraw
    display->VideoImageDisplay(plain);
    EXPECT_EQ(display->SyncTimestamp(), 4321u) << "a frame without items keeps the value";
    EXPECT_EQ(g_calls, (std::vector<std::string>{"raw", "[\"hello\"]\n", "raw"}));
}

// The listener's calls: times, values, and whether two ever overlapped.
struct ListenerLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<uint64_t> values;
    std::atomic<int> inCall{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrongHandle{0};
    std::chrono::milliseconds holdFor{0};

    void Record(MVR_HANDLE handle, uint64_t value)
    {
        // fetch_add returns the value from before, so anything but 0 means that another call is
        // still inside.
        if (inCall.fetch_add(1) != 0) ++overlaps;
        if (handle != kHandle) ++wrongHandle;
        // Sleeps without the mutex, so the test can still read the log while a call is being held
        // up.
        if (holdFor.count()) std::this_thread::sleep_for(holdFor);
        {
            std::lock_guard<std::mutex> lock(mutex);
            times.push_back(std::chrono::steady_clock::now());
            values.push_back(value);
        }
        inCall.fetch_sub(1);
        changed.notify_all();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
    // Returns false when the time runs out before enough calls came. The count is compared under
    // the mutex, so calls made before the wait began are counted too.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return times.size() >= count; });
    }
    // Needs at least one recorded call, as front() of an empty vector is undefined. Callers go
    // through WaitFor first.
    std::chrono::steady_clock::time_point First()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times.front();
    }
    // Mean gap between the calls.
    double MeanGapMs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (times.size() < 2) return 0;
        // The gaps in between cancel out, so the first and last times are enough: 26 calls make 25
        // gaps.
        return std::chrono::duration<double, std::milli>(times.back() - times.front()).count() /
               static_cast<double>(times.size() - 1);
    }
};

// The listeners are plain functions and reach their logs through these pointers. A test can point
// them at a log of its own, but has to do so while no listener is running.
ListenerLog *g_a = nullptr;
ListenerLog *g_b = nullptr;
ZoVideoDisplay *g_listenedDisplay = nullptr;
std::atomic<int> g_reentryResults{0}; // bit 0: a refusal seen, bit 1: an acceptance seen

void ListenerA(MVR_HANDLE handle, uint64_t value) { g_a->Record(handle, value); }
void ListenerB(MVR_HANDLE handle, uint64_t value) { g_b->Record(handle, value); }
void ReRegistersFromInside(MVR_HANDLE handle, uint64_t value)
{
    const bool ok = g_listenedDisplay->RegisterRealTimeListener(handle, 20, ListenerB);
    // The result is noted before the call is recorded, so a test that has waited for the call also
    // sees its bit.
    g_reentryResults |= ok ? 2 : 1;
    g_a->Record(handle, value);
}

class ListenerTest : public SyncContentTest {
protected:
    void SetUp() override
    {
        // The base creates the display that g_listenedDisplay points to, so it has to run first.
        SyncContentTest::SetUp();
        g_a = &a;
        g_b = &b;
        g_listenedDisplay = display.get();
        g_reentryResults = 0;
    }
    void TearDown() override
    {
        // Has to happen here and not in the destructors: the logs belong to this derived class and
        // are destroyed before the base's display, so a running listener would write into a dead
        // log.
        display.reset(); // stops the listener
        EXPECT_EQ(a.overlaps.load() + b.overlaps.load(), 0);
        EXPECT_EQ(a.wrongHandle.load() + b.wrongHandle.load(), 0);
    }
    ListenerLog a, b;
};

TEST_F(ListenerTest, PeriodHasAFloorOf20Ms)
{
    struct Case {
        int64_t interval;
        double minMeanGapMs;
    };
    // Measured over real time: only the lower bound is strict (a loaded
    // machine makes periods longer, never shorter).
    for (const Case &c : {Case{5, 19.0}, Case{-1, 19.0}, Case{60, 59.0}}) {
        SCOPED_TRACE(c.interval);
        ListenerLog log;
        g_a = &log;
        ASSERT_TRUE(display->RegisterRealTimeListener(kHandle, c.interval, ListenerA));
        ASSERT_TRUE(log.WaitFor(26));
        // Ends the calls before the local log goes out of scope, and leaves its times unchanged
        // for the checks below.
        ASSERT_TRUE(display->RegisterRealTimeListener(kHandle, 0, nullptr));
        EXPECT_GE(log.MeanGapMs(), c.minMeanGapMs);
        EXPECT_LT(log.MeanGapMs(), c.minMeanGapMs * 5) << "far too slow";
        EXPECT_EQ(log.overlaps.load(), 0);
        g_a = &a;
    }
}

TEST_F(ListenerTest, FirstValueIsZeroThenTheDrawnFramesSyncTimestamp)
{
    // Taken before the registration, so the measured wait can only come out longer than the period
    // and not shorter.
    const auto registered = std::chrono::steady_clock::now();
    ASSERT_TRUE(display->RegisterRealTimeListener(kHandle, 100, ListenerA));
    ASSERT_TRUE(a.WaitFor(1));
    EXPECT_GE(a.First() - registered, 95ms) << "the first call comes one period later";
    display->DispatchSyncContent(WithItems({}));
    auto frame = MakeFrame(16, 16, AV_PIX_FMT_YUV420P, 0, 0.04);
    frame->syncItems = {Json5("b", 1, "x", 77)};
    display->VideoImageDisplay(frame);
    const size_t before = a.Count();
    // A call already under way during the draw may still carry the old value 0. Waiting for two
    // more ensures that the last one read its value after the draw.
    ASSERT_TRUE(a.WaitFor(before + 2));
    // The listener is still running and appends to these vectors, so they are read under its
    // mutex. The lock is released at the end of the body, before TearDown waits for the listener
    // to stop.
    std::lock_guard<std::mutex> lock(a.mutex);
    EXPECT_EQ(a.values.front(), 0u);
    EXPECT_EQ(a.values.back(), 77u);
}

TEST_F(ListenerTest, ReplacementWaitsForTheOldCallAndRestartsThePeriod)
{
    // Each call lasts longer than the 20 ms period, so the next one falls due while it runs.
    // TearDown checks that the two did not overlap.
    a.holdFor = 50ms; // a slow listener, caught inside its call
    ASSERT_TRUE(display->RegisterRealTimeListener(kHandle, 20, ListenerA));
    ASSERT_TRUE(a.WaitFor(2));
    while (a.inCall.load() == 0) std::this_thread::yield();
    const auto replaced = std::chrono::steady_clock::now();
    ASSERT_TRUE(display->RegisterRealTimeListener(kHandle, 200, ListenerB));
    EXPECT_EQ(a.inCall.load(), 0) << "the old call ended before the registration returned";
    const size_t aCalls = a.Count();
    // Two calls of the new listener take about 400 ms, time enough for the old one to show up many
    // times if it were still registered.
    ASSERT_TRUE(b.WaitFor(2));
    EXPECT_EQ(a.Count(), aCalls) << "the old listener was called after its replacement";
    EXPECT_GE(b.First() - replaced, 195ms) << "the period starts again at the replacement";

    // No listener stops the calls: a third one proves time went on.
    ASSERT_TRUE(display->RegisterRealTimeListener(kHandle, 20, nullptr));
    const size_t bCalls = b.Count();
    ListenerLog c;
    // Redirected while no listener is registered, so no call can be reading the pointer.
    g_a = &c;
    ASSERT_TRUE(display->RegisterRealTimeListener(kHandle, 20, ListenerA));
    ASSERT_TRUE(c.WaitFor(5));
    EXPECT_EQ(b.Count(), bCalls);
    // The last listener writes into the local log c, so the display has to stop before c is
    // destroyed.
    display.reset();
    g_a = &a;
}

// A registration waits for the running call to end. Made from inside that call it would wait for
// itself, so it has to be refused.
TEST_F(ListenerTest, RegisteringFromInsideTheListenerIsRefusedWithoutDeadlock)
{
    ASSERT_TRUE(display->RegisterRealTimeListener(kHandle, 20, ReRegistersFromInside));
    ASSERT_TRUE(a.WaitFor(3)) << "the listener goes on after its refused registration";
    // Only bit 0 may be set: a value of 2 or 3 would mean that at least one attempt was accepted.
    EXPECT_EQ(g_reentryResults.load(), 1);
    EXPECT_EQ(b.Count(), 0u);
    // The same request succeeds from the test's own thread, as the refusal concerns only calls
    // from inside the listener.
    ASSERT_TRUE(display->RegisterRealTimeListener(kHandle, 20, nullptr));
}

} // namespace
