#pragma once
// Bounded queue of decoded frames from one decode thread to one presenter. It
// blocks the producer while full and can keep the frame taken last, so that the
// video display can draw it again and snapshot it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "decoder/ZoFrame.h"
#include "reader/SdlDeleters.h"

namespace movira {

class ZoFrameQueue {
public:
    // capacity above kMaxCapacity is clamped; check initialized afterwards.
    ZoFrameQueue(int32_t capacity, bool keepLastFrame);
    ~ZoFrameQueue();
    ZoFrameQueue(const ZoFrameQueue &) = delete;
    ZoFrameQueue &operator=(const ZoFrameQueue &) = delete;

    // Number of queued frames (the kept last frame does not count).
    int32_t Size();
    // 1 and out = oldest frame; 0 when empty; -1 when aborted. out is untouched unless 1.
    int32_t Peek(std::shared_ptr<ZoFrame> &out);
    // As Peek, for the second-oldest frame.
    int32_t PeekNext(std::shared_ptr<ZoFrame> &out);
    // out = the frame kept by Next (possibly empty): 1 when it holds one, else 0; -1 when aborted.
    int32_t PeekLast(std::shared_ptr<ZoFrame> &out);
    // Waits for a frame: 1 and out = oldest frame, -1 when aborted.
    int32_t PeekReadable(std::shared_ptr<ZoFrame> &out);
    // Removes the oldest frame (keeping it as last when asked to): 1, or 0 when empty.
    int32_t Next();
    // Waits for room: 1, or -1 when aborted.
    int32_t WaitWritable();
    // Appends without any test: the producer calls WaitWritable first. Always 1.
    int32_t Push(const std::shared_ptr<ZoFrame> &frame);
    // The decode threads' append: under the same lock, drops the frame when the
    // queue was aborted since WaitWritable, so it cannot survive into the next
    // playback. 1 appended, -1 dropped.
    int32_t PushUnlessAborted(const std::shared_ptr<ZoFrame> &frame);
    // Stops the queue: waits end, reads report -1, queued frames go (last stays).
    void Abort();
    // Clears the abort; frames still queued stay.
    void Restart();

    static constexpr int32_t kMaxCapacity = 16;

    std::deque<std::shared_ptr<ZoFrame>> frames; // oldest first
    std::shared_ptr<ZoFrame> last;
    SdlMutexPtr mutex;
    SdlCondPtr cond;
    int32_t maxSize = 0;
    bool keepLast = false;
    std::atomic<bool> abortRequest{false};
    bool initialized = false;
};

} // namespace movira
