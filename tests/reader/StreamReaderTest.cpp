#include <thread>

#include <gtest/gtest.h>

#include "ReaderTestKit.h"
#include "reader/ZoStreamReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
}

using namespace movira;
using namespace movira::test;

namespace {

ScriptStream Video(AVRational tb = {1, 90000}) { return {AVMEDIA_TYPE_VIDEO, tb, false}; }
ScriptStream Audio(AVRational tb = {1, 48000}) { return {AVMEDIA_TYPE_AUDIO, tb, false}; }

} // namespace

struct ConstructionCase {
    const char *name;
    std::vector<ScriptStream> streams;
    const char *url;
    int videoIndex, audioIndex;
    bool valid;
    int videoIndexAfter, audioIndexAfter;
};
void PrintTo(const ConstructionCase &c, std::ostream *os) { *os << c.name; }

class StreamReaderConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(StreamReaderConstruction, ValidityQueuesAndAccesses)
{
    const ConstructionCase &c = GetParam();
    Script script;
    script.streams = c.streams;
    auto ic = OpenScripted(script, c.url);
    ASSERT_TRUE(ic);
    ZoStreamReader reader(ic, c.videoIndex, c.audioIndex);
    EXPECT_EQ(reader.valid, c.valid);
    if (!c.valid) return;
    EXPECT_EQ(reader.videoIndex, c.videoIndexAfter);
    EXPECT_EQ(reader.audioIndex, c.audioIndexAfter);
    EXPECT_EQ(reader.videoQueue != nullptr, c.videoIndexAfter >= 0);
    EXPECT_EQ(reader.audioQueue != nullptr, c.audioIndexAfter >= 0);
    EXPECT_EQ(reader.videoStream != nullptr, c.videoIndexAfter >= 0);
    EXPECT_EQ(reader.audioStream != nullptr, c.audioIndexAfter >= 0);
    EXPECT_EQ(ic->opaque, &reader);

    // Every index that selects no queue gives -1 in all three accesses.
    auto accesses = reader.GetPacketAccesses();
    for (int index : {-1, 2, 5, 7, c.videoIndexAfter < 0 ? c.videoIndex : -9,
                      c.audioIndexAfter < 0 ? c.audioIndex : -9}) {
        if (index == c.videoIndexAfter || index == c.audioIndexAfter) continue;
        std::shared_ptr<ZoPacket> out;
        EXPECT_EQ(accesses->getPacket(out, 0, index), -1) << index;
        EXPECT_EQ(accesses->getPacketCount(index), -1) << index;
        EXPECT_EQ(accesses->getCachedDurationMs(index, true), -1) << index;
    }
    reader.StartRead();
    for (int index : {c.videoIndexAfter, c.audioIndexAfter})
        if (index >= 0) {
            EXPECT_GE(accesses->getPacketCount(index), 1) << "the starting flush entry";
        }
    reader.StopRead();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamReaderConstruction,
    ::testing::Values(
        ConstructionCase{"audio_only", {Audio()}, "a.x", -1, 0, true, -1, 0},
        ConstructionCase{"video_index_equals_stream_count", {Video()}, "a.x", 1, -1, false, 0, 0},
        ConstructionCase{"neither_stream", {Video(), Audio()}, "a.x", -1, -1, false, 0, 0},
        ConstructionCase{"third_stream_has_no_queue", {Video(), Audio(), Audio()}, "a.x", 0, 1, true, 0, 1},
        ConstructionCase{"out_of_range_audio_counts_as_absent", {Video()}, "a.x", 0, 5, true, 0, -1},
        ConstructionCase{"empty_file_name", {Video()}, "", 0, -1, false, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StreamReader, MissingInputGivesInvalidReader)
{
    ZoStreamReader reader(nullptr, 0, 1);
    EXPECT_FALSE(reader.valid);
}

TEST(StreamReader, ControlCallbackOnlyForTheVexaScheme)
{
    const struct {
        const char *url;
        bool registered;
    } cases[] = {{"vexa://stub/a", true}, {"VEXA://x", true}, {"x?vexa://y", false}, {"file.ts", false}};
    for (const auto &c : cases) {
        Script script;
        script.streams = {Video()};
        auto ic = OpenScripted(script, c.url);
        ASSERT_TRUE(ic);
        {
            ZoStreamReader reader(ic, 0, -1);
            ASSERT_TRUE(reader.valid);
            EXPECT_EQ(ic->control_message_cb == &ZoStreamReader::vexa_control_message_cb, c.registered) << c.url;
        }
        EXPECT_EQ(ic->opaque, nullptr) << "the reader detaches when it goes";
    }
}

TEST(StreamReader, IsRealtimeByFormatNameOrAddress)
{
    const struct {
        const char *format;
        const char *url;
        bool withIo;
        bool realtime;
    } cases[] = {
        {"rtsp", "rtsp://h/s", false, true},  {"sdp", "x.sdp", false, true},    {"rtp", "rtp://h:1", false, true},
        {"mpegts", "udp://h:1", true, true},  {"mpegts", "rtp://h:1", true, true}, {"mpegts", "udp://h:1", false, false},
        {"mpegts", "UDP://h:1", true, false}, {"mpegts", "http://h/a", true, false}, {"flv", "rtmp://h/a", true, false},
    };
    for (const auto &c : cases) {
        AVFormatContext *ic = avformat_alloc_context();
        ic->iformat = av_find_input_format(c.format);
        ASSERT_NE(ic->iformat, nullptr) << c.format;
        ic->url = av_strdup(c.url);
        if (c.withIo) ic->pb = avio_alloc_context(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(is_realtime(ic), c.realtime) << c.format << " " << c.url << " io " << c.withIo;
        avio_context_free(&ic->pb);
        ic->iformat = nullptr;
        avformat_free_context(ic);
    }
    EXPECT_FALSE(is_realtime(nullptr));
}

TEST(StreamReader, RealtimeInputHasInfiniteBuffer)
{
    std::shared_ptr<AVFormatContext> rtsp(avformat_alloc_context(), [](AVFormatContext *ic) {
        ic->iformat = nullptr;
        avformat_free_context(ic);
    });
    rtsp->iformat = av_find_input_format("rtsp");
    rtsp->url = av_strdup("rtsp://127.0.0.1/s");
    avformat_new_stream(rtsp.get(), nullptr)->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    ZoStreamReader live(rtsp, 0, -1);
    ASSERT_TRUE(live.valid);
    EXPECT_EQ(live.infiniteBuffer, 1);

    Script script;
    script.streams = {Video()};
    ZoStreamReader file(OpenScripted(script, "a.x"), 0, -1);
    ASSERT_TRUE(file.valid);
    EXPECT_EQ(file.infiniteBuffer, -1);
}

struct CachedDurationCase {
    const char *name;
    int64_t in, out;
    bool videoTimeBase;
    int32_t ms;
};
void PrintTo(const CachedDurationCase &c, std::ostream *os) { *os << c.name; }

class StreamReaderCachedDuration : public ::testing::TestWithParam<CachedDurationCase> {};

TEST_P(StreamReaderCachedDuration, SpanBetweenTheMarks)
{
    const CachedDurationCase &c = GetParam();
    Script script;
    script.streams = {Video({1, 90000}), Audio({1, 48000})};
    ZoStreamReader reader(OpenScripted(script, "a.x"), 0, 1);
    ASSERT_TRUE(reader.valid);
    reader.videoQueue->Lock();
    reader.videoQueue->lastInPts = c.in;
    reader.videoQueue->lastOutPts = c.out;
    reader.videoQueue->Unlock();
    EXPECT_EQ(reader.GetCachedDurationMs(0, c.videoTimeBase), c.ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamReaderCachedDuration,
    ::testing::Values(CachedDurationCase{"one_second", 180000, 90000, true, 1000},
                      CachedDurationCase{"in_unset", AV_NOPTS_VALUE, 90000, true, 0},
                      CachedDurationCase{"out_unset", 180000, AV_NOPTS_VALUE, true, 0},
                      CachedDurationCase{"out_after_in", 90000, 180000, true, 0},
                      CachedDurationCase{"below_one_ms", 90089, 90000, true, 0},
                      CachedDurationCase{"truncated", 90000 + 179, 90000, true, 1},
                      CachedDurationCase{"too_large_for_int32", int64_t{90000} * 3000000, 0, true, 0},
                      CachedDurationCase{"audio_time_base_chosen", 96000, 48000, false, 1000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StreamReader, FlushCountsWholeSecondsFromTheLastPacketTaken)
{
    struct Case {
        int32_t ms;
        int audioDropped, videoDropped;
        const char *audioLine, *videoLine;
    } cases[] = {
        {999, 0, 0, "flush audio pts is 1.000000,delete count 0", "flush vidoe pts is 1.000000,delete count 0"},
        {2999, 1, 1, "flush audio pts is 3.000000,delete count 1", "flush vidoe pts is 3.000000,delete count 1"},
        // Video stops at the packet with new codec parameters (pts 4000).
        {6000, 5, 2, "flush audio pts is 7.000000,delete count 5", "flush vidoe pts is 7.000000,delete count 2"},
    };
    for (const Case &c : cases) {
        LogCapture log("flush-" + std::to_string(c.ms));
        Script script;
        script.streams = {Video({1, 1000}), Audio({1, 1000})};
        ZoStreamReader reader(OpenScripted(script, "a.x"), 0, 1);
        ASSERT_TRUE(reader.valid);
        for (ZoPacketQueue *q : {reader.videoQueue.get(), reader.audioQueue.get()}) {
            q->Start();
            for (int64_t pts = 0; pts < 10000; pts += 1000) {
                auto entry = MakeCountedPacket(pts, 1000, 10);
                if (q == reader.videoQueue.get() && pts == 4000)
                    av_packet_new_side_data(&entry->pkt, AV_PKT_DATA_NEW_EXTRADATA, 4);
                q->Lock();
                q->PacketQueuePutPrivate(entry);
                q->Unlock();
            }
            std::shared_ptr<ZoPacket> out;
            q->PacketQueueGet(out, 0);
            q->PacketQueueGet(out, 0); // lastOutPts 1000
        }
        const int audioBefore = reader.audioQueue->PacketCount();
        const int videoBefore = reader.videoQueue->PacketCount();
        EXPECT_TRUE(reader.Flush(c.ms));
        EXPECT_EQ(audioBefore - reader.audioQueue->PacketCount(), c.audioDropped) << c.ms;
        EXPECT_EQ(videoBefore - reader.videoQueue->PacketCount(), c.videoDropped) << c.ms;
        EXPECT_EQ(log.Count(c.audioLine), 1) << c.audioLine;
        EXPECT_EQ(log.Count(c.videoLine), 1) << c.videoLine;
    }
}

TEST(StreamReader, InputClosesWithItsLastHolder)
{
    LogCapture log("ic-holders");
    Script script;
    script.streams = {Video()};
    auto core = OpenScripted(script, "a.x");
    {
        ZoStreamReader reader(core, 0, -1);
        ASSERT_TRUE(reader.valid);
    }
    EXPECT_EQ(log.Count("AVFormatContext destroyed"), 0) << "the core still holds the input";
    EXPECT_EQ(log.Count("read_stream_thread quitted"), 1) << "a reader never started stops at once";
    core.reset();
    EXPECT_EQ(log.Count("AVFormatContext destroyed"), 1);
    ic_deleter(nullptr);
    EXPECT_EQ(log.Count("AVFormatContext destroyed"), 2) << "logged also without an input";
}

TEST(StreamReader, SecondStopDoesNothing)
{
    LogCapture log("second-stop");
    Script script;
    script.streams = {Video()};
    ZoStreamReader reader(OpenScripted(script, "a.x"), 0, -1);
    reader.StartRead();
    reader.StopRead();
    reader.StopRead();
    EXPECT_EQ(log.Count("Packet queues aborted"), 1);
    EXPECT_EQ(log.Count("read_stream_thread quitted"), 1);
    EXPECT_EQ(reader.videoStream->discard, AVDISCARD_ALL);
}

TEST(StreamReader, LateControlMessagesFindNoReader)
{
    Script script;
    script.streams = {Video()};
    auto ic = OpenScripted(script, "vexa://stub/late");
    auto reader = std::make_unique<ZoStreamReader>(ic, 0, -1);
    ASSERT_TRUE(reader->valid);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread sdk([&] {
        while (!stop) {
            EXPECT_EQ(ZoStreamReader::vexa_control_message_cb(ic.get(), 1, nullptr, 0), 0);
            ++calls;
        }
    });
    WaitUntil([&] { return calls > 50; }, std::chrono::seconds(5));
    reader.reset(); // under ASan: no callback may touch the reader after this
    const int atDestroy = calls;
    WaitUntil([&] { return calls > atDestroy + 50; }, std::chrono::seconds(5));
    stop = true;
    sdk.join();
    EXPECT_EQ(ic->opaque, nullptr);
}

TEST(StreamReader, TimeOutSeamAppliesToReadersMadeAfterIt)
{
    Script script;
    script.streams = {Video()};
    auto ic = OpenScripted(script, "a.x");
    ZoStreamReader before(ic, 0, -1);
    EXPECT_EQ(before.timeoutUs, ZoStreamReader::kDefaultTimeoutUs);
    ZoStreamReader::defaultTimeoutUs = 200'000;
    ZoStreamReader after(ic, 0, -1);
    EXPECT_EQ(after.timeoutUs, 200'000);
    EXPECT_EQ(before.timeoutUs, ZoStreamReader::kDefaultTimeoutUs);
}
