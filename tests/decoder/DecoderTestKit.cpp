/*
 * Makes the media and the helpers that the decoder tests are built from. Clips are encoded by
 * ffmpeg, opened and probed with libavformat, and split into packets that a test queues and a
 * decoder reaches through the access callbacks. On the far side a sink thread peeks at a frame,
 * records its serial, pts and duration under a mutex and then takes it out of the frame queue. One
 * condition variable tells a waiting test of recorded frames and the sink's thread of a new limit
 * or its end.
 */
#include "DecoderTestKit.h"

#include <cstdio>

#include "reader/ZoStreamReader.h"
#include "support/TestSupport.h"

namespace movira::test {

std::string AvClip(const std::string &container)
{
    return MakeMedia("decoder-av." + container,
                     "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=r=48000 -t 2 "
                     "-c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p -c:a aac");
}

std::string Mpeg4Clip()
{
    return MakeMedia("decoder-mpeg4.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=r=48000 -t 2 "
                                          "-c:v mpeg4 -bf 2 -g 25 -c:a aac");
}

std::string Mp3CoverClip()
{
    return MakeMedia("decoder-cover.mp3", "-f lavfi -i sine=r=44100:duration=2 "
                                          "-f lavfi -i color=red:size=64x64:rate=1:duration=1 -map 0:a -map 1:v "
                                          "-c:a libmp3lame -c:v mjpeg -disposition:v attached_pic -id3v2_version 3");
}

std::string AdtsClip() { return MakeMedia("decoder-a.aac", "-f lavfi -i sine=r=48000 -t 1 -c:a aac"); }

std::shared_ptr<AVFormatContext> OpenInput(const std::string &path)
{
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    // Ownership passes to the shared pointer before probing, so the early return below also hands
    // the context to the deleter.
    std::shared_ptr<AVFormatContext> input(ic, ic_deleter);
    if (avformat_find_stream_info(ic, nullptr) < 0) return nullptr;
    return input;
}

int BestStream(const AVFormatContext *ic, AVMediaType type)
{
    return av_find_best_stream(const_cast<AVFormatContext *>(ic), type, -1, -1, nullptr, 0);
}

int DecodedFrameCount(const std::string &path, const std::string &stream)
{
    const std::string cmd = "ffprobe -v error -select_streams " + stream +
                            " -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe) return -1;
    int count = -1;
    if (std::fscanf(pipe, "%d", &count) != 1) count = -1;
    pclose(pipe);
    return count;
}

std::vector<std::shared_ptr<ZoPacket>> ReadStreamPackets(AVFormatContext *ic, int streamIndex)
{
    std::vector<std::shared_ptr<ZoPacket>> packets;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == streamIndex) {
            auto entry = std::make_shared<ZoPacket>();
            // Moving the reference leaves pkt blank, so the unref below does nothing for a kept
            // packet and frees the data of one from another stream.
            av_packet_move_ref(&entry->pkt, pkt);
            packets.push_back(entry);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return packets;
}

void Put(ZoPacketQueue &queue, const std::shared_ptr<ZoPacket> &entry)
{
    queue.Lock();
    queue.PacketQueuePutPrivate(entry);
    queue.Unlock();
}

std::shared_ptr<ZoPacketAccesses> QueueAccesses(ZoPacketQueue &queue)
{
    auto accesses = std::make_shared<ZoPacketAccesses>();
    // The queue is captured by reference and must outlive the accesses. The last argument is
    // ignored, so every request is served from this queue.
    accesses->getPacket = [&queue](std::shared_ptr<ZoPacket> &out, int32_t block, int32_t) {
        return queue.PacketQueueGet(out, block);
    };
    accesses->getPacketCount = [&queue](int32_t) { return queue.PacketCount(); };
    accesses->getCachedDurationMs = [](int32_t, bool) { return 0; };
    return accesses;
}

bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The thread starts while the members are being initialised. thread_ is declared last, so the
// mutex, the condition variable, frames_ and quit_ are ready before Run can touch them.
FrameSink::FrameSink(std::shared_ptr<ZoFrameQueue> queue, size_t limit)
    : queue_(std::move(queue)), limit_(limit), thread_([this] { Run(); })
{
}

FrameSink::~FrameSink()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    // Run may be blocked in PeekReadable on an empty queue, where changed_ can't reach it; without
    // the abort the join could wait forever.
    queue_->Abort();
    thread_.join();
}

void FrameSink::SetLimit(size_t limit)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = limit;
    }
    changed_.notify_all();
}

bool FrameSink::WaitForCount(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

std::vector<FrameSink::Seen> FrameSink::Frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

void FrameSink::Run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // With a limit of 3 the thread parks here after its third frame and leaves later ones
            // in the queue until SetLimit raises the limit or the destructor sets quit_.
            changed_.wait(lock, [this] { return quit_ || frames_.size() < limit_; });
            if (quit_) return;
        }
        std::shared_ptr<ZoFrame> frame;
        if (queue_->PeekReadable(frame) < 0) {
            // Aborted by a stop: wait for a restart or the end of the test.
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, std::chrono::milliseconds(5), [this] { return quit_; })) return;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back({frame->serial, frame->pts, frame->duration});
        }
        changed_.notify_all();
        // Recorded first, removed second: WaitForCount can return while the frame it counted is
        // still in the queue.
        queue_->Next();
    }
}

} // namespace movira::test
