/*
 * Builds the inputs and observers that reader tests run on: FFmpeg contexts fed from a script
 * instead of real media, plus recorders for logs, messages and freed buffers. A test's script is
 * published through one file-wide pointer, and the demuxer callbacks take its steps one by one as
 * FFmpeg asks for packets. Blocking reads and seeks consult the interrupt callback, which in turn
 * asks the attached reader, so a cut travels the same path as with real input. ScriptedRun ties
 * these together: it opens the script, attaches a reader, records its messages and takes
 * everything down in a fixed order.
 */
#include "ReaderTestKit.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/vexd_sdk/vexd_stub.h"
#include "support/TestSupport.h"
#include "util/CosLog.h"
#include "vexa/VexaContext.h"
#include "vexa/VexdApiTable.h"

namespace fs = std::filesystem;

namespace movira::test {

LogCapture::LogCapture(const std::string &name) : dir_(ScratchDir(name))
{
    Cos_LogInit(dir_.c_str());
}

LogCapture::~LogCapture() { Cos_LogClose(); }

// Joins every file in the log folder, in whatever order the directory yields them, so text from
// different files has no guaranteed sequence. If the folder can't be opened, the error code leaves
// the loop empty and the result is an empty string.
std::string LogCapture::Text() const
{
    std::string all;
    std::error_code ec;
    for (const auto &file : fs::directory_iterator(fs::path(dir_) / "log", ec)) all += ReadFile(file.path().string());
    return all;
}

// Counts matches that don't overlap, since each search resumes past the whole previous match: "aa"
// occurs twice in "aaaa", not three times. The needle must not be empty, or the search would never
// advance.
int LogCapture::Count(const std::string &needle) const
{
    const std::string text = Text();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The handler captures this recorder by pointer, so the recorder has to outlive any sender that
// still uses the holder.
void MessageRecorder::Bind(MessageFnHolder &holder)
{
    holder.Set([this](const struct_MVR_MESSAGE &message) {
        std::lock_guard<std::mutex> lock(mutex_);
        codes_.push_back(message.what);
        changed_.notify_all();
    });
}

int MessageRecorder::Count(int what) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (int code : codes_) n += code == what;
    return n;
}

std::vector<int> MessageRecorder::Codes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
}

// Counts from the first recorded message, not from the moment of the call, so a message that came
// earlier satisfies the wait at once. Returns false if the count isn't reached in time.
bool MessageRecorder::WaitFor(int what, std::chrono::milliseconds timeout, int count) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        int n = 0;
        for (int code : codes_) n += code == what;
        return n >= count;
    });
}

// Polls every 2 ms for conditions that have no notification. The predicate runs before the clock
// is checked, so even a zero timeout evaluates it once, and a change during the last sleep is
// still seen.
bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {
// A running total for the whole process that isn't reset here, so a test should compare the values
// before and after its own work.
std::atomic<int> releasedBuffers{0};

void CountingFree(void *, uint8_t *data)
{
    releasedBuffers.fetch_add(1);
    av_free(data);
}

// A non-zero result makes FFmpeg give up the blocking call. A reader timeout wins; otherwise the
// attached reader decides with the abort flag as input. With no reader attached, as during
// opening, the abort flag alone decides.
int InterruptCallback(void *opaque)
{
    auto *state = static_cast<InterruptState *>(opaque);
    ZoStreamReader *reader = state->reader;
    if (reader && reader->IsTimeout()) return 1;
    return (reader ? reader->CutsBlockingCall(state->abort) : state->abort.load()) ? 1 : 0;
}

// The callback is installed on a preallocated context because avformat_open_input may already
// block. FFmpeg keeps the raw pointer, so the InterruptState must outlive the context.
AVFormatContext *AllocWithInterrupt(InterruptState *interrupt)
{
    AVFormatContext *ic = avformat_alloc_context();
    if (ic && interrupt) ic->interrupt_callback = {InterruptCallback, interrupt};
    return ic;
}
} // namespace

int ReleasedBuffers() { return releasedBuffers.load(); }

// Wraps the data in a buffer whose free function bumps the counter, so ReleasedBuffers() rises
// when the last reference to the packet's data goes. The padding is allocated but left out of
// pkt.size, as FFmpeg expects.
std::shared_ptr<ZoPacket> MakeCountedPacket(int64_t pts, int64_t duration, int size, int streamIndex)
{
    auto entry = std::make_shared<ZoPacket>();
    auto *data = static_cast<uint8_t *>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    entry->pkt.buf = av_buffer_create(data, size + AV_INPUT_BUFFER_PADDING_SIZE, CountingFree, nullptr, 0);
    entry->pkt.data = data;
    entry->pkt.size = size;
    entry->pkt.pts = entry->pkt.dts = pts;
    entry->pkt.duration = duration;
    entry->pkt.stream_index = streamIndex;
    return entry;
}

std::shared_ptr<AVFormatContext> OpenFile(const std::string &path, InterruptState *interrupt)
{
    AVFormatContext *ic = AllocWithInterrupt(interrupt);
    // On failure avformat_open_input frees the context itself, so there is nothing to release
    // here.
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    // Ownership passes to the shared pointer before the streams are probed, so a probing failure
    // also releases the context.
    std::shared_ptr<AVFormatContext> shared(ic, ic_deleter);
    if (avformat_find_stream_info(ic, nullptr) < 0) return nullptr;
    return shared;
}

int FirstStreamOf(const AVFormatContext *ic, AVMediaType type)
{
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        if (ic->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
    return -1;
}

// The scripted input format.

namespace {
// The demuxer callbacks receive only an AVFormatContext, so the script reaches them through this
// pointer. That allows one scripted input at a time, and the script must live as long as its
// context is read or closed.
Script *activeScript = nullptr;

int VexaMessageSink(AVFormatContext *s, int type, void *data, int size)
{
    if (!s || !s->control_message_cb) return AVERROR(ENOSYS);
    return s->control_message_cb(s, type, data, static_cast<size_t>(size));
}

int VexaLogSink(void *, int, const char *) { return 0; }

bool IsVexa(const AVFormatContext *s) { return std::strcmp(s->iformat->name, kVexaFormatName) == 0; }

int ScriptReadHeader(AVFormatContext *s)
{
    Script *script = activeScript;
    if (!script) return AVERROR(EINVAL);
    if (IsVexa(s)) {
        const VexdApiFuncs *api = VexdApiObtain();
        if (!api) return AVERROR(EINVAL);
        api->set("MessageCallback", reinterpret_cast<void *>(&VexaMessageSink));
        api->set("AVFormatContext", s);
        api->set("LogCallback", reinterpret_cast<void *>(&VexaLogSink));
        VexdDecoderCallbacks callbacks{nullptr, nullptr, nullptr, s};
        void *link = api->create_link(&callbacks);
        if (!link) return AVERROR(EIO);
        static_cast<VexaContext *>(s->priv_data)->link = link;
        if (api->open(link, s->url, "r") != 0) return AVERROR(EIO);
    }
    for (const ScriptStream &wanted : script->streams) {
        AVStream *st = avformat_new_stream(s, nullptr);
        if (!st) return AVERROR(ENOMEM);
        st->codecpar->codec_type = wanted.type;
        st->codecpar->codec_id = wanted.type == AVMEDIA_TYPE_VIDEO ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC;
        st->time_base = wanted.timeBase;
        if (wanted.attachedPicture) {
            st->disposition |= AV_DISPOSITION_ATTACHED_PIC;
            if (av_new_packet(&st->attached_pic, 64) < 0) return AVERROR(ENOMEM);
            st->attached_pic.stream_index = st->index;
            st->attached_pic.flags |= AV_PKT_FLAG_KEY;
        }
    }
    return 0;
}

// Returns a copy taken under the lock, because Append may reallocate the vector from another
// thread. Once the steps run out, afterSteps repeats without moving the index: with 3 steps used,
// next stays 3, and a later Append continues from there.
ScriptStep NextStep(Script &script)
{
    std::lock_guard<std::mutex> lock(script.mutex);
    if (script.next < script.steps.size()) return script.steps[script.next++];
    return script.afterSteps;
}

int ScriptReadPacket(AVFormatContext *s, AVPacket *pkt)
{
    Script *script = activeScript;
    if (!script) return AVERROR_EOF;
    script->reads.fetch_add(1);
    // A paused input uses up no step, so play resumes where the script stopped. The short sleep
    // keeps a retrying caller from spinning.
    if (script->inputPaused) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return AVERROR(EAGAIN);
    }
    const ScriptStep step = NextStep(*script);
    switch (step.kind) {
    case ScriptStep::Packet:
        if (av_new_packet(pkt, step.size) < 0) return AVERROR(ENOMEM);
        pkt->stream_index = step.stream;
        pkt->pts = pkt->dts = step.pts;
        pkt->duration = step.duration;
        pkt->flags = step.flags;
        return 0;
    case ScriptStep::Again:
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return AVERROR(EAGAIN);
    case ScriptStep::End:
        return AVERROR_EOF;
    case ScriptStep::IoError:
        return AVERROR(EIO);
    case ScriptStep::Block:
        // A read that waits for data that never comes, until FFmpeg's
        // interrupt callback ends it, as a network read would.
        while (!script->releaseBlock) {
            if (s->interrupt_callback.callback && s->interrupt_callback.callback(s->interrupt_callback.opaque)) {
                script->cutReads.fetch_add(1);
                return AVERROR_EXIT;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Releasing the block yields a retry, not data. The Block step is already used up, so the
        // next read takes the step after it.
        return AVERROR(EAGAIN);
    }
    return AVERROR_BUG;
}

int ScriptReadSeek(AVFormatContext *s, int, int64_t, int)
{
    Script *script = activeScript;
    if (!script) return -1;
    // A seek talks to the input as a read does: a cut ends it before it is made.
    if (s->interrupt_callback.callback && s->interrupt_callback.callback(s->interrupt_callback.opaque)) return AVERROR_EXIT;
    // Counts only seeks that got past the interrupt check. The requested stream and timestamp are
    // ignored; the script alone sets the outcome.
    script->seekCalls.fetch_add(1);
    if (script->seekResult >= 0 && script->rewindOnSeek) {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->next = 0;
    }
    return script->seekResult;
}

int ScriptReadPause(AVFormatContext *)
{
    if (Script *script = activeScript) script->inputPaused = true;
    return 0;
}

int ScriptReadPlay(AVFormatContext *)
{
    if (Script *script = activeScript) {
        script->inputPaused = false;
        script->playCalls.fetch_add(1);
    }
    return 0;
}

int ScriptReadClose(AVFormatContext *s)
{
    if (IsVexa(s)) {
        const VexdApiFuncs *api = VexdApiIfObtained();
        auto *head = static_cast<VexaContext *>(s->priv_data);
        if (api) {
            api->set("AVFormatContext", nullptr);
            if (head->link) api->destroy_link(head->link);
        }
        head->link = nullptr;
    }
    return 0;
}

AVInputFormat MakeFormat(const char *name, int privSize)
{
    AVInputFormat format{};
    format.name = name;
    format.long_name = "scripted test input";
    // NOFILE stops FFmpeg from opening the url itself, so it needn't name anything real. The two
    // search flags rule out FFmpeg's own fallback seeking, so a seek the script fails stays
    // failed.
    format.flags = AVFMT_NOFILE | AVFMT_NOGENSEARCH | AVFMT_NOBINSEARCH;
    format.priv_data_size = privSize;
    format.read_header = ScriptReadHeader;
    format.read_packet = ScriptReadPacket;
    format.read_seek = ScriptReadSeek;
    format.read_pause = ScriptReadPause;
    format.read_play = ScriptReadPlay;
    format.read_close = ScriptReadClose;
    return format;
}

const AVInputFormat scriptedFormat = MakeFormat("scripted", 0);
const AVInputFormat vexaFormat = MakeFormat(kVexaFormatName, sizeof(VexaContext));
} // namespace

void Script::Append(const std::vector<ScriptStep> &more)
{
    std::lock_guard<std::mutex> lock(mutex);
    steps.insert(steps.end(), more.begin(), more.end());
}

std::shared_ptr<AVFormatContext> OpenScripted(Script &script, const std::string &url, bool asVexa,
                                              InterruptState *interrupt)
{
    // Must come before the open call, which runs ScriptReadHeader and looks the script up there.
    activeScript = &script;
    AVFormatContext *ic = AllocWithInterrupt(interrupt);
    if (avformat_open_input(&ic, url.c_str(), asVexa ? &vexaFormat : &scriptedFormat, nullptr) < 0) return nullptr;
    // A length makes it an input that can go back to its start (the reader's exit seek).
    if (!asVexa) ic->duration = script.durationUs;
    return std::shared_ptr<AVFormatContext>(ic, ic_deleter);
}

// Gets reference values from the ffprobe tool, one csv line per packet. "0,3600,N/A,512" becomes
// stream 0, pts 3600, dts AV_NOPTS_VALUE and size 512. The result is empty if the pipe can't be
// opened.
std::vector<PacketRecord> ProbePackets(const std::string &path)
{
    std::vector<PacketRecord> records;
    const std::string cmd =
        "ffprobe -v error -show_entries packet=stream_index,pts,dts,size -of csv=p=0 '" + path + "'";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe) return records;
    char line[256];
    auto field = [](const std::string &text) -> int64_t {
        return text == "N/A" ? AV_NOPTS_VALUE : std::stoll(text);
    };
    while (std::fgets(line, sizeof line, pipe)) {
        std::stringstream ss(line);
        std::string columns[4];
        for (auto &column : columns) std::getline(ss, column, ',');
        // Lines with fewer than four columns carry no packet. The last column still ends in a
        // newline, which stoll ignores.
        if (columns[3].empty()) continue;
        records.push_back({static_cast<int>(field(columns[0])), field(columns[1]), field(columns[2]),
                           static_cast<int>(field(columns[3]))});
    }
    pclose(pipe);
    return records;
}

std::string ToString(const PacketRecord &r)
{
    return "stream " + std::to_string(r.stream) + " pts " + std::to_string(r.pts) + " dts " + std::to_string(r.dts) +
           " size " + std::to_string(r.size);
}

// Takes entries without blocking until the queue has none to give, flush and null entries
// included. A null queue gives an empty list.
std::vector<std::shared_ptr<ZoPacket>> Drain(ZoPacketQueue *queue)
{
    std::vector<std::shared_ptr<ZoPacket>> entries;
    if (!queue) return entries;
    std::shared_ptr<ZoPacket> out;
    while (queue->PacketQueueGet(out, 0) == 1) entries.push_back(std::move(out));
    return entries;
}

std::vector<PacketRecord> Records(const std::vector<std::shared_ptr<ZoPacket>> &entries)
{
    std::vector<PacketRecord> records;
    for (const auto &e : entries)
        if (!e->IsFlush() && !e->IsNull()) records.push_back({e->pkt.stream_index, e->pkt.pts, e->pkt.dts, e->pkt.size});
    return records;
}

// Writes F for a flush, N for a null packet, P for a single data packet and + for a run of two or
// more. Flush, three packets, null goes "F", "FP", "F+", "F+", "F+N", so tests can compare order
// without fixing exact counts.
std::string Shape(const std::vector<std::shared_ptr<ZoPacket>> &entries)
{
    std::string shape;
    for (const auto &e : entries) {
        const char c = e->IsFlush() ? 'F' : e->IsNull() ? 'N' : 'P';
        if (c == 'P' && !shape.empty() && (shape.back() == 'P' || shape.back() == '+')) {
            shape.back() = '+';
            continue;
        }
        shape += c;
    }
    return shape;
}

ScriptedRun::ScriptedRun(const std::string &name, std::vector<ScriptStream> streams, const std::string &url, bool vexa)
    : log(name)
{
    if (vexa) vexd_stub_reset();
    script.streams = std::move(streams);
    ic = OpenScripted(script, url, vexa, &interrupt);
    EXPECT_TRUE(ic);
    // EXPECT_TRUE doesn't stop the test, so a failed open leaves reader null.
    if (!ic) return;
    reader = std::make_unique<ZoStreamReader>(ic, FirstStreamOf(ic.get(), AVMEDIA_TYPE_VIDEO),
                                              FirstStreamOf(ic.get(), AVMEDIA_TYPE_AUDIO));
    EXPECT_TRUE(reader->valid);
    reader->timeoutUs = 300'000;
    // Attached only once the reader exists; until then the interrupt callback goes by the abort
    // flag alone.
    interrupt.reader = reader.get();
    messages.Bind(reader->messageFn);
}

// The feeder stops first because it drains the reader's queues. Abort is then raised so that a
// read stuck in a Block step returns, and the callback is detached from the reader before that is
// destroyed. The script and interrupt state are members, so they still exist while the context
// closes.
ScriptedRun::~ScriptedRun()
{
    StopFeeding();
    interrupt.abort = true;
    interrupt.reader = nullptr;
    reader.reset();
    ic.reset();
}

void ScriptedRun::StartFeeding()
{
    // Set before the thread starts, or its loop could end at once. Call StopFeeding before
    // starting again, since assigning over a running std::thread terminates the program.
    feeding_ = true;
    feeder_ = std::thread([this] {
        int64_t pts = 0;
        while (feeding_) {
            std::vector<ScriptStep> steps;
            // Each round adds one packet per stream with a shared pts: 0, then 40, then 80, about
            // every 10 ms. Both queues are emptied and their packets dropped, so a test can't
            // count on finding them while feeding runs.
            for (int s = 0; s < static_cast<int>(script.streams.size()); ++s) steps.push_back(PacketStep(s, pts));
            script.Append(steps);
            pts += 40;
            Drain(reader->videoQueue.get());
            Drain(reader->audioQueue.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

void ScriptedRun::StopFeeding()
{
    feeding_ = false;
    // The joinable check lets the destructor call this when feeding never began or has already
    // been stopped.
    if (feeder_.joinable()) feeder_.join();
}

} // namespace movira::test
