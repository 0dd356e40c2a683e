#include "reader/ZoStreamReader.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "util/CosLog.h"
#include "util/ThreadStart.h"
#include "util/LogSafeText.h"
#include "vexa/VexdApiTable.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/time.h>
}

namespace movira {

namespace {

constexpr const char *kTag = "ZOSTREAMREADER";
constexpr int32_t kTotalBytesLimit = 50 * 1024 * 1024;
constexpr int32_t kEnoughEntries = 25;
constexpr double kEnoughSeconds = 20.0;
constexpr uint32_t kWaitMs = 10;

// Held while a reader attaches to or detaches from its input and while the
// control-message callback uses the reader it found there. Process-wide, so it
// outlives every reader; recursive, because the callback may be re-entered.
std::recursive_mutex &DetachLock()
{
    static std::recursive_mutex lock;
    return lock;
}

bool HasAttachedPicture(const AVStream *stream)
{
    return stream && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// pts in µs of the time base, truncated toward zero; NOPTS gives 0. Time stamps
// too large for pts × 1,000,000 in 64 bits (epoch-based live streams) are
// computed in double and clamped, not overflowed.
int64_t PtsToUs(int64_t pts, AVRational timeBase)
{
    if (pts == AV_NOPTS_VALUE) return 0;
    const double tb = av_q2d(timeBase);
    int64_t scaled = 0;
    double us = 0.0;
    if (!__builtin_mul_overflow(pts, int64_t{1000000}, &scaled))
        us = static_cast<double>(scaled) * tb;
    else
        us = static_cast<double>(pts) * 1e6 * tb;
    if (std::isnan(us)) return 0;
    if (us >= 9.2e18) return INT64_MAX;
    if (us <= -9.2e18) return INT64_MIN + 1;
    return static_cast<int64_t>(us);
}

int64_t Now() { return av_gettime_relative(); }

// An input with a start to go back to. A live input has none, and asking a live
// server to seek may wait for an answer that does not come (RTSP).
bool CanGoBackToStart(const AVFormatContext *input)
{
    return input->duration >= 1 || (input->pb && (input->pb->seekable & AVIO_SEEKABLE_NORMAL));
}

} // namespace

ZoStreamReader::ZoStreamReader(std::shared_ptr<AVFormatContext> input, int32_t videoIndexIn, int32_t audioIndexIn)
    : continueReadCond(MakeSharedCond()), waitMutex(SDL_CreateMutex()), serial(std::make_shared<ZoSerial>()),
      ic(std::move(input)), audioIndex(audioIndexIn), videoIndex(videoIndexIn)
{
    const int32_t streamCount = ic ? static_cast<int32_t>(ic->nb_streams) : 0;
    auto inRange = [streamCount](int32_t index) { return index >= 0 && index < streamCount; };
    // An index outside the input's streams counts as absent everywhere.
    if (!inRange(videoIndex)) videoIndex = -1;
    if (!inRange(audioIndex)) audioIndex = -1;

    if (!ic) return;
    url = ic->url ? ic->url : "";
    if (url.empty()) return;
    // Without them every 10 ms wait would return at once and spin.
    if (!continueReadCond || !waitMutex) return;

    if (videoIndex >= 0) {
        videoStream = ic->streams[videoIndex];
        videoQueue = std::make_unique<ZoPacketQueue>(videoIndex, serial);
        if (!videoQueue->valid) {
            Cos_LogPrintf("ZoStreamReader::ZoStreamReader", __LINE__, kTag, COS_LOG_ERR, "Video packet queue create error.");
            return;
        }
    }
    if (audioIndex >= 0) {
        audioStream = ic->streams[audioIndex];
        audioQueue = std::make_unique<ZoPacketQueue>(audioIndex, serial);
        if (!audioQueue->valid) {
            Cos_LogPrintf("ZoStreamReader::ZoStreamReader", __LINE__, kTag, COS_LOG_ERR, "Audio packet queue create error.");
            return;
        }
    }
    if (!videoStream && !audioStream) return;
    if (infiniteBuffer < 0 && is_realtime(ic.get())) infiniteBuffer = 1;
    lastReadTime = Now();
    valid = true;

    std::lock_guard<std::recursive_mutex> lock(DetachLock());
    ic->opaque = this;
    // The SDK's threads may already read it: the vexa input's sink loads it atomically.
    if (av_stristart(url.c_str(), "vexa://", nullptr))
        __atomic_store_n(&ic->control_message_cb, &ZoStreamReader::vexa_control_message_cb, __ATOMIC_RELEASE);
}

ZoStreamReader::~ZoStreamReader()
{
    StopRead();
    if (ic) {
        std::lock_guard<std::recursive_mutex> lock(DetachLock());
        if (ic->opaque == this) ic->opaque = nullptr;
    }
    videoIndex = audioIndex = -1;
    videoStream = audioStream = nullptr;
    // The members go in reverse order of declaration: url, messageFn, the input,
    // serial, audioQueue, videoQueue, readThread, waitMutex, continueReadCond.
}

std::shared_ptr<ZoPacketAccesses> ZoStreamReader::GetPacketAccesses()
{
    auto accesses = std::make_shared<ZoPacketAccesses>();
    accesses->getPacket = [this](std::shared_ptr<ZoPacket> &out, int32_t block, int32_t index) {
        return GetPacket(out, block, index);
    };
    accesses->getPacketCount = [this](int32_t index) { return GetPacketCount(index); };
    accesses->getCachedDurationMs = [this](int32_t index, bool videoTimeBase) {
        return GetCachedDurationMs(index, videoTimeBase);
    };
    return accesses;
}

ZoPacketQueue *ZoStreamReader::ChooseQueue(int32_t streamIndex) const
{
    if (!ic || streamIndex < 0 || streamIndex >= static_cast<int32_t>(ic->nb_streams)) return nullptr;
    if (streamIndex == audioIndex) return audioQueue.get();
    if (streamIndex == videoIndex) return videoQueue.get();
    return nullptr;
}

int32_t ZoStreamReader::GetPacket(std::shared_ptr<ZoPacket> &out, int32_t block, int32_t streamIndex)
{
    ZoPacketQueue *queue = ChooseQueue(streamIndex);
    return queue ? queue->PacketQueueGet(out, block) : -1;
}

int32_t ZoStreamReader::GetPacketCount(int32_t streamIndex)
{
    ZoPacketQueue *queue = ChooseQueue(streamIndex);
    return queue ? queue->PacketCount() : -1;
}

int32_t ZoStreamReader::GetCachedDurationMs(int32_t streamIndex, bool videoTimeBase)
{
    ZoPacketQueue *queue = ChooseQueue(streamIndex);
    if (!queue) return -1;
    const AVStream *stream = videoTimeBase ? videoStream : audioStream;
    if (!stream) return 0;
    queue->Lock();
    const int64_t in = queue->lastInPts;
    const int64_t out = queue->lastOutPts;
    queue->Unlock();
    // Tested before subtracting: a difference with an unset mark would overflow.
    if (in == AV_NOPTS_VALUE || out == AV_NOPTS_VALUE) return 0;
    const double ms = av_q2d(stream->time_base) * (static_cast<double>(in) - static_cast<double>(out)) * 1000.0;
    if (!(ms >= 1.0) || ms >= static_cast<double>(INT32_MAX) + 1.0) return 0;
    return static_cast<int32_t>(ms);
}

bool ZoStreamReader::StartRead()
{
    std::lock_guard<std::mutex> control(controlMutex);
    // Already reading: a second start (from another thread) changes nothing.
    if (readThread && threadLive && !abortRequest) return true;
    readThread.reset(); // joins a thread that ended by itself
    abortRequest = false;
    paused = false;
    // lastPaused keeps what the last run applied to the input: an input left
    // paused (paused before the stop, or at the stop) is played again by the new
    // thread's first turn, or nothing would ever come.
    // A new run starts with fresh read progress: no time-out carried over from
    // a long stop, and the time-outs armed again after an error exit.
    lastReadTime = Now();
    readFinished = false;
    stallSince = 0;
    networkDisconnected = false;
    // The last run's exit seek put the input back at its start, where a cover
    // picture is queued again.
    eof = false;
    queueAttachmentsReq = true;
    // A stop that had to cut a call left its exit seek undone: the new thread
    // makes it first.
    rewindFirst = cutRequested.exchange(false) && ic && CanGoBackToStart(ic.get());
    // An I/O error is sticky in the I/O context: the last run's (a cut call, a
    // time-out) would end this one at its first read.
    if (ic && ic->pb) {
        ic->pb->error = 0;
        ic->pb->eof_reached = 0;
    }

    if (videoStream) videoStream->discard = AVDISCARD_DEFAULT;
    if (audioStream) audioStream->discard = AVDISCARD_DEFAULT;
    serial->Set(1);
    for (ZoPacketQueue *queue : {videoQueue.get(), audioQueue.get()}) {
        if (!queue) continue;
        queue->Start();
        queue->PacketQueueFlush();
    }
    threadLive = true;
    unsigned long threadId = 0;
    readThread.reset(CreateThreadWithId(&ZoStreamReader::ReadThreadFunc, "read_stream_thread", this, threadId));
    if (!readThread) {
        threadLive = false;
        Cos_LogPrintf("ZoStreamReader::StartRead", __LINE__, kTag, COS_LOG_ERR, "SDL_CreateThread() read_stream_thread: %s",
                      SDL_GetError());
        return false;
    }
    Cos_LogPrintf("ZoStreamReader::StartRead", __LINE__, kTag, COS_LOG_INFO,
                  "SDL_CreateThread() read_stream_thread OK. Thread ID %lu.", threadId);
    return true;
}

void ZoStreamReader::StopRead()
{
    std::lock_guard<std::mutex> control(controlMutex);
    if (abortRequest) return;
    abortRequest = true;
    paused = false;
    if (videoQueue) videoQueue->PacketQueueAbort();
    if (audioQueue) audioQueue->PacketQueueAbort();
    Cos_LogPrintf("ZoStreamReader::StopRead", __LINE__, kTag, COS_LOG_INFO, "Packet queues aborted");
    if (readThread) {
        std::unique_lock<std::mutex> lock(exitMutex);
        if (!exited.wait_for(lock, stopGrace, [this] { return !threadLive.load(); })) {
            cutRequested = true;
            Cos_LogPrintf("ZoStreamReader::StopRead", __LINE__, kTag, COS_LOG_WARN,
                          "read_stream_thread still in a call after %lld ms: cut", static_cast<long long>(stopGrace.count()));
        }
    }
    readThread.reset();
    Cos_LogPrintf("ZoStreamReader::StopRead", __LINE__, kTag, COS_LOG_INFO, "read_stream_thread quitted");
    if (videoStream) videoStream->discard = AVDISCARD_ALL;
    if (audioStream) audioStream->discard = AVDISCARD_ALL;
}

bool ZoStreamReader::CutsBlockingCall(bool ownerAborting) const
{
    if (cutRequested) return true;
    return ownerAborting && !threadLive;
}

int ZoStreamReader::ReadThreadFunc(void *reader)
{
    auto *self = static_cast<ZoStreamReader *>(reader);
    self->ReadLoop();
    {
        std::lock_guard<std::mutex> lock(self->exitMutex);
        self->threadLive = false;
    }
    self->exited.notify_all();
    return 0;
}

void ZoStreamReader::WaitForWakeUp()
{
    SDL_LockMutex(waitMutex.get());
    SDL_CondWaitTimeout(continueReadCond.get(), waitMutex.get(), kWaitMs);
    SDL_UnlockMutex(waitMutex.get());
}

void ZoStreamReader::QueuePacket(ZoPacketQueue &queue, const std::shared_ptr<ZoPacket> &entry)
{
    queue.Lock();
    queue.PacketQueuePutPrivate(entry);
    queue.Unlock();
}

void ZoStreamReader::ReadLoop()
{
    AVFormatContext *input = ic.get();
    bool exitSeek = true;
    if (rewindFirst) avformat_seek_file(input, -1, INT64_MIN, 0, INT64_MAX, seekFlags);
    for (;;) {
        if (abortRequest) {
            Cos_LogPrintf("ZoStreamReader::ReadThreadFunc", __LINE__, kTag, COS_LOG_INFO, "Abort requested");
            break;
        }
        const bool wantPaused = paused;
        if (wantPaused != lastPaused) {
            lastPaused = wantPaused;
            if (wantPaused)
                av_read_pause(input);
            else
                av_read_play(input);
            Cos_LogPrintf("ZoStreamReader::ReadThreadFunc", __LINE__, kTag, COS_LOG_INFO, "%s now",
                          wantPaused ? "Paused" : "Unpaused");
        }
        if (wantPaused) {
            SDL_Delay(kWaitMs);
            lastReadTime = Now();
            continue;
        }

        if (seekReq.load(std::memory_order_acquire)) {
            const int64_t target = seekPos;
            const int64_t rel = seekRel;
            const int64_t minPos = rel > 0 ? target - rel + 2 : INT64_MIN;
            const int64_t maxPos = rel < 0 ? target - rel - 2 : INT64_MAX;
            const int ret = avformat_seek_file(input, -1, minPos, target, maxPos, seekFlags);
            if (ret < 0) {
                Cos_LogPrintf("ZoStreamReader::ReadThreadFunc", __LINE__, kTag, COS_LOG_ERR, "%s: error while seeking",
                              LogSafeUrlText(input->url ? input->url : "").c_str());
            } else {
                serial->Increment();
                if (videoQueue) videoQueue->PacketQueueFlush();
                if (audioQueue) audioQueue->PacketQueueFlush();
                Cos_LogPrintf("ZoStreamReader::ReadThreadFunc", __LINE__, kTag, COS_LOG_INFO, "Seek done");
                PostMessage(MVR_MSG_SEEK_COMPLETED);
            }
            seekReq.store(false, std::memory_order_release);
            queueAttachmentsReq = true;
            eof = false;
            if (ret < 0 && seekFailedFn) seekFailedFn();
        }

        if (queueAttachmentsReq) {
            if (videoQueue && HasAttachedPicture(videoStream)) {
                auto picture = std::make_shared<ZoPacket>();
                if (av_packet_ref(&picture->pkt, &videoStream->attached_pic) < 0) {
                    // Ending silently would leave the player waiting for ever.
                    Cos_LogPrintf("ZoStreamReader::ReadThreadFunc", __LINE__, kTag, COS_LOG_ERR,
                                  "attached picture copy error");
                    readFinished = true;
                    PostMessage(MVR_MSG_ERROR);
                    exitSeek = false;
                    break;
                }
                QueuePacket(*videoQueue, picture);
                videoQueue->PacketQueuePutNullPacket();
            }
            queueAttachmentsReq = false;
        }

        if (infiniteBuffer < 1 && QueuesFull()) {
            WaitForWakeUp();
            lastReadTime = Now();
            continue;
        }

        auto entry = std::make_shared<ZoPacket>();
        const int64_t readStart = Now();
        const int ret = av_read_frame(input, &entry->pkt);
        if (abortRequest) {
            Cos_LogPrintf("ZoStreamReader::ReadThreadFunc", __LINE__, kTag, COS_LOG_INFO, "Abort requested");
            break;
        }
        if (ret >= 0) {
            eof = false;
            const int index = entry->pkt.stream_index;
            if (index == audioIndex && audioQueue) {
                QueuePacket(*audioQueue, entry);
                lastReadPtsUs = PtsToUs(entry->pkt.pts, audioStream->time_base);
                if (statWindowStartMs != 0) audioBytes += static_cast<uint32_t>(entry->pkt.size);
                if (!firstAudioPacketPosted) {
                    PostMessage(MVR_MSG_AUDIO_FIRST_PKT);
                    firstAudioPacketPosted = true;
                }
            } else if (index == videoIndex && videoQueue && !HasAttachedPicture(videoStream)) {
                QueuePacket(*videoQueue, entry);
                if (audioIndex < 0) lastReadPtsUs = PtsToUs(entry->pkt.pts, videoStream->time_base);
                if (statWindowStartMs != 0) {
                    videoBytes += static_cast<uint32_t>(entry->pkt.size);
                    ++videoPackets;
                }
                if (!firstVideoPacketPosted) {
                    PostMessage(MVR_MSG_VIDEO_FIRST_PKT);
                    firstVideoPacketPosted = true;
                }
            }
            entry.reset();
            // A read that outlasted the time-out was ended by it: the packet it
            // still hands over is one that the input held back (RTSP's depacketizer
            // does so), not a sign of life of the server, whose silence goes on
            // counting.
            const int64_t now = Now();
            if (now - readStart <= timeoutUs) lastReadTime = now;
            continue;
        }

        // An I/O error is tested first: avio_feof also reports a read error, and
        // it must not be taken for the end of the input.
        const bool ioError = input->pb && input->pb->error != 0;
        if (!ioError && (ret == AVERROR_EOF || (input->pb && avio_feof(input->pb))) && !eof) {
            if (videoIndex >= 0 && videoQueue) videoQueue->PacketQueuePutNullPacket();
            if (audioIndex >= 0 && audioQueue) audioQueue->PacketQueuePutNullPacket();
            eof = true;
            Cos_LogPrintf("ZoStreamReader::ReadThreadFunc", __LINE__, kTag, COS_LOG_INFO, "Stream reached the end");
        }
        bool errorExit = ioError;
        if (!errorExit && !abortRequest && !readFinished && !eof) {
            const int64_t now = Now();
            const int64_t limit = timeoutUs;
            const int64_t last = lastReadTime;
            const int64_t stall = stallSince;
            errorExit = (now > last && now - last > limit) || (stall != 0 && now - stall > limit);
        }
        if (!errorExit && networkDisconnected) errorExit = true;
        if (errorExit) {
            if (input->pb && input->pb->error != 0) {
                char text[64] = {0};
                av_strerror(input->pb->error, text, sizeof text);
                Cos_LogPrintf("ZoStreamReader::ReadThreadFunc", __LINE__, kTag, COS_LOG_ERR,
                              "av_read_frame AVIOContext::error: %s", text);
            } else if (networkDisconnected) {
                Cos_LogPrintf("ZoStreamReader::ReadThreadFunc", __LINE__, kTag, COS_LOG_ERR, "vexa network disconnect");
            } else {
                Cos_LogPrintf("ZoStreamReader::ReadThreadFunc", __LINE__, kTag, COS_LOG_ERR, "Stream reader timeout");
            }
            // Marked before posting, so that no completion follows the error.
            readFinished = true;
            PostMessage(MVR_MSG_ERROR);
            break;
        }
        WaitForWakeUp();
    }
    LeaveInput(exitSeek);
}

void ZoStreamReader::LeaveInput(bool exitSeek)
{
    AVFormatContext *input = ic.get();
    // An RTSP server goes on sending into a connection that nobody reads until
    // the next start: a stop pauses it, and the next run's first turn plays it.
    // Paused first, the exit seek only notes the position, which that play then
    // asks for; seeking first would have the server send from the start at once,
    // and the pause would drop what came meanwhile.
    const bool rtsp = input->iformat && input->iformat->name && !std::strcmp(input->iformat->name, "rtsp");
    if (rtsp && abortRequest && !cutRequested && !lastPaused) {
        av_read_pause(input);
        lastPaused = true;
    }
    // A live input is left where it is.
    if (exitSeek && CanGoBackToStart(input)) avformat_seek_file(input, -1, INT64_MIN, 0, INT64_MAX, seekFlags);
}

bool ZoStreamReader::StreamHasEnough(int32_t index, const ZoPacketQueue *queue, const AVStream *stream) const
{
    if (index < 0 || !queue) return true;
    if (HasAttachedPicture(stream)) return true;
    queue->Lock();
    const bool aborted = queue->abortRequest != 0;
    const auto count = static_cast<int32_t>(queue->packets.size());
    const int64_t duration = queue->duration;
    queue->Unlock();
    if (aborted) return true;
    return count > kEnoughEntries &&
           (duration == 0 || av_q2d(stream->time_base) * static_cast<double>(duration) > kEnoughSeconds);
}

bool ZoStreamReader::QueuesFull()
{
    int64_t total = 0;
    if (audioQueue) total += audioQueue->Size();
    if (videoQueue) total += videoQueue->Size();
    if (total > kTotalBytesLimit) return true;
    return StreamHasEnough(audioIndex, audioQueue.get(), audioStream) &&
           StreamHasEnough(videoIndex, videoQueue.get(), videoStream);
}

bool ZoStreamReader::IsTimeout()
{
    if (abortRequest || readFinished || eof) return false;
    const int64_t now = Now();
    const int64_t limit = timeoutUs;
    const int64_t last = lastReadTime;
    if (now > last && now - last > limit) return true;
    const int64_t stall = stallSince;
    return stall != 0 && now - stall > limit;
}

int ZoStreamReader::vexa_control_message_cb(AVFormatContext *s, int type, void *data, size_t dataSize)
{
    (void)data;
    (void)dataSize;
    std::lock_guard<std::recursive_mutex> lock(DetachLock());
    auto *reader = s ? static_cast<ZoStreamReader *>(s->opaque) : nullptr;
    if (!reader) return 0;
    Cos_LogPrintf("ZoStreamReader::vexa_control_message_cb", __LINE__, kTag, COS_LOG_INFO, "vexa message type is %d", type);
    switch (type) {
    case VEXD_MSG_RELOAD: {
        reader->stallSince = 0;
        void *link = VexaInputLink(s);
        const VexdApiFuncs *api = VexdApiIfObtained();
        if (link && api && api->command) api->command(link, "reload", nullptr);
        break;
    }
    case VEXD_MSG_STALL_START: {
        int64_t none = 0;
        reader->stallSince.compare_exchange_strong(none, Now());
        break;
    }
    case VEXD_MSG_DISCONNECTED:
        reader->networkDisconnected = true;
        break;
    default:
        break;
    }
    return 0;
}

bool ZoStreamReader::Flush(int32_t ms)
{
    const double seconds = static_cast<double>(ms / 1000);
    struct Side {
        int32_t index;
        ZoPacketQueue *queue;
        AVStream *stream;
        bool isVideo;
        const char *text;
    };
    const Side sides[] = {
        {audioIndex, audioQueue.get(), audioStream, false, "flush audio pts is %f,delete count %d"},
        {videoIndex, videoQueue.get(), videoStream, true, "flush vidoe pts is %f,delete count %d"},
    };
    for (const Side &side : sides) {
        if (side.index < 0 || !side.queue || !side.stream) continue;
        const double tb = av_q2d(side.stream->time_base);
        const double span = tb > 0 ? std::trunc(seconds / tb) : 0.0;
        const int64_t offset = span < 9.2e18 ? static_cast<int64_t>(span) : INT64_MAX;
        const int64_t lastOut = side.queue->LastOutPts();
        int64_t target = 0;
        if (__builtin_add_overflow(lastOut, offset, &target)) target = INT64_MAX;
        const int32_t dropped = side.queue->PacketQueueFlushByPts(target, side.isVideo);
        Cos_LogPrintf("ZoStreamReader::Flush", __LINE__, kTag, COS_LOG_INFO, side.text, static_cast<double>(target) * tb,
                      dropped);
    }
    return true;
}

bool is_realtime(const AVFormatContext *input)
{
    if (!input) return false;
    if (input->iformat && input->iformat->name) {
        const char *name = input->iformat->name;
        if (!std::strcmp(name, "rtp") || !std::strcmp(name, "rtsp") || !std::strcmp(name, "sdp")) return true;
    }
    if (input->pb && input->url)
        return !std::strncmp(input->url, "rtp:", 4) || !std::strncmp(input->url, "udp:", 4);
    return false;
}

void ic_deleter(AVFormatContext *input)
{
    if (input) avformat_close_input(&input);
    Cos_LogPrintf("ic_deleter", __LINE__, nullptr, COS_LOG_INFO, "AVFormatContext destroyed");
}

} // namespace movira
