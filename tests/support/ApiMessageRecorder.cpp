/*
 * Collects the messages delivered to a plain callback in one process-wide list that tests can
 * query from another thread. The callback appends under the mutex and wakes a waiting test, while
 * the queries work on a copy taken under the same mutex. Since the list outlives a single test, it
 * has to be cleared before old messages could satisfy a new wait.
 */
#include "ApiMessageRecorder.h"

#include <algorithm>

namespace movira::test {

ApiMessageRecorder &ApiMessageRecorder::Instance()
{
    static ApiMessageRecorder recorder;
    return recorder;
}

void ApiMessageRecorder::Callback(MVR_HANDLE, struct_MVR_MESSAGE message)
{
    ApiMessageRecorder &r = Instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.messages_.push_back({message.what, message.arg1, message.arg2, std::this_thread::get_id()});
    r.arrived_.notify_all();
}

std::vector<RecordedMessage> ApiMessageRecorder::Messages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<int> ApiMessageRecorder::Codes()
{
    std::vector<int> codes;
    for (const RecordedMessage &m : Messages()) codes.push_back(m.what);
    return codes;
}

int ApiMessageRecorder::Count(int what)
{
    std::vector<int> codes = Codes();
    return static_cast<int>(std::count(codes.begin(), codes.end(), what));
}

void ApiMessageRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

bool ApiMessageRecorder::WaitFor(int what, std::chrono::milliseconds timeout, const std::function<void()> &pump)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    auto seen = [&] {
        return std::any_of(messages_.begin(), messages_.end(), [&](const RecordedMessage &m) { return m.what == what; });
    };
    // The list is checked before the clock, so even a zero time-out finds a message already there.
    while (!seen()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (pump) {
            // A pump may deliver a message on this very thread; the callback then locks the same
            // non-recursive mutex and would deadlock if it were still held.
            lock.unlock();
            pump();
            lock.lock();
        } else {
            arrived_.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
    return true;
}

} // namespace movira::test
