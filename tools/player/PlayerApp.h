#pragma once
// The player program: one player in one X11 window, driven by keys, printing
// every message of the library as a line.
#include <atomic>
#include <chrono>
#include <mutex>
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
    void Say(const std::string &text);
    void HandleKey(const std::string &key);
    void TakeSnapshot(const std::string &path);
    void PollStandardInput();
    int Finish(int status, const std::string &why);

    PlayerOptions options_;
    PlayerWindow window_;
    MVR_HANDLE handle_ = nullptr;
    std::chrono::steady_clock::time_point start_;
    std::mutex printMutex_;
    std::atomic<bool> errorSeen_{false};
    std::atomic<bool> completed_{false};
    std::atomic<bool> frameShown_{false};
    bool quit_ = false;
    bool stdinOpen_ = true;
    bool muted_ = false;
    double volume_ = 1.0;
    bool snapshotPending_ = false;
    int snapshotCount_ = 0;

    static std::atomic<PlayerApp *> instance_;
};

} // namespace movira::player
