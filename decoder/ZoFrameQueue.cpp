/*
 * Passes decoded frames from a producer to a consumer under one SDL mutex. The producer calls
 * WaitWritable and then appends; the consumer peeks at the front and calls Next to remove it. Both
 * sides wait on the same condition, so an append, a removal and a restart each signal it, and an
 * abort wakes all waiters. Restart has to follow an abort before the queue can be used again.
 */
#include "decoder/ZoFrameQueue.h"

#include "util/CosLog.h"

namespace movira {

namespace {
constexpr const char *kTag = "ZODECODER";

// Holds the queue's SDL mutex for one scope.
class QueueLock {
public:
    explicit QueueLock(SDL_mutex *m) : mutex_(m) { SDL_LockMutex(mutex_); }
    ~QueueLock() { SDL_UnlockMutex(mutex_); }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;

private:
    SDL_mutex *mutex_;
};
} // namespace

ZoFrameQueue::ZoFrameQueue(int32_t capacity, bool keepLastFrame)
    : mutex(SDL_CreateMutex()), cond(SDL_CreateCond())
{
    if (!mutex) {
        Cos_LogPrintf("ZoFrameQueue::ZoFrameQueue", __LINE__, kTag, COS_LOG_ERR, "SDL_CreateMutex(): %s", SDL_GetError());
        // initialized stays false, and the methods test it before they touch the mutex.
        return;
    }
    if (!cond) {
        Cos_LogPrintf("ZoFrameQueue::ZoFrameQueue", __LINE__, kTag, COS_LOG_ERR, "SDL_CreateCond(): %s", SDL_GetError());
        return;
    }
    // A capacity of 20 becomes 16; zero and negative values pass unchanged.
    maxSize = capacity > kMaxCapacity ? kMaxCapacity : capacity;
    keepLast = keepLastFrame;
    initialized = true;
}

ZoFrameQueue::~ZoFrameQueue()
{
    frames.clear();
    mutex.reset();
    cond.reset();
    last.reset();
}

int32_t ZoFrameQueue::Size()
{
    if (!initialized) return 0;
    QueueLock lock(mutex.get());
    return static_cast<int32_t>(frames.size());
}

int32_t ZoFrameQueue::Peek(std::shared_ptr<ZoFrame> &out)
{
    // Tested without the lock, which the atomic flag allows. An abort that comes in just after
    // this test has emptied the queue by the time the lock is held, or empties it later, so the
    // result is 0 or a frame this caller shares.
    if (abortRequest) return -1;
    if (!initialized) return 0;
    QueueLock lock(mutex.get());
    if (frames.empty()) return 0;
    out = frames.front();
    return 1;
}

int32_t ZoFrameQueue::PeekNext(std::shared_ptr<ZoFrame> &out)
{
    if (abortRequest) return -1;
    if (!initialized) return 0;
    QueueLock lock(mutex.get());
    if (frames.size() < 2) return 0;
    out = frames[1];
    return 1;
}

int32_t ZoFrameQueue::PeekLast(std::shared_ptr<ZoFrame> &out)
{
    if (abortRequest) return -1;
    if (!initialized) return 0;
    {
        QueueLock lock(mutex.get());
        out = last;
    }
    return out ? 1 : 0;
}

int32_t ZoFrameQueue::PeekReadable(std::shared_ptr<ZoFrame> &out)
{
    if (!initialized) return -1;
    QueueLock lock(mutex.get());
    while (frames.empty() && !abortRequest) SDL_CondWait(cond.get(), mutex.get());
    // An abort wins over a frame that is queued.
    if (abortRequest) return -1;
    out = frames.front();
    return 1;
}

int32_t ZoFrameQueue::Next()
{
    if (!initialized) return 0;
    QueueLock lock(mutex.get());
    if (frames.empty()) return 0;
    // Replaces the frame kept before, which is freed once no one else holds it.
    if (keepLast) last = frames.front();
    frames.pop_front();
    SDL_CondSignal(cond.get());
    return 1;
}

// With a capacity of 9, the ninth queued frame makes the producer wait until Next brings the count
// down to 8. The room stays free afterwards only while there is a single producer, since the lock
// is released on return.
int32_t ZoFrameQueue::WaitWritable()
{
    if (!initialized) return -1;
    {
        QueueLock lock(mutex.get());
        // maxSize widened with its sign: a capacity of 0 or less waits until aborted.
        while (static_cast<int64_t>(frames.size()) >= static_cast<int64_t>(maxSize) && !abortRequest)
            SDL_CondWait(cond.get(), mutex.get());
    }
    return abortRequest ? -1 : 1;
}

int32_t ZoFrameQueue::Push(const std::shared_ptr<ZoFrame> &frame)
{
    if (!initialized) return 1;
    QueueLock lock(mutex.get());
    frames.push_back(frame);
    SDL_CondSignal(cond.get());
    return 1;
}

int32_t ZoFrameQueue::PushUnlessAborted(const std::shared_ptr<ZoFrame> &frame)
{
    if (!initialized) return -1;
    QueueLock lock(mutex.get());
    if (abortRequest) return -1;
    frames.push_back(frame);
    SDL_CondSignal(cond.get());
    return 1;
}

void ZoFrameQueue::Abort()
{
    if (!initialized) {
        abortRequest = true;
        return;
    }
    QueueLock lock(mutex.get());
    // Set under the lock, so that a waiter cannot test the flag, miss the broadcast and then sleep
    // on.
    abortRequest = true;
    frames.clear();
    // Every waiter must leave, whichever side it is on.
    SDL_CondBroadcast(cond.get());
}

void ZoFrameQueue::Restart()
{
    if (!initialized) {
        abortRequest = false;
        return;
    }
    QueueLock lock(mutex.get());
    abortRequest = false;
    SDL_CondSignal(cond.get());
}

} // namespace movira
