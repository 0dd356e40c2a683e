#pragma once
// A compressed packet as it travels from the read thread through a packet queue
// to a decoder. Always held through std::shared_ptr: the reader, the queue and
// the decoder share one entry, and the last holder releases the packet.
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace movira {

// The one flush packet of the process. A queue never holds it; a flush entry is
// a ZoPacket whose pkt is a copy of it. Its data pointer is a marker that no
// real packet can carry, set at load time (constant initialisation), so no entry
// can be mistaken for a flush entry before the first queue exists.
extern const AVPacket flush_pkt;

// The one test for a flush entry.
inline bool IsFlushPacket(const AVPacket &pkt) noexcept { return pkt.data == flush_pkt.data; }

// End-of-input entry: no data and size 0.
inline bool IsNullPacket(const AVPacket &pkt) noexcept { return pkt.data == nullptr && pkt.size == 0; }

struct ZoPacket {
    // Zero-filled: pts and dts are 0 (not AV_NOPTS_VALUE), as for a null entry.
    ZoPacket() = default;
    ~ZoPacket();
    ZoPacket(const ZoPacket &) = delete;
    ZoPacket &operator=(const ZoPacket &) = delete;

    // A new flush entry (a copy of flush_pkt).
    static std::shared_ptr<ZoPacket> MakeFlush();

    bool IsFlush() const noexcept { return IsFlushPacket(pkt); }
    bool IsNull() const noexcept { return IsNullPacket(pkt); }

    AVPacket pkt{};
    int32_t serial = 0; // generation under which the entry was queued
};

} // namespace movira
