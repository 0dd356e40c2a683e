#pragma once
// Records the messages a player delivers (code, arguments, delivering thread);
// a test waits for a code while it pumps its own thread, as an application's
// message loop would.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "api/movira_api.h"

namespace movira::test {

struct RecordedMessage {
    int what;
    int arg1;
    int arg2;
    std::thread::id thread;
};

class ApiMessageRecorder {
public:
    // The process's recorder; Callback is what the tests register.
    static ApiMessageRecorder &Instance();
    static void Callback(MVR_HANDLE handle, struct_MVR_MESSAGE message);

    std::vector<RecordedMessage> Messages();
    std::vector<int> Codes();
    int Count(int what);
    void Clear();
    // Waits until a message with this code has arrived (counting from the
    // start) or the time is up; pump, when given, runs between short waits.
    bool WaitFor(int what, std::chrono::milliseconds timeout, const std::function<void()> &pump = {});

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<RecordedMessage> messages_;
};

} // namespace movira::test
