// The vexa input format alone: opened through avformat_open_input with the
// stand-in SDK, fed with hand-pushed frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "VexaTestKit.h"
#include "support/TestSupport.h"

#include <chrono>
#include <thread>
#include "platform/vexd_sdk/vexd_stub.h"
#include "vexa/VexaContext.h"
#include "vexa/VexaInputFormat.h"
#include "vexa/VexdApiTable.h"

using namespace movira;
using namespace movira::vexatest;

namespace {

struct Input {
    AVFormatContext *ic = nullptr;
    int result = 0;
    explicit Input(const char *url = "vexa://stub/unit")
    {
        ic = avformat_alloc_context();
        result = avformat_open_input(&ic, url, vexa_input_format(), nullptr);
    }
    ~Input() { Close(); }
    void Close()
    {
        if (ic) avformat_close_input(&ic);
    }
    VexaContext *Context() const { return static_cast<VexaContext *>(ic->priv_data); }
};

void SetMode(void (*change)(VexdStubMode &))
{
    VexdStubMode mode = vexd_stub_default_mode();
    change(mode);
    vexd_stub_set_mode(&mode);
}

class InputFormat : public testing::Test {
protected:
    void SetUp() override { vexd_stub_reset(); }
    void TearDown() override
    {
        EXPECT_EQ(vexd_stub_stats().live_links, 0);
        EXPECT_EQ(vexd_stub_stats().outstanding_frames, 0);
        EXPECT_EQ(vexd_stub_stats().bad_releases, 0);
    }
};

} // namespace

TEST(InputFormatRecord, NamesAndProbe)
{
    const AVInputFormat *f = vexa_input_format();
    EXPECT_STREQ(f->name, "vexa");
    EXPECT_STREQ(f->long_name, "vexa stream input");
    EXPECT_EQ(f->flags, AVFMT_NOFILE);
    EXPECT_STREQ(f->priv_class->class_name, "vexa demuxer");
    EXPECT_EQ(f->priv_data_size, static_cast<int>(sizeof(VexaContext)));
    EXPECT_EQ(f->read_seek, nullptr);
    AVProbeData p{};
    for (const auto &[name, score] : {std::pair<const char *, int>{"vexa://room/1", 100}, {"x?u=vexa://y", 100},
                                      {"VEXA://room/1", 0}, {"rtmp://h/live", 0}}) {
        p.filename = name;
        EXPECT_EQ(vexa_probe(&p), score) << name;
    }
}

// A table that is null stays null for the process: run in a child process.
TEST(InputFormatNullTable, FailsTheHeaderWithEinval)
{
    EXPECT_EXIT(
        {
            FfmpegLog log;
            SetMode([](VexdStubMode &m) { m.table_null = 1; });
            Input input;
            const bool ok = input.result == AVERROR(EINVAL) && input.ic == nullptr &&
                            log.Count("get vexa impl failed!") == 1 && vexd_stub_stats().links_created == 0;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

struct HeaderCase {
    const char *name;
    void (*mode)(VexdStubMode &);
    int result;
    const char *line;
    int streams;
    int liveLinks; // while open
    int channels = 0; // of the audio stream, when there is one
    int rate = 0;
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class InputFormatHeader : public InputFormat, public testing::WithParamInterface<HeaderCase> {};

TEST_P(InputFormatHeader, Outcome)
{
    const HeaderCase &c = GetParam();
    FfmpegLog log;
    SetMode(c.mode);
    {
        Input input;
        EXPECT_EQ(input.result, c.result);
        if (c.line) {
            EXPECT_EQ(log.Count(c.line), 1) << c.line;
        }
        EXPECT_EQ(vexd_stub_stats().live_links, c.liveLinks);
        if (c.result == 0) {
            ASSERT_NE(input.ic, nullptr);
            EXPECT_EQ(static_cast<int>(input.ic->nb_streams), c.streams);
            if (c.channels) {
                ASSERT_GE(input.Context()->audio_index, 0);
                const AVCodecParameters *a = input.ic->streams[input.Context()->audio_index]->codecpar;
                EXPECT_EQ(a->ch_layout.nb_channels, c.channels);
                EXPECT_EQ(a->sample_rate, c.rate);
            }
        }
    }
    EXPECT_EQ(vexa_open_input_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InputFormatHeader,
    testing::Values(
        HeaderCase{"createFails", [](VexdStubMode &m) { m.create_fails = 1; }, AVERROR(EIO),
                   "fail to create the link!", 0, 0},
        HeaderCase{"openFails", [](VexdStubMode &m) { m.open_result = 7; }, AVERROR(EIO),
                   "fail to open the link! ret:7", 0, 0},
        HeaderCase{"noStreamInfo", [](VexdStubMode &m) { m.info_result = 3; }, 0, nullptr, 0, 1},
        HeaderCase{"audioAndVideo", [](VexdStubMode &) {}, 0, "init stream info, ret is 0", 2, 1, 2, 48000},
        // The audio stream takes what the SDK reports, not what its PCM is.
        HeaderCase{"mono", [](VexdStubMode &m) { m.channels = 1; }, 0, nullptr, 2, 1, 1, 48000},
        HeaderCase{"at44k1", [](VexdStubMode &m) { m.sample_rate = 44100; }, 0, nullptr, 2, 1, 2, 44100},
        HeaderCase{"videoOnly", [](VexdStubMode &m) { m.has_audio = 0; }, 0, nullptr, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(InputFormat, StreamsOfAudioAndH264)
{
    Input input;
    ASSERT_EQ(input.result, 0);
    ASSERT_EQ(input.ic->nb_streams, 2u);
    const AVStream *a = input.ic->streams[0], *v = input.ic->streams[1];
    EXPECT_EQ(a->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(a->codecpar->codec_id, AV_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(a->codecpar->ch_layout.nb_channels, 2);
    EXPECT_EQ(a->codecpar->sample_rate, 48000);
    EXPECT_EQ(a->codecpar->format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(av_cmp_q(a->time_base, AVRational{1, 48000}), 0);
    EXPECT_EQ(v->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(v->codecpar->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(av_cmp_q(v->time_base, AVRational{1, 90000}), 0);
    EXPECT_EQ(input.ic->probesize, 2048);
    EXPECT_EQ(input.ic->max_analyze_duration, 100000);
    EXPECT_EQ(input.ic->fps_probe_size, 0);
    EXPECT_TRUE(input.ic->flags & AVFMT_FLAG_GENPTS);
    EXPECT_EQ(input.Context()->audio_index, 0);
    EXPECT_EQ(input.Context()->video_index, 1);
    EXPECT_EQ(input.Context()->wait_keyframe, 1);
    input.Close();
    EXPECT_EQ(vexd_stub_stats().live_links, 0);
}

TEST_F(InputFormat, HevcProbesMore)
{
    SetMode([](VexdStubMode &m) { m.video_codec = VEXD_VIDEO_CODEC_HEVC; });
    Input input;
    ASSERT_EQ(input.result, 0);
    ASSERT_EQ(input.ic->nb_streams, 2u);
    EXPECT_EQ(input.ic->streams[1]->codecpar->codec_id, AV_CODEC_ID_HEVC);
    EXPECT_EQ(input.ic->probesize, 20480);
}

struct PushedFrame {
    int kind; // 0 video, 1 audio
    bool key;
    int64_t pts;
    int result;       // of av_read_frame
    int stream;       // of the packet
    bool keyFlagged;  // the packet's key flag
};

// Video waits for its first key frame; frames of streams the header did not
// make are dropped; every frame is released once.
TEST_F(InputFormat, KeyFrameGatingAndRouting)
{
    const PushedFrame bothStreams[] = {
        {0, false, 0, AVERROR(EAGAIN), -1, false}, // before the first key frame
        {1, false, 960, 0, 0, true}, // FFmpeg marks every PCM packet key
        {0, true, 3600, 0, 1, true},
        {0, false, 7200, 0, 1, false},
        {0, true, 10800, 0, 1, true},
    };
    const PushedFrame videoOnly[] = {
        {1, false, 960, AVERROR(EAGAIN), -1, false}, // no audio stream
        {0, true, 3600, 0, 0, true},
    };
    for (const auto &[table, count, hasAudio] :
         {std::tuple{bothStreams, std::size(bothStreams), 1}, std::tuple{videoOnly, std::size(videoOnly), 0}}) {
        VexdStubMode mode = vexd_stub_default_mode();
        mode.has_audio = hasAudio;
        vexd_stub_set_mode(&mode);
        Input input;
        ASSERT_EQ(input.result, 0);
        AVPacket *pkt = av_packet_alloc();
        for (size_t i = 0; i < count; ++i) {
            const PushedFrame &f = table[i];
            const uint8_t bytes[] = {0, 0, 0, 1, static_cast<uint8_t>(f.key ? 0x65 : 0x41), static_cast<uint8_t>(i)};
            ASSERT_EQ(vexd_stub_push_frame(f.kind, f.key, f.pts, f.pts, bytes, sizeof bytes), 0);
            const int r = av_read_frame(input.ic, pkt);
            EXPECT_EQ(r, f.result) << "frame " << i;
            if (r == 0) {
                EXPECT_EQ(pkt->stream_index, f.stream) << "frame " << i;
                EXPECT_EQ((pkt->flags & AV_PKT_FLAG_KEY) != 0, f.keyFlagged) << "frame " << i;
                EXPECT_EQ(pkt->pts, f.pts) << "frame " << i;
                EXPECT_EQ(pkt->data[5], i) << "frame " << i;
            }
            av_packet_unref(pkt);
            EXPECT_EQ(vexd_stub_stats().outstanding_frames, 0) << "frame " << i;
        }
        av_packet_free(&pkt);
    }
    EXPECT_EQ(vexd_stub_stats().bad_releases, 0);
}

// A frame that claims bytes but carries none is released and gives no
// packet, as a frame of no stream does; it does not end the wait for a key
// frame.
TEST_F(InputFormat, AFrameWithoutDataIsDropped)
{
    Input input;
    ASSERT_EQ(input.result, 0);
    const uint8_t key[] = {0, 0, 0, 1, 0x65, 7};
    AVPacket *pkt = av_packet_alloc();
    for (int kind : {0, 1}) {
        ASSERT_EQ(vexd_stub_push_frame(kind, 1, 3600, 3600, nullptr, 1000), 0);
        EXPECT_EQ(vexa_read_packet(input.ic, pkt), AVERROR(EAGAIN)) << "kind " << kind;
        EXPECT_EQ(vexd_stub_stats().outstanding_frames, 0) << "kind " << kind;
    }
    EXPECT_EQ(input.Context()->wait_keyframe, 1);
    ASSERT_EQ(vexd_stub_push_frame(0, 1, 7200, 7200, key, sizeof key), 0);
    ASSERT_EQ(vexa_read_packet(input.ic, pkt), 0);
    EXPECT_EQ(pkt->pts, 7200);
    EXPECT_EQ(pkt->size, static_cast<int>(sizeof key));
    av_packet_free(&pkt);
}

TEST_F(InputFormat, TimeStampsDurationAndPadding)
{
    Input input;
    ASSERT_EQ(input.result, 0);
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(vexd_stub_push_frame(0, 1, 93600, 90000, bytes.data(), static_cast<int>(bytes.size())), 0);
    AVPacket *pkt = av_packet_alloc();
    ASSERT_EQ(av_read_frame(input.ic, pkt), 0);
    EXPECT_EQ(pkt->pts, 93600);
    EXPECT_EQ(pkt->dts, 90000);
    EXPECT_EQ(pkt->size, 1000);
    EXPECT_EQ(std::memcmp(pkt->data, bytes.data(), bytes.size()), 0);
    ASSERT_NE(pkt->buf, nullptr);
    ASSERT_GE(pkt->buf->size, static_cast<size_t>(pkt->size + AV_INPUT_BUFFER_PADDING_SIZE));
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(pkt->data[pkt->size + i], 0) << "pad byte " << i;
    av_packet_unref(pkt);

    // The duration is the SDK's, widened (read past FFmpeg, which would
    // make one up for a packet without).
    VexaContext *ctx = input.Context();
    ASSERT_EQ(vexd_stub_push_frame_lasting(1, 0, 48000, 48000, 1024, bytes.data(), static_cast<int>(bytes.size())), 0);
    AVPacket *raw = av_packet_alloc();
    ASSERT_EQ(vexa_read_packet(input.ic, raw), 0);
    EXPECT_EQ(raw->stream_index, ctx->audio_index);
    EXPECT_EQ(raw->pts, 48000);
    EXPECT_EQ(raw->duration, 1024);
    av_packet_free(&raw);
    av_packet_free(&pkt);
}

TEST_F(InputFormat, AReadErrorGivesEio)
{
    FfmpegLog log;
    Input input;
    ASSERT_EQ(input.result, 0);
    const uint8_t bytes[] = {1, 2, 3, 4};
    ASSERT_EQ(vexd_stub_push_frame(1, 0, 0, 0, bytes, 4), 0);
    ASSERT_EQ(vexd_stub_push_frame(1, 0, 1024, 1024, bytes, 4), 0);
    SetMode([](VexdStubMode &m) { m.read_error_after = 1; });
    AVPacket *pkt = av_packet_alloc();
    EXPECT_EQ(av_read_frame(input.ic, pkt), 0);
    av_packet_unref(pkt);
    EXPECT_EQ(av_read_frame(input.ic, pkt), AVERROR(EIO));
    EXPECT_EQ(log.Count("read frame failed!"), 1);
    av_packet_free(&pkt);
}

namespace {
std::atomic<AVFormatContext *> lastMessageInput{nullptr};
std::atomic<int> lastMessageType{-1};
std::atomic<int> messageCalls{0};
int RecordMessage(AVFormatContext *s, int type, void *, size_t)
{
    lastMessageInput = s;
    lastMessageType = type;
    ++messageCalls;
    return 5;
}
} // namespace

TEST_F(InputFormat, MessagesReachTheOneOpenInputsCallback)
{
    Input input;
    ASSERT_EQ(input.result, 0);
    EXPECT_EQ(vexd_stub_emit_message(1), AVERROR(ENOSYS)) << "no control-message callback yet";
    input.ic->control_message_cb = &RecordMessage;
    EXPECT_EQ(vexd_stub_emit_message(3), 5);
    EXPECT_EQ(lastMessageInput.load(), input.ic);
    EXPECT_EQ(lastMessageType.load(), 3);
    EXPECT_EQ(vexa_message_callback(nullptr, 0, nullptr, 0), 0) << "a null input is accepted";
}

// With two inputs open a message of the SDK cannot be told apart: it reaches
// neither. Once one closes, the setting names the other, whose messages are
// its own again; once both are closed, it names none.
TEST_F(InputFormat, TwoInputsShareNoMessages)
{
    messageCalls = 0;
    FfmpegLog log;
    Input a("vexa://stub/a");
    ASSERT_EQ(a.result, 0);
    a.ic->control_message_cb = &RecordMessage;
    auto b = std::make_unique<Input>("vexa://stub/b");
    ASSERT_EQ(b->result, 0);
    b->ic->control_message_cb = &RecordMessage;
    EXPECT_EQ(vexa_open_input_count(), 2);

    EXPECT_EQ(vexd_stub_emit_message(1), 0);
    EXPECT_EQ(messageCalls.load(), 0) << "neither input gets a message that may be the other's";
    EXPECT_EQ(log.Count("vexa message type 1 dropped: 2 inputs open"), 1);

    b.reset(); // the input opened last closes first
    EXPECT_EQ(vexd_stub_emit_message(3), 5) << "the setting now names the input still open";
    EXPECT_EQ(lastMessageInput.load(), a.ic);
    EXPECT_EQ(vexd_stub_stats().callbacks_after_destroy, 0) << "no message names the closed input";
    a.Close();
    EXPECT_EQ(vexa_open_input_count(), 0);
}

// A link may speak while it is destroyed, with whatever the setting names
// then: the closing input still counts as open until its link is gone, so
// that last message is dropped and never reaches the input left open.
TEST_F(InputFormat, AClosingLinksLastMessageReachesNoOtherInput)
{
    messageCalls = 0;
    FfmpegLog log;
    Input a("vexa://stub/a");
    ASSERT_EQ(a.result, 0);
    a.ic->control_message_cb = &RecordMessage;
    Input b("vexa://stub/b?closemsg=3");
    ASSERT_EQ(b.result, 0);
    b.ic->control_message_cb = &RecordMessage;
    b.Close();
    EXPECT_EQ(vexd_stub_stats().messages_sent, 1) << "the closing link spoke";
    EXPECT_EQ(messageCalls.load(), 0) << "the input left open took another link's message for its own";
    EXPECT_EQ(log.Count("vexa message type 3 dropped: 2 inputs open"), 1);
    EXPECT_EQ(vexd_stub_emit_message(1), 5) << "its own messages still reach it";
    a.Close();
}

TEST_F(InputFormat, SdkLogLinesGetATimeStamp)
{
    FfmpegLog log;
    Input input;
    ASSERT_EQ(input.result, 0);
    ASSERT_EQ(vexd_stub_emit_log(16, "link lost"), 0);
    const std::regex stamped(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\] link lost$)");
    int found = 0;
    for (const auto &line : log.Lines())
        if (std::regex_match(line.text, stamped)) {
            EXPECT_EQ(line.level, 16);
            ++found;
        }
    EXPECT_EQ(found, 1);
}

namespace {

// An MPEG-TS with H.264 (parameter sets before every key frame) and AAC.
std::string LiveClip(const char *name, const char *video)
{
    return test::MakeMedia(name, std::string("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                             "sine=f=1000:sample_rate=48000 -t 2 -map 0:v -map 1:a ") +
                                     video + " -g 25 -bf 2 -c:a aac -ac 2 -f mpegts");
}

std::string MediaUrl(const std::string &path, const std::string &more = "")
{
    return "vexa://stub/media?media=" + path + "&pace=fast" + more;
}

} // namespace

struct MediaCase {
    const char *name;
    const char *video;
    AVCodecID codec;
};

void PrintTo(const MediaCase &c, std::ostream *os) { *os << c.name; }

class InputFormatMedia : public InputFormat, public testing::WithParamInterface<MediaCase> {};

// A media link delivers its whole file: every video access unit with its key
// flag, and the audio decoded through the library's callbacks into about 48000
// stereo samples a second; the decoder is set up once and freed with the link.
TEST_P(InputFormatMedia, DeliversTheFileThroughTheCallbacks)
{
    const MediaCase &c = GetParam();
    const std::string clip = LiveClip((std::string("vexa-live-") + c.name + ".ts").c_str(), c.video);
    ASSERT_FALSE(clip.empty());
    messageCalls = 0;
    FfmpegLog log;
    // The worker queues up to 32 frames before anything is read: the scripted
    // messages come after that, once the callback below is in place.
    Input input(MediaUrl(clip, "&msg=1@35,0@40&log=16@30").c_str());
    ASSERT_EQ(input.result, 0);
    // The SDK's worker may already read it, as it reads the reader's.
    __atomic_store_n(&input.ic->control_message_cb, &RecordMessage, __ATOMIC_RELEASE);
    ASSERT_GE(avformat_find_stream_info(input.ic, nullptr), 0);
    ASSERT_EQ(input.ic->nb_streams, 2u);
    const AVCodecParameters *video = input.ic->streams[1]->codecpar;
    EXPECT_EQ(video->codec_id, c.codec);
    EXPECT_EQ(video->width, 160);
    EXPECT_EQ(video->height, 120);

    int keys = 0, videoPackets = 0;
    int64_t audioSamples = 0, lastVideoDts = INT64_MIN;
    AVPacket *pkt = av_packet_alloc();
    for (;;) {
        int r = av_read_frame(input.ic, pkt);
        if (r == AVERROR(EAGAIN)) {
            if (vexd_stub_stats().sources_ended != 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // The whole file is queued: once the queue is empty, all has been read.
            r = av_read_frame(input.ic, pkt);
            if (r == AVERROR(EAGAIN)) break;
        }
        ASSERT_GE(r, 0);
        if (pkt->stream_index == 1) {
            ++videoPackets;
            if (pkt->flags & AV_PKT_FLAG_KEY) ++keys;
            EXPECT_GT(pkt->dts, lastVideoDts);
            lastVideoDts = pkt->dts;
        } else {
            EXPECT_EQ(pkt->size % 4, 0);
            audioSamples += pkt->size / 4;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    EXPECT_EQ(videoPackets, 50);
    EXPECT_EQ(keys, 2);
    EXPECT_NEAR(audioSamples / 48000.0, 2.0, 0.1);
    EXPECT_EQ(messageCalls.load(), 2) << "the scripted stall and reload";
    EXPECT_EQ(log.Count("] stand-in frame 30"), 1) << "the scripted log line, time-stamped";
    VexdStubStats stats = vexd_stub_stats();
    EXPECT_EQ(stats.init_count, 1);
    EXPECT_GE(stats.decode_count, 90);
    input.Close();
    stats = vexd_stub_stats();
    EXPECT_EQ(stats.uninit_count, 1);
    EXPECT_EQ(stats.callbacks_after_destroy, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, InputFormatMedia,
    testing::Values(MediaCase{"h264", "-c:v libx264 -x264-params repeat-headers=1", AV_CODEC_ID_H264},
                    MediaCase{"hevc", "-c:v libx265 -x265-params repeat-headers=1:log-level=error", AV_CODEC_ID_HEVC}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// The file with the time stamps taken out of the PES headers of the video
// packets whose numbers (from 1) are listed: the header keeps its length,
// the stamps' bytes count as stuffing.
std::string WithoutVideoStamps(const std::string &in, const std::string &name, const std::set<int> &packets)
{
    std::ifstream src(in, std::ios::binary);
    std::string ts((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
    int pes = 0;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        auto *p = reinterpret_cast<unsigned char *>(&ts[at]);
        if (p[0] != 0x47 || !(p[1] & 0x40)) continue;
        size_t off = 4;
        if (p[3] & 0x20) off += 1 + p[4];
        if (off + 8 > 188 || std::memcmp(p + off, "\x00\x00\x01\xe0", 4) != 0) continue;
        if (packets.count(++pes)) p[off + 7] &= 0x3f;
    }
    const std::string out = test::ScratchDir("vexa-nopts") + "/" + name;
    std::ofstream(out, std::ios::binary) << ts;
    return out;
}

} // namespace

// A source packet without a time stamp comes as a frame without one.
TEST_F(InputFormat, MediaFramesWithoutTimeStamps)
{
    const std::string clip = test::MakeMedia("vexa-video-only.ts", "-f lavfi -i testsrc2=size=160x120:rate=25 -t 2 "
                                                                   "-c:v libx264 -x264-params repeat-headers=1 "
                                                                   "-g 25 -bf 2 -f mpegts");
    ASSERT_FALSE(clip.empty());
    // The first unstamped after stamped ones, and then a stamped one after it.
    const std::string unstamped = WithoutVideoStamps(clip, "unstamped.ts", {10, 11});
    Input input(MediaUrl(unstamped).c_str());
    ASSERT_EQ(input.result, 0);
    ASSERT_EQ(input.ic->nb_streams, 1u);
    std::vector<int64_t> pts;
    AVPacket *pkt = av_packet_alloc();
    for (;;) {
        const bool ended = vexd_stub_stats().sources_ended == 1;
        const int r = vexa_read_packet(input.ic, pkt);
        if (r == AVERROR(EAGAIN)) {
            if (ended) break; // all was queued before this read found none
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_EQ(r, 0);
        pts.push_back(pkt->pts);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    ASSERT_EQ(pts.size(), 50u);
    EXPECT_EQ(std::count(pts.begin(), pts.end(), AV_NOPTS_VALUE), 2);
    EXPECT_EQ(pts[9], AV_NOPTS_VALUE);
    EXPECT_EQ(pts[10], AV_NOPTS_VALUE);
    EXPECT_NE(pts[11], AV_NOPTS_VALUE);
}

TEST_F(InputFormat, MediaThatCannotBeOpenedFailsTheOpen)
{
    Input input("vexa://stub/x?media=/nonexistent/clip.ts");
    EXPECT_EQ(input.result, AVERROR(EIO));
}

// Closing while the SDK's worker decodes audio: the link is gone before the
// decoder is freed, so no callback comes after it (and ASan/TSan see none).
TEST_F(InputFormat, CloseWhileTheWorkerDecodes)
{
    const std::string clip = LiveClip("vexa-live-h264.ts", "-c:v libx264 -x264-params repeat-headers=1");
    for (int round = 0; round < 5; ++round) {
        const int decodedBefore = vexd_stub_stats().decode_count;
        Input input(MediaUrl(clip).c_str());
        ASSERT_EQ(input.result, 0);
        while (vexd_stub_stats().decode_count < decodedBefore + 3) std::this_thread::yield();
        input.Close();
    }
    const VexdStubStats stats = vexd_stub_stats();
    EXPECT_EQ(stats.init_count, 5);
    EXPECT_EQ(stats.uninit_count, 5);
    EXPECT_EQ(stats.callbacks_after_destroy, 0);
}
