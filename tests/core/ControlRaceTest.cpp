// Calls from another thread landing in the player's narrowest windows: a stop
// between the start's test for a stop and its clear, a stop with the teardown
// between the position getter's view of the presenters and its read, the
// teardown while an API call is inside a component, a call between a paused
// seek's frame and its hook, and a change of the state between another
// change and its message. The windows are held open through the
// player's seams (Movira.h), a listener that waits, or by calling the hook by
// hand.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestPlayer.h"
#include "presenter/ZoAudioRender.h"
#include "presenter/ZoVideoDisplay.h"
#include "support/VideoDisplayAccess.h"
#include "reader/ZoStreamReader.h"
#include "decoder/ZoAudioDecoder.h"
#include "support/HangWatch.h"
#include "support/SilentTcpListener.h"

namespace movira::test {
namespace {

using DisplayAccess = movira::ZoVideoDisplayTestAccess;

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()> &done, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::atomic<int> g_errors{0};
void CountErrors(MVR_HANDLE, struct_MVR_MESSAGE m)
{
    if (m.what == MVR_MSG_ERROR) g_errors.fetch_add(1);
}

// ---------------------------------------------------------------------------
// A stop between the start's test and its clear

std::atomic<int> g_windowCalls{0};
void StopInTheWindow(Movira &player)
{
    if (g_windowCalls.fetch_add(1) == 0) player.Stop();
}

struct StopRace {
    const char *name;
    int timeoutSec; // the playback time-out: 0 gives the opening no end of its own
};

void PrintTo(const StopRace &c, std::ostream *os) { *os << c.name; }

class CoreStartAgainstStop : public CoreTestPlayer, public ::testing::WithParamInterface<StopRace> {
protected:
    void TearDown() override
    {
        Movira::startPastStopTest = nullptr;
        CoreTestPlayer::TearDown();
    }
};

TEST_P(CoreStartAgainstStop, TheStopWinsAndCancelsTheOpening)
{
    SilentTcpListener silent;
    ASSERT_GT(silent.Port(), 0);
    player->RegisterMessageCB(&CountErrors);
    ASSERT_EQ(Init("http://127.0.0.1:" + std::to_string(silent.Port()) + "/a.flv", MVR_BUFFER_LIVE_DROP), 0);
    player->SetPlaybackTimeout(GetParam().timeoutSec);
    ASSERT_EQ(player->PrepareToPlay(), 0);
    ASSERT_TRUE(WaitUntil([&] { return silent.Accepted() > 0; }, 10s)) << "the opening is under way";

    Movira::startPastStopTest = &StopInTheWindow;
    auto start = std::async(std::launch::async, [this] { return player->Start(); });
    const bool returned = start.wait_for(20s) == std::future_status::ready;
    Movira::startPastStopTest = nullptr;
    if (!returned) player->Stop(); // the first stop was lost: this one ends the wait
    EXPECT_TRUE(returned) << "the start waited on for an opening that was stopped";
    EXPECT_EQ(start.get(), 1) << "the stop wins";
    EXPECT_EQ(g_windowCalls.load(), 1);

    player->Shutdown(); // joins the player thread: its messages and lines are in
    EXPECT_EQ(g_errors.load(), 0) << "a cancelled opening posts no error";
    EXPECT_EQ(Log().Count("Movira::PrepareToPlayAsync", "MOVIRA", "Playing is canceled while preparing"), 1);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, CoreStartAgainstStop,
                         ::testing::Values(StopRace{"NoTimeout", 0}, StopRace{"WithinTheTimeout", 5}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The teardown between the position getter's view of the presenters and its read

std::atomic<bool> g_tornDown{false};
void TearDownInTheWindow(Movira &player)
{
    Movira::positionClocksTaken = nullptr; // this call only
    // The getter holds no use of the components: the teardown does not wait for it.
    std::thread teardown([&player] {
        player.Stop();
        player.Shutdown();
    });
    teardown.join();
    g_tornDown = !player.running.load() && !player.videoDisplay && !player.audioRender;
}

class CorePositionAgainstTeardown : public CoreTestPlayer {
protected:
    void TearDown() override
    {
        Movira::positionClocksTaken = nullptr;
        CoreTestPlayer::TearDown();
    }
};

// Run under ASan: a read through presenters freed meanwhile is a use after free.
TEST_F(CorePositionAgainstTeardown, ReadAfterTheTeardownUsesOnlyWhatItHolds)
{
    const std::string clip = MakeMedia("position-teardown.mp4",
                                       "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 10 "
                                       "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
    ASSERT_EQ(Init(clip, MVR_BUFFER_VOD), 0);
    ASSERT_EQ(player->PrepareToPlay(), 0);
    ASSERT_TRUE(WaitUntil([&] { return player->prepared.load(); }, 20s));
    ASSERT_EQ(player->Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return player->GetCurrentPlaybackTime() >= 1; }, 20s)) << "the clocks run";
    ASSERT_NE(player->videoDisplay, nullptr);

    Movira::positionClocksTaken = &TearDownInTheWindow;
    player->GetCurrentPlaybackTime();
    EXPECT_TRUE(g_tornDown.load()) << "the presenters were gone before the read";
}

// ---------------------------------------------------------------------------
// The teardown against an API call inside a component: a listener's
// replacement waits for the old listener's call in progress, and the teardown
// waits for the replacement

std::mutex g_listenerMutex;
std::condition_variable g_listenerChanged;
bool g_listenerInside = false;
bool g_listenerReleased = false;

void HeldListener(MVR_HANDLE, uint64_t)
{
    std::unique_lock<std::mutex> lock(g_listenerMutex);
    if (g_listenerReleased) return;
    g_listenerInside = true;
    g_listenerChanged.notify_all();
    g_listenerChanged.wait(lock, [] { return g_listenerReleased; });
}
void OtherListener(MVR_HANDLE, uint64_t) {}

class CoreTeardownAgainstACallInside : public CoreTestPlayer {};

// Run under ASan: a display freed under the replacement is a use after free.
TEST_F(CoreTeardownAgainstACallInside, WaitsForTheCallToLeaveTheComponent)
{
    const std::string clip = MakeMedia("teardown-inside.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 "
                                                              "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    ASSERT_EQ(Init(clip, MVR_BUFFER_VOD), 0);
    ASSERT_EQ(player->PrepareToPlay(), 0);
    ASSERT_TRUE(WaitUntil([&] { return player->prepared.load(); }, 20s));
    player->RegisterSyncTimestampListener(20, &HeldListener);
    {
        std::unique_lock<std::mutex> lock(g_listenerMutex);
        ASSERT_TRUE(g_listenerChanged.wait_for(lock, 10s, [] { return g_listenerInside; })) << "the listener is called";
    }
    std::thread replacement([this] { player->RegisterSyncTimestampListener(20, &OtherListener); });
    const bool inside = WaitUntil([&] { return player->ComponentUsers() == 1; }, 10s);
    std::promise<void> tornDown;
    std::future<void> teardownEnded = tornDown.get_future();
    std::thread teardown([this, &tornDown] {
        player->Stop();
        player->Shutdown();
        tornDown.set_value();
    });
    const bool tearingDown = WaitUntil([&] { return !player->prepared.load(); }, 10s);
    // Nothing can end the wait but the listener's return.
    const bool displayWent = WaitUntil([&] { return !player->videoDisplay; }, 1s);
    {
        std::lock_guard<std::mutex> lock(g_listenerMutex);
        g_listenerReleased = true;
    }
    g_listenerChanged.notify_all();
    if (teardownEnded.wait_for(30s) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: the teardown did not end (the display destroyed under the replacement)\n");
        std::_Exit(3);
    }
    replacement.join();
    teardown.join();
    EXPECT_TRUE(inside) << "the replacement is inside the display";
    EXPECT_TRUE(tearingDown);
    EXPECT_FALSE(displayWent) << "the display went while a call was inside it";
    EXPECT_FALSE(player->videoDisplay);
    EXPECT_EQ(player->ComponentUsers(), 0);
}

// ---------------------------------------------------------------------------
// A resume, a stop or another seek between the refresh that shows a paused
// seek's frame and the step's hook, which the display calls after the refresh
// without its lock: the hook pauses again only for the step still armed

class CoreStepAgainstItsHook : public CoreTestPlayer {
protected:
    void SetUp() override
    {
        CoreTestPlayer::SetUp();
        const std::string clip = MakeMedia("step-hook-av.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 "
                                                               "-f lavfi -i sine=frequency=440 -t 10 "
                                                               "-c:v libx264 -pix_fmt yuv420p -c:a aac");
        ASSERT_EQ(Init(clip, MVR_BUFFER_VOD), 0);
        ASSERT_EQ(player->PrepareToPlay(), 0);
        ASSERT_TRUE(WaitUntil([&] { return player->prepared.load(); }, 30s)) << "not prepared";
        ASSERT_TRUE(player->videoDisplay);
    }

    // A seek while paused; the hook as the refresh showing its frame takes it.
    std::function<void()> SeekWhilePausedAndTakeTheHook(int64_t seconds)
    {
        player->Pause();
        EXPECT_EQ(player->SeekTo(seconds), 0);
        ZoVideoDisplay &display = *player->videoDisplay;
        std::function<void()> hook = DisplayAccess::TakeAfterStep(display);
        EXPECT_TRUE(hook);
        return hook;
    }
};

TEST_F(CoreStepAgainstItsHook, PausesAgainOnlyForTheStepStillArmed)
{
    struct Case {
        const char *name;
        std::function<void(Movira &)> between; // on another thread, between the refresh and the hook
        int stateAfterHook;
    };
    const Case cases[] = {
        {"nothing in between", [](Movira &) {}, MVR_PLAYBACK_STATE_PAUSED},
        {"a resume takes the step back", [](Movira &p) { p.Resume(); }, MVR_PLAYBACK_STATE_PLAYING},
        {"a stop takes the step back", [](Movira &p) { p.Stop(); }, MVR_PLAYBACK_STATE_STOPPED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        player->abortRequest = false;
        std::function<void()> hook = SeekWhilePausedAndTakeTheHook(2);
        std::thread([&] { c.between(*player); }).join();
        hook();
        EXPECT_EQ(player->GetPlaybackState(), c.stateAfterHook);
    }
}

// The application mutes while the paused seek's frame is on its way: the
// hook's unmute undoes only the step's own silence, on the next callback too.
TEST_F(CoreStepAgainstItsHook, AMuteDuringTheStepOutlastsTheHook)
{
    ASSERT_TRUE(player->audioRender);
    std::function<void()> hook = SeekWhilePausedAndTakeTheHook(2);
    EXPECT_TRUE(player->audioRender->Muted()) << "the step is silent";
    std::thread([&] { player->SetMute(true); }).join();
    hook();
    // The device is not started here: one callback by hand carries out what waits for it.
    std::vector<Uint8> block(4096);
    ZoAudioRender::AudioCallback(player->audioRender.get(), block.data(), static_cast<int>(block.size()));
    EXPECT_TRUE(player->audioRender->Muted());
    EXPECT_EQ(player->GetPlaybackState(), MVR_PLAYBACK_STATE_PAUSED);
}

TEST_F(CoreStepAgainstItsHook, AnEarlierStepsHookLeavesTheNextStepArmed)
{
    std::function<void()> first = SeekWhilePausedAndTakeTheHook(2);
    std::function<void()> second;
    std::thread([&] { second = SeekWhilePausedAndTakeTheHook(4); }).join();
    first();
    EXPECT_EQ(player->GetPlaybackState(), MVR_PLAYBACK_STATE_PLAYING) << "the second seek's step still shows its frame";
    second();
    EXPECT_EQ(player->GetPlaybackState(), MVR_PLAYBACK_STATE_PAUSED);
}


// ---------------------------------------------------------------------------
// The teardown on every path: whatever a stop left running, each queue that a
// thread may wait in is aborted before the thread is joined, so the shutdown
// ends. A stop inside a start, past the start's last test for one, leaves the
// reader and the decoders started with the stop already done.

std::atomic<int> g_seamCalls{0};
void StopOnce(Movira &player)
{
    if (g_seamCalls.fetch_add(1) == 0) player.Stop();
}

struct TeardownPath {
    const char *name;
    std::function<void(Movira &)> before; // on the test's thread, after the preparation began
};

void PrintTo(const TeardownPath &c, std::ostream *os) { *os << c.name; }

class CoreTeardownEnds : public CoreTestPlayer, public ::testing::WithParamInterface<TeardownPath> {
protected:
    void TearDown() override
    {
        Movira::startPastPreparedTest = nullptr;
        Movira::preparationPastAbortTest = nullptr;
        CoreTestPlayer::TearDown();
    }
};

bool Prepared(Movira &p) { return WaitUntil([&] { return p.prepared.load(); }, 20s); }

TEST_P(CoreTeardownEnds, ShutdownJoinsEveryThread)
{
    // Short, so that its sound has soon been taken: the audio decoder then waits for more.
    const std::string clip = MakeMedia("teardown-paths.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 "
                                                             "-f lavfi -i sine=frequency=440 -t 2 "
                                                             "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
    ASSERT_EQ(Init(clip, MVR_BUFFER_VOD), 0);
    ASSERT_EQ(player->PrepareToPlay(), 0);
    GetParam().before(*player);

    {
        HangWatch watch("the shutdown (a thread waits in a queue never aborted)", 30s);
        player->Shutdown();
    }
    EXPECT_FALSE(player->running.load());
    EXPECT_FALSE(player->reader);
    EXPECT_FALSE(player->videoDecoder);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CoreTeardownEnds,
    ::testing::Values(
        TeardownPath{"StopInsideStartPastItsTest",
                     [](Movira &p) {
                         ASSERT_TRUE(Prepared(p));
                         Movira::startPastPreparedTest = &StopOnce;
                         EXPECT_EQ(p.Start(), 0);
                         Movira::startPastPreparedTest = nullptr;
                         EXPECT_EQ(g_seamCalls.load(), 1);
                         // Everything of the input is read and the sound taken: the
                         // audio decoder waits in its queue for more.
                         EXPECT_TRUE(WaitUntil(
                             [&] {
                                 return p.reader->GetPacketCount(p.audioStream.index) == 0 &&
                                        p.audioDecoder->frameQueue->Size() == 0;
                             },
                             20s));
                     }},
        TeardownPath{"StopDuringThePreparationPastItsTest",
                     [](Movira &p) {
                         Movira::preparationPastAbortTest = &StopOnce;
                         EXPECT_EQ(p.Start(), 1) << "the stop cancels the start";
                         Movira::preparationPastAbortTest = nullptr;
                     }},
        TeardownPath{"PreparedNeverStarted", [](Movira &p) { ASSERT_TRUE(Prepared(p)); }},
        TeardownPath{"PlayingNoStop",
                     [](Movira &p) {
                         ASSERT_TRUE(Prepared(p));
                         ASSERT_EQ(p.Start(), 0);
                         EXPECT_TRUE(WaitUntil([&] { return p.GetCurrentPlaybackTime() >= 1; }, 20s));
                     }},
        TeardownPath{"StoppedAfterPlaying",
                     [](Movira &p) {
                         ASSERT_TRUE(Prepared(p));
                         ASSERT_EQ(p.Start(), 0);
                         EXPECT_TRUE(WaitUntil([&] { return p.GetCurrentPlaybackTime() >= 1; }, 20s));
                         p.Stop();
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Two changes of the state on two threads, the first one's message held back
// until the second change has posted its own: the application's last state
// message tells the state it ends in

std::mutex g_stateMessagesMutex;
std::vector<int> g_stateMessages;
void RecordStates(MVR_HANDLE, struct_MVR_MESSAGE m)
{
    if (m.what != MVR_MSG_PLAYBACK_STATE_CHANGED) return;
    std::lock_guard<std::mutex> lock(g_stateMessagesMutex);
    g_stateMessages.push_back(m.arg1);
}

std::function<void(Movira &)> g_overtaking;
std::atomic<int> g_stateSeamCalls{0};
std::atomic<bool> g_overtaken{false};
void OvertakeOnce(Movira &player)
{
    if (g_stateSeamCalls.fetch_add(1) != 0) return;
    std::thread([&player] { g_overtaking(player); }).join();
    g_overtaken = true;
}

struct Overtaking {
    const char *name;
    bool playingBefore;
    std::function<void(Movira &)> first;      // its message is held back
    std::function<void(Movira &)> overtaking; // on another thread, meanwhile
    int finalState;
};

void PrintTo(const Overtaking &c, std::ostream *os) { *os << c.name; }

class CoreStateMessageOvertaken : public CoreTestPlayer, public ::testing::WithParamInterface<Overtaking> {
protected:
    void TearDown() override
    {
        Movira::stateChangedBeforePost = nullptr;
        CoreTestPlayer::TearDown();
    }
};

TEST_P(CoreStateMessageOvertaken, TheLastMessageTellsTheState)
{
    const Overtaking &c = GetParam();
    const std::string clip = MakeMedia("state-order.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 "
                                                          "-f lavfi -i sine=frequency=440 -t 10 "
                                                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
    ASSERT_EQ(Init(clip, MVR_BUFFER_VOD), 0);
    player->RegisterMessageCB(&RecordStates);
    ASSERT_EQ(player->PrepareToPlay(), 0);
    ASSERT_TRUE(WaitUntil([&] { return player->prepared.load(); }, 20s));
    if (c.playingBefore) {
        ASSERT_EQ(player->Start(), 0);
    }
    {
        std::lock_guard<std::mutex> lock(g_stateMessagesMutex);
        g_stateMessages.clear();
    }
    g_stateSeamCalls = 0;
    g_overtaken = false;
    g_overtaking = c.overtaking;
    Movira::stateChangedBeforePost = &OvertakeOnce;
    c.first(*player);
    Movira::stateChangedBeforePost = nullptr;
    EXPECT_TRUE(g_overtaken.load()) << "the first change's message was held back";

    EXPECT_EQ(player->GetPlaybackState(), c.finalState);
    std::lock_guard<std::mutex> lock(g_stateMessagesMutex);
    ASSERT_FALSE(g_stateMessages.empty());
    EXPECT_EQ(g_stateMessages.back(), c.finalState) << "the last state message contradicts the state";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CoreStateMessageOvertaken,
    ::testing::Values(Overtaking{"StopOvertakesTheStart", false, [](Movira &p) { EXPECT_EQ(p.Start(), 0); },
                                 [](Movira &p) { p.Stop(); }, MVR_PLAYBACK_STATE_STOPPED},
                      Overtaking{"StartOvertakesTheStop", true, [](Movira &p) { p.Stop(); },
                                 [](Movira &p) { EXPECT_EQ(p.Start(), 0); }, MVR_PLAYBACK_STATE_PLAYING},
                      Overtaking{"ResumeOvertakesThePause", true, [](Movira &p) { p.Pause(); },
                                 [](Movira &p) { p.Resume(); }, MVR_PLAYBACK_STATE_PLAYING},
                      // A call that leaves the state as it is overtakes no message.
                      Overtaking{"ResumeDuringTheStartChangesNothing", false, [](Movira &p) { EXPECT_EQ(p.Start(), 0); },
                                 [](Movira &p) { p.Resume(); }, MVR_PLAYBACK_STATE_PLAYING}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace movira::test
