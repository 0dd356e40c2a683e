/*
 * Plays one input in a window: Run checks the display, opens the window, sets the player up and
 * then loops on one thread over the library's pump, window events, typed keys and the conditions
 * for ending. The library's message callback runs on other threads, so it only prints and sets
 * atomic flags, which the loop acts on in its next turn. A seek is followed through several turns,
 * from the key to the first frame of the new position. Once the player exists, each return of Run
 * goes through Finish, which shuts it down before the closing line is printed.
 */
#include "PlayerApp.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ImageFile.h"
#include "MessageText.h"
#include "SampleMedia.h"
#include "platform/movira_platform.h"

namespace movira::player {

// The library's callbacks are static functions and find the app through this pointer, so only one
// PlayerApp can be served at a time.
std::atomic<PlayerApp *> PlayerApp::instance_{nullptr};

namespace {

// The handler does no more than set this flag; the loop in Run reads it once per turn and shuts
// down in the normal way.
volatile std::sig_atomic_t interrupted = 0;

void OnSignal(int) { interrupted = 1; }

const char *const kXvfbHint = "Run it under a virtual X server, for example:\n"
                              "  xvfb-run -a movira-player [options] [URL]\n"
                              "(xvfb-run comes with Debian's xvfb package.)";

} // namespace

PlayerApp::PlayerApp(PlayerOptions options) : options_(std::move(options)), start_(std::chrono::steady_clock::now())
{
    instance_ = this;
    muted_ = options_.mute;
    volume_ = options_.volume.value_or(1.0);
    snapshotPending_ = !options_.snapshotFile.empty();
}

PlayerApp::~PlayerApp()
{
    // Finish has normally cleared handle_ by now; this covers leaving Run by an exception.
    // instance_ is cleared afterwards, so that messages posted during the shutdown still find the
    // app.
    if (handle_) Mvr_Shutdown(handle_);
    instance_ = nullptr;
}

void PlayerApp::Say(const std::string &text)
{
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Called from the library's threads and from Run's; the lock keeps each line whole. The time
    // is taken before the lock, so the stamps of two threads may appear slightly out of order.
    std::lock_guard lock(printMutex_);
    std::printf("[%8.3f s] %s\n", seconds, text.c_str());
    std::fflush(stdout);
}

void PlayerApp::OnMessage(MVR_HANDLE, struct_MVR_MESSAGE message)
{
    // Runs on the library's threads (player, read, window, audio): print and flag only.
    PlayerApp *app = instance_.load();
    if (!app) return;
    app->Say(MessageText::Describe(message) + "  thread " + std::to_string(syscall(SYS_gettid)));
    if (message.what == MVR_MSG_ERROR) app->errorSeen_ = true;
    if (message.what == MVR_MSG_COMPLETED) app->completed_ = true;
    if (message.what == MVR_MSG_VIDEO_RENDERING_START) app->frameShown_ = true;
    if (message.what == MVR_MSG_AUDIO_RENDERING_START) app->soundPlayed_ = true;
    if (message.what == MVR_MSG_SEEK_COMPLETED) app->seekCompleted_ = true;
}

void PlayerApp::OnVideoFrame(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *)
{
    // Runs inside this thread's pump, right after the display set the video
    // clock to the newly shown frame: the position is that frame's own.
    PlayerApp *app = instance_.load();
    // Only the first frame after arming counts; later ones must not replace the landing position.
    if (!app || !app->landingArmed_ || app->landedAt_) return;
    app->landedAt_ = Mvr_GetCurrentPlaybackTime(handle);
}

std::string PlayerApp::LogFolder() const
{
    std::string dir = options_.logDir;
    if (dir.empty()) {
        char self[PATH_MAX];
        // readlink adds no terminating zero, so the length n sets the end. A program at
        // /opt/movira/movira-player gives /opt/movira/log/; if the link cannot be read, the result
        // is ./log/.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return dir + "/log/";
}

void PlayerApp::ShutDownPlayer()
{
    // Clearing handle_ makes a second call do nothing, which Run relies on when it shuts down
    // early and then calls Fail.
    if (!handle_) return;
    Mvr_Stop(handle_);
    Mvr_Shutdown(handle_);
    handle_ = nullptr;
}

int PlayerApp::Finish(int status, const std::string &why)
{
    // The shutdown comes first, so that the messages it causes are printed before the closing
    // line. An error goes to standard output, in order with the messages, and to standard error as
    // well.
    ShutDownPlayer();
    if (status == 0) {
        Say("movira-player: " + why);
    } else {
        Say("movira-player: error: " + why);
        std::fprintf(stderr, "movira-player: error: %s\n", why.c_str());
    }
    return status;
}

int PlayerApp::Fail(const std::string &why)
{
    return Finish(1, why + " (see the library's log in " + LogFolder() + ")");
}

// The status is 0 for a normal end, an interrupt or a quit, 1 for a failure of the sample, the
// player or the snapshot, and 2 when there is no usable display.
int PlayerApp::Run()
{
    // Checked before the sample is asked for, so that a run without a display ends at once.
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::fprintf(stderr, "movira-player: no X display: DISPLAY is not set.\n%s\n", kXvfbHint);
        return 2;
    }
    std::string url = options_.url;
    if (url.empty()) {
        std::string error;
        url = SampleMedia::Path(error);
        if (url.empty()) {
            std::fprintf(stderr, "movira-player: error: %s\n", error.c_str());
            return 1;
        }
    }
    std::string error;
    if (!window_.Open(options_.width, options_.height, "Movira player - " + url, error)) {
        std::fprintf(stderr, "movira-player: %s \"%s\".\n%s\n", error.c_str(), display, kXvfbHint);
        return 2;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    Say(std::string("movira-player: libMovira ") + Mvr_GetSDKVersion() + ", playing " + url + " with buffer strategy " +
        std::to_string(options_.bufferStrategy));
    if (!options_.quiet)
        Say("movira-player: keys: space pause/resume, left/right seek -/+10 s, m mute, +/- volume, s snapshot, q quit");

    if (Mvr_Create(options_.logDir.empty() ? nullptr : options_.logDir.c_str(), &handle_) != 0) {
        // With the handle cleared, Finish makes no library call on a player that was not created.
        handle_ = nullptr;
        return Finish(1, "Mvr_Create failed: no log can be opened in " + LogFolder());
    }
    // Registered before the input is set, so that messages of the preparation are seen too.
    Mvr_RegisterMessageCB(handle_, OnMessage);
    if (options_.playbackTimeoutSeconds) Mvr_SetPlaybackTimeout(handle_, *options_.playbackTimeoutSeconds);
    if (options_.volume) Mvr_SetVolume(handle_, static_cast<float>(*options_.volume));
    if (options_.mute) Mvr_SetMute(handle_, true);
    // param points into url, a local of Run that outlives the player, since Finish shuts the
    // player down before Run returns.
    ST_MVR_PARAM param{url.c_str(), options_.bufferStrategy};
    if (Mvr_InitParam(handle_, &param) != 0) return Fail("Mvr_InitParam refused the URL or the strategy");
    ST_MVR_RECT rect{0, 0, window_.Width(), window_.Height()};
    if (Mvr_SetDisplay(handle_, reinterpret_cast<HWND>(window_.Id()), &rect) != 0)
        return Fail("Mvr_SetDisplay refused the window");
    if (Mvr_PrepareToPlay(handle_) != 0) return Fail("Mvr_PrepareToPlay failed");
    // Waits for the preparation; this thread then owns the video's timer window.
    if (Mvr_Start(handle_) != 0) {
        // A failed preparation may end Mvr_Start before its MVR_MSG_ERROR has
        // been posted; the shutdown waits for the player thread, which posts it.
        ShutDownPlayer();
        return Fail(errorSeen_ ? "MVR_MSG_ERROR: the input could not be played"
                               : "Mvr_Start failed: the player was not prepared");
    }

    auto nextSnapshotCheck = std::chrono::steady_clock::now();
    while (!quit_) {
        MvrPlatform_PumpMessages(5);
        std::string key;
        // Takes all waiting events before going on. A close request or quit key does not leave the
        // loop here: the rest of the turn still runs, so an error seen in it still decides the
        // exit status.
        for (auto event = window_.Poll(key); event != PlayerWindow::Event::Nothing; event = window_.Poll(key)) {
            if (event == PlayerWindow::Event::Key) HandleKey(key);
            if (event == PlayerWindow::Event::CloseRequested) quit_ = true;
            if (event == PlayerWindow::Event::Resized) {
                ST_MVR_RECT size{0, 0, window_.Width(), window_.Height()};
                Mvr_SetDisplay(handle_, reinterpret_cast<HWND>(window_.Id()), &size);
            }
        }
        PollStandardInput();
        if (errorSeen_)
            return Fail("MVR_MSG_ERROR: the playback failed");
        if (interrupted) return Finish(0, "interrupted");
        auto now = std::chrono::steady_clock::now();
        // Set once, by the first picture or sound. With a duration of 5 and a first frame 1.8 s
        // after the start, the player quits at about 6.8 s.
        if (!playingSince_ && (frameShown_ || soundPlayed_)) playingSince_ = now;
        ReportSeekLanding();
        // The position is asked for at most every 100 ms while a snapshot is waiting. The flag is
        // cleared before the attempt, so it is made only once.
        if (snapshotPending_ && frameShown_ && now >= nextSnapshotCheck) {
            nextSnapshotCheck = now + std::chrono::milliseconds(100);
            if (options_.snapshotAtSeconds <= 0 ||
                static_cast<double>(Mvr_GetCurrentPlaybackTime(handle_)) >= options_.snapshotAtSeconds) {
                snapshotPending_ = false;
                if (!TakeSnapshot(options_.snapshotFile)) return Fail("the snapshot was not written");
            }
        }
        // Comes after the snapshot step, so that a snapshot falling due in the same turn as the
        // end is still taken.
        if (completed_) {
            if (snapshotPending_) return Fail("the playback ended before the snapshot time; no snapshot");
            return Finish(0, "completed");
        }
        if (options_.quitAfterSeconds && playingSince_ &&
            std::chrono::duration<double>(now - *playingSince_).count() >= *options_.quitAfterSeconds)
            return Finish(0, "quit after the given duration");
    }
    return Finish(0, "quit");
}

// Takes key names from the window and single characters from standard input, hence both spellings
// such as "plus" and "+".
void PlayerApp::HandleKey(const std::string &key)
{
    if (key == "q" || key == "Escape") {
        quit_ = true;
    } else if (key == "space" || key == "p") {
        // After a seek made while paused the library's state is no longer PAUSED; userPaused_
        // still makes the next press resume.
        if (userPaused_ || Mvr_GetPlaybackState(handle_) == MVR_PLAYBACK_STATE_PAUSED) {
            Mvr_Resume(handle_);
            userPaused_ = false;
        } else {
            Mvr_Pause(handle_);
            // The library refuses to pause a live input and leaves the state as it was.
            userPaused_ = Mvr_GetPlaybackState(handle_) == MVR_PLAYBACK_STATE_PAUSED;
            if (!userPaused_) Say("movira-player: pause refused (a live input cannot be paused)");
        }
    } else if (key == "Left" || key == "Right" || key == "j" || key == "l") {
        int64_t delta = (key == "Left" || key == "j") ? -10 : 10;
        // Seeking back near the start stops at 0: from 4 s, Left gives max(0, -6) = 0.
        int64_t target = std::max<int64_t>(0, Mvr_GetCurrentPlaybackTime(handle_) + delta);
        Say("movira-player: seek to " + std::to_string(target) + " s (playback goes on from the key frame at or before it)");
        // The old seek's state is cleared before Mvr_SeekTo, because the completion is reported
        // from another thread and may arrive before the call returns; clearing it afterwards could
        // lose it.
        seekCompleted_ = false;
        seekTarget_.reset();
        landingArmed_ = false;
        landedAt_.reset();
        // The first frame shown after the seek tells where it landed.
        Mvr_RegisterGetVideoFrameCB(handle_, MVR_VIDEO_FORMAT_I420, OnVideoFrame);
        if (Mvr_SeekTo(handle_, target) != 0) {
            Mvr_RegisterGetVideoFrameCB(handle_, MVR_VIDEO_FORMAT_I420, nullptr);
            Say("movira-player: seek refused (a live input, or no duration)");
        } else {
            // Set only for an accepted seek; without a target ReportSeekLanding does nothing.
            seekTarget_ = target;
        }
    } else if (key == "m") {
        muted_ = !muted_;
        Mvr_SetMute(handle_, muted_);
        Say(std::string("movira-player: mute ") + (muted_ ? "on" : "off"));
    } else if (key == "plus" || key == "minus" || key == "+" || key == "-" || key == "KP_Add" || key == "KP_Subtract") {
        bool up = key == "plus" || key == "+" || key == "KP_Add";
        // The clamp absorbs the last partial step: 0.95 goes up to 1.0, not 1.05.
        volume_ = std::clamp(volume_ + (up ? 0.1 : -0.1), 0.0, 1.0);
        Mvr_SetVolume(handle_, static_cast<float>(volume_));
        char text[64];
        std::snprintf(text, sizeof text, "movira-player: volume %.1f", volume_);
        Say(text);
    } else if (key == "s") {
        // The name given with --snapshot is used again for each press and the file overwritten.
        // Otherwise the names count up from movira-snapshot-1.png in the current directory,
        // beginning anew with each run.
        std::string path = options_.snapshotFile.empty()
                               ? "movira-snapshot-" + std::to_string(++snapshotCount_) + ".png"
                               : options_.snapshotFile;
        TakeSnapshot(path);
    }
}

bool PlayerApp::TakeSnapshot(const std::string &path)
{
    ST_MVR_VIDEO_FRAME *frame = Mvr_GetSnapshot(handle_, MVR_SNAPSHOT_FORMAT_BGR24);
    if (!frame || !frame->data || frame->width < 1 || frame->height < 1) {
        Say("movira-player: no snapshot: no video frame shown yet");
        return false;
    }
    if (!ImageFile::WriteBgr24(path, frame->data, frame->width, frame->height)) {
        Say("movira-player: snapshot could not be written to " + path);
        return false;
    }
    Say("movira-player: snapshot " + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
        " written to " + path);
    return true;
}

// Called once per turn, after the pump. One turn arms the callback when the completion is seen,
// the pump of a later turn records a frame's position, and the call after that prints it, for
// example "seek landed at 47 s (asked for 50 s)".
void PlayerApp::ReportSeekLanding()
{
    if (!seekTarget_) return;
    if (!landingArmed_) {
        // Until a frame of the new position is shown the position is still the
        // old one. The library drops the frames of before the seek before it
        // reports the completion, so every frame shown from the next pump on
        // is of the new position, also the single frame of a paused seek.
        // (A sound-only input shows no frame: its landing is not reported.)
        if (seekCompleted_) landingArmed_ = true;
        return;
    }
    if (!landedAt_) return;
    // The callback is needed for this one frame only; the next seek registers it again.
    Mvr_RegisterGetVideoFrameCB(handle_, MVR_VIDEO_FORMAT_I420, nullptr);
    Say("movira-player: seek landed at " + std::to_string(*landedAt_) + " s (asked for " +
        std::to_string(*seekTarget_) + " s)");
    seekTarget_.reset();
    landingArmed_ = false;
    landedAt_.reset();
}

void PlayerApp::PollStandardInput()
{
    if (!stdinOpen_) return;
    pollfd p{0, POLLIN, 0};
    // A time-out of 0 returns at once, so that waiting for input never holds up the pump.
    if (poll(&p, 1, 0) <= 0) return;
    char buffer[256];
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) {
        stdinOpen_ = false; // end of input (or none, as under CI): keys come from the window only
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        char c = buffer[i];
        // A terminal normally hands over a line at Enter, so the line end is not a key. Each other
        // character is: "jj" seeks back twice, and whatever follows a "q" is dropped.
        if (c == '\n' || c == '\r') continue;
        HandleKey(c == ' ' ? "space" : std::string(1, c));
        if (quit_) return;
    }
}

} // namespace movira::player
