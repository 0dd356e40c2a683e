#pragma once
// Playback generation counter shared by the reader, its queues, the decoders and
// the clocks. The reader stores 1 at every start and raises it after each
// successful seek; everyone else only reads it.
#include <atomic>
#include <cstdint>

namespace movira {

class ZoSerial {
public:
    int32_t Get() const noexcept { return value.load(std::memory_order_acquire); }
    void Set(int32_t v) noexcept { value.store(v, std::memory_order_release); }
    // Returns the raised value.
    int32_t Increment() noexcept { return value.fetch_add(1, std::memory_order_acq_rel) + 1; }

    std::atomic<int32_t> value{0};
};

} // namespace movira
