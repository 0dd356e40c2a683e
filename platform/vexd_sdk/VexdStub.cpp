// The stand-in real-time delivery SDK: the operation table, links with a
// worker thread each, recorded commands and test controls.
#include "platform/vexd_sdk/vexd_stub.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#define VEXD_EXPORT __attribute__((visibility("default")))

namespace {

constexpr char kStubScheme[] = "vexa://stub/";
// Frames a fast-paced link queues ahead of its reader.
constexpr size_t kFastQueue = 32;
// The decode output buffer, in samples per channel (S16 stereo).
constexpr int kDecodeSamples = 8192;

// A media file that a link reads its stream from.
struct MediaSource {
    AVFormatContext *fmt = nullptr;
    int videoIndex = -1;
    int audioIndex = -1;
    bool hevc = false;
    bool latm = false;
    int channels = 0;
    int rate = 0;
    ~MediaSource() { avformat_close_input(&fmt); }
};

// What a media link's URL asks of it besides the file.
struct MediaScript {
    bool fast = false;
    std::vector<std::pair<int, int>> messages; // (video frame number, type), sent after that frame
    std::vector<std::pair<int, int>> logs;     // (video frame number, level)
    int holdAfter = -1;                        // video frame after which delivery is held back
    int holdMs = 0;                            // for this long, then burst
    int closeMessage = -1;                     // sent by the worker as the link is destroyed
};

// One request carried out on a link's worker thread, waited for by the caller.
struct WorkerTask {
    // Set before the task is queued. The caller and the worker each hold the task by shared_ptr,
    // so it lives until both are finished with it.
    std::function<int()> run;
    std::mutex mutex;
    std::condition_variable done;
    // The waiter tests this flag, not the notification alone, so a task that finishes before the
    // wait begins is still noticed.
    bool finished = false;
    int result = -1;
};

// Created by OpCreateLink, started by OpOpen, and deleted by OpDestroyLink once its worker is
// joined. Where gMutex and a link's mutex are both needed, gMutex is taken first; the reverse
// order could deadlock.
struct Link {
    VexdDecoderCallbacks callbacks{};
    std::string url;
    // Until a worker starts this is the id of no thread, which equals no caller's id in OpCommand.
    std::thread::id workerId;
    std::thread worker;
    std::mutex mutex; // guards tasks, stopping, frames
    std::condition_variable wake;
    std::deque<std::shared_ptr<WorkerTask>> tasks;
    std::deque<VexdFrame *> frames;
    bool stopping = false;
    // Counts frames handed out by OpReadFrame; a read that finds the queue empty does not raise
    // it.
    int framesRead = 0; // read_frame is never concurrent for one link

    // Media links only. The worker alone touches these after open.
    std::unique_ptr<MediaSource> media;
    MediaScript script;
    // Written by the worker and read by OpDestroyLink after the join, which is why no mutex covers
    // it.
    bool decoderInited = false;
    int64_t startUs = 0;
    // The first packet's dts, audio or video, in microseconds. It maps to startUs, so a file whose
    // time stamps begin at a large value still starts at once.
    int64_t firstDtsUs = AV_NOPTS_VALUE;
    int64_t firstVideoPts = AV_NOPTS_VALUE;
    int64_t audioPts = AV_NOPTS_VALUE; // running sample count, 1/48000
    int videoDelivered = 0;
    std::deque<VexdFrame *> held; // frames held back, released at holdUntilUs
    int64_t holdUntilUs = 0;

    void WorkerLoop();
    bool ReadNext(AVPacket *pkt);
    void Deliver(AVPacket *pkt);
    void Queue(VexdFrame *frame);
    void AfterVideoFrame();
};

// Not recursive: code that holds it must not call a sink, a decoder callback or a helper that
// locks it again.
std::mutex gMutex; // guards everything below
VexdStubMode gMode;
std::vector<Link *> gLinks; // live links, oldest first
std::set<VexdFrame *> gOutstanding;
VexdStubStats gStats{};
// Keyed by link address and command name. Entries outlast their link, so counts can still be asked
// for after the destroy.
std::map<std::pair<void *, std::string>, int> gCommands;
// The callback users (the library's input contexts) of destroyed links that
// the library has not named again since: a message sent with one of them
// reaches an input that is gone.
std::set<void *> gGoneUsers;

std::map<int64_t, int64_t> gVideoDelivery; // pts since the first video frame -> µs of its delivery

// The sinks and the context are atomics, so SendMessage and SendLog can load them without holding
// gMutex across the call into the library.
std::atomic<VexdMessageSink> gMessageSink{nullptr};
std::atomic<VexdLogSink> gLogSink{nullptr};
std::atomic<AVFormatContext *> gContext{nullptr};

VexdStubMode DefaultMode()
{
    // Value initialisation leaves table_null and create_fails at 0, so by default the table is
    // given out and links are created.
    VexdStubMode m{};
    m.open_result = 0;
    m.info_result = 0;
    m.has_audio = 1;
    m.has_video = 1;
    m.video_codec = 1;
    m.read_error_after = -1;
    m.channels = 2;
    m.sample_rate = 48000;
    return m;
}

// Sets the mode while the library loads. A gMode left all zero would have read_error_after at 0,
// and every read would fail. It must stay below gMode, as statics of one source file are
// initialised in order of definition.
struct ModeInit {
    ModeInit() { gMode = DefaultMode(); }
} gModeInit;

void FinishTask(WorkerTask &task, int result)
{
    std::lock_guard<std::mutex> lock(task.mutex);
    task.result = result;
    task.finished = true;
    // Notified under the task's mutex, so the waiter sees result and finished change together.
    task.done.notify_all();
}

// Takes a pointer to the counter's member, so one function serves init, decode and uninit. It
// locks gMutex itself; the caller must not hold it.
void CountCallback(int VexdStubStats::*counter)
{
    std::lock_guard<std::mutex> lock(gMutex);
    ++(gStats.*counter);
}

// Runs on a link's worker, either as a task, after a video frame or at teardown. Without a sink or
// a context it returns -1 and counts nothing.
int SendMessage(int type)
{
    VexdMessageSink sink = gMessageSink.load();
    AVFormatContext *ctx = gContext.load();
    if (!sink || !ctx) return -1;
    {
        // The lock ends before the sink is called: a sink that answers with a table operation
        // would otherwise block on gMutex.
        std::lock_guard<std::mutex> lock(gMutex);
        ++gStats.messages_sent;
        if (gGoneUsers.count(ctx) != 0) ++gStats.callbacks_after_destroy;
    }
    return sink(ctx, type, nullptr, 0);
}

int SendLog(int level, const char *text)
{
    VexdLogSink sink = gLogSink.load();
    if (!sink) return -1;
    return sink(nullptr, level, text);
}

// Each turn holds at most one packet read ahead, sleeps until that packet is due, a task arrives,
// a hold ends or the link stops, and then does one thing: run a task or deliver the packet. Tasks
// go first; a packet passed over stays in pkt for the next turn.
void Link::WorkerLoop()
{
    AVPacket *pkt = media ? av_packet_alloc() : nullptr;
    bool havePacket = false;
    // A link without media starts as ended, so it only serves tasks and does not count in
    // sources_ended.
    bool ended = !pkt;
    int64_t dueUs = 0;
    startUs = av_gettime_relative();
    for (;;) {
        if (!ended && !havePacket) {
            havePacket = ReadNext(pkt);
            if (!havePacket) {
                ended = true;
                std::lock_guard<std::mutex> lock(gMutex);
                ++gStats.sources_ended;
            } else {
                const AVStream *st = media->fmt->streams[pkt->stream_index];
                const int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
                const int64_t dtsUs = dts == AV_NOPTS_VALUE ? 0 : av_rescale_q(dts, st->time_base, AVRational{1, 1000000});
                if (firstDtsUs == AV_NOPTS_VALUE) firstDtsUs = dtsUs;
                // With a first dts of 10.00 s, a packet at 10.04 s is due 40 ms after startUs.
                // Working from the start, not from the previous packet, keeps delays from adding
                // up.
                dueUs = startUs + dtsUs - firstDtsUs;
            }
        }
        std::shared_ptr<WorkerTask> task;
        bool deliver = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Tested under the link's mutex, which also covers the writes to stopping and tasks,
            // so no wake-up is lost between the test and the sleep.
            auto woken = [this] { return stopping || !tasks.empty(); };
            if (havePacket && script.fast) {
                // With 32 frames queued the worker sleeps here until OpReadFrame takes one and
                // notifies.
                wake.wait(lock, [&] { return woken() || frames.size() < kFastQueue; });
            } else if (havePacket) {
                const int64_t wait = dueUs - av_gettime_relative();
                if (wait > 0) wake.wait_for(lock, std::chrono::microseconds(wait), woken);
            } else if (!held.empty()) {
                // The file has ended but frames are still held: sleep only until the hold is over,
                // as no further packet will come to release them.
                const int64_t wait = holdUntilUs - av_gettime_relative();
                if (wait > 0) wake.wait_for(lock, std::chrono::microseconds(wait), woken);
            } else {
                wake.wait(lock, woken);
            }
            // Checked before the tasks, so a stopping link runs no more of them; those left are
            // answered below.
            if (stopping) break;
            if (!tasks.empty()) {
                task = std::move(tasks.front());
                tasks.pop_front();
            } else if (havePacket) {
                // The wait may have ended for another reason, so room or due time is tested again
                // before delivering.
                deliver = script.fast ? frames.size() < kFastQueue : av_gettime_relative() >= dueUs;
            }
            if (!held.empty() && av_gettime_relative() >= holdUntilUs) {
                // This can lift the queue above kFastQueue; the limit only decides whether the
                // next packet may be delivered.
                for (VexdFrame *f : held) frames.push_back(f);
                held.clear();
            }
        }
        // No lock is held while a sink or a callback runs: it may call back into the SDK.
        if (task) {
            FinishTask(*task, task->run());
            continue;
        }
        if (deliver) {
            Deliver(pkt);
            av_packet_unref(pkt);
            havePacket = false;
        }
    }
    av_packet_free(&pkt);
    // A link may still speak while it is torn down, with the setting of the moment.
    if (script.closeMessage >= 0) SendMessage(script.closeMessage);
    std::deque<std::shared_ptr<WorkerTask>> left;
    {
        std::lock_guard<std::mutex> lock(mutex);
        left.swap(tasks);
    }
    // Callers blocked in RunOnNewestWorker get -1 here; without this they would wait forever. No
    // task can be added later, because stopping is already set.
    for (auto &t : left) FinishTask(*t, -1);
}

// Skips packets of streams that were not chosen and unreferences them, as each av_read_frame hands
// over a new reference. Any error counts as the end of the file. On true the caller must
// unreference pkt.
bool Link::ReadNext(AVPacket *pkt)
{
    for (;;) {
        if (av_read_frame(media->fmt, pkt) < 0) return false;
        if (pkt->stream_index == media->videoIndex || pkt->stream_index == media->audioIndex) return true;
        av_packet_unref(pkt);
    }
}

// Called on the worker for both audio and video, so a hold delays the two together and keeps their
// order.
void Link::Queue(VexdFrame *frame)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (holdUntilUs != 0 && av_gettime_relative() < holdUntilUs) {
        held.push_back(frame);
        return;
    }
    // What was held goes first, whoever notices the end of the hold.
    for (VexdFrame *f : held) frames.push_back(f);
    held.clear();
    frames.push_back(frame);
}

// Turns one packet into at most one frame with its own copy of the data, since the caller
// unreferences pkt right after. Runs with no lock held, because it calls the decoder callbacks.
void Link::Deliver(AVPacket *pkt)
{
    const AVStream *st = media->fmt->streams[pkt->stream_index];
    if (pkt->stream_index == media->videoIndex) {
        auto *frame = new VexdFrame{};
        // An empty packet still gets one byte, so data does not depend on what malloc(0) returns.
        frame->data = static_cast<uint8_t *>(std::malloc(pkt->size > 0 ? pkt->size : 1));
        std::memcpy(frame->data, pkt->data, static_cast<size_t>(pkt->size));
        frame->size = pkt->size;
        const AVRational tb{1, 90000};
        // A packet without a time stamp gives a frame without one, not a
        // rescaled "no value".
        auto rescaled = [&](int64_t t) { return t == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(t, st->time_base, tb); };
        frame->pts = rescaled(pkt->pts);
        frame->dts = rescaled(pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts);
        // A packet without a duration gets 3600 ticks, which is 3600 / 90000 = 40 ms.
        frame->duration = static_cast<int32_t>(pkt->duration > 0 ? av_rescale_q(pkt->duration, st->time_base, tb) : 3600);
        frame->flags = (pkt->flags & AV_PKT_FLAG_KEY) ? VEXD_FRAME_FLAG_KEY : 0;
        // Stays unset until a stamped frame comes. That frame gets key 0 in gVideoDelivery, and
        // one 40 ms later in pts gets key 3600.
        if (firstVideoPts == AV_NOPTS_VALUE) firstVideoPts = frame->pts;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            // Only a stamped frame has a place after the first one.
            if (frame->pts != AV_NOPTS_VALUE && firstVideoPts != AV_NOPTS_VALUE)
                gVideoDelivery[frame->pts - firstVideoPts] = av_gettime_relative();
            ++gStats.video_delivered;
        }
        Queue(frame);
        AfterVideoFrame();
        return;
    }

    // Audio: decoded through the library's own callbacks, as the SDK does.
    if (!callbacks.init || !callbacks.decode) return;
    if (!decoderInited) {
        VexdAudioDecoderParam param{};
        param.channels = media->channels;
        param.sample_rate = media->rate;
        param.is_latm = media->latm;
        CountCallback(&VexdStubStats::init_count);
        decoderInited = true; // its uninit is due even when this init failed
        callbacks.init(callbacks.user, &param);
    }
    // The decode writes nothing when it fails: no stale bytes may pass for audio.
    std::vector<uint8_t> out(kDecodeSamples * 4, 0);
    const VexdAudioInput in{pkt->data, pkt->size};
    CountCallback(&VexdStubStats::decode_count);
    // The result is samples per channel: 1024 means 4096 bytes in out, and a duration of 1024.
    const int n = callbacks.decode(callbacks.user, &in, out.data());
    if (n <= 0 || n > kDecodeSamples) return;
    if (audioPts == AV_NOPTS_VALUE)
        audioPts = pkt->pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pkt->pts, st->time_base, AVRational{1, 48000});
    auto *frame = new VexdFrame{};
    frame->size = n * 4;
    frame->data = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(frame->size)));
    std::memcpy(frame->data, out.data(), static_cast<size_t>(frame->size));
    frame->is_audio = 1;
    frame->pts = frame->dts = audioPts;
    frame->duration = n;
    // Only the first decoded packet's pts is used; after that time follows the samples produced.
    // Starting at 48000, frames of 1024 samples get 48000, 49024, 50048.
    audioPts += n;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        ++gStats.audio_delivered;
    }
    Queue(frame);
}

void Link::AfterVideoFrame()
{
    // Raised first, so frames count from 1: msg=5@1 sends message 5 once the first video frame has
    // been queued.
    ++videoDelivered;
    for (const auto &[after, type] : script.messages)
        if (after == videoDelivered) SendMessage(type);
    for (const auto &[after, level] : script.logs)
        if (after == videoDelivered) {
            const std::string text = "stand-in frame " + std::to_string(after);
            SendLog(level, text.c_str());
        }
    if (script.holdAfter == videoDelivered) {
        std::lock_guard<std::mutex> lock(mutex);
        // Frame n itself is already queued. With hold=500@10, what is delivered during the 500 ms
        // after frame 10 goes to held, audio included.
        holdUntilUs = av_gettime_relative() + static_cast<int64_t>(script.holdMs) * 1000;
    }
}

// "%2F" becomes "/". A "%" without two hex digits after it is copied as it stands, and "+" is not
// turned into a space.
std::string PercentDecode(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "<type>@<frame>" items separated by commas.
std::vector<std::pair<int, int>> ParsePairs(const std::string &text)
{
    // The numbers swap places: "7@30,8@60" gives (30, 7) and (60, 8). An item without "@" is
    // skipped, and text that is no number counts as 0.
    std::vector<std::pair<int, int>> pairs;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        const size_t sep = item.find('@');
        if (sep != std::string::npos)
            pairs.emplace_back(std::atoi(item.substr(sep + 1).c_str()), std::atoi(item.substr(0, sep).c_str()));
        at = end + 1;
    }
    return pairs;
}

// Reads the query of a stub URL; false when it names media that cannot be opened.
bool ParseStubUrl(const std::string &url, std::unique_ptr<MediaSource> &media, MediaScript &script)
{
    const size_t q = url.find('?');
    // A URL without a query is valid: the link then has no media and an empty script.
    if (q == std::string::npos) return true;
    std::map<std::string, std::string> query;
    size_t at = q + 1;
    while (at <= url.size()) {
        size_t end = url.find('&', at);
        if (end == std::string::npos) end = url.size();
        const std::string item = url.substr(at, end - at);
        const size_t eq = item.find('=');
        // Decoded after the split, so a path can carry "&" as %26. Only the first "=" separates,
        // and a repeated key keeps its last value.
        if (eq != std::string::npos) query[item.substr(0, eq)] = PercentDecode(item.substr(eq + 1));
        at = end + 1;
    }
    script.fast = query["pace"] == "fast";
    script.messages = ParsePairs(query["msg"]);
    script.logs = ParsePairs(query["log"]);
    for (const auto &[after, ms] : ParsePairs(query["hold"])) {
        // There is one hold per link; of several items the last one counts.
        script.holdAfter = after;
        script.holdMs = ms;
    }
    // Without the test for empty, atoi would give 0 and each such link would send message 0 when
    // destroyed.
    if (!query["closemsg"].empty()) script.closeMessage = std::atoi(query["closemsg"].c_str());
    const std::string path = query["media"];
    if (path.empty()) return true;

    // Handed to the link only once it is complete. On the early returns the destructor closes
    // whatever was opened.
    auto source = std::make_unique<MediaSource>();
    if (avformat_open_input(&source->fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(source->fmt, nullptr) < 0) return false;
    for (unsigned i = 0; i < source->fmt->nb_streams; ++i) {
        const AVCodecParameters *par = source->fmt->streams[i]->codecpar;
        // The first stream of a supported codec wins for each kind. Streams of other codecs are
        // ignored, and a file with neither kind fails the open.
        if (source->videoIndex < 0 && (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC)) {
            source->videoIndex = static_cast<int>(i);
            source->hevc = par->codec_id == AV_CODEC_ID_HEVC;
        } else if (source->audioIndex < 0 && (par->codec_id == AV_CODEC_ID_AAC || par->codec_id == AV_CODEC_ID_AAC_LATM)) {
            source->audioIndex = static_cast<int>(i);
            source->latm = par->codec_id == AV_CODEC_ID_AAC_LATM;
            source->channels = par->ch_layout.nb_channels;
            source->rate = par->sample_rate;
        }
    }
    if (source->videoIndex < 0 && source->audioIndex < 0) return false;
    media = std::move(source);
    return true;
}

// Names ending in Locked mean that the caller holds gMutex.
Link *NewestLinkLocked() { return gLinks.empty() ? nullptr : gLinks.back(); }

bool IsLiveLocked(void *link)
{
    // Compares addresses only and does not read through the handle, so the handle of a destroyed
    // link can be tested too.
    return std::find(gLinks.begin(), gLinks.end(), static_cast<Link *>(link)) != gLinks.end();
}

// Runs fn on the newest link's worker and waits for its result.
int RunOnNewestWorker(std::function<int()> fn)
{
    auto task = std::make_shared<WorkerTask>();
    task->run = std::move(fn);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        Link *link = NewestLinkLocked();
        if (!link) return -1;
        std::lock_guard<std::mutex> linkLock(link->mutex);
        // A link not opened yet has no worker that would ever finish the task.
        if (link->stopping || !link->worker.joinable()) return -1;
        link->tasks.push_back(task);
        link->wake.notify_one();
    }
    // Both other locks are released by now, as the task may need gMutex itself.
    std::unique_lock<std::mutex> lock(task->mutex);
    task->done.wait(lock, [&] { return task->finished; });
    return task->result;
}

void FreeFrame(VexdFrame *frame)
{
    if (!frame) return;
    std::free(frame->data);
    delete frame;
}

// The table's operations.

int OpSet(const char *key, void *value)
{
    if (!key) return -1;
    if (std::strcmp(key, "MessageCallback") == 0) {
        gMessageSink.store(reinterpret_cast<VexdMessageSink>(value));
    } else if (std::strcmp(key, "AVFormatContext") == 0) {
        std::lock_guard<std::mutex> lock(gMutex);
        gGoneUsers.erase(value); // named again: an input that is open
        gContext.store(static_cast<AVFormatContext *>(value));
    } else if (std::strcmp(key, "LogCallback") == 0) {
        gLogSink.store(reinterpret_cast<VexdLogSink>(value));
    } else {
        // An unknown key changes nothing and is reported as a failure.
        return -1;
    }
    return 0;
}

void *OpCreateLink(const VexdDecoderCallbacks *cbs)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (gMode.create_fails) return nullptr;
    auto *link = new Link;
    // The callbacks are copied, so the caller's struct need not outlive this call. Without one
    // they stay null and audio is not decoded.
    if (cbs) link->callbacks = *cbs;
    gGoneUsers.erase(link->callbacks.user); // a new input at the address of a closed one
    gLinks.push_back(link);
    ++gStats.live_links;
    ++gStats.links_created;
    return link;
}

int OpOpen(void *linkHandle, const char *url, const char *mode)
{
    (void)mode;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!IsLiveLocked(linkHandle)) return -1;
        Link *link = static_cast<Link *>(linkHandle);
        // The scheme is 12 characters and sizeof counts the terminator too, hence the minus 1.
        // This test comes before open_result, so a foreign URL gives -1 in every mode.
        if (!url || std::strncmp(url, kStubScheme, sizeof kStubScheme - 1) != 0) return -1;
        result = gMode.open_result;
        if (result != 0) return result;
        link->url = url;
        // Parsed only while no worker runs, because afterwards the worker uses media and script
        // without a lock.
        if (!link->worker.joinable() && !ParseStubUrl(link->url, link->media, link->script)) return -2;
        if (link->media) gVideoDelivery.clear();
        // Under both locks: the test controls look for a worker under them.
        std::lock_guard<std::mutex> linkLock(link->mutex);
        if (!link->worker.joinable()) {
            link->worker = std::thread([link] { link->WorkerLoop(); });
            // Set while gMutex is held. A sink that sends a command from the new worker has to
            // wait for that lock in OpCommand, and so finds the id in place.
            link->workerId = link->worker.get_id();
        }
    }
    return 0;
}

// The order matters: take the link off the list so that new calls refuse it, stop and join the
// worker, free the decoder, then free the frames and the link.
void OpDestroyLink(void *linkHandle)
{
    Link *link = nullptr;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!IsLiveLocked(linkHandle)) return;
        link = static_cast<Link *>(linkHandle);
        gLinks.erase(std::find(gLinks.begin(), gLinks.end(), link));
        --gStats.live_links;
    }
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->stopping = true;
        link->wake.notify_all();
    }
    // Joined with no lock held, since the worker may need either mutex to finish. A link that was
    // not opened has no thread to join.
    if (link->worker.joinable()) link->worker.join();
    // The SDK frees the decoder it set up, before the link is gone.
    if (link->decoderInited && link->callbacks.uninit) {
        CountCallback(&VexdStubStats::uninit_count);
        link->callbacks.uninit(link->callbacks.user);
    }
    if (link->callbacks.user) {
        std::lock_guard<std::mutex> lock(gMutex);
        gGoneUsers.insert(link->callbacks.user);
    }
    std::deque<VexdFrame *> frames;
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        frames.swap(link->frames);
        for (VexdFrame *f : link->held) frames.push_back(f);
        link->held.clear();
    }
    // Only frames not yet read are freed. Those already handed out stay in gOutstanding and can be
    // released after the link is gone.
    for (VexdFrame *f : frames) FreeFrame(f);
    delete link;
}

int OpCommand(void *linkHandle, const char *name, void *arg)
{
    if (!name) return -1;
    bool onWorker = false;
    VexdStubMode mode;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!IsLiveLocked(linkHandle)) return -1;
        auto *link = static_cast<Link *>(linkHandle);
        onWorker = link->workerId == std::this_thread::get_id();
        ++gStats.command_count;
        // Every command on a live link is counted, whatever its name and result.
        ++gCommands[{linkHandle, name}];
        if (std::strcmp(name, "reload") == 0) {
            ++gStats.reload_count;
            if (onWorker) ++gStats.reload_on_worker;
        }
        // Copied so that the answer below is built without the lock. For a link with media the
        // file's facts replace the stream fields, while info_result still applies.
        mode = gMode;
        if (const MediaSource *media = link->media.get()) {
            mode.has_audio = media->audioIndex >= 0;
            mode.has_video = media->videoIndex >= 0;
            mode.video_codec = media->hevc ? VEXD_VIDEO_CODEC_HEVC : 1;
            // What the decoder callbacks deliver.
            mode.channels = 2;
            mode.sample_rate = 48000;
        }
    }
    if (std::strcmp(name, "getStreamInfo") == 0) {
        if (!arg) return -1;
        if (mode.info_result != 0) return mode.info_result;
        auto *info = static_cast<VexdStreamInfo *>(arg);
        info->has_audio = mode.has_audio;
        info->channels = mode.channels;
        info->sample_rate = mode.sample_rate;
        info->has_video = mode.has_video;
        info->video_codec = mode.video_codec;
        return 0;
    }
    // Other commands, "reload" among them, are only recorded and succeed.
    return 0;
}

int OpReadFrame(VexdFrame **out, void *linkHandle)
{
    if (!out) return -1;
    *out = nullptr;
    Link *link = nullptr;
    int errorAfter = -1;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!IsLiveLocked(linkHandle)) return -1;
        link = static_cast<Link *>(linkHandle);
        errorAfter = gMode.read_error_after;
    }
    // With a limit of 3, three frames are handed out and every later read gives -5, even if more
    // are queued.
    if (errorAfter >= 0 && link->framesRead >= errorAfter) return -5;
    VexdFrame *frame = nullptr;
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        // An empty queue is no error: the result is 0 and *out stays null, also after the file has
        // ended.
        if (link->frames.empty()) return 0;
        frame = link->frames.front();
        link->frames.pop_front();
        link->wake.notify_all(); // a fast-paced worker waits for room
    }
    ++link->framesRead;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // From here the frame belongs to the reader, until OpReleaseFrame finds it in this set and
        // frees it.
        gOutstanding.insert(frame);
        gStats.outstanding_frames = static_cast<int>(gOutstanding.size());
    }
    *out = frame;
    return 0;
}

void OpReleaseFrame(VexdFrame *frame, void *linkHandle)
{
    (void)linkHandle;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Only a frame found in the set is freed. Null, unknown and repeated releases are counted
        // and the pointer is left alone.
        if (!frame || gOutstanding.erase(frame) == 0) {
            ++gStats.bad_releases;
            return;
        }
        gStats.outstanding_frames = static_cast<int>(gOutstanding.size());
    }
    FreeFrame(frame);
}

// Filled by position, so the order must match the members of VexdApiFuncs.
const VexdApiFuncs kTable = {
    nullptr, OpSet, OpCreateLink, OpOpen, OpDestroyLink, OpCommand, OpReadFrame, OpReleaseFrame,
};

} // namespace

extern "C" {

VEXD_EXPORT const VexdApiFuncs *getVexdApiFuncs(int version)
{
    (void)version;
    std::lock_guard<std::mutex> lock(gMutex);
    // The table is a constant of this library; callers do not free it.
    return gMode.table_null ? nullptr : &kTable;
}

VEXD_EXPORT void vexd_stub_reset(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gMode = DefaultMode();
    for (VexdFrame *f : gOutstanding) FreeFrame(f);
    gOutstanding.clear();
    int live = gStats.live_links;
    gStats = VexdStubStats{};
    // live_links is kept because it follows gLinks, which a reset does not touch.
    gStats.live_links = live;
    gCommands.clear();
    gGoneUsers.clear();
}

VEXD_EXPORT void vexd_stub_set_mode(const VexdStubMode *mode)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gMode = mode ? *mode : DefaultMode();
}

VEXD_EXPORT VexdStubMode vexd_stub_default_mode(void) { return DefaultMode(); }

VEXD_EXPORT int vexd_stub_push_frame(int kind, int key, int64_t pts, int64_t dts, const uint8_t *bytes, int size)
{
    return vexd_stub_push_frame_lasting(kind, key, pts, dts, 0, bytes, size);
}

VEXD_EXPORT int vexd_stub_push_frame_lasting(int kind, int key, int64_t pts, int64_t dts, int32_t duration,
                                             const uint8_t *bytes, int size)
{
    if (size < 0) return -1;
    auto *frame = new VexdFrame{};
    // No bytes with a size: a frame that claims data it does not have.
    frame->data = bytes ? static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1)) : nullptr;
    if (bytes && size > 0) std::memcpy(frame->data, bytes, size);
    frame->size = size;
    // Any kind other than 1 makes a video frame. Time stamps are stored as given, without
    // rescaling.
    frame->is_audio = kind == 1;
    frame->pts = pts;
    frame->dts = dts;
    frame->duration = duration;
    frame->flags = key ? VEXD_FRAME_FLAG_KEY : 0;
    std::lock_guard<std::mutex> lock(gMutex);
    Link *link = NewestLinkLocked();
    if (!link) {
        FreeFrame(frame);
        return -1;
    }
    std::lock_guard<std::mutex> linkLock(link->mutex);
    // Goes straight into the queue, past any hold. The worker is not notified, as it does not wait
    // for frames to arrive.
    link->frames.push_back(frame);
    return 0;
}

VEXD_EXPORT int vexd_stub_emit_message(int type)
{
    return RunOnNewestWorker([type] { return SendMessage(type); });
}

VEXD_EXPORT int vexd_stub_emit_log(int level, const char *text)
{
    // A null text is sent as an empty string.
    std::string copy = text ? text : "";
    return RunOnNewestWorker([level, copy] { return SendLog(level, copy.c_str()); });
}

VEXD_EXPORT VexdStubStats vexd_stub_stats(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gStats;
}

VEXD_EXPORT int vexd_stub_command_count(void *link, const char *name)
{
    if (!name) return 0;
    std::lock_guard<std::mutex> lock(gMutex);
    int n = 0;
    // A null link adds up the counts of all links, destroyed ones included, since the last reset.
    for (const auto &[key, count] : gCommands)
        if ((!link || key.first == link) && key.second == name) n += count;
    return n;
}

VEXD_EXPORT void *vexd_stub_newest_link(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return NewestLinkLocked();
}

VEXD_EXPORT int64_t vexd_stub_video_delivered_at(int64_t pts_since_first)
{
    std::lock_guard<std::mutex> lock(gMutex);
    // Needs the exact pts distance; a value between two frames gives -1.
    auto it = gVideoDelivery.find(pts_since_first);
    return it == gVideoDelivery.end() ? -1 : it->second;
}

} // extern "C"
