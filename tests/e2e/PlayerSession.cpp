/*
 * Runs one player through its C interface and records what its callbacks deliver, so that a test
 * can ask about it afterwards. The callbacks are static functions that receive only a handle, so a
 * process-wide registry leads them back to their session. They append messages, frames and audio
 * under the session's mutex, and the getters return copies taken under the same mutex, whichever
 * thread they run on. The test's own thread drives the message pump in PumpUntil, on which the
 * waiting calls are built, and long gaps between its turns are kept for the whole process.
 * Recorded data stays readable after Shutdown, since it belongs to the session and not to the
 * player.
 */
#include "PlayerSession.h"

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "MediaChecks.h"
#include "TestWindow.h"
#include "platform/movira_platform.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace movira::e2e {

namespace {

std::mutex registryMutex;
std::map<MVR_HANDLE, PlayerSession *> registry;

constexpr std::chrono::milliseconds kStall{50};
// Stalls are kept per process because PumpUntil is static and knows no session. The list is not
// cleared between sessions; HostStalls picks out the part that concerns its own.
std::mutex stallMutex;
std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> stalls;

} // namespace

void PrepareEnvironment(const std::string &audioDriver, const std::string &diskFile)
{
    // SDL loads the X11 extension and GL libraries at its start and unloads them at its
    // end; what they keep for a display is then reported by LeakSanitizer from an
    // unknown module, which no suppression can name. Kept loaded, they have names.
    for (const char *library : {"libXext.so.6", "libXi.so.6", "libXrandr.so.2", "libXcursor.so.1", "libXinerama.so.1",
                                "libXss.so.1", "libXfixes.so.3", "libXrender.so.1", "libXxf86vm.so.1", "libGL.so.1",
                                "libGLX.so.0", "libGLX_mesa.so.0", "libGLdispatch.so.0",
                                "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
    setenv("SDL_AUDIODRIVER", audioDriver.c_str(), 1);
    if (!diskFile.empty()) setenv("SDL_DISKAUDIOFILE", diskFile.c_str(), 1);
    // The last argument 0 keeps a render driver that is already set in the environment, while the
    // audio driver above is overwritten.
    setenv("SDL_RENDER_DRIVER", "software", 0);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    unsetenv("http_proxy");
}

PlayerSession::PlayerSession(const std::string &name, int videoFormat)
    : videoFormat_(videoFormat), start_(std::chrono::steady_clock::now())
{
    logDir_ = test::ScratchDir("e2e-" + name);
    // On failure the handle stays null, which makes Created and Open return false and Shutdown do
    // nothing.
    if (Mvr_Create(logDir_.c_str(), &handle_) != 0) {
        handle_ = nullptr;
        return;
    }
    {
        std::lock_guard lock(registryMutex);
        // The session is entered before the callbacks are registered, because a callback whose
        // handle is not found drops its event.
        registry[handle_] = this;
    }
    Mvr_RegisterMessageCB(handle_, OnMessage);
    Mvr_RegisterGetVideoFrameCB(handle_, videoFormat_, OnVideoFrame);
    Mvr_RegisterGetAudioFrameCB(handle_, OnAudioFrame);
    Mvr_RegisterResourceReleaseSuccessCB(handle_, OnRelease);
}

PlayerSession::~PlayerSession() { Shutdown(); }

void PlayerSession::Shutdown()
{
    if (!handle_) return;
    Mvr_Stop(handle_);
    // The registry lock is not held during this call: callbacks that still run take it in Find,
    // and the shutdown would wait for threads that wait for the lock. The entry is erased only
    // afterwards, so late callbacks still find a live session.
    Mvr_Shutdown(handle_); // every thread of the player has ended on return
    std::lock_guard lock(registryMutex);
    registry.erase(handle_);
    handle_ = nullptr;
}

PlayerSession *PlayerSession::Find(MVR_HANDLE handle)
{
    std::lock_guard lock(registryMutex);
    auto it = registry.find(handle);
    return it == registry.end() ? nullptr : it->second;
}

pid_t PlayerSession::ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

double PlayerSession::Now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void PlayerSession::OnMessage(MVR_HANDLE handle, struct_MVR_MESSAGE message)
{
    PlayerSession *session = Find(handle);
    if (!session) return;
    // Thread and time are taken before the lock, so waiting for the mutex does not shift the
    // recorded time.
    Message m{message.what, message.arg1, message.arg2, ThreadId(), session->Now()};
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(session->mutex_);
        session->messages_.push_back(m);
        if (message.what == session->slowMessage_) delay = session->messageDelay_;
    }
    // The sleep comes after the lock is released, so getters and wait predicates go on working
    // meanwhile. The message is already recorded, so WaitFor can succeed before this callback has
    // returned.
    std::this_thread::sleep_for(delay);
}

// Only one code can be slow at a time: a second call replaces the first, and a delay of zero turns
// it off.
void PlayerSession::SetMessageDelay(int what, std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    slowMessage_ = what;
    messageDelay_ = delay;
}

void PlayerSession::OnVideoFrame(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *frame)
{
    PlayerSession *session = Find(handle);
    if (!session) return;
    std::lock_guard lock(session->mutex_);
    // Counted before the checks below, so VideoFrameCallbacks also includes empty or tiny frames
    // that ShownFrames leaves out.
    session->videoCallbacks_ += 1;
    if (!frame || !frame->data || frame->width < 8 || frame->height < 8) return;
    // Rows are taken as tightly packed. A 320x240 picture is 307200 bytes in BGRA and 115200 in
    // I420, whose two quarter-size colour planes add half of the luma size.
    size_t size = session->videoFormat_ == MVR_VIDEO_FORMAT_BGRA
                      ? static_cast<size_t>(frame->width) * frame->height * 4
                      : static_cast<size_t>(frame->width) * frame->height * 3 / 2;
    session->lastFrame_.assign(frame->data, frame->data + size);
    session->lastWidth_ = frame->width;
    session->lastHeight_ = frame->height;
    // Indices are read from I420 only, so in a BGRA session ShownFrames stays empty and a wait on
    // its size runs into its timeout. Index and time are added under one lock, so equal positions
    // in the two lists belong together.
    if (session->videoFormat_ == MVR_VIDEO_FORMAT_I420) {
        session->shownFrames_.push_back(FrameIndexFromI420(frame->data, frame->width, frame->height));
        session->shownTimes_.push_back(session->Now());
    }
}

void PlayerSession::OnAudioFrame(MVR_HANDLE handle, ST_MVR_AUDIO_FRAME *frame)
{
    PlayerSession *session = Find(handle);
    if (!session || !frame || !frame->data || frame->size <= 0) return;
    std::lock_guard lock(session->mutex_);
    auto samples = reinterpret_cast<const int16_t *>(frame->data);
    // Must come before the insert, as the size is then the number of samples ahead of this block.
    // Reading the time under the lock keeps the block times in ascending order, which the binary
    // search in AudioPositionAt needs.
    session->audioBlocks_.emplace_back(session->Now(), session->audio_.size());
    // The size is in bytes and a sample has two: 4096 bytes are 2048 samples, or 1024 per channel
    // in stereo.
    session->audio_.insert(session->audio_.end(), samples, samples + frame->size / 2);
    session->channels_ = frame->channels;
    session->sampleRate_ = frame->sample_rate;
}

void PlayerSession::OnRelease(MVR_HANDLE handle)
{
    PlayerSession *session = Find(handle);
    if (!session) return;
    std::lock_guard lock(session->mutex_);
    session->releases_ += 1;
}

bool PlayerSession::Open(const std::string &url, int strategy, const TestWindow *window)
{
    if (!handle_) return false;
    ST_MVR_PARAM param{url.c_str(), strategy};
    if (Mvr_InitParam(handle_, &param) != 0) return false;
    // Without a window the display step is skipped and the player is still prepared. Starting
    // playback is left to the caller.
    if (window) {
        ST_MVR_RECT rect = window->Rect();
        if (Mvr_SetDisplay(handle_, window->Handle(), &rect) != 0) return false;
    }
    return Mvr_PrepareToPlay(handle_) == 0;
}

bool PlayerSession::PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto turn = std::chrono::steady_clock::now();
    // The predicate is tested before the deadline, so it gets a check even with a zero timeout and
    // once more after the last pump. It runs with no lock held here and may call the getters.
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        // The gap covers one pump call and one predicate check, so a slow predicate counts as a
        // stall too.
        if (now - turn > kStall) {
            std::lock_guard lock(stallMutex);
            stalls.emplace_back(turn, now);
        }
        turn = now;
        if (now >= deadline) return false;
        MvrPlatform_PumpMessages(5);
    }
    return true;
}

std::vector<std::pair<double, double>> PlayerSession::HostStalls() const
{
    std::vector<std::pair<double, double>> result;
    std::lock_guard lock(stallMutex);
    for (const auto &[from, to] : stalls)
        if (to > start_)
            result.emplace_back(std::chrono::duration<double>(from - start_).count(),
                                std::chrono::duration<double>(to - start_).count());
    return result;
}

void PlayerSession::PumpFor(std::chrono::milliseconds period)
{
    PumpUntil([] { return false; }, period);
}

// The count covers the whole session, including messages that came before this call; to wait for a
// second occurrence, pass 2.
bool PlayerSession::WaitFor(int what, std::chrono::milliseconds timeout, int count)
{
    return PumpUntil([&] { return Count(what) >= count; }, timeout);
}

std::vector<Message> PlayerSession::Messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<int> PlayerSession::Codes() const
{
    std::vector<int> codes;
    // Messages takes the mutex itself; locking it here as well would deadlock, as it is not
    // recursive.
    for (const auto &m : Messages()) codes.push_back(m.what);
    return codes;
}

int PlayerSession::Count(int what) const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(messages_.begin(), messages_.end(), [&](auto &m) { return m.what == what; }));
}

int PlayerSession::IndexOf(int what) const
{
    auto codes = Codes();
    auto it = std::find(codes.begin(), codes.end(), what);
    return it == codes.end() ? -1 : static_cast<int>(it - codes.begin());
}

std::vector<int> PlayerSession::ShownFrames() const
{
    std::lock_guard lock(mutex_);
    return shownFrames_;
}

std::vector<double> PlayerSession::ShownFrameTimes() const
{
    std::lock_guard lock(mutex_);
    return shownTimes_;
}

// Finds the last block that began at or before the given time and adds the time spent in it, at
// most its length. With stereo at 48000 Hz and blocks of 1920 samples at 1.00 s and 1.02 s, time
// 1.01 gives 0.01; time 1.05 gives 0.02 + 0.02 = 0.04, since the position stands still once the
// last block is used up.
double PlayerSession::AudioPositionAt(double seconds) const
{
    std::lock_guard lock(mutex_);
    if (channels_ < 1 || sampleRate_ < 1 || audioBlocks_.empty()) return 0;
    auto after = std::upper_bound(audioBlocks_.begin(), audioBlocks_.end(), seconds,
                                  [](double t, const auto &block) { return t < block.first; });
    if (after == audioBlocks_.begin()) return 0;
    auto block = std::prev(after);
    size_t end = after == audioBlocks_.end() ? audio_.size() : after->second;
    double blockSeconds = static_cast<double>(end - block->second) / channels_ / sampleRate_;
    double into = std::min(seconds - block->first, blockSeconds);
    return static_cast<double>(block->second) / channels_ / sampleRate_ + into;
}

int PlayerSession::VideoFrameCallbacks() const
{
    std::lock_guard lock(mutex_);
    return videoCallbacks_;
}

std::vector<uint8_t> PlayerSession::LastVideoFrame(int &width, int &height) const
{
    std::lock_guard lock(mutex_);
    width = lastWidth_;
    height = lastHeight_;
    return lastFrame_;
}

std::vector<int16_t> PlayerSession::Audio(int &channels, int &sampleRate) const
{
    std::lock_guard lock(mutex_);
    channels = channels_;
    sampleRate = sampleRate_;
    return audio_;
}

double PlayerSession::AudioSeconds() const
{
    std::lock_guard lock(mutex_);
    if (channels_ < 1 || sampleRate_ < 1) return 0;
    return static_cast<double>(audio_.size()) / channels_ / sampleRate_;
}

int PlayerSession::ReleaseCallbacks() const
{
    std::lock_guard lock(mutex_);
    return releases_;
}

int PlayerSession::LogCount(const std::string &text) const
{
    int count = 0;
    std::error_code ec;
    // With the error code, a missing log directory gives an empty loop and a count of 0 instead of
    // an exception. A line counts once, however often it holds the text.
    for (const auto &entry : fs::directory_iterator(fs::path(logDir_) / "log", ec)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

} // namespace movira::e2e
