/*
 * Wraps one frame queue in eight callables that pass its results through unchanged. Each lambda
 * copies the shared pointer, so the queue outlives its decoder while a callable remains, and reads
 * then still report an abort as -1.
 */
#include "decoder/ZoFrameAccesses.h"

#include "decoder/ZoFrameQueue.h"

namespace movira {

std::shared_ptr<ZoFrameAccesses> ZoFrameAccesses::Of(const std::shared_ptr<ZoFrameQueue> &queue)
{
    auto accesses = std::make_shared<ZoFrameAccesses>();
    std::shared_ptr<ZoFrameQueue> q = queue;
    accesses->size = [q]() { return q->Size(); };
    accesses->peek = [q](std::shared_ptr<ZoFrame> &out) { return q->Peek(out); };
    accesses->peekNext = [q](std::shared_ptr<ZoFrame> &out) { return q->PeekNext(out); };
    accesses->peekLast = [q](std::shared_ptr<ZoFrame> &out) { return q->PeekLast(out); };
    accesses->peekReadable = [q](std::shared_ptr<ZoFrame> &out) { return q->PeekReadable(out); };
    accesses->next = [q]() { return q->Next(); };
    accesses->waitWritable = [q]() { return q->WaitWritable(); };
    // Bound to the plain Push, which does not test for an abort.
    accesses->push = [q](const std::shared_ptr<ZoFrame> &frame) { return q->Push(frame); };
    return accesses;
}

} // namespace movira
