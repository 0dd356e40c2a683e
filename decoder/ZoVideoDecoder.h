#pragma once
// Decoder of the video stream: its thread "Video Decoder" fills a queue of 3
// frames, attaches the sync contents of SEI messages, drops flagless packets
// after a live catch-up flush, and counts frames for the statistics.
#include <atomic>
#include <cstdint>

#include <deque>
#include <vector>

#include "decoder/SeiExtraction.h"
#include "decoder/ZoDecoder.h"

namespace movira {

class ZoVideoDecoder final : public ZoDecoder {
public:
    ZoVideoDecoder(std::shared_ptr<AVFormatContext> formatContext, int32_t streamIndex,
                   std::shared_ptr<SDL_cond> continueReadCond, std::shared_ptr<ZoSerial> serial,
                   std::shared_ptr<ZoPacketAccesses> packetAccesses, bool lowDelay);
    ~ZoVideoDecoder() override;

    const char *GetName() override { return "Video Decoder"; }
    int32_t DecodeThreadFunc() override;
    int32_t DoFFmpegDecode(AVFrame *frame, AVSubtitle *subtitle, int32_t &gotFrame, AVPacket *packet,
                           SyncItemList *items) override;

    static constexpr int32_t kFrameQueueSize = 3;
    // Sync contents waiting for their frames, at most: packets that carry
    // some, and their bytes (contents, ids and the records). Beyond either,
    // the oldest are dropped as the next ones come.
    static constexpr size_t kMaxPendingSync = 64;
    static constexpr size_t kMaxPendingSyncBytes = 4u << 20;

    // Statistics window, shared with the sampler: it takes frameCount and
    // ptsDeltaSumMs with an exchange to 0 and writes lastStatTimeMs (0 = closed).
    std::atomic<uint32_t> frameCount{0};
    std::atomic<int32_t> ptsDeltaSumMs{0};
    int64_t lastPtsMs = 0; // decode thread only
    std::atomic<int64_t> lastStatTimeMs{0};

private:
    // Appends the sync contents of the packet's SEI messages to items.
    void CollectSyncItems(const AVPacket &packet, SyncItemList &items);
    // Queues the contents of a packet not sent yet, within the bounds.
    void AddPendingSync(SyncItemList items);
    // Moves into items the sync contents that go with the frame of the codec's
    // tag and time stamp pts: those of its own packet, and those of earlier
    // packets that can no longer make a frame.
    void TakeSyncItems(int64_t tag, int64_t pts, SyncItemList *items);
    // How many packets the codec may take in after a picture's packet before
    // that picture comes out.
    int64_t ReorderDepth() const;
    // Counts a queued frame into the statistics window.
    void CountFrame(double pts);

    bool haveLastPts = false; // lastPtsMs comes from a real frame
    std::vector<SeiPayload> seiPayloads; // reused for every packet

    // Sync contents wait here for the frame of their packet: the codec may
    // hold several packets (frame threads, reordering) before a frame comes
    // out, and with reordering (B-frames) a later packet's frame may come out
    // first. Each packet sent is tagged with the next number, which the codec
    // hands back on its frame. Contents of packets dropped unsent go with the
    // next packet sent: until then their tag is 0.
    struct PendingSync {
        int64_t seq;
        int64_t pts; // of the packet
        int32_t serial;
        SyncItemList items;
        size_t bytes;
    };
    std::deque<PendingSync> pendingSync;
    size_t pendingSyncBytes = 0;
    int64_t packetSeq = 0;
    int64_t handOnThrough = 0; // contents of packets up to this tag go with the next frame
};

} // namespace movira
