#pragma once
// Fixtures of the decoder tests: clips made by ffmpeg, inputs opened from them,
// their packets read with av_read_frame, packet accesses bound to one queue, and
// a presenter stand-in that takes every frame out of a frame queue.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoder/ZoFrameQueue.h"
#include "reader/ZoPacket.h"
#include "reader/ZoPacketAccesses.h"
#include "reader/ZoPacketQueue.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace movira::test {

// 2 s of 160x120 H.264 at 25 fps (B-frames, a key frame every 25) and 48 kHz AAC
// in the given container ("mp4", "ts", "flv").
std::string AvClip(const std::string &container);
// As AvClip in mp4, with MPEG-4 part 2 video: its codec gives no frame rate of
// its own, so the stream's rates are all there is.
std::string Mpeg4Clip();
// 2 s of 44.1 kHz MP3 with a JPEG cover picture (an attached picture stream).
std::string Mp3CoverClip();
// 1 s of 48 kHz AAC as raw ADTS.
std::string AdtsClip();

// Opened and probed; closed by the last holder.
std::shared_ptr<AVFormatContext> OpenInput(const std::string &path);
int BestStream(const AVFormatContext *ic, AVMediaType type);

// The number of frames that ffprobe decodes from the stream ("v:0", "a:0").
int DecodedFrameCount(const std::string &path, const std::string &stream);

// Every packet of one stream, in file order.
std::vector<std::shared_ptr<ZoPacket>> ReadStreamPackets(AVFormatContext *ic, int streamIndex);

// Queues entries as the read thread does (stamped with the queue's serial).
void Put(ZoPacketQueue &queue, const std::shared_ptr<ZoPacket> &entry);

// getPacket and getPacketCount of one started queue.
std::shared_ptr<ZoPacketAccesses> QueueAccesses(ZoPacketQueue &queue);

// Polls pred until it holds; false on time-out.
bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

// Takes every frame out of a frame queue on a thread of its own, as a presenter
// does, and records it. With a limit it stops taking once it has that many.
class FrameSink {
public:
    struct Seen {
        int32_t serial;
        double pts;
        double duration;
    };

    explicit FrameSink(std::shared_ptr<ZoFrameQueue> queue, size_t limit = SIZE_MAX);
    ~FrameSink(); // aborts the queue and joins

    void SetLimit(size_t limit);
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;
    std::vector<Seen> Frames() const;

private:
    void Run();

    std::shared_ptr<ZoFrameQueue> queue_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Seen> frames_;
    size_t limit_;
    bool quit_ = false;
    std::thread thread_;
};

} // namespace movira::test
