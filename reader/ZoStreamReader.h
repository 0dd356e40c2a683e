#pragma once
// Pulls packets out of the opened input on "read_stream_thread" and distributes
// them into one packet queue per decoded stream (one video, one audio).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "reader/SdlDeleters.h"
#include "reader/ZoPacket.h"
#include "reader/ZoPacketAccesses.h"
#include "reader/ZoPacketQueue.h"
#include "reader/ZoSerial.h"
#include "util/MessageFn.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace movira {

class ZoStreamReader {
public:
    ZoStreamReader(std::shared_ptr<AVFormatContext> input, int32_t videoIndexIn, int32_t audioIndexIn);
    virtual ~ZoStreamReader();
    ZoStreamReader(const ZoStreamReader &) = delete;
    ZoStreamReader &operator=(const ZoStreamReader &) = delete;

    std::shared_ptr<ZoPacketAccesses> GetPacketAccesses();
    int32_t GetPacket(std::shared_ptr<ZoPacket> &out, int32_t block, int32_t streamIndex);
    int32_t GetPacketCount(int32_t streamIndex);
    int32_t GetCachedDurationMs(int32_t streamIndex, bool videoTimeBase);

    // Starts "read_stream_thread"; a thread that ended by itself is joined first,
    // and a start while the thread reads does nothing.
    bool StartRead();
    // Aborts the queues and joins the thread; does nothing when already stopped.
    // The thread's blocking call in progress is let finish for stopGrace, so that
    // neither the input's I/O context nor a network session (an RTSP connection
    // carrying interleaved RTP) is left in the middle of a message; only then is
    // it cut. StartRead and StopRead may come from two threads at once: each runs
    // whole, one after the other.
    void StopRead();
    // The owner's FFmpeg interrupt callback asks this besides IsTimeout: true when
    // the input's blocking call must end now. ownerAborting is the owner's own
    // stop request, which cuts every call but those of a running read thread:
    // StopRead cuts those itself, once the grace is over.
    bool CutsBlockingCall(bool ownerAborting) const;
    // Back-pressure test (only while infiniteBuffer is below 1).
    bool QueuesFull();
    // Asked by the core's FFmpeg interrupt callback during a blocking call.
    bool IsTimeout();
    // Live catch-up: drops queued packets older than ms (whole seconds) after
    // the packet each decoder took last.
    bool Flush(int32_t ms);

    // FFmpeg's control-message callback, registered for "vexa://" inputs.
    static int vexa_control_message_cb(AVFormatContext *s, int type, void *data, size_t dataSize);

    // Members that the core, the decoders and the presenters use directly.
    std::shared_ptr<SDL_cond> continueReadCond;
    SdlMutexPtr waitMutex;
    SdlThreadPtr readThread;
    std::unique_ptr<ZoPacketQueue> videoQueue;
    std::unique_ptr<ZoPacketQueue> audioQueue;
    std::shared_ptr<ZoSerial> serial;
    std::shared_ptr<AVFormatContext> ic;
    MessageFnHolder messageFn;
    int32_t audioIndex = -1;
    AVStream *audioStream = nullptr;
    int32_t videoIndex = -1;
    AVStream *videoStream = nullptr;
    std::string url;
    bool valid = false;
    std::atomic<bool> abortRequest{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> lastPaused{false};
    int32_t infiniteBuffer = -1;
    std::atomic<bool> eof{false};
    std::atomic<bool> readFinished{false}; // the thread ended on an error, a time-out or a disconnection
    std::atomic<int64_t> lastReadTime{0};  // µs, av_gettime_relative
    // Seek request: write seekPos, seekRel and seekFlags first, seekReq last;
    // then signal continueReadCond.
    std::atomic<bool> seekReq{false};
    std::atomic<int64_t> seekPos{0};
    std::atomic<int64_t> seekRel{0};
    std::atomic<int32_t> seekFlags{0};
    // Told on the read thread when a seek failed (no completion is posted);
    // set before the first StartRead.
    std::function<void()> seekFailedFn;
    bool queueAttachmentsReq = true;
    std::atomic<int64_t> lastReadPtsUs{0};
    std::atomic<uint32_t> audioBytes{0};
    std::atomic<uint32_t> videoBytes{0};
    std::atomic<uint32_t> videoPackets{0};
    std::atomic<int64_t> statWindowStartMs{0};
    bool firstAudioPacketPosted = false;
    bool firstVideoPacketPosted = false;
    std::atomic<int64_t> stallSince{0}; // µs, 0 when no stall runs
    std::atomic<bool> networkDisconnected{false};

    // The 30-second limits (no packet, announced stall), in µs. Tests shorten
    // them per reader, or for every reader made afterwards through
    // defaultTimeoutUs (for readers that a player creates).
    static constexpr int64_t kDefaultTimeoutUs = 30'000'000;
    inline static std::atomic<int64_t> defaultTimeoutUs{kDefaultTimeoutUs};
    std::atomic<int64_t> timeoutUs{defaultTimeoutUs.load()};
    // How long StopRead lets the read thread's call in progress finish.
    static constexpr std::chrono::milliseconds kStopGrace{1000};
    std::chrono::milliseconds stopGrace{kStopGrace};

private:
    static int ReadThreadFunc(void *reader);
    void ReadLoop();
    // What the thread does as it ends: the exit seek, and a pause at the server.
    void LeaveInput(bool exitSeek);
    void WaitForWakeUp();
    bool StreamHasEnough(int32_t index, const ZoPacketQueue *queue, const AVStream *stream) const;
    ZoPacketQueue *ChooseQueue(int32_t streamIndex) const;
    void QueuePacket(ZoPacketQueue &queue, const std::shared_ptr<ZoPacket> &entry);
    void PostMessage(int what) { messageFn.Post(what, 0, 0); }

    // Makes StartRead and StopRead whole against each other (the thread handle,
    // the queues' abort and the flags they set).
    std::mutex controlMutex;
    // The read thread runs its loop or its exit; cleared as it ends.
    std::atomic<bool> threadLive{false};
    std::mutex exitMutex;
    std::condition_variable exited;
    // The stop's grace ran out: the thread's calls are cut. Cleared by the next
    // start, which then rewinds the input, as the cut exit seek did not.
    std::atomic<bool> cutRequested{false};
    bool rewindFirst = false;
};

// The real-time input test: rtp, rtsp, sdp formats, or rtp:/udp: addresses.
bool is_realtime(const AVFormatContext *input);

// Deleter of the shared input: closes it and logs "AVFormatContext destroyed".
void ic_deleter(AVFormatContext *input);

} // namespace movira
