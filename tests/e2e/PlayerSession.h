#pragma once
// A player driven only through the public header: its messages (code,
// arguments, thread, time), the frames the video-frame callback got, the audio
// the audio-frame callback saw, and the host's message pump on the thread that
// called Mvr_Start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "api/movira_api.h"

namespace movira::e2e {

using namespace std::chrono_literals;

class TestWindow;

struct Message {
    int what = 0;
    int arg1 = 0;
    int arg2 = 0;
    pid_t thread = 0;
    double seconds = 0; // since the session began
};

class PlayerSession {
public:
    // Creates a player whose log goes to a scratch directory named after the test.
    explicit PlayerSession(const std::string &name, int videoFormat = MVR_VIDEO_FORMAT_I420);
    ~PlayerSession();
    PlayerSession(const PlayerSession &) = delete;
    PlayerSession &operator=(const PlayerSession &) = delete;

    MVR_HANDLE Handle() const { return handle_; }
    const std::string &LogDir() const { return logDir_; }
    bool Created() const { return handle_ != nullptr; }

    // InitParam, SetDisplay (when a window is given), PrepareToPlay: true when all accepted.
    bool Open(const std::string &url, int strategy, const TestWindow *window);
    // Pumps the calling thread's messages until the predicate holds or the time runs out.
    static bool PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout);
    // Times (seconds since the session began, start and end) when the pump's thread,
    // which draws the pictures, was held up for more than 50 ms between two turns:
    // a loaded machine gave it no time.
    std::vector<std::pair<double, double>> HostStalls() const;
    static void PumpFor(std::chrono::milliseconds period);
    bool WaitFor(int what, std::chrono::milliseconds timeout, int count = 1);
    // From now on the message callback takes this long on every message of
    // this code, as a host's slow handler would.
    void SetMessageDelay(int what, std::chrono::milliseconds delay);
    // Stop and Shutdown (handle freed); safe to call twice.
    void Shutdown();

    std::vector<Message> Messages() const;
    std::vector<int> Codes() const;
    int Count(int what) const;
    // Index of the first message with this code, or -1.
    int IndexOf(int what) const;
    std::vector<int> ShownFrames() const; // indices decoded by FrameIndexFromI420, in order
    // When each shown frame came (seconds since the session began), in order.
    std::vector<double> ShownFrameTimes() const;
    // Audio position (seconds of samples handed to the device) at a session time,
    // interpolated within the device buffer that was playing then.
    double AudioPositionAt(double seconds) const;
    int VideoFrameCallbacks() const;
    std::vector<uint8_t> LastVideoFrame(int &width, int &height) const;
    std::vector<int16_t> Audio(int &channels, int &sampleRate) const;
    double AudioSeconds() const;
    int ReleaseCallbacks() const;
    // Lines of the player's log files that contain the text.
    int LogCount(const std::string &text) const;
    double Now() const;

    static pid_t ThreadId();

private:
    static void OnMessage(MVR_HANDLE handle, struct_MVR_MESSAGE message);
    static void OnVideoFrame(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *frame);
    static void OnAudioFrame(MVR_HANDLE handle, ST_MVR_AUDIO_FRAME *frame);
    static void OnRelease(MVR_HANDLE handle);
    static PlayerSession *Find(MVR_HANDLE handle);

    MVR_HANDLE handle_ = nullptr;
    std::string logDir_;
    int videoFormat_;
    std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    std::vector<int> shownFrames_;
    std::vector<double> shownTimes_;
    std::vector<std::pair<double, size_t>> audioBlocks_; // (time, samples before the block)
    int videoCallbacks_ = 0;
    std::vector<uint8_t> lastFrame_;
    int lastWidth_ = 0, lastHeight_ = 0;
    std::vector<int16_t> audio_;
    int channels_ = 0, sampleRate_ = 0;
    int releases_ = 0;
    int slowMessage_ = 0;
    std::chrono::milliseconds messageDelay_{0};
};

// Sets the process environment the sessions need (before any thread starts):
// SDL's audio driver, the software renderer, no proxy for loopback media.
void PrepareEnvironment(const std::string &audioDriver = "dummy", const std::string &diskFile = {});

} // namespace movira::e2e
