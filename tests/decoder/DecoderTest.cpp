#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "DecoderTestKit.h"
#include "decoder/ZoAudioDecoder.h"
#include "decoder/ZoVideoDecoder.h"
#include "reader/SdlDeleters.h"
#include "reader/ZoStreamReader.h"
#include "support/PlayerLog.h"
#include "support/SeiClip.h"
#include "support/TestSupport.h"
#include "util/CosLog.h"
#include "util/LogSafeText.h"

namespace movira {
namespace {

using namespace std::chrono_literals;
using test::FrameSink;

struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// The process log in a scratch directory, read back by the test.
class LogFixture {
public:
    explicit LogFixture(const std::string &name) : dir_(test::ScratchDir(name)), log_(dir_) { Cos_LogInit(dir_.c_str()); }
    ~LogFixture() { Cos_LogClose(); }
    int Count(const std::string &function, const std::string &text) const { return log_.Count(function, "ZODECODER", text); }

private:
    std::string dir_;
    test::PlayerLog log_;
};

// One stream of a clip decoded without a read thread: the test puts entries
// into the real packet queue and calls DecodeFrame itself.
template <class Decoder>
struct DirectFeed {
    DirectFeed(const std::string &path, AVMediaType type) : ic(test::OpenInput(path))
    {
        index = test::BestStream(ic.get(), type);
        queue = std::make_unique<ZoPacketQueue>(index, serial);
        serial->Set(1);
        queue->Start();
        queue->PacketQueueFlush();
    }
    void Make(bool lowDelay = false)
    {
        if constexpr (std::is_same_v<Decoder, ZoVideoDecoder>)
            decoder = std::make_unique<Decoder>(ic, index, cond, serial, test::QueueAccesses(*queue), lowDelay);
        else
            decoder = std::make_unique<Decoder>(ic, index, cond, serial, test::QueueAccesses(*queue));
        decoder->stopped = false; // DecodeFrame runs on the test's threads
    }
    // DecodeFrame on a thread, so that a call that blocks cannot hang the test.
    std::future<int32_t> DecodeAsync(AVFrame *frame, SyncItemList *items = nullptr)
    {
        return std::async(std::launch::async, [this, frame, items] { return decoder->DecodeFrame(frame, nullptr, items); });
    }
    int32_t DecodeOrAbort(AVFrame *frame, SyncItemList *items = nullptr)
    {
        auto call = DecodeAsync(frame, items);
        if (call.wait_for(10s) == std::future_status::ready) return call.get();
        queue->PacketQueueAbort();
        call.wait();
        ADD_FAILURE() << "DecodeFrame blocked";
        return -100;
    }
    // Decodes until the generation is drained; returns the frames' pts.
    std::vector<int64_t> DecodeToEnd(AVFrame *frame)
    {
        std::vector<int64_t> pts;
        for (int calls = 0; calls < kCallBound; ++calls) {
            const int32_t r = DecodeOrAbort(frame);
            if (r == 1) pts.push_back(frame->pts);
            if (r < 0 || (r == 0 && queue->PacketCount() == 0)) return pts;
        }
        ADD_FAILURE() << "no end after " << kCallBound << " calls";
        return pts;
    }
    static constexpr int kCallBound = 1000;

    std::shared_ptr<AVFormatContext> ic;
    int index = -1;
    std::shared_ptr<ZoSerial> serial = std::make_shared<ZoSerial>();
    std::shared_ptr<SDL_cond> cond = MakeSharedCond();
    std::unique_ptr<ZoPacketQueue> queue;
    std::unique_ptr<Decoder> decoder;
};

// A clip played by the real reader into both decoders, with a presenter
// stand-in on each frame queue.
struct Playback {
    explicit Playback(const std::string &path, size_t videoLimit = SIZE_MAX)
        : ic(test::OpenInput(path)), videoIndex(test::BestStream(ic.get(), AVMEDIA_TYPE_VIDEO)),
          audioIndex(test::BestStream(ic.get(), AVMEDIA_TYPE_AUDIO)), reader(ic, videoIndex, audioIndex),
          packets(reader.GetPacketAccesses()),
          video(ic, videoIndex, reader.continueReadCond, reader.serial, packets, false),
          audio(ic, audioIndex, reader.continueReadCond, reader.serial, packets), videoLimit_(videoLimit)
    {
    }
    void Sinks()
    {
        videoSink = std::make_unique<FrameSink>(video.frameQueue, videoLimit_);
        audioSink = std::make_unique<FrameSink>(audio.frameQueue);
    }
    void Start()
    {
        ASSERT_TRUE(reader.StartRead());
        ASSERT_TRUE(video.StartDecode());
        ASSERT_TRUE(audio.StartDecode());
    }
    void Stop()
    {
        reader.StopRead();
        video.StopDecode();
        audio.StopDecode();
    }
    ~Playback()
    {
        Stop();
        videoSink.reset();
        audioSink.reset();
    }

    std::shared_ptr<AVFormatContext> ic;
    int videoIndex, audioIndex;
    ZoStreamReader reader;
    std::shared_ptr<ZoPacketAccesses> packets;
    ZoVideoDecoder video;
    ZoAudioDecoder audio;
    std::unique_ptr<FrameSink> videoSink, audioSink;

private:
    size_t videoLimit_;
};

void ExpectIncreasing(const std::vector<FrameSink::Seen> &frames, const char *what)
{
    for (size_t i = 1; i < frames.size(); ++i)
        ASSERT_GT(frames[i].pts, frames[i - 1].pts) << what << " frame " << i;
}

TEST(Decoder, ConstructionRefusesBadParameters)
{
    auto ic = test::OpenInput(test::AvClip("mp4"));
    ASSERT_TRUE(ic);
    auto cond = MakeSharedCond();
    auto serial = std::make_shared<ZoSerial>();
    const int streams = static_cast<int>(ic->nb_streams);
    const struct {
        const char *name;
        bool input;
        int index;
        bool cond, serial, valid;
    } cases[] = {
        {"good", true, 0, true, true, true},
        {"index -1", true, -1, true, true, false},
        {"index = number of streams", true, streams, true, true, false},
        {"no condition", true, 0, false, true, false},
        {"no serial", true, 0, true, false, false},
        {"no input", false, 0, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZoVideoDecoder decoder(c.input ? ic : nullptr, c.index, c.cond ? cond : nullptr, c.serial ? serial : nullptr,
                               nullptr, false);
        EXPECT_EQ(decoder.IsValid(), c.valid);
        EXPECT_EQ(decoder.GetFrameAccesses() != nullptr, c.valid) << "no accesses of an invalid decoder";
    }
}

TEST(Decoder, InitOpensTheCodecsOfTheClip)
{
    LogFixture log("decoder-init");
    auto ic = test::OpenInput(test::AvClip("mp4"));
    ASSERT_TRUE(ic);
    auto cond = MakeSharedCond();
    auto serial = std::make_shared<ZoSerial>();
    ZoVideoDecoder video(ic, test::BestStream(ic.get(), AVMEDIA_TYPE_VIDEO), cond, serial, nullptr, true);
    ZoAudioDecoder audio(ic, test::BestStream(ic.get(), AVMEDIA_TYPE_AUDIO), cond, serial, nullptr);
    // An option the codec does not take would fail here.
    EXPECT_EQ(video.Init(), 0);
    EXPECT_EQ(audio.Init(), 0);
    ASSERT_NE(video.codecContext, nullptr);
    EXPECT_TRUE(video.codecContext->flags & AV_CODEC_FLAG_LOW_DELAY);
    EXPECT_FALSE(audio.codecContext->flags & AV_CODEC_FLAG_LOW_DELAY);
    EXPECT_EQ(log.Count("ZoDecoder::Init", "avcodec_find_decoder OK, codec name: h264"), 1);
    EXPECT_EQ(log.Count("ZoDecoder::Init", "not found"), 0);
}

TEST(Decoder, InitWithoutADecoderForTheCodecFails)
{
    LogFixture log("decoder-nocodec");
    std::shared_ptr<AVFormatContext> ic(avformat_alloc_context(), [](AVFormatContext *c) { avformat_free_context(c); });
    AVStream *st = avformat_new_stream(ic.get(), nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_NONE;
    ZoAudioDecoder audio(ic, 0, MakeSharedCond(), std::make_shared<ZoSerial>(), nullptr);
    ASSERT_TRUE(audio.IsValid());
    EXPECT_EQ(audio.Init(), AVERROR(EINVAL));
    EXPECT_EQ(audio.codecContext, nullptr);
    EXPECT_EQ(log.Count("ZoDecoder::FindBestDecoder", "No codec could be found with id 0"), 1);
}

TEST(Decoder, DrainYieldsEveryFrameThenBlocksAndDecodesAgainAfterTheEnd)
{
    const std::string clip = test::AvClip("mp4");
    const int expected = test::DecodedFrameCount(clip, "v:0");
    ASSERT_GT(expected, 0);
    DirectFeed<ZoVideoDecoder> feed(clip, AVMEDIA_TYPE_VIDEO);
    feed.Make();
    ASSERT_EQ(feed.decoder->Init(), 0);
    const auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    for (const auto &p : packets) test::Put(*feed.queue, p);
    feed.queue->PacketQueuePutNullPacket();

    FramePtr frame(av_frame_alloc());
    const std::vector<int64_t> pts = feed.DecodeToEnd(frame.get());
    EXPECT_EQ(static_cast<int>(pts.size()), expected) << "frames lost at the tail";
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i], pts[i - 1]);
    EXPECT_EQ(feed.decoder->finished, 1);

    // Drained: the next call waits for packets.
    auto blocked = feed.DecodeAsync(frame.get());
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);

    // More packets of the same generation (a transient end of the input) decode
    // again: the codec must have been reset after its end.
    for (size_t i = 0; i < 25; ++i) test::Put(*feed.queue, packets[i]);
    feed.queue->PacketQueuePutNullPacket();
    int again = 0;
    int32_t r = blocked.get();
    for (int calls = 0; calls < feed.kCallBound; ++calls, r = feed.DecodeOrAbort(frame.get())) {
        if (r == 1) ++again;
        if (r < 0 || (r == 0 && feed.queue->PacketCount() == 0)) break;
    }
    EXPECT_EQ(again, 25);

    // An aborted packet source ends the call.
    auto waiting = feed.DecodeAsync(frame.get());
    feed.queue->PacketQueueAbort();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
}

TEST(Decoder, StaleSerialPacketsNeverReachTheCodecAndAFlushRestartsCleanly)
{
    const std::string clip = test::AvClip("mp4");
    DirectFeed<ZoVideoDecoder> feed(clip, AVMEDIA_TYPE_VIDEO);
    feed.Make();
    ASSERT_EQ(feed.decoder->Init(), 0);
    const auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    ASSERT_EQ(packets.size(), 50u);

    // Half a GOP under serial 1, then a seek raises the serial before the
    // decoder took them: they are dropped unseen.
    for (size_t i = 0; i < 10; ++i) test::Put(*feed.queue, packets[i]);
    feed.serial->Increment();
    // The entries after the seek: a flush entry, the second GOP and the end.
    test::Put(*feed.queue, ZoPacket::MakeFlush());
    for (size_t i = 25; i < 50; ++i) test::Put(*feed.queue, packets[i]);
    feed.queue->PacketQueuePutNullPacket();

    FramePtr frame(av_frame_alloc());
    const std::vector<int64_t> pts = feed.DecodeToEnd(frame.get());
    ASSERT_EQ(pts.size(), 25u) << "only the second GOP";
    EXPECT_EQ(pts.front(), packets[25]->pkt.pts) << "decoding restarts at the key frame";
    EXPECT_EQ(feed.decoder->currentPacket->serial, 2);
}

TEST(Decoder, LiveDropSkipsFlaglessPacketsUntilAFlaggedOne)
{
    LogFixture log("decoder-livedrop");
    const std::string clip = test::AvClip("flv");
    DirectFeed<ZoVideoDecoder> feed(clip, AVMEDIA_TYPE_VIDEO);
    feed.Make(true);
    ASSERT_EQ(feed.decoder->Init(), 0);
    const auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    ASSERT_EQ(packets.size(), 50u);
    ASSERT_TRUE(packets[25]->pkt.flags & AV_PKT_FLAG_KEY);
    int flagless = 0;
    for (size_t i = 5; i < 25; ++i) flagless += packets[i]->pkt.flags == 0;
    ASSERT_EQ(flagless, 20) << "the clip's non-key packets must carry no flag";

    // A catch-up flush dropped the queue up to mid-GOP.
    feed.decoder->dropNonKeyAfterFlush = true;
    for (size_t i = 5; i < 50; ++i) test::Put(*feed.queue, packets[i]);
    feed.queue->PacketQueuePutNullPacket();
    FramePtr frame(av_frame_alloc());
    const std::vector<int64_t> pts = feed.DecodeToEnd(frame.get());
    ASSERT_EQ(pts.size(), 25u);
    EXPECT_EQ(pts.front(), packets[25]->pkt.pts);
    EXPECT_FALSE(feed.decoder->dropNonKeyAfterFlush);
    EXPECT_EQ(log.Count("ZoVideoDecoder::DoFFmpegDecode", "live drop none key frame after flush, pts = "), 20);
    EXPECT_EQ(log.Count("ZoVideoDecoder::DoFFmpegDecode",
                        "live drop none key frame after flush, pts = " + std::to_string(packets[5]->pkt.pts)),
              1);
}

TEST(Decoder, EndOfInputDuringALiveDropStillDrains)
{
    const std::string clip = test::AvClip("flv");
    DirectFeed<ZoVideoDecoder> feed(clip, AVMEDIA_TYPE_VIDEO);
    feed.Make(true);
    ASSERT_EQ(feed.decoder->Init(), 0);
    const auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    // A whole GOP decoded, then a catch-up drop that meets the end of the input.
    for (size_t i = 0; i < 25; ++i) test::Put(*feed.queue, packets[i]);
    FramePtr frame(av_frame_alloc());
    int decoded = 0;
    while (feed.queue->PacketCount() > 0)
        if (feed.DecodeOrAbort(frame.get()) == 1) ++decoded;
    feed.decoder->dropNonKeyAfterFlush = true;
    for (size_t i = 30; i < 40; ++i) test::Put(*feed.queue, packets[i]);
    feed.queue->PacketQueuePutNullPacket();
    decoded += static_cast<int>(feed.DecodeToEnd(frame.get()).size());
    EXPECT_EQ(decoded, 25) << "the codec's delayed frames come out at the end";
    EXPECT_EQ(feed.decoder->finished, 1);
}

TEST(Decoder, AudioTimeStampsArePredictedAcrossUnstampedFrames)
{
    // After a flush the prediction restarts at the stream's start when the input
    // cannot seek by bytes or search and has no seek function of its own.
    for (bool restartsAtStart : {false, true}) {
        SCOPED_TRACE(restartsAtStart);
        DirectFeed<ZoAudioDecoder> feed(test::AdtsClip(), AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(feed.ic);
        AVInputFormat unseekable = *feed.ic->iformat;
        unseekable.flags |= AVFMT_NOBINSEARCH;
        unseekable.read_seek = nullptr;
        const AVInputFormat *original = feed.ic->iformat;
        if (restartsAtStart) feed.ic->iformat = &unseekable;
        AVStream *st = feed.ic->streams[feed.index];
        const int64_t oneSecond = av_rescale_q(1, AVRational{1, 1}, st->time_base);
        st->start_time = 2 * oneSecond;
        feed.Make();
        ASSERT_EQ(feed.decoder->Init(), 0);
        feed.ic->iformat = original;
        EXPECT_EQ(feed.decoder->startPts, restartsAtStart ? 2 * oneSecond : AV_NOPTS_VALUE);

        auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
        ASSERT_GT(packets.size(), 12u);
        for (auto &p : packets) p->pkt.pts = p->pkt.dts = AV_NOPTS_VALUE;
        packets[0]->pkt.pts = packets[0]->pkt.dts = oneSecond;
        for (size_t i = 0; i < 6; ++i) test::Put(*feed.queue, packets[i]);
        FramePtr frame(av_frame_alloc());
        std::vector<int64_t> pts;
        while (pts.size() < 4 && feed.DecodeOrAbort(frame.get()) == 1) {
            pts.push_back(frame->pts);
            EXPECT_EQ(frame->nb_samples, 1024);
        }
        EXPECT_EQ(pts, (std::vector<int64_t>{48000, 49024, 50048, 51072}));

        feed.queue->PacketQueueFlush();
        for (size_t i = 6; i < 12; ++i) test::Put(*feed.queue, packets[i]);
        ASSERT_EQ(feed.DecodeOrAbort(frame.get()), 1);
        EXPECT_EQ(frame->pts, restartsAtStart ? 96000 : AV_NOPTS_VALUE);
    }
}

struct ClipCase {
    const char *name;
    std::string (*clip)();
    bool clearRates;      // the stream's frame rates are cleared before the start
    double videoDuration; // of every video frame; below 0: not checked
};

void PrintTo(const ClipCase &c, std::ostream *os) { *os << c.name; }

class DecoderPlayback : public ::testing::TestWithParam<ClipCase> {};

TEST_P(DecoderPlayback, DecodesAsManyFramesAsFfmpegInOrder)
{
    const ClipCase &param = GetParam();
    const std::string clip = param.clip();
    const int videoExpected = test::DecodedFrameCount(clip, "v:0");
    const int audioExpected = test::DecodedFrameCount(clip, "a:0");
    ASSERT_GT(videoExpected, 0);
    ASSERT_GT(audioExpected, 0);
    Playback play(clip);
    ASSERT_TRUE(play.reader.valid);
    ASSERT_EQ(play.video.Init(), 0);
    ASSERT_EQ(play.audio.Init(), 0);
    AVStream *vs = play.ic->streams[play.videoIndex];
    if (param.clearRates) vs->avg_frame_rate = vs->r_frame_rate = AVRational{0, 0};
    play.Sinks();
    play.Start();
    ASSERT_TRUE(play.videoSink->WaitForCount(videoExpected, 30s));
    ASSERT_TRUE(play.audioSink->WaitForCount(audioExpected, 30s));
    std::this_thread::sleep_for(200ms); // nothing more may come
    const auto video = play.videoSink->Frames();
    const auto audio = play.audioSink->Frames();
    EXPECT_EQ(static_cast<int>(video.size()), videoExpected);
    EXPECT_EQ(static_cast<int>(audio.size()), audioExpected);
    ExpectIncreasing(video, "video");
    ExpectIncreasing(audio, "audio");
    for (const auto &f : video) {
        EXPECT_EQ(f.serial, 1);
        if (param.videoDuration >= 0) {
            EXPECT_DOUBLE_EQ(f.duration, param.videoDuration);
        }
    }
    const int sampleRate = play.ic->streams[play.audioIndex]->codecpar->sample_rate;
    const int samples = play.audio.codecContext->frame_size;
    EXPECT_NEAR(audio[1].duration, static_cast<double>(samples) / sampleRate, 1e-9);
    if (param.videoDuration > 0) {
        EXPECT_NEAR(video.back().pts - video.front().pts, (videoExpected - 1) * param.videoDuration, 1e-6);
    }
    // Drained at the end, both threads wait in the packet queue; stop ends them.
    play.Stop();
}

std::string Mp4() { return test::AvClip("mp4"); }
std::string Ts() { return test::AvClip("ts"); }
std::string Flv() { return test::AvClip("flv"); }

INSTANTIATE_TEST_SUITE_P(Clips, DecoderPlayback,
                         ::testing::Values(ClipCase{"mp4", Mp4, false, 0.04}, ClipCase{"ts", Ts, false, 0.04},
                                           ClipCase{"flv", Flv, false, 0.04},
                                           // H.264 would give a rate of its own from the codec.
                                           ClipCase{"mpeg4_no_rate", test::Mpeg4Clip, true, 0.0},
                                           // The cover is queued once, then the end: one frame.
                                           ClipCase{"mp3_with_cover", test::Mp3CoverClip, false, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Decoder, StatisticsCountFramesOnlyWhileTheWindowIsOpen)
{
    const std::string clip = test::AvClip("mp4");
    for (bool windowOpen : {false, true}) {
        SCOPED_TRACE(windowOpen);
        Playback play(clip);
        ASSERT_EQ(play.video.Init(), 0);
        if (windowOpen) play.video.lastStatTimeMs = 1;
        play.Sinks();
        play.Start();
        ASSERT_TRUE(play.videoSink->WaitForCount(50, 30s));
        play.Stop(); // the thread has counted every frame it queued
        // The first frame has no step before it: the sum is the span of the
        // clip, not the last time stamp plus the first.
        EXPECT_EQ(play.video.frameCount.exchange(0), windowOpen ? 49u : 0u);
        const int32_t sum = play.video.ptsDeltaSumMs.exchange(0);
        EXPECT_NEAR(sum, windowOpen ? 1960 : 0, windowOpen ? 1 : 0);
    }
}

TEST(Decoder, VideoFramesWithoutTimeStampsGetNaNAndStayOutOfTheStatistics)
{
    DirectFeed<ZoVideoDecoder> feed(test::AvClip("flv"), AVMEDIA_TYPE_VIDEO);
    feed.Make();
    feed.decoder->stopped = true; // run by its own thread here
    ASSERT_EQ(feed.decoder->Init(), 0);
    auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    for (size_t i = 0; i < 25; ++i) {
        packets[i]->pkt.pts = packets[i]->pkt.dts = AV_NOPTS_VALUE;
        test::Put(*feed.queue, packets[i]);
    }
    feed.queue->PacketQueuePutNullPacket();
    feed.decoder->lastStatTimeMs = 1;
    FrameSink sink(feed.decoder->frameQueue);
    ASSERT_TRUE(feed.decoder->StartDecode());
    ASSERT_TRUE(sink.WaitForCount(25, 20s));
    feed.queue->PacketQueueAbort();
    feed.decoder->StopDecode();
    for (const auto &f : sink.Frames()) EXPECT_TRUE(std::isnan(f.pts));
    EXPECT_EQ(feed.decoder->frameCount.load(), 0u);
    EXPECT_EQ(feed.decoder->ptsDeltaSumMs.load(), 0);
}

TEST(Decoder, AfterASeekNoFrameOfTheOldSerialComesOut)
{
    const std::string clip = test::AvClip("mp4");
    Playback play(clip, 10);
    ASSERT_EQ(play.video.Init(), 0);
    ASSERT_EQ(play.audio.Init(), 0);
    play.Sinks();
    play.Start();
    ASSERT_TRUE(play.videoSink->WaitForCount(10, 20s));
    play.reader.seekPos = 1'000'000;
    play.reader.seekRel = 0;
    play.reader.seekFlags = 0;
    play.reader.seekReq = true;
    SDL_CondSignal(play.reader.continueReadCond.get());
    ASSERT_TRUE(test::WaitUntil([&] { return play.reader.serial->Get() == 2; }, 10s));
    play.videoSink->SetLimit(SIZE_MAX);

    // The second half of the clip comes again under serial 2.
    auto newFrames = [&] {
        size_t n = 0;
        for (const auto &f : play.videoSink->Frames()) n += f.serial == 2;
        return n;
    };
    ASSERT_TRUE(test::WaitUntil([&] { return newFrames() >= 25; }, 20s));
    std::this_thread::sleep_for(200ms);
    for (const bool isVideo : {true, false}) {
        const auto seen = (isVideo ? play.videoSink : play.audioSink)->Frames();
        size_t first = 0;
        while (first < seen.size() && seen[first].serial != 2) ++first;
        ASSERT_LT(first, seen.size());
        std::vector<FrameSink::Seen> after(seen.begin() + first, seen.end());
        for (const auto &f : after) ASSERT_EQ(f.serial, 2) << "an old frame after a new one";
        ExpectIncreasing(after, "after the seek");
        // Video restarts at the key frame at 1 s, audio just before it.
        EXPECT_NEAR(after.front().pts, 1.0, isVideo ? 1e-6 : 0.1);
    }
    EXPECT_EQ(newFrames(), 25u);
}

TEST(Decoder, StopEndsAThreadBlockedOnAFullFrameQueueAndARestartBeginsAfresh)
{
    const std::string clip = test::AvClip("mp4");
    const int videoExpected = test::DecodedFrameCount(clip, "v:0");
    Playback play(clip);
    ASSERT_EQ(play.video.Init(), 0);
    ASSERT_EQ(play.audio.Init(), 0);
    play.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return play.video.frameQueue->Size() == 3 && play.audio.frameQueue->Size() == 9; },
                                20s));
    // No presenter takes frames: both threads wait for room. The decoders stop
    // before the reader, so only the frame queues can wake them.
    auto stop = std::async(std::launch::async, [&] {
        play.video.StopDecode();
        play.audio.StopDecode();
    });
    ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(play.video.frameQueue->Size(), 0);
    play.reader.StopRead();

    // A second run starts from the beginning with serial 1 and nothing left over.
    play.Sinks();
    play.Start();
    ASSERT_TRUE(play.videoSink->WaitForCount(videoExpected, 30s));
    const auto video = play.videoSink->Frames();
    EXPECT_NEAR(video.front().pts, 0.0, 1e-6);
    ExpectIncreasing(video, "video");
}

// Clips of codecs that cost next to nothing, so that most of a decode run is
// the queues' own steps.
std::string CheapAudioClip()
{
    return test::MakeMedia("decoder-pcm.wav", "-f lavfi -i sine=r=8000 -t 30 -c:a pcm_s16le");
}
std::string CheapVideoClip()
{
    return test::MakeMedia("decoder-raw.nut", "-f lavfi -i testsrc=size=16x16:rate=25 -t 20 -c:v rawvideo");
}

// A decode thread that has waited for room and then meets a stop before it
// appends must drop its frame: a stop empties the queue and the next run would
// show that frame first. The stop is rare inside that short step, so a
// presenter that takes every frame as it comes and a thread that asks the
// queue its size without pause, both through the queue's lock, make the
// decoder wait for the lock right there often; many stops then hit it.
template <class Decoder>
void ExpectNoFrameLeftBehindByStops(const std::string &clip, AVMediaType type)
{
    DirectFeed<Decoder> feed(clip, type);
    const auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    ASSERT_GT(packets.size(), 100u);
    feed.Make();
    feed.decoder->stopped = true;
    ASSERT_EQ(feed.decoder->Init(), 0);
    std::shared_ptr<ZoFrameQueue> frames = feed.decoder->frameQueue;

    std::atomic<bool> quit{false};
    std::atomic<long> taken{0}, allowed{0};
    // Takes frames up to the run's allowance, and only while the queue is not
    // aborted, so that it cannot hide a frame appended after the stop.
    std::thread presenter([&] {
        while (!quit.load()) {
            SDL_LockMutex(frames->mutex.get());
            if (taken.load() < allowed.load() && !frames->abortRequest && !frames->frames.empty()) {
                frames->frames.pop_front();
                SDL_CondSignal(frames->cond.get());
                taken.fetch_add(1);
            }
            SDL_UnlockMutex(frames->mutex.get());
        }
    });
    std::thread poller([&] {
        while (!quit.load()) frames->Size();
    });
    constexpr int kStops = 600;
    int leftBehind = 0;
    for (int stop = 0; stop < kStops; ++stop) {
        // A run takes a few frames and fills the queue at most: the packets,
        // put again when they run low, last for every run.
        if (feed.queue->PacketCount() < 50)
            for (const auto &p : packets) test::Put(*feed.queue, p);
        const long before = taken.load();
        allowed.store(before + 3);
        // A failed step ends the loop, so that the threads are joined below.
        if (!feed.decoder->StartDecode()) {
            ADD_FAILURE() << "start " << stop << " refused";
            break;
        }
        // The stop comes while the thread is still busy decoding.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (taken.load() < before + 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        feed.decoder->StopDecode();
        if (taken.load() != before + 3) {
            ADD_FAILURE() << "run " << stop << " gave " << taken.load() - before << " frames, not 3";
            break;
        }
        if (frames->Size() != 0) ++leftBehind;
    }
    quit.store(true);
    presenter.join();
    poller.join();
    EXPECT_EQ(leftBehind, 0) << "frames appended after " << kStops << " stops";
}

TEST(Decoder, StopBetweenTheWaitForRoomAndTheAppendLeavesNoFrameBehind)
{
    {
        SCOPED_TRACE("audio");
        ExpectNoFrameLeftBehindByStops<ZoAudioDecoder>(CheapAudioClip(), AVMEDIA_TYPE_AUDIO);
    }
    {
        SCOPED_TRACE("video");
        ExpectNoFrameLeftBehindByStops<ZoVideoDecoder>(CheapVideoClip(), AVMEDIA_TYPE_VIDEO);
    }
}

// A decoder destroyed while its thread decodes: the thread runs the derived
// decoder's code, so it must end before that part of the object goes (a
// virtual call on the half-destroyed object aborts the process; the
// sanitizers see the freed members and the changed vtable pointer).
template <class Decoder>
void ExpectDestroyWhileDecodingEndsTheThreadFirst(const std::string &clip, AVMediaType type)
{
    DirectFeed<Decoder> feed(clip, type);
    const auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    for (int round = 0; round < 20; ++round) {
        while (feed.queue->PacketCount() < 1000)
            for (const auto &p : packets) test::Put(*feed.queue, p);
        feed.Make();
        feed.decoder->stopped = true;
        ASSERT_EQ(feed.decoder->Init(), 0);
        std::shared_ptr<ZoFrameQueue> frames = feed.decoder->frameQueue;
        std::atomic<bool> quit{false};
        std::atomic<long> taken{0};
        std::thread presenter([&] {
            while (!quit.load()) {
                if (frames->Next() == 1) taken.fetch_add(1);
                // Should the thread ever run dry, its wait for packets must end.
                if (feed.queue->PacketCount() == 0) feed.queue->PacketQueueAbort();
            }
        });
        EXPECT_TRUE(feed.decoder->StartDecode());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (taken.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_GE(taken.load(), 5);
        EXPECT_GT(feed.queue->PacketCount(), 0) << "the thread was still decoding";
        feed.decoder.reset();
        quit.store(true);
        presenter.join();
    }
}

TEST(Decoder, DestroyWhileDecodingEndsTheThreadBeforeTheDecoderGoes)
{
    {
        SCOPED_TRACE("audio");
        ExpectDestroyWhileDecodingEndsTheThreadFirst<ZoAudioDecoder>(CheapAudioClip(), AVMEDIA_TYPE_AUDIO);
    }
    {
        SCOPED_TRACE("video");
        ExpectDestroyWhileDecodingEndsTheThreadFirst<ZoVideoDecoder>(CheapVideoClip(), AVMEDIA_TYPE_VIDEO);
    }
}

TEST(Decoder, SecondStartIsRefusedAndStopWithoutStartDoesNothing)
{
    LogFixture log("decoder-startstop");
    DirectFeed<ZoVideoDecoder> feed(test::AvClip("mp4"), AVMEDIA_TYPE_VIDEO);
    feed.Make();
    ASSERT_EQ(feed.decoder->Init(), 0);
    feed.decoder->StopDecode(); // never started
    EXPECT_TRUE(feed.decoder->stopped);
    ASSERT_TRUE(feed.decoder->StartDecode());
    SDL_Thread *running = feed.decoder->decodeThread.get();
    EXPECT_FALSE(feed.decoder->StartDecode());
    EXPECT_EQ(feed.decoder->decodeThread.get(), running);
    EXPECT_EQ(log.Count("ZoDecoder::StartDecode", "Already started decoding"), 1);
    EXPECT_EQ(log.Count("ZoDecoder::StartDecode", "SDL_CreateThread() Video Decoder OK. Thread ID"), 1);
    // The thread waits for packets: the reader's stop ends that wait first.
    feed.queue->PacketQueueAbort();
    feed.decoder->StopDecode();
    EXPECT_EQ(feed.decoder->decodeThread, nullptr);
}

TEST(Decoder, FrameAccessesKeepTheQueueAlive)
{
    std::shared_ptr<ZoFrameAccesses> accesses;
    {
        auto ic = test::OpenInput(test::AvClip("mp4"));
        ZoVideoDecoder decoder(ic, 0, MakeSharedCond(), std::make_shared<ZoSerial>(), nullptr, false);
        accesses = decoder.GetFrameAccesses();
        ASSERT_TRUE(accesses);
        auto f = std::make_shared<ZoFrame>();
        EXPECT_EQ(accesses->waitWritable(), 1);
        EXPECT_EQ(accesses->push(f), 1);
    }
    std::shared_ptr<ZoFrame> out;
    EXPECT_EQ(accesses->size(), 1);
    EXPECT_EQ(accesses->peek(out), 1);
    EXPECT_EQ(accesses->peekNext(out), 0);
    EXPECT_EQ(accesses->next(), 1);
    EXPECT_EQ(accesses->peekLast(out), 1);
}

// Picture i of the spliced clips carries a type-5 content (u = i, sync
// timestamp 1000 + i) and then a raw type-100 text.
std::vector<std::string> SyncUnitsOfPicture(int picture)
{
    const std::string n = std::to_string(picture);
    const std::string text = "t=" + std::to_string(1000 + picture) + "&[{\"s\":\"clip\",\"u\":" + n +
                             ",\"c\":\"" + test::Base64Encode("content " + n) + "\"}]";
    return {test::SeiUnit(5, test::SyncTextPayload(text)), test::SeiUnit(100, "raw " + n)};
}

std::string ExpectedItemsOfPicture(int picture)
{
    const std::string n = std::to_string(picture);
    return "{5," + std::to_string(1000 + picture) + ",clip," + n + ",content " + n + "}{100,0,,0,raw " + n + "}";
}

using PacketList = std::vector<std::shared_ptr<ZoPacket>>;

// Decodes until the input's end has drained the codec; the items of each
// frame, in output order.
std::vector<std::string> ItemsToTheEnd(DirectFeed<ZoVideoDecoder> &feed, AVFrame *frame)
{
    std::vector<std::string> frames;
    for (int calls = 0; calls < feed.kCallBound; ++calls) {
        SyncItemList items;
        const int32_t r = feed.DecodeOrAbort(frame, &items);
        if (r == 1) frames.push_back(test::SyncItemsText(items));
        if (r < 0 || (r == 0 && feed.queue->PacketCount() == 0)) break;
    }
    return frames;
}

// Decodes every packet of the clip, after alter changed them; the items of
// each frame, in output order.
std::vector<std::string> FrameItems(const std::string &clip, bool lowDelay,
                                    const std::function<void(PacketList &)> &alter = nullptr)
{
    DirectFeed<ZoVideoDecoder> feed(clip, AVMEDIA_TYPE_VIDEO);
    feed.Make(lowDelay);
    EXPECT_EQ(feed.decoder->Init(), 0);
    PacketList packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    if (alter) alter(packets);
    for (const auto &p : packets) test::Put(*feed.queue, p);
    feed.queue->PacketQueuePutNullPacket();
    FramePtr frame(av_frame_alloc());
    return ItemsToTheEnd(feed, frame.get());
}

struct SyncClip {
    const char *container;
    int bFrames;
};
void PrintTo(const SyncClip &c, std::ostream *os) { *os << c.container << " -bf " << c.bFrames; }

class DecoderSyncItems : public testing::TestWithParam<SyncClip> {};

std::string SyncClipName(const SyncClip &c) { return std::string(c.container) + "-bf" + std::to_string(c.bFrames); }

// 50 pictures, numbered in display order, in GOPs of 25; with B-frames, two
// between P pictures.
std::string MakeSyncClip(const SyncClip &c)
{
    return test::MakeSplicedMedia("decoder-sei-" + SyncClipName(c) + "." + c.container,
                                  "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -bf " +
                                      std::to_string(c.bFrames) + " -b_strategy 0 -g 25 -pix_fmt yuv420p",
                                  "-c copy", SyncUnitsOfPicture);
}

TEST_P(DecoderSyncItems, EachFrameCarriesTheContentsOfItsOwnPacket)
{
    const std::string dir = test::ScratchDir("decoder-sei-" + SyncClipName(GetParam()));
    Cos_LogInit(dir.c_str());
    // With B-frames a picture's packet comes after those of later pictures:
    // the codec takes in a later picture's contents before this one's frame.
    const std::string clip = MakeSyncClip(GetParam());
    ASSERT_FALSE(clip.empty());
    // On demand, the codec runs frame threads: it holds packets back before
    // their frames come out, and the contents must wait for them.
    for (bool lowDelay : {false, true}) {
        SCOPED_TRACE(lowDelay ? "low delay" : "frame threads");
        const std::vector<std::string> frames = FrameItems(clip, lowDelay);
        ASSERT_EQ(frames.size(), 50u);
        for (int i = 0; i < 50; ++i) EXPECT_EQ(frames[i], ExpectedItemsOfPicture(i)) << "frame " << i;
    }
    Cos_LogClose();
    test::PlayerLog log(dir);
    EXPECT_EQ(log.Count("ZoVideoDecoder::DoFFmpegDecode", "sei info", "sei g1 out:t=1000&[{\"s\":\"clip\""), 2);
    EXPECT_EQ(log.Count("ZoVideoDecoder::DoFFmpegDecode", "sei info", "sei g2 out:raw 49"), 2);
}

INSTANTIATE_TEST_SUITE_P(AnnexBAndLengthPrefixed, DecoderSyncItems,
                         testing::Values(SyncClip{"ts", 0}, SyncClip{"mp4", 0}, SyncClip{"flv", 0},
                                         SyncClip{"ts", 2}, SyncClip{"mp4", 2}, SyncClip{"flv", 2}),
                         [](const testing::TestParamInfo<SyncClip> &info) {
                             return std::string(info.param.container) + "_bf" + std::to_string(info.param.bFrames);
                         });

// The SEI texts of a stream go into the log escaped: x264's own user-data
// message (type 5, binary once decoded) and contents with line breaks and
// bytes that are not UTF-8 never reach the file raw nor make a line of their own.
TEST(Decoder, SeiTextsAreLoggedEscaped)
{
    const std::string forged = "\n01-03 14:00:00(1) MOVIRA ERR: [Movira::Forged:1]forged\xff\x01";
    const std::string clip = test::MakeSplicedMedia(
        "decoder-sei-hostile.ts", "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p", "-c copy",
        [&](int picture) -> std::vector<std::string> {
            if (picture != 3) return {};
            return {test::SeiUnit(5, test::SyncTextPayload("t=7&[{\"s\":\"a" + forged + "\"}]")),
                    test::SeiUnit(100, "raw" + forged)};
        });
    ASSERT_FALSE(clip.empty());
    const std::string dir = test::ScratchDir("decoder-sei-hostile");
    Cos_LogInit(dir.c_str());
    FrameItems(clip, true);
    Cos_LogClose();

    test::PlayerLog log(dir);
    EXPECT_EQ(log.Count("Movira::Forged", "", ""), 0);
    EXPECT_EQ(log.Count("ZoVideoDecoder::DoFFmpegDecode", "sei info", "sei g2 out:raw\\n01-03 14:00:00(1)"), 1);
    EXPECT_GE(log.Count("ZoVideoDecoder::DoFFmpegDecode", "sei info", "sei g1 out:"), 2) << "x264's and the sync text";
    const std::string file = test::ReadFile(dir + "/log/mvr_run_0.log");
    size_t lines = 0;
    for (size_t at = 0; (at = file.find("sei g", at)) != std::string::npos; ++at, ++lines) {
        const size_t end = file.find('\n', at);
        const std::string rest = file.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_EQ(LogSafeText(rest), rest) << "a raw byte in the line";
    }
    EXPECT_GE(lines, 3u);
}

// A packet whose picture is decoded but not shown (flagged for discard, as an
// MP4 edit list does) makes no frame: its contents go with a later frame, the
// next one shown when the packets carry time stamps.
TEST(Decoder, ContentsOfAPacketThatMakesNoFrameComeWithALaterFrame)
{
    const std::string clip = MakeSyncClip({"mp4", 2});
    ASSERT_FALSE(clip.empty());
    for (bool stamped : {true, false}) {
        SCOPED_TRACE(stamped ? "time stamps" : "no time stamps");
        int hidden = -1; // the picture of the discarded packet
        const std::vector<std::string> frames = FrameItems(clip, false, [&](PacketList &packets) {
            ASSERT_EQ(packets.size(), 50u);
            const int64_t pts = packets[10]->pkt.pts;
            hidden = static_cast<int>(std::count_if(packets.begin(), packets.end(),
                                                    [pts](const auto &p) { return p->pkt.pts < pts; }));
            packets[10]->pkt.flags |= AV_PKT_FLAG_DISCARD;
            if (!stamped)
                for (auto &p : packets) p->pkt.pts = AV_NOPTS_VALUE;
        });
        ASSERT_EQ(frames.size(), 49u);
        const std::string hiddenItems = ExpectedItemsOfPicture(hidden);
        int carrier = -1;
        for (int i = 0; i < 49; ++i) {
            const int picture = i < hidden ? i : i + 1;
            std::string own = frames[i];
            const size_t at = own.find(hiddenItems);
            if (at != std::string::npos) {
                EXPECT_EQ(carrier, -1) << "the contents of picture " << hidden << " came twice";
                carrier = picture;
                own.erase(at, hiddenItems.size());
            }
            EXPECT_EQ(own, ExpectedItemsOfPicture(picture)) << "frame " << i;
        }
        if (stamped)
            EXPECT_EQ(carrier, hidden + 1);
        else
            EXPECT_GT(carrier, hidden) << "the contents of picture " << hidden << " were lost";
    }
}

// Contents of packets that make no frame wait for the next frame shown, at
// most those of 64 packets: as more come, the oldest are dropped. Decoded one
// picture at a time (low delay), so that exactly the hidden ones wait when the
// first frame comes out; they are stamped before it, so they go with it: the
// newest 63 of them, with the first picture's own.
TEST(Decoder, ContentsWaitingBeyondTheBoundAreDroppedOldestFirst)
{
    const std::string clip = MakeSyncClip({"mp4", 0});
    ASSERT_FALSE(clip.empty());
    constexpr int kHidden = 100; // the clip's pictures twice over, none shown
    static_assert(ZoVideoDecoder::kMaxPendingSync == 64);
    const std::vector<std::string> frames = FrameItems(clip, true, [](PacketList &packets) {
        ASSERT_EQ(packets.size(), 50u);
        PacketList hidden;
        for (int i = 0; i < kHidden; ++i) {
            auto copy = std::make_shared<ZoPacket>();
            ASSERT_EQ(av_packet_ref(&copy->pkt, &packets[static_cast<size_t>(i % 50)]->pkt), 0);
            copy->pkt.flags |= AV_PKT_FLAG_DISCARD;
            copy->pkt.pts -= 1000000;
            hidden.push_back(copy);
        }
        packets.insert(packets.begin(), hidden.begin(), hidden.end());
    });
    ASSERT_EQ(frames.size(), 50u);
    std::string first;
    for (int i = kHidden - 63; i < kHidden; ++i) first += ExpectedItemsOfPicture(i % 50);
    EXPECT_EQ(frames[0], first + ExpectedItemsOfPicture(0));
    for (int i = 1; i < 50; ++i) EXPECT_EQ(frames[i], ExpectedItemsOfPicture(i)) << "frame " << i;
}

// A packet that holds only an SEI unit of type 100 with the text: it makes
// no picture. Length-prefixed, as in MP4.
std::shared_ptr<ZoPacket> SeiOnlyPacket(const std::string &text, int64_t pts)
{
    const std::string unit = test::SeiUnit(100, text);
    auto packet = std::make_shared<ZoPacket>();
    EXPECT_EQ(av_new_packet(&packet->pkt, static_cast<int>(4 + unit.size())), 0);
    const auto size = static_cast<uint32_t>(unit.size());
    const uint8_t length[] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                              static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    std::memcpy(packet->pkt.data, length, 4);
    std::memcpy(packet->pkt.data + 4, unit.data(), unit.size());
    packet->pkt.pts = packet->pkt.dts = pts;
    return packet;
}

// Large contents in packets that make no picture: what waits is bounded by
// its bytes as well, the newest kept.
TEST(Decoder, LargeContentsWaitingAreBoundedByTheirBytes)
{
    const std::string clip = MakeSyncClip({"mp4", 0});
    ASSERT_FALSE(clip.empty());
    DirectFeed<ZoVideoDecoder> feed(clip, AVMEDIA_TYPE_VIDEO);
    feed.Make(true);
    ASSERT_EQ(feed.decoder->Init(), 0);
    const auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    ASSERT_EQ(packets.size(), 50u);
    constexpr int kSeiOnly = 60; // fewer than the count bound
    constexpr size_t kContent = 256 * 1024;
    for (int i = 0; i < kSeiOnly; ++i) {
        std::string text = "sei only " + std::to_string(i) + "|";
        text.resize(kContent, 'x');
        test::Put(*feed.queue, SeiOnlyPacket(text, packets[0]->pkt.pts - 1000 + i));
    }
    test::Put(*feed.queue, packets[0]);
    FramePtr frame(av_frame_alloc());
    SyncItemList items;
    int32_t r = 0;
    for (int calls = 0; calls < feed.kCallBound && r == 0; ++calls) r = feed.DecodeOrAbort(frame.get(), &items);
    ASSERT_EQ(r, 1);
    ASSERT_GE(items.size(), 2u);
    // The first picture's own two, after those of the newest packets before it.
    EXPECT_EQ(test::SyncItemsText({items.end() - 2, items.end()}), ExpectedItemsOfPicture(0));
    items.resize(items.size() - 2);
    ASSERT_FALSE(items.empty());
    size_t bytes = 0;
    const int oldest = kSeiOnly - static_cast<int>(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].content.rfind("sei only " + std::to_string(oldest + static_cast<int>(i)) + "|", 0), 0u)
            << "item " << i;
        bytes += items[i].content.size();
    }
    EXPECT_LE(bytes, ZoVideoDecoder::kMaxPendingSyncBytes);
    EXPECT_GT(bytes, ZoVideoDecoder::kMaxPendingSyncBytes / 2);
    feed.queue->PacketQueueAbort();
}

TEST(Decoder, ContentsHeldBeforeASeekNeverReachAFrameAfterIt)
{
    const std::string clip = MakeSyncClip({"mp4", 0});
    ASSERT_FALSE(clip.empty());
    DirectFeed<ZoVideoDecoder> feed(clip, AVMEDIA_TYPE_VIDEO);
    feed.Make(); // frame threads hold packets, and their contents, back
    ASSERT_EQ(feed.decoder->Init(), 0);
    const auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    ASSERT_EQ(packets.size(), 50u);
    for (size_t i = 0; i < 25; ++i) test::Put(*feed.queue, packets[i]);
    FramePtr frame(av_frame_alloc());
    for (int i = 0; i < 5; ++i) {
        SyncItemList items;
        ASSERT_EQ(feed.DecodeOrAbort(frame.get(), &items), 1);
        EXPECT_EQ(test::SyncItemsText(items), ExpectedItemsOfPicture(i));
    }
    // A seek: the codec is flushed with the packets it held.
    feed.serial->Increment();
    test::Put(*feed.queue, ZoPacket::MakeFlush());
    for (size_t i = 25; i < 50; ++i) test::Put(*feed.queue, packets[i]);
    feed.queue->PacketQueuePutNullPacket();
    const std::vector<std::string> frames = ItemsToTheEnd(feed, frame.get());
    ASSERT_EQ(frames.size(), 25u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(frames[i], ExpectedItemsOfPicture(25 + i)) << "frame " << i;
}

TEST(Decoder, ContentsOfPacketsDroppedAfterACatchUpComeWithTheKeyFrame)
{
    const std::string clip = MakeSyncClip({"flv", 0});
    ASSERT_FALSE(clip.empty());
    DirectFeed<ZoVideoDecoder> feed(clip, AVMEDIA_TYPE_VIDEO);
    feed.Make(true);
    ASSERT_EQ(feed.decoder->Init(), 0);
    const auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    ASSERT_EQ(packets.size(), 50u);
    ASSERT_TRUE(packets[25]->pkt.flags & AV_PKT_FLAG_KEY);
    feed.decoder->dropNonKeyAfterFlush = true;
    for (size_t i = 5; i < 50; ++i) test::Put(*feed.queue, packets[i]);
    feed.queue->PacketQueuePutNullPacket();
    FramePtr frame(av_frame_alloc());
    const std::vector<std::string> frames = ItemsToTheEnd(feed, frame.get());
    ASSERT_EQ(frames.size(), 25u);
    std::string keyFrame;
    for (int i = 5; i <= 25; ++i) keyFrame += ExpectedItemsOfPicture(i);
    EXPECT_EQ(frames[0], keyFrame) << "the dropped packets' contents, in packet order, then the key frame's";
    for (int i = 1; i < 25; ++i) EXPECT_EQ(frames[i], ExpectedItemsOfPicture(25 + i));
}

// The input ended during a catch-up drop, and then went on (a live source
// that came back): the dropped packets' contents, held past the drain, come
// with the first frame after it.
TEST(Decoder, ContentsDroppedAtTheEndOfInputComeWithTheFirstFrameAfterIt)
{
    const std::string clip = MakeSyncClip({"flv", 0});
    ASSERT_FALSE(clip.empty());
    DirectFeed<ZoVideoDecoder> feed(clip, AVMEDIA_TYPE_VIDEO);
    feed.Make(true);
    ASSERT_EQ(feed.decoder->Init(), 0);
    const auto packets = test::ReadStreamPackets(feed.ic.get(), feed.index);
    ASSERT_EQ(packets.size(), 50u);
    ASSERT_TRUE(packets[25]->pkt.flags & AV_PKT_FLAG_KEY);
    for (size_t i = 0; i < 5; ++i) test::Put(*feed.queue, packets[i]);
    feed.queue->PacketQueuePutNullPacket();
    FramePtr frame(av_frame_alloc());
    auto decodeAll = [&] { return ItemsToTheEnd(feed, frame.get()); };
    EXPECT_EQ(decodeAll().size(), 5u);
    feed.decoder->dropNonKeyAfterFlush = true;
    for (size_t i = 5; i < 10; ++i) test::Put(*feed.queue, packets[i]);
    feed.queue->PacketQueuePutNullPacket();
    EXPECT_TRUE(decodeAll().empty());
    EXPECT_EQ(feed.decoder->finished, 1);
    for (size_t i = 25; i < 50; ++i) test::Put(*feed.queue, packets[i]);
    feed.queue->PacketQueuePutNullPacket();
    const std::vector<std::string> frames = decodeAll();
    ASSERT_EQ(frames.size(), 25u);
    std::string first;
    for (int i = 5; i < 10; ++i) first += ExpectedItemsOfPicture(i);
    EXPECT_EQ(frames[0], first + ExpectedItemsOfPicture(25));
    for (int i = 1; i < 25; ++i) EXPECT_EQ(frames[i], ExpectedItemsOfPicture(25 + i)) << "frame " << i;
}

TEST(Decoder, HevcGivesNoSyncItems)
{
    const std::string dir = test::ScratchDir("decoder-sei-hevc");
    Cos_LogInit(dir.c_str());
    const std::string clip = test::MakeMedia(
        "decoder-hevc.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx265 -x265-params log-level=error "
                            "-pix_fmt yuv420p");
    ASSERT_FALSE(clip.empty());
    const std::vector<std::string> frames = FrameItems(clip, false);
    EXPECT_EQ(frames.size(), 25u);
    for (const std::string &items : frames) EXPECT_EQ(items, "");
    Cos_LogClose();
    EXPECT_EQ(test::PlayerLog(dir).Count("", "sei info", ""), 0);
}

} // namespace
} // namespace movira
