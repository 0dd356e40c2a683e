#pragma once
// The eight operations of one frame queue, handed to the presenter that reads
// it. Each callable holds a share of the queue, so the queue lives as long as
// any holder of the accesses.
#include <cstdint>
#include <functional>
#include <memory>

#include "decoder/ZoFrame.h"

namespace movira {

class ZoFrameQueue;

struct ZoFrameAccesses {
    // The accesses of one queue, each holding a share of it.
    static std::shared_ptr<ZoFrameAccesses> Of(const std::shared_ptr<ZoFrameQueue> &queue);


    std::function<int32_t()> size;                                   // ZoFrameQueue::Size
    std::function<int32_t(std::shared_ptr<ZoFrame> &)> peek;         // ZoFrameQueue::Peek
    std::function<int32_t(std::shared_ptr<ZoFrame> &)> peekNext;     // ZoFrameQueue::PeekNext
    std::function<int32_t(std::shared_ptr<ZoFrame> &)> peekLast;     // ZoFrameQueue::PeekLast
    std::function<int32_t(std::shared_ptr<ZoFrame> &)> peekReadable; // ZoFrameQueue::PeekReadable
    std::function<int32_t()> next;                                   // ZoFrameQueue::Next
    std::function<int32_t()> waitWritable;                           // ZoFrameQueue::WaitWritable
    std::function<int32_t(const std::shared_ptr<ZoFrame> &)> push;   // ZoFrameQueue::Push
};

} // namespace movira
