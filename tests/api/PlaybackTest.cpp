// Playback end to end through the public header: messages in order and on their
// threads, what the audio device and the frame callback received, control,
// seeking, stop and restart, shutdown, URL switching and the mended faults.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/movira_api.h"
#include "platform/movira_platform.h"
#include "support/ApiMessageRecorder.h"
#include "support/BackgroundCommand.h"
#include "support/HttpServer.h"
#include "support/PlayerLog.h"
#include "support/SilentTcpListener.h"
#include "support/TestSupport.h"

namespace movira::test {
namespace {

using namespace std::chrono_literals;

const char *kVideo = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char *kAudio = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
const char *kH264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 ";

std::string AvMp4(double seconds)
{
    const std::string s = std::to_string(static_cast<int>(seconds * 10));
    return MakeMedia("play-av-" + s + ".mp4", std::string(kVideo) + kAudio + "-t " + std::to_string(seconds) + " " + kH264 +
                                                "-c:a aac -movflags +faststart");
}

// What the frame callbacks saw, shared with the plain callback functions.
struct Seen {
    std::atomic<int> videoFrames{0};
    std::atomic<int> width{0}, height{0};
    std::atomic<long long> audioBytes{0};
    std::atomic<long long> audibleBytes{0}; // bytes of blocks that were not all zero
    std::atomic<int> releases{0};
};
Seen g_seen;

void OnVideo(MVR_HANDLE, ST_MVR_VIDEO_FRAME *frame)
{
    if (!frame) return;
    g_seen.videoFrames += 1;
    g_seen.width = frame->width;
    g_seen.height = frame->height;
}

void OnAudio(MVR_HANDLE, ST_MVR_AUDIO_FRAME *frame)
{
    g_seen.audioBytes += frame->size;
    for (int i = 0; i < frame->size; ++i) {
        if (frame->data[i] != 0) {
            g_seen.audibleBytes += frame->size;
            break;
        }
    }
}

void OnRelease(MVR_HANDLE) { g_seen.releases += 1; }

class ApiPlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        logDir = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(Mvr_Create(logDir.c_str(), &handle), 0);
        messages.Clear();
        Mvr_RegisterMessageCB(handle, &ApiMessageRecorder::Callback);
        Mvr_RegisterGetVideoFrameCB(handle, MVR_VIDEO_FORMAT_I420, &OnVideo);
        Mvr_RegisterGetAudioFrameCB(handle, &OnAudio);
        Mvr_RegisterResourceReleaseSuccessCB(handle, &OnRelease);
    }
    void TearDown() override
    {
        if (handle) Mvr_Shutdown(handle);
    }

    int Init(const std::string &url, int strategy = MVR_BUFFER_VOD)
    {
        ST_MVR_PARAM param{url.c_str(), strategy};
        return Mvr_InitParam(handle, &param);
    }
    // This thread stands for the application's window thread: it pumps while it waits.
    static void Pump() { MvrPlatform_PumpMessages(5); }
    bool WaitFor(int what, std::chrono::milliseconds timeout) { return messages.WaitFor(what, timeout, &Pump); }
    void PumpFor(std::chrono::milliseconds time)
    {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) Pump();
    }
    bool PrepareAndStart(const std::string &url, int strategy = MVR_BUFFER_VOD)
    {
        if (Init(url, strategy) != 0 || Mvr_PrepareToPlay(handle) != 0) return false;
        if (!WaitFor(MVR_MSG_PREPARED, 10s)) return false;
        return Mvr_Start(handle) == 0;
    }
    std::vector<int> StateChanges()
    {
        std::vector<int> states;
        for (const RecordedMessage &m : messages.Messages())
            if (m.what == MVR_MSG_PLAYBACK_STATE_CHANGED) states.push_back(m.arg1);
        return states;
    }
    size_t IndexOf(int what)
    {
        std::vector<int> codes = messages.Codes();
        for (size_t i = 0; i < codes.size(); ++i)
            if (codes[i] == what) return i;
        return codes.size();
    }
    PlayerLog Log() const { return PlayerLog(logDir); }
    // Makes the player again with an audio device that cannot open: a disk file
    // in a directory that does not exist lets SDL start but fails the device.
    // The set-up reads the driver when the first player is made.
    void RecreateWithFailingAudioDevice(MVR_MESSAGE_CB cb = &ApiMessageRecorder::Callback)
    {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (logDir + "/no/such/dir/audio.raw").c_str(), 1);
        Mvr_Shutdown(handle);
        handle = nullptr;
        ASSERT_EQ(Mvr_Create(logDir.c_str(), &handle), 0);
        Mvr_RegisterMessageCB(handle, cb);
    }

    std::string logDir;
    MVR_HANDLE handle = nullptr;
    ApiMessageRecorder &messages = ApiMessageRecorder::Instance();
};

TEST_F(ApiPlayback, FilePlaysToItsEndOnce)
{
    ASSERT_TRUE(PrepareAndStart(AvMp4(2)));
    ASSERT_TRUE(WaitFor(MVR_MSG_COMPLETED, 15s));
    PumpFor(1500ms); // one end of input, one completion
    EXPECT_EQ(messages.Count(MVR_MSG_COMPLETED), 1);

    for (int code : {MVR_MSG_BUFFERING_START, MVR_MSG_VIDEO_FIRST_PKT, MVR_MSG_AUDIO_FIRST_PKT, MVR_MSG_AUDIO_RENDERING_START,
                     MVR_MSG_VIDEO_RENDERING_START, MVR_MSG_BUFFERING_END})
        EXPECT_EQ(messages.Count(code), 1) << code;
    EXPECT_LT(IndexOf(MVR_MSG_BUFFERING_START), IndexOf(MVR_MSG_BUFFERING_END));
    EXPECT_LT(IndexOf(MVR_MSG_BUFFERING_END), IndexOf(MVR_MSG_COMPLETED));
    EXPECT_EQ(messages.Count(MVR_MSG_ERROR), 0);
    EXPECT_LT(IndexOf(MVR_MSG_PREPARED), IndexOf(MVR_MSG_BUFFERING_START));
    EXPECT_LT(IndexOf(MVR_MSG_BUFFERING_START), IndexOf(MVR_MSG_VIDEO_RENDERING_START));
    EXPECT_LT(IndexOf(MVR_MSG_VIDEO_RENDERING_START), IndexOf(MVR_MSG_COMPLETED));
    EXPECT_EQ(StateChanges(), std::vector<int>{MVR_PLAYBACK_STATE_PLAYING});

    // Threads: preparation and completion on the player thread, the start's messages
    // and the first frame on this (the Mvr_Start, pumping) thread.
    std::thread::id self = std::this_thread::get_id(), player{}, reader{};
    for (const RecordedMessage &m : messages.Messages()) {
        if (m.what == MVR_MSG_PREPARED) player = m.thread;
        if (m.what == MVR_MSG_VIDEO_FIRST_PKT) reader = m.thread;
    }
    for (const RecordedMessage &m : messages.Messages()) {
        if (m.what == MVR_MSG_BUFFERING_START || m.what == MVR_MSG_PLAYBACK_STATE_CHANGED || m.what == MVR_MSG_VIDEO_RENDERING_START) {
            EXPECT_EQ(m.thread, self) << m.what;
        }
        if (m.what == MVR_MSG_COMPLETED) {
            EXPECT_EQ(m.thread, player);
        }
    }
    EXPECT_NE(player, self);
    EXPECT_NE(reader, self);
    EXPECT_NE(reader, player);

    // Every one of the 50 frames, at the source's size; two seconds of mono 16-bit
    // sound (the device buffers around it carry silence).
    EXPECT_GE(g_seen.videoFrames.load(), 48);
    EXPECT_LE(g_seen.videoFrames.load(), 50);
    EXPECT_EQ(g_seen.width.load(), 160);
    EXPECT_EQ(g_seen.height.load(), 120);
    const long long sound = 44100LL * 2 * 2;
    EXPECT_GE(g_seen.audibleBytes.load(), sound * 95 / 100);
    EXPECT_LE(g_seen.audibleBytes.load(), sound + 4 * 4096);
    EXPECT_EQ(Mvr_GetDuration(handle), 2);
    EXPECT_EQ(Mvr_GetPlayableDuration(handle), 1); // the last packet's time, 1.96 s
    EXPECT_EQ(Log().Count("Movira::OutputFristFrameInfo", "MOVIRA", "renderTotalDuration = "), 1);
}

TEST_F(ApiPlayback, SingleStreamInputs)
{
    struct Case {
        const char *name;
        std::string path;
        bool video;
    };
    const Case cases[] = {
        {"audio only", MakeMedia("play-audio.m4a", std::string(kAudio) + "-t 1 -c:a aac"), false},
        {"video only", MakeMedia("play-video.mp4", std::string(kVideo) + "-t 1 " + kH264), true},
    };
    for (const Case &c : cases) {
        messages.Clear();
        g_seen.videoFrames = 0;
        g_seen.audioBytes = 0;
        ASSERT_TRUE(PrepareAndStart(c.path)) << c.name;
        ASSERT_TRUE(WaitFor(MVR_MSG_COMPLETED, 10s)) << c.name;
        EXPECT_EQ(messages.Count(MVR_MSG_VIDEO_RENDERING_START), c.video ? 1 : 0) << c.name;
        EXPECT_EQ(messages.Count(MVR_MSG_AUDIO_RENDERING_START), c.video ? 0 : 1) << c.name;
        EXPECT_EQ(g_seen.videoFrames.load() > 20, c.video) << c.name;
        EXPECT_EQ(g_seen.audioBytes.load() > 0, !c.video) << c.name;
        if (!c.video) {
            EXPECT_EQ(Mvr_GetSnapshot(handle, MVR_SNAPSHOT_FORMAT_BGR24), nullptr);
            EXPECT_EQ(Mvr_GetCurrentPlaybackRealTime(handle), 0);
        }
        Mvr_Stop(handle);
        Mvr_Shutdown(handle);
        ASSERT_EQ(Mvr_Create(logDir.c_str(), &handle), 0);
        Mvr_RegisterMessageCB(handle, &ApiMessageRecorder::Callback);
        Mvr_RegisterGetVideoFrameCB(handle, MVR_VIDEO_FORMAT_I420, &OnVideo);
        Mvr_RegisterGetAudioFrameCB(handle, &OnAudio);
    }
    // The first-frame report comes with the audio for an input without video.
    EXPECT_EQ(Log().Count("Movira::OutputFristFrameInfo", "MOVIRA", "renderTotalDuration = "), 2);
}

TEST_F(ApiPlayback, PauseResumeAndSeek)
{
    ASSERT_TRUE(PrepareAndStart(AvMp4(6)));
    ASSERT_TRUE(WaitFor(MVR_MSG_VIDEO_RENDERING_START, 5s));
    PumpFor(300ms);
    Mvr_Pause(handle);
    Mvr_Pause(handle);
    EXPECT_EQ(Mvr_GetPlaybackState(handle), MVR_PLAYBACK_STATE_PAUSED);
    const int framesAtPause = g_seen.videoFrames.load();
    const int64_t timeAtPause = Mvr_GetCurrentPlaybackTime(handle);
    PumpFor(600ms);
    EXPECT_LE(g_seen.videoFrames.load(), framesAtPause + 1); // frozen
    EXPECT_EQ(Mvr_GetCurrentPlaybackTime(handle), timeAtPause);
    Mvr_Resume(handle);
    EXPECT_EQ(StateChanges(), (std::vector<int>{MVR_PLAYBACK_STATE_PLAYING, MVR_PLAYBACK_STATE_PAUSED, MVR_PLAYBACK_STATE_PLAYING}));

    messages.Clear();
    EXPECT_EQ(Mvr_SeekTo(handle, 4), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_SEEK_COMPLETED, 5s));
    // The state change that the completed seek causes arrives before the completion.
    EXPECT_EQ(StateChanges(), (std::vector<int>{MVR_PLAYBACK_STATE_SEEKING, MVR_PLAYBACK_STATE_PLAYING}));
    EXPECT_LT(IndexOf(MVR_MSG_PLAYBACK_STATE_CHANGED), IndexOf(MVR_MSG_SEEK_COMPLETED));
    PumpFor(500ms);
    EXPECT_GE(Mvr_GetCurrentPlaybackTime(handle), 3);
    EXPECT_LE(Mvr_GetCurrentPlaybackTime(handle), 5);

    messages.Clear();
    EXPECT_EQ(Mvr_SeekTo(handle, 1), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_SEEK_COMPLETED, 5s));
    PumpFor(500ms);
    EXPECT_LE(Mvr_GetCurrentPlaybackTime(handle), 2);
}

TEST_F(ApiPlayback, SeekWhilePausedShowsOneFrameSilentlyAndStaysPaused)
{
    ASSERT_TRUE(PrepareAndStart(AvMp4(6)));
    ASSERT_TRUE(WaitFor(MVR_MSG_AUDIO_RENDERING_START, 5s));
    PumpFor(300ms);
    Mvr_Pause(handle);
    PumpFor(200ms);
    messages.Clear();
    const int frames = g_seen.videoFrames.load();
    EXPECT_EQ(Mvr_SeekTo(handle, 3), 0);
    PumpFor(1500ms);
    EXPECT_EQ(StateChanges(),
              (std::vector<int>{MVR_PLAYBACK_STATE_SEEKING, MVR_PLAYBACK_STATE_PLAYING, MVR_PLAYBACK_STATE_PAUSED}));
    EXPECT_EQ(Mvr_GetPlaybackState(handle), MVR_PLAYBACK_STATE_PAUSED);
    EXPECT_GE(g_seen.videoFrames.load(), frames + 1);
    EXPECT_LE(g_seen.videoFrames.load(), frames + 3);
    EXPECT_EQ(Mvr_GetCurrentPlaybackTime(handle), 3);

    // The sound comes back with the resume.
    g_seen.audibleBytes = 0;
    Mvr_Resume(handle);
    PumpFor(600ms);
    EXPECT_GT(g_seen.audibleBytes.load(), 0);
}

TEST_F(ApiPlayback, PausedSeekPastTheEndDoesNotLeaveTheSoundOff)
{
    ASSERT_TRUE(PrepareAndStart(AvMp4(4)));
    ASSERT_TRUE(WaitFor(MVR_MSG_AUDIO_RENDERING_START, 5s));
    PumpFor(300ms);
    Mvr_Pause(handle);
    EXPECT_EQ(Mvr_SeekTo(handle, 100), 0); // no frame will come for the step
    PumpFor(800ms);
    Mvr_Resume(handle);
    EXPECT_EQ(Mvr_SeekTo(handle, 0), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_SEEK_COMPLETED, 5s));
    g_seen.audibleBytes = 0;
    PumpFor(800ms);
    EXPECT_GT(g_seen.audibleBytes.load(), 0);
    EXPECT_EQ(Mvr_GetPlaybackState(handle), MVR_PLAYBACK_STATE_PLAYING);
}

TEST_F(ApiPlayback, ControlSequences)
{
    const std::string file = AvMp4(6);
    ASSERT_EQ(Init(file), 0);
    // Start before preparation: refused, and the stop after it is skipped.
    EXPECT_EQ(Mvr_Start(handle), 1);
    Mvr_Stop(handle);
    EXPECT_EQ(Log().Count("Movira::Stop", "MOVIRA", "Already stopped, skip this call"), 1);

    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_PREPARED, 10s));
    // An early resume sets the state to playing; the start must still start.
    Mvr_Resume(handle);
    EXPECT_EQ(Mvr_Start(handle), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_VIDEO_RENDERING_START, 5s));
    EXPECT_EQ(Mvr_Start(handle), 0);
    EXPECT_EQ(Log().Count("Movira::Start", "MOVIRA", "Already started, skip this call"), 1);
    EXPECT_EQ(messages.Count(MVR_MSG_BUFFERING_START), 1);

    // Pause, stop and start again: playing for real, the state says so.
    Mvr_Pause(handle);
    Mvr_Stop(handle);
    Mvr_Stop(handle);
    EXPECT_EQ(Log().Count("Movira::Stop", "MOVIRA", "Already stopped, skip this call"), 2);
    EXPECT_EQ(Mvr_GetPlaybackState(handle), MVR_PLAYBACK_STATE_STOPPED);
    EXPECT_EQ(Mvr_SeekTo(handle, 1), 1);
    EXPECT_EQ(Mvr_GetCurrentPlaybackTime(handle), 0);
    const int frames = g_seen.videoFrames.load();
    EXPECT_EQ(Mvr_Start(handle), 0);
    EXPECT_EQ(Mvr_GetPlaybackState(handle), MVR_PLAYBACK_STATE_PLAYING);
    PumpFor(1000ms);
    EXPECT_GT(g_seen.videoFrames.load(), frames + 10);

    Mvr_Stop(handle);
    g_seen.releases = 0;
    Mvr_Shutdown(handle);
    handle = nullptr;
    EXPECT_EQ(g_seen.releases.load(), 1);
}

TEST_F(ApiPlayback, RetryAfterAFailedPreparationAndAFailedStartIsAnswered)
{
    ASSERT_EQ(Init(ScratchDir("retry") + "/missing.mp4"), 0);
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_ERROR, 5s));
    EXPECT_EQ(Mvr_Start(handle), 1); // sets the abort request
    messages.Clear();
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    EXPECT_TRUE(WaitFor(MVR_MSG_ERROR, 5s));
    // A failed preparation leaves nothing to release; switching to a good file plays.
    g_seen.releases = 0;
    messages.Clear();
    const std::string good = AvMp4(2);
    ST_MVR_PARAM param{good.c_str(), MVR_BUFFER_VOD};
    ASSERT_EQ(Mvr_SwitchContentUrl(handle, &param), 0);
    EXPECT_EQ(g_seen.releases.load(), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_PREPARED, 10s));
    ASSERT_EQ(Mvr_Start(handle), 0);
    EXPECT_TRUE(WaitFor(MVR_MSG_COMPLETED, 10s));
}

TEST_F(ApiPlayback, SwitchContentUrlToAnotherFile)
{
    ASSERT_TRUE(PrepareAndStart(AvMp4(6)));
    ASSERT_TRUE(WaitFor(MVR_MSG_VIDEO_RENDERING_START, 5s));
    g_seen.releases = 0;
    messages.Clear();
    const std::string second = MakeMedia("play-switch.mp4", std::string(kVideo) + kAudio + "-t 1 " + kH264 + "-c:a aac");
    ST_MVR_PARAM param{second.c_str(), MVR_BUFFER_VOD};
    ASSERT_EQ(Mvr_SwitchContentUrl(handle, &param), 0);
    EXPECT_EQ(g_seen.releases.load(), 1);
    ASSERT_TRUE(WaitFor(MVR_MSG_PREPARED, 10s));
    ASSERT_EQ(Mvr_Start(handle), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_COMPLETED, 10s));
    EXPECT_EQ(Mvr_GetDuration(handle), 1);
}

TEST_F(ApiPlayback, AudioDeviceThatCannotOpenLeavesTheVideo)
{
    ASSERT_NO_FATAL_FAILURE(RecreateWithFailingAudioDevice());
    Mvr_RegisterGetVideoFrameCB(handle, MVR_VIDEO_FORMAT_BGRA, &OnVideo);
    ASSERT_EQ(Init(AvMp4(2)), 0);
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_PREPARED, 10s));
    EXPECT_LT(IndexOf(MVR_MSG_AUDIO_DEVICE_OPEN_FAILED), IndexOf(MVR_MSG_PREPARED));
    ASSERT_EQ(Mvr_Start(handle), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_COMPLETED, 10s));
    EXPECT_GE(g_seen.videoFrames.load(), 40);
    EXPECT_EQ(messages.Count(MVR_MSG_AUDIO_RENDERING_START), 0);
}

// Records, and stops the player from the player thread when the audio device
// fails: a stop from another thread that comes after the input was opened.
void StopOnDeviceFailure(MVR_HANDLE handle, struct_MVR_MESSAGE message)
{
    ApiMessageRecorder::Callback(handle, message);
    if (message.what != MVR_MSG_AUDIO_DEVICE_OPEN_FAILED) return;
    std::this_thread::sleep_for(300ms); // the test thread is in Mvr_Start's wait by now
    Mvr_Stop(handle);
}

TEST_F(ApiPlayback, StopFromAnotherThreadAfterTheOpeningCancelsTheWaitingStart)
{
    ASSERT_NO_FATAL_FAILURE(RecreateWithFailingAudioDevice(&StopOnDeviceFailure));
    ASSERT_EQ(Init(AvMp4(2)), 0);
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    // The preparation goes on to its end; the start it waited for must not.
    EXPECT_EQ(Mvr_Start(handle), 1);
    EXPECT_EQ(Mvr_GetPlaybackState(handle), MVR_PLAYBACK_STATE_STOPPED);
    EXPECT_EQ(messages.Count(MVR_MSG_PREPARED), 1);
    // The prepared player still plays on a new start.
    ASSERT_EQ(Mvr_Start(handle), 0);
    EXPECT_TRUE(WaitFor(MVR_MSG_COMPLETED, 10s));
    EXPECT_EQ(messages.Count(MVR_MSG_ERROR), 0);
}

TEST_F(ApiPlayback, StopOfAFileReadToItsEndPostsNoCompletion)
{
    // A short file is read whole at once: the reader is at the end long before
    // the picture is.
    ASSERT_TRUE(PrepareAndStart(AvMp4(3)));
    ASSERT_TRUE(WaitFor(MVR_MSG_VIDEO_RENDERING_START, 5s));
    Mvr_Stop(handle);
    PumpFor(700ms); // several passes of the player thread
    EXPECT_EQ(messages.Count(MVR_MSG_COMPLETED), 0);
    // The restart plays the whole file again and completes once.
    ASSERT_EQ(Mvr_Start(handle), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_COMPLETED, 10s));
    PumpFor(300ms);
    EXPECT_EQ(messages.Count(MVR_MSG_COMPLETED), 1);
}

TEST_F(ApiPlayback, LiveRtmpRefusesPauseAndSeek)
{
    const char *rtmp = std::getenv("MOVIRA_RTMP_PORT");
    if (!rtmp) GTEST_SKIP() << "the loopback nginx is not running";
    const std::string source = MakeMedia("play-live.flv", std::string(kVideo) + kAudio + "-t 4 " + kH264 + "-c:a aac -f flv");
    const std::string url = std::string("rtmp://127.0.0.1:") + rtmp + "/live/api-" + std::to_string(getpid());
    BackgroundCommand feed("ffmpeg -nostdin -hide_banner -loglevel error -re -stream_loop -1 -i '" + source + "' -c copy -f flv '" + url + "'");
    PumpFor(1500ms);
    Mvr_SetPlaybackTimeout(handle, 5);
    ASSERT_TRUE(PrepareAndStart(url, MVR_BUFFER_LIVE_NO_CATCHUP));
    ASSERT_TRUE(WaitFor(MVR_MSG_VIDEO_RENDERING_START, 10s));
    Mvr_Pause(handle);
    Mvr_Resume(handle);
    EXPECT_EQ(Mvr_SeekTo(handle, 1), 1);
    EXPECT_EQ(Mvr_GetPlaybackState(handle), MVR_PLAYBACK_STATE_PLAYING);
    EXPECT_EQ(Log().Count("Mvr_Pause", "MVR_API", "Live playing can't be paused"), 1);
    EXPECT_EQ(Log().Count("Mvr_Resume", "MVR_API", "Live playing can't be paused"), 1);
    EXPECT_EQ(Mvr_GetDuration(handle), 0);
    const int frames = g_seen.videoFrames.load();
    PumpFor(1000ms);
    EXPECT_GT(g_seen.videoFrames.load(), frames + 10);
}

TEST_F(ApiPlayback, PasswordOfAnHlsUrlNeverReachesTheLog)
{
    // Apostrophes, blanks and '@' are all valid in a password; FFmpeg's own
    // lines quote the URL with apostrophes.
    const std::string segment = MakeMedia("play-secret.ts", std::string(kVideo) + "-t 1 " + kH264 + "-f mpegts");
    HttpServer server;
    server.Route("/list.m3u8", HttpReply::Text(200, HttpReply::VodPlaylist({"seg0.ts"}, 1.0), "application/vnd.apple.mpegurl"));
    server.Route("/seg0.ts", HttpReply::File(segment, "video/mp2t"));
    const std::string password = "it's a s3cr@t";
    const std::string url = "http://viewer:" + password + "@127.0.0.1:" + std::to_string(server.Port()) + "/list.m3u8";
    ASSERT_TRUE(PrepareAndStart(url));
    ASSERT_TRUE(WaitFor(MVR_MSG_VIDEO_RENDERING_START, 10s));
    ASSERT_GE(server.RequestCount(), 2u) << "the segment was fetched";
    Mvr_Shutdown(handle);
    handle = nullptr;

    std::string log;
    for (const auto &entry : std::filesystem::directory_iterator(logDir + "/log")) log += ReadFile(entry.path());
    EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
    const std::string masked = "http://viewer:***@127.0.0.1:" + std::to_string(server.Port()) + "/";
    EXPECT_GE(Log().Count("Movira::InitParam", "MOVIRA", masked), 1);
    EXPECT_GE(Log().Count("Movira::ParseStreamInfo", "MOVIRA", masked), 1);
    EXPECT_GE(Log().Count("Movira::FFMpegLogCb", "MOVIRA", "'" + masked), 2) << "FFmpeg's opening and input lines";
}

std::atomic<int> g_listenerCalls{0};
void CountingListener(MVR_HANDLE, uint64_t) { g_listenerCalls += 1; }

// The listener lives on the video display: one registered before the
// preparation made it is not kept, one registered while playing is called.
TEST_F(ApiPlayback, SyncTimestampListenerIsKeptOnlyWhileThereIsADisplay)
{
    g_listenerCalls = 0;
    ASSERT_EQ(Init(AvMp4(3)), 0);
    Mvr_RegisterSyncTimestampListenerWithIntervalMS(handle, 20, &CountingListener);
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_PREPARED, 10s));
    ASSERT_EQ(Mvr_Start(handle), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_VIDEO_RENDERING_START, 10s));
    // A second of pictures: a kept listener would have been called many times.
    const int frames = g_seen.videoFrames.load();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (g_seen.videoFrames.load() < frames + 25 && std::chrono::steady_clock::now() < deadline) Pump();
    ASSERT_GE(g_seen.videoFrames.load(), frames + 25);
    EXPECT_EQ(g_listenerCalls.load(), 0);

    Mvr_RegisterSyncTimestampListenerWithIntervalMS(handle, 20, &CountingListener);
    const auto called = std::chrono::steady_clock::now() + 10s;
    while (g_listenerCalls.load() < 3 && std::chrono::steady_clock::now() < called) Pump();
    EXPECT_GE(g_listenerCalls.load(), 3);
    Mvr_RegisterSyncTimestampListenerWithIntervalMS(handle, 20, nullptr);
}

TEST_F(ApiPlayback, VolumeAndMuteGivenBeforePreparationReachTheDevice)
{
    struct Case {
        const char *name;
        float volume;
        bool mute;
        bool audible;
    };
    const Case cases[] = {
        {"full", 1.0f, false, true},
        {"zero", 0.0f, false, false},
        {"not a number", std::nanf(""), false, false},
        {"muted", 1.0f, true, false},
    };
    const std::string clip = MakeMedia("play-audio.m4a", std::string(kAudio) + "-t 1 -c:a aac");
    for (const Case &c : cases) {
        Mvr_SetVolume(handle, c.volume);
        Mvr_SetMute(handle, c.mute);
        g_seen.audioBytes = 0;
        g_seen.audibleBytes = 0;
        messages.Clear();
        ASSERT_TRUE(PrepareAndStart(clip)) << c.name;
        ASSERT_TRUE(WaitFor(MVR_MSG_COMPLETED, 10s)) << c.name;
        EXPECT_GT(g_seen.audioBytes.load(), 44100) << c.name;
        EXPECT_EQ(g_seen.audibleBytes.load() > 0, c.audible) << c.name;
        Mvr_Stop(handle);
        ST_MVR_PARAM none{nullptr, 0};
        EXPECT_EQ(Mvr_SwitchContentUrl(handle, &none), 1); // shuts the playback down, refuses the empty URL
    }
}

TEST_F(ApiPlayback, SettersAndGettersDuringPreparationAndTeardown)
{
    // The audio device cannot open: the preparation makes the audio render and
    // frees it again while this thread keeps setting and asking (run under ASan).
    ASSERT_NO_FATAL_FAILURE(RecreateWithFailingAudioDevice());
    const std::string clip = AvMp4(2);
    for (int round = 0; round < 5; ++round) {
        messages.Clear();
        ST_MVR_PARAM param{clip.c_str(), MVR_BUFFER_VOD};
        ASSERT_EQ(round == 0 ? Mvr_InitParam(handle, &param) : Mvr_SwitchContentUrl(handle, &param), 0);
        if (round == 0) {
            ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
        }
        int calls = 0;
        while (messages.Count(MVR_MSG_PREPARED) == 0 && calls < 200000) {
            Mvr_SetVolume(handle, (calls % 10) / 10.0f);
            Mvr_SetMute(handle, calls % 2 == 0);
            Mvr_RegisterGetAudioFrameCB(handle, (calls % 2) ? &OnAudio : nullptr);
            Mvr_RegisterGetVideoFrameCB(handle, calls % 2, &OnVideo);
            // None until prepared, then 0: nothing is read before the start.
            const int64_t playable = Mvr_GetPlayableDuration(handle);
            EXPECT_TRUE(playable == -1 || playable == 0) << playable;
            Mvr_GetSnapshot(handle, MVR_SNAPSHOT_FORMAT_BGRA);
            Mvr_GetCurrentPlaybackTime(handle);
            ++calls;
        }
        EXPECT_EQ(messages.Count(MVR_MSG_AUDIO_DEVICE_OPEN_FAILED), 1);
        EXPECT_EQ(messages.Count(MVR_MSG_PREPARED), 1);
        EXPECT_EQ(Mvr_GetPlayableDuration(handle), 0) << "prepared, nothing read yet";
    }
}

TEST_F(ApiPlayback, PositionsOfAnInputWithAStartOffset)
{
    // Time stamps from 10 s on: positions count from the input's start.
    const std::string ts = MakeMedia("play-offset.ts", std::string(kVideo) + kAudio + "-t 3 " + kH264 +
                                                           "-c:a aac -output_ts_offset 10 -f mpegts");
    ASSERT_TRUE(PrepareAndStart(ts));
    EXPECT_EQ(Mvr_GetDuration(handle), 3);
    std::set<int64_t> positions;
    while (!messages.WaitFor(MVR_MSG_COMPLETED, 50ms, &Pump)) {
        const int64_t now = Mvr_GetCurrentPlaybackTime(handle);
        const int64_t playable = Mvr_GetPlayableDuration(handle);
        ASSERT_GE(now, 0);
        ASSERT_LE(now, 3);
        ASSERT_GE(playable, 0);
        ASSERT_LE(playable, 3);
        positions.insert(now);
    }
    for (int64_t second : {0, 1, 2}) EXPECT_EQ(positions.count(second), 1u) << second;
}

TEST_F(ApiPlayback, StopBeforeTheFirstStartThenStartPlays)
{
    ASSERT_EQ(Init(AvMp4(2)), 0);
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    ASSERT_TRUE(WaitFor(MVR_MSG_PREPARED, 10s));
    Mvr_Stop(handle); // stops components that never started
    EXPECT_EQ(Mvr_GetPlaybackState(handle), MVR_PLAYBACK_STATE_STOPPED);
    ASSERT_EQ(Mvr_Start(handle), 0);
    EXPECT_TRUE(WaitFor(MVR_MSG_COMPLETED, 10s));
    EXPECT_GE(g_seen.videoFrames.load(), 45);
}

} // namespace
} // namespace movira::test
