#pragma once
// The player program: one player in one X11 window, driven by keys, printing
// every message of the library as a line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "PlayerOptions.h"
#include "PlayerWindow.h"
#include "api/movira_api.h"

namespace movira::player {

class PlayerApp {
public:
    explicit PlayerApp(PlayerOptions options);
    ~PlayerApp();
    PlayerApp(const PlayerApp &) = delete;
    PlayerApp &operator=(const PlayerApp &) = delete;

    // Plays until the end, an error, the quit key or the duration; returns the exit status.
    int Run();

private:
    static void OnMessage(MVR_HANDLE handle, struct_MVR_MESSAGE message);
    // Registered from a seek until its landing is reported.
    static void OnVideoFrame(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *frame);
    void Say(const std::string &text);
    void HandleKey(const std::string &key);
    bool TakeSnapshot(const std::string &path);
    void PollStandardInput();
    void ReportSeekLanding();
    // Where the library writes its log: the --log-dir, or the program's directory.
    std::string LogFolder() const;
    void ShutDownPlayer();
    int Finish(int status, const std::string &why);
    // An error exit after the library's log was opened: the message says where it is.
    int Fail(const std::string &why);

    PlayerOptions options_;
    PlayerWindow window_;
    MVR_HANDLE handle_ = nullptr;
    std::chrono::steady_clock::time_point start_;
    std::mutex printMutex_;
    std::atomic<bool> errorSeen_{false};
    std::atomic<bool> completed_{false};
    std::atomic<bool> frameShown_{false};
    std::atomic<bool> soundPlayed_{false};
    std::atomic<bool> seekCompleted_{false};
    // --duration counts from the first frame shown or heard, not from the
    // program's start (making the sample and preparing take their time).
    std::optional<std::chrono::steady_clock::time_point> playingSince_;
    // The pause key's own state: a seek made while paused leaves the library
    // in state seeking until it resumes.
    bool userPaused_ = false;
    std::optional<int64_t> seekTarget_; // until the landing is reported
    // Set once the seek has completed: frames shown from then on are of the new position.
    bool landingArmed_ = false;
    std::optional<int64_t> landedAt_; // the position of the first such frame
    bool quit_ = false;
    bool stdinOpen_ = true;
    bool muted_ = false;
    double volume_ = 1.0;
    bool snapshotPending_ = false;
    int snapshotCount_ = 0;

    static std::atomic<PlayerApp *> instance_;
};

} // namespace movira::player
