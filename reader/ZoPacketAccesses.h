#pragma once
// The reader's packet accesses, handed to the decoders and the core. They are
// bound to the reader without keeping it alive: holders stop using them before
// the reader goes.
#include <cstdint>
#include <functional>
#include <memory>

#include "reader/ZoPacket.h"

namespace movira {

struct ZoPacketAccesses {
    // (out entry, block, stream index) -> 1 taken, 0 empty, -1 aborted or no such queue.
    std::function<int32_t(std::shared_ptr<ZoPacket> &, int32_t, int32_t)> getPacket;
    // (stream index) -> entries queued, -1 when there is no such queue.
    std::function<int32_t(int32_t)> getPacketCount;
    // (stream index, video time base) -> buffered span in ms; 0 while a mark is unset.
    std::function<int32_t(int32_t, bool)> getCachedDurationMs;
};

} // namespace movira
