#include "reader/ZoPacket.h"

namespace movira {

namespace {
// The flush packet's data pointer; its address is all that matters.
constinit uint8_t flushMarker = 0;
} // namespace

constinit const AVPacket flush_pkt = {
    .buf = nullptr,
    .pts = AV_NOPTS_VALUE,
    .dts = AV_NOPTS_VALUE,
    .data = &flushMarker,
    .size = 0,
    .stream_index = 0,
    .flags = 0,
    .side_data = nullptr,
    .side_data_elems = 0,
    .duration = 0,
    .pos = -1,
    .opaque = nullptr,
    .opaque_ref = nullptr,
    .time_base = {0, 1},
};

ZoPacket::~ZoPacket()
{
    if (!IsFlushPacket(pkt)) av_packet_unref(&pkt);
}

std::shared_ptr<ZoPacket> ZoPacket::MakeFlush()
{
    auto entry = std::make_shared<ZoPacket>();
    entry->pkt = flush_pkt;
    return entry;
}

} // namespace movira
