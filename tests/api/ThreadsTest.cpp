// The exported interface used from several threads at once: players made and
// destroyed together, API calls made from inside the player's callbacks while
// another thread calls in, and getters polled through stop, start and
// teardown. A case that hangs ends its process with a message after a
// generous deadline instead of stalling the run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "api/movira_api.h"
#include "platform/movira_platform.h"
#include "support/ApiMessageRecorder.h"
#include "support/HangWatch.h"
#include "support/PlayerLog.h"
#include "support/TestSupport.h"

namespace movira::test {
namespace {

using namespace std::chrono_literals;

std::string CaseName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

std::string AvClip()
{
    return MakeMedia("threads-av-20.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 "
                                          "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 20 "
                                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -movflags +faststart");
}

// This thread stands for the application's window thread: it pumps while it waits.
void Pump() { MvrPlatform_PumpMessages(5); }
bool PumpUntil(const std::function<bool()> &done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        Pump();
    }
    return true;
}

// Calls body again and again on a thread of its own until destroyed.
class CallingThread {
public:
    explicit CallingThread(std::function<void()> body, std::chrono::microseconds pause = {})
        : thread_([this, body = std::move(body), pause] {
              while (!stop_.load()) {
                  body();
                  calls_.fetch_add(1);
                  if (pause.count() > 0) std::this_thread::sleep_for(pause);
              }
          })
    {
    }
    ~CallingThread()
    {
        stop_ = true;
        thread_.join();
    }
    int Calls() const { return calls_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> calls_{0};
    std::thread thread_;
};

TEST(ApiThreads, PlayersMadeAndDestroyedOnManyThreadsAtOnce)
{
    constexpr int kThreads = 8, kRounds = 4;
    // Runs body(i) on kThreads threads released together.
    auto together = [](const std::function<void(int)> &body) {
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                body(i);
            });
        for (std::thread &t : threads) t.join();
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // The log opens anew in each round's directory.
        const std::string dir = ScratchDir("threads-" + std::to_string(round));
        std::vector<MVR_HANDLE> handles(kThreads, nullptr);
        std::vector<int> results(kThreads, -1);
        together([&](int i) { results[i] = Mvr_Create(dir.c_str(), &handles[i]); });
        for (int i = 0; i < kThreads; ++i) ASSERT_EQ(results[i], 0) << i;
        together([&](int i) { Mvr_Shutdown(handles[i]); });
        EXPECT_EQ(SDL_WasInit(0), 0u);
        // The process was set up once, counted every player once and torn down once.
        PlayerLog log(dir);
        EXPECT_EQ(log.Count("Movira::Movira", "MOVIRA", "SDL_Init OK"), 1);
        EXPECT_EQ(log.Count("Movira::~Movira", "MOVIRA", "SDL_Quit avformat_network_deinit"), 1);
        for (int n = 1; n <= kThreads; ++n) {
            EXPECT_EQ(log.Count("Movira::Movira", "MOVIRA", "Instance number " + std::to_string(n)), 1) << n;
            EXPECT_EQ(log.Count("Movira::~Movira", "MOVIRA", "Instance " + std::to_string(n) + " destructed"), 1) << n;
        }
    }
}

// ---------------------------------------------------------------------------
// API calls from inside callbacks, against another thread's calls

enum class Inside { VideoFrame, AudioFrame, AudioRenderingStart };

struct CallbackCase {
    const char *name;
    Inside inside;
    void (*inCallback)(MVR_HANDLE);
    void (*fromOtherThread)(MVR_HANDLE); // null: no other thread
};

// The case being run, read by the plain callback functions.
const CallbackCase *g_case = nullptr;
std::atomic<int> g_callbackCalls{0};
// How long the callback stays before it calls, so that the other thread's call meets it.
std::atomic<int> g_callbackPauseMs{15};
std::atomic<bool> g_insideCallback{false};

void CallInside(Inside where, MVR_HANDLE handle)
{
    if (!g_case || g_case->inside != where) return;
    g_insideCallback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_callbackPauseMs.load()));
    g_case->inCallback(handle);
    g_insideCallback = false;
    g_callbackCalls.fetch_add(1);
}

void OnVideoFrame(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *) { CallInside(Inside::VideoFrame, handle); }
void OnAudioFrame(MVR_HANDLE handle, ST_MVR_AUDIO_FRAME *) { CallInside(Inside::AudioFrame, handle); }
void OnMessage(MVR_HANDLE handle, struct_MVR_MESSAGE message)
{
    ApiMessageRecorder::Callback(handle, message);
    if (message.what == MVR_MSG_AUDIO_RENDERING_START) CallInside(Inside::AudioRenderingStart, handle);
}
void OnSyncContent(MVR_HANDLE, const char *) {}

const CallbackCase kCallbackCases[] = {
    {"RealTimeInVideoFrameAgainstSnapshots", Inside::VideoFrame, [](MVR_HANDLE h) { Mvr_GetCurrentPlaybackRealTime(h); },
     [](MVR_HANDLE h) { Mvr_GetSnapshot(h, MVR_SNAPSHOT_FORMAT_BGRA); }},
    {"SnapshotInVideoFrameAgainstVideoFrameRegistration", Inside::VideoFrame,
     [](MVR_HANDLE h) { Mvr_GetSnapshot(h, MVR_SNAPSHOT_FORMAT_BGR24); },
     [](MVR_HANDLE h) { Mvr_RegisterGetVideoFrameCB(h, MVR_VIDEO_FORMAT_I420, &OnVideoFrame); }},
    {"VolumeInVideoFrameAgainstSetDisplay", Inside::VideoFrame, [](MVR_HANDLE h) { Mvr_SetVolume(h, 0.5f); },
     [](MVR_HANDLE h) { Mvr_SetDisplay(h, nullptr, nullptr); }},
    {"PlayableDurationInVideoFrameAgainstSyncContentRegistration", Inside::VideoFrame,
     [](MVR_HANDLE h) { Mvr_GetPlayableDuration(h); }, [](MVR_HANDLE h) { Mvr_RegisterSyncContentCB(h, &OnSyncContent); }},
    {"SyncTimestampInVideoFrameAgainstListenerRegistration", Inside::VideoFrame,
     [](MVR_HANDLE h) { Mvr_GetCurrentSyncTimestamp(h); },
     [](MVR_HANDLE h) { Mvr_RegisterRealTimeListenerWithIntervalMS(h, 100, nullptr); }},
    {"RegistrationInVideoFrameAgainstSnapshots", Inside::VideoFrame,
     [](MVR_HANDLE h) { Mvr_RegisterGetVideoFrameCB(h, MVR_VIDEO_FORMAT_I420, &OnVideoFrame); },
     [](MVR_HANDLE h) { Mvr_GetSnapshot(h, MVR_SNAPSHOT_FORMAT_BGRA); }},
    {"PlayableDurationInAudioFrameAgainstAudioFrameRegistration", Inside::AudioFrame,
     [](MVR_HANDLE h) { Mvr_GetPlayableDuration(h); }, [](MVR_HANDLE h) { Mvr_RegisterGetAudioFrameCB(h, &OnAudioFrame); }},
    {"SetDisplayInAudioFrameAgainstAudioFrameRegistration", Inside::AudioFrame,
     [](MVR_HANDLE h) { Mvr_SetDisplay(h, nullptr, nullptr); },
     [](MVR_HANDLE h) { Mvr_RegisterGetAudioFrameCB(h, &OnAudioFrame); }},
    // Alone in time, yet the audio thread's lock and the preparation's meet in
    // opposite orders: ThreadSanitizer tells.
    {"MuteInAudioRenderingStartAgainstThePreparation", Inside::AudioRenderingStart, [](MVR_HANDLE h) { Mvr_SetMute(h, false); },
     nullptr},
};

void PrintTo(const CallbackCase &c, std::ostream *os) { *os << c.name; }

class ApiCallbackCalls : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(ApiCallbackCalls, NeverHang)
{
    const CallbackCase &c = GetParam();
    const int wanted = c.inside == Inside::AudioRenderingStart ? 1 : 25;
    const std::string clip = AvClip();
    const std::string logDir = ScratchDir(c.name);
    HangWatch watch(c.name, 90s);
    ApiMessageRecorder &messages = ApiMessageRecorder::Instance();
    messages.Clear();
    g_callbackCalls = 0;
    g_callbackPauseMs = c.inside == Inside::AudioRenderingStart ? 5 : 15;
    g_case = &c;

    MVR_HANDLE h = nullptr;
    ASSERT_EQ(Mvr_Create(logDir.c_str(), &h), 0);
    Mvr_RegisterMessageCB(h, &OnMessage);
    Mvr_RegisterGetVideoFrameCB(h, MVR_VIDEO_FORMAT_I420, &OnVideoFrame);
    Mvr_RegisterGetAudioFrameCB(h, &OnAudioFrame);
    ST_MVR_PARAM param{clip.c_str(), MVR_BUFFER_VOD};
    ASSERT_EQ(Mvr_InitParam(h, &param), 0);
    ASSERT_EQ(Mvr_PrepareToPlay(h), 0);
    ASSERT_TRUE(messages.WaitFor(MVR_MSG_PREPARED, 20s, &Pump));
    {
        std::unique_ptr<CallingThread> other;
        if (c.fromOtherThread) other = std::make_unique<CallingThread>([&] { c.fromOtherThread(h); });
        ASSERT_EQ(Mvr_Start(h), 0);
        EXPECT_TRUE(PumpUntil([&] { return g_callbackCalls.load() >= wanted; }, 60s))
            << g_callbackCalls.load() << " calls from the callback";
        if (other) {
            EXPECT_GT(other->Calls(), 0);
        }
    }
    Mvr_Stop(h);
    g_case = nullptr;
    Mvr_Shutdown(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApiCallbackCalls, ::testing::ValuesIn(kCallbackCases),
                         [](const ::testing::TestParamInfo<CallbackCase> &info) { return std::string(info.param.name); });

// A seek while paused shows one frame and pauses again on the window thread,
// inside the refresh, while the audio thread's callback may be calling in.
TEST(ApiCallbackCallsDuringSteps, SnapshotInAudioFrameAgainstSeeksWhilePaused)
{
    static const CallbackCase snapshotInAudioFrame{"SnapshotInAudioFrameAgainstSeeksWhilePaused", Inside::AudioFrame,
                                                   [](MVR_HANDLE h) { Mvr_GetSnapshot(h, MVR_SNAPSHOT_FORMAT_BGRA); },
                                                   nullptr};
    const std::string clip = AvClip();
    const std::string logDir = ScratchDir(CaseName());
    HangWatch watch(snapshotInAudioFrame.name, 90s);
    ApiMessageRecorder &messages = ApiMessageRecorder::Instance();
    messages.Clear();
    g_callbackCalls = 0;
    // Most of each device period (46 ms) inside the callback: the step meets it.
    g_callbackPauseMs = 40;
    g_case = &snapshotInAudioFrame;

    MVR_HANDLE h = nullptr;
    ASSERT_EQ(Mvr_Create(logDir.c_str(), &h), 0);
    Mvr_RegisterMessageCB(h, &OnMessage);
    Mvr_RegisterGetAudioFrameCB(h, &OnAudioFrame);
    ST_MVR_PARAM param{clip.c_str(), MVR_BUFFER_VOD};
    ASSERT_EQ(Mvr_InitParam(h, &param), 0);
    ASSERT_EQ(Mvr_PrepareToPlay(h), 0);
    ASSERT_TRUE(messages.WaitFor(MVR_MSG_PREPARED, 20s, &Pump));
    ASSERT_EQ(Mvr_Start(h), 0);
    ASSERT_TRUE(PumpUntil([&] { return g_callbackCalls.load() >= 5; }, 30s));
    for (int seek = 1; seek <= 8; ++seek) {
        SCOPED_TRACE(seek);
        ASSERT_TRUE(PumpUntil([] { return g_insideCallback.load(); }, 30s));
        Mvr_Pause(h);
        messages.Clear();
        ASSERT_EQ(Mvr_SeekTo(h, seek * 2), 0);
        // Paused again once the step's frame is shown.
        EXPECT_TRUE(PumpUntil(
            [&] {
                for (const RecordedMessage &m : messages.Messages())
                    if (m.what == MVR_MSG_PLAYBACK_STATE_CHANGED && m.arg1 == MVR_PLAYBACK_STATE_PAUSED) return true;
                return false;
            },
            30s));
        Mvr_Resume(h);
        const int calls = g_callbackCalls.load();
        ASSERT_TRUE(PumpUntil([&] { return g_callbackCalls.load() >= calls + 3; }, 30s));
    }
    Mvr_Stop(h);
    g_case = nullptr;
    Mvr_Shutdown(h);
}

// ---------------------------------------------------------------------------
// A call from the window thread's callbacks that waits for another thread's
// callback (a stop or a registration waits for the audio device or the
// listener) while that callback calls into the display

enum class WindowSide { VideoFrame, RenderingStartMessage };
enum class OtherSide { AudioFrame, Listener };

struct MeetingCase {
    const char *name;
    WindowSide windowSide;
    void (*onWindowThread)(MVR_HANDLE);
    OtherSide otherSide;
    void (*fromOtherThread)(MVR_HANDLE); // null: the callback only stays a while
};

// The case being run, and how far its two callbacks have come: 1 once the
// window thread's callback is in, 2 once the other thread's callback is in
// (it calls after a pause), 3 once that one's call has returned.
const MeetingCase *g_meetingCase = nullptr;
std::atomic<int> g_meeting{0};
std::atomic<bool> g_windowSideDone{false};

void MeetOnWindowThread(WindowSide where, MVR_HANDLE handle)
{
    int idle = 0;
    if (!g_meetingCase || g_meetingCase->windowSide != where || !g_meeting.compare_exchange_strong(idle, 1)) return;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (g_meeting.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    g_meetingCase->onWindowThread(handle);
    g_windowSideDone = true;
}

void MeetOnOtherThread(OtherSide where, MVR_HANDLE handle)
{
    int signalled = 1;
    if (!g_meetingCase || g_meetingCase->otherSide != where || !g_meeting.compare_exchange_strong(signalled, 2)) return;
    std::this_thread::sleep_for(40ms);
    if (g_meetingCase->fromOtherThread) g_meetingCase->fromOtherThread(handle);
    g_meeting = 3;
}

void OnMeetingVideoFrame(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *)
{
    MeetOnWindowThread(WindowSide::VideoFrame, handle);
}
void OnMeetingMessage(MVR_HANDLE handle, struct_MVR_MESSAGE message)
{
    ApiMessageRecorder::Callback(handle, message);
    if (message.what == MVR_MSG_VIDEO_RENDERING_START) MeetOnWindowThread(WindowSide::RenderingStartMessage, handle);
}
void OnMeetingAudioFrame(MVR_HANDLE handle, ST_MVR_AUDIO_FRAME *) { MeetOnOtherThread(OtherSide::AudioFrame, handle); }
void OnMeetingListener(MVR_HANDLE handle, uint64_t) { MeetOnOtherThread(OtherSide::Listener, handle); }

void TakeSnapshot(MVR_HANDLE h) { Mvr_GetSnapshot(h, MVR_SNAPSHOT_FORMAT_BGRA); }

const MeetingCase kMeetingCases[] = {
    {"StopInVideoFrameWhileAudioFrameTakesASnapshot", WindowSide::VideoFrame, &Mvr_Stop, OtherSide::AudioFrame,
     &TakeSnapshot},
    {"StopInVideoFrameWhileAudioFrameSetsTheDisplay", WindowSide::VideoFrame, &Mvr_Stop, OtherSide::AudioFrame,
     [](MVR_HANDLE h) { Mvr_SetDisplay(h, nullptr, nullptr); }},
    {"StopInVideoFrameWhileAudioFrameCallsNothing", WindowSide::VideoFrame, &Mvr_Stop, OtherSide::AudioFrame, nullptr},
    {"AudioFrameRegistrationInVideoFrameWhileAudioFrameTakesASnapshot", WindowSide::VideoFrame,
     [](MVR_HANDLE h) { Mvr_RegisterGetAudioFrameCB(h, &OnMeetingAudioFrame); }, OtherSide::AudioFrame, &TakeSnapshot},
    {"StopInRenderingStartWhileAudioFrameTakesASnapshot", WindowSide::RenderingStartMessage, &Mvr_Stop,
     OtherSide::AudioFrame, &TakeSnapshot},
    {"ListenerRegistrationInVideoFrameWhileTheListenerTakesASnapshot", WindowSide::VideoFrame,
     [](MVR_HANDLE h) { Mvr_RegisterRealTimeListenerWithIntervalMS(h, 100, nullptr); }, OtherSide::Listener,
     &TakeSnapshot},
};

void PrintTo(const MeetingCase &c, std::ostream *os) { *os << c.name; }

class ApiCallbacksMeeting : public ::testing::TestWithParam<MeetingCase> {};

TEST_P(ApiCallbacksMeeting, NeverHang)
{
    const MeetingCase &c = GetParam();
    const std::string clip = AvClip();
    const std::string logDir = ScratchDir(c.name);
    HangWatch watch(c.name, 90s);
    ApiMessageRecorder &messages = ApiMessageRecorder::Instance();
    messages.Clear();
    g_meeting = 0;
    g_windowSideDone = false;
    g_meetingCase = &c;

    MVR_HANDLE h = nullptr;
    ASSERT_EQ(Mvr_Create(logDir.c_str(), &h), 0);
    Mvr_RegisterMessageCB(h, &OnMeetingMessage);
    Mvr_RegisterGetVideoFrameCB(h, MVR_VIDEO_FORMAT_I420, &OnMeetingVideoFrame);
    Mvr_RegisterGetAudioFrameCB(h, &OnMeetingAudioFrame);
    ST_MVR_PARAM param{clip.c_str(), MVR_BUFFER_VOD};
    ASSERT_EQ(Mvr_InitParam(h, &param), 0);
    ASSERT_EQ(Mvr_PrepareToPlay(h), 0);
    ASSERT_TRUE(messages.WaitFor(MVR_MSG_PREPARED, 20s, &Pump));
    if (c.otherSide == OtherSide::Listener) Mvr_RegisterRealTimeListenerWithIntervalMS(h, 20, &OnMeetingListener);
    ASSERT_EQ(Mvr_Start(h), 0);
    EXPECT_TRUE(PumpUntil([] { return g_windowSideDone.load() && g_meeting.load() == 3; }, 60s))
        << "the callbacks came as far as " << g_meeting.load();
    Mvr_Stop(h);
    g_meetingCase = nullptr;
    Mvr_Shutdown(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApiCallbacksMeeting, ::testing::ValuesIn(kMeetingCases),
                         [](const ::testing::TestParamInfo<MeetingCase> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Getters from another thread, and from the callbacks, through the player's life

void PollGetters(MVR_HANDLE h)
{
    Mvr_GetCurrentPlaybackTime(h);
    Mvr_GetPlayableDuration(h);
    Mvr_GetDuration(h);
    Mvr_GetCurrentPlaybackRealTime(h);
    Mvr_GetCurrentSyncTimestamp(h);
    Mvr_GetPlaybackState(h);
}

std::atomic<int> g_framesSeen{0};
void OnVideoFramePolling(MVR_HANDLE h, ST_MVR_VIDEO_FRAME *)
{
    g_framesSeen.fetch_add(1);
    Mvr_GetCurrentPlaybackTime(h);
}
void OnAudioFramePolling(MVR_HANDLE h, ST_MVR_AUDIO_FRAME *) { Mvr_GetCurrentPlaybackTime(h); }

TEST(ApiThreads, GettersPolledThroughStopStartAndTeardown)
{
    const std::string clip = AvClip();
    const std::string logDir = ScratchDir(CaseName());
    HangWatch watch(CaseName(), 150s);
    ApiMessageRecorder &messages = ApiMessageRecorder::Instance();
    messages.Clear();
    MVR_HANDLE h = nullptr;
    ASSERT_EQ(Mvr_Create(logDir.c_str(), &h), 0);
    Mvr_RegisterMessageCB(h, &ApiMessageRecorder::Callback);
    Mvr_RegisterGetVideoFrameCB(h, MVR_VIDEO_FORMAT_I420, &OnVideoFramePolling);
    Mvr_RegisterGetAudioFrameCB(h, &OnAudioFramePolling);
    ST_MVR_PARAM param{clip.c_str(), MVR_BUFFER_VOD};
    ASSERT_EQ(Mvr_InitParam(h, &param), 0);
    {
        // A getter logs a line on most calls while nothing plays: a short pause keeps the log small.
        CallingThread poller([&] { PollGetters(h); }, 200us);
        CallingThread snapshots([&] { Mvr_GetSnapshot(h, MVR_SNAPSHOT_FORMAT_BGRA); }, 1ms);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            messages.Clear();
            // The teardown of the last round's playback, then a new preparation.
            ASSERT_EQ(round == 0 ? Mvr_PrepareToPlay(h) : Mvr_SwitchContentUrl(h, &param), 0);
            ASSERT_TRUE(messages.WaitFor(MVR_MSG_PREPARED, 20s, &Pump));
            for (int run = 0; run < 2; ++run) {
                const int frames = g_framesSeen.load();
                ASSERT_EQ(Mvr_Start(h), 0);
                ASSERT_TRUE(PumpUntil([&] { return g_framesSeen.load() >= frames + 3; }, 20s));
                Mvr_Stop(h);
            }
        }
        EXPECT_GT(poller.Calls(), 0);
    }
    Mvr_Shutdown(h);
}

} // namespace
} // namespace movira::test
