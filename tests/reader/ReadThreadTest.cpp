#include <climits>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ReaderTestKit.h"
#include "platform/vexd_sdk/vexd_stub.h"
#include "reader/ZoStreamReader.h"
#include "vexa/VexdApiTable.h"
#include "support/HttpServer.h"
#include "support/TestSupport.h"

using namespace movira;
using namespace movira::test;
using namespace std::chrono_literals;

namespace {

ScriptStream Video(AVRational tb = {1, 1000}) { return {AVMEDIA_TYPE_VIDEO, tb, false}; }
ScriptStream Audio(AVRational tb = {1, 1000}) { return {AVMEDIA_TYPE_AUDIO, tb, false}; }
ScriptStep Packet(int stream, int64_t pts, int64_t duration = 40) { return PacketStep(stream, pts, duration); }

// The media that the reader must pass through unchanged.
struct MediaCase {
    const char *name;
    const char *file;
    const char *args;
    const char *videoShape; // content of the video queue after the end, "" when none
};
void PrintTo(const MediaCase &c, std::ostream *os) { *os << c.name; }

const char kAv[] = "-f lavfi -i testsrc2=s=160x120:r=25 -f lavfi -i sine=f=440:r=48000 -t 2 -pix_fmt yuv420p "
                   "-c:v libx264 -g 25 -bf 2 -c:a aac";

class ReadThreadMedia : public ::testing::TestWithParam<MediaCase> {};

TEST_P(ReadThreadMedia, EveryPacketReachesItsQueueInOrder)
{
    const MediaCase &c = GetParam();
    const std::string path = MakeMedia(c.file, c.args);
    ASSERT_FALSE(path.empty());
    LogCapture log(std::string("media-") + c.name);
    MessageRecorder messages;
    auto ic = OpenFile(path);
    ASSERT_TRUE(ic);
    const int video = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audio = av_find_best_stream(ic.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ZoStreamReader reader(ic, video, audio);
    ASSERT_TRUE(reader.valid);
    reader.timeoutUs = 100'000;
    messages.Bind(reader.messageFn);
    ASSERT_TRUE(reader.StartRead());
    ASSERT_TRUE(WaitUntil([&] { return reader.eof.load(); }, 20s));
    std::this_thread::sleep_for(300ms); // past the time-out: the end of input does not count

    const auto videoEntries = Drain(reader.videoQueue.get());
    const auto audioEntries = Drain(reader.audioQueue.get());
    const std::vector<PacketRecord> probed = ProbePackets(path);
    ASSERT_FALSE(probed.empty());
    for (const auto &[index, entries] : {std::pair{audio, &audioEntries}, std::pair{video, &videoEntries}}) {
        if (index < 0) continue;
        std::vector<PacketRecord> expected;
        for (const PacketRecord &r : probed)
            if (r.stream == index) expected.push_back(r);
        const std::vector<PacketRecord> got = Records(*entries);
        ASSERT_EQ(got.size(), expected.size()) << "stream " << index;
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << ToString(got[i]);
        ASSERT_FALSE(entries->empty());
        EXPECT_TRUE(entries->front()->IsFlush());
        EXPECT_EQ(entries->front()->serial, 1);
    }
    if (audio >= 0) {
        EXPECT_EQ(Shape(audioEntries), "F+N");
    }
    if (video >= 0) {
        EXPECT_EQ(Shape(videoEntries), c.videoShape);
    }
    EXPECT_EQ(log.Count("Stream reached the end"), 1);
    EXPECT_EQ(messages.Count(MVR_MSG_ERROR), 0) << "no time-out while at the end";
    EXPECT_EQ(messages.Count(MVR_MSG_AUDIO_FIRST_PKT), audio >= 0 ? 1 : 0);
    const bool coverArt = video >= 0 && (reader.videoStream->disposition & AV_DISPOSITION_ATTACHED_PIC);
    EXPECT_EQ(messages.Count(MVR_MSG_VIDEO_FIRST_PKT), video >= 0 && !coverArt ? 1 : 0);
    reader.StopRead();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadThreadMedia,
    ::testing::Values(MediaCase{"mp4_bframes", "reader-av.mp4", kAv, "F+N"},
                      MediaCase{"mpegts", "reader-av.ts", kAv, "F+N"},
                      MediaCase{"flv", "reader-av.flv", kAv, "F+N"},
                      MediaCase{"audio_only", "reader-a.m4a", "-f lavfi -i sine=f=440:r=48000 -t 2 -c:a aac", ""},
                      // The cover is queued by the reader, then its null entry,
                      // then the end of input's.
                      MediaCase{"mp3_cover_art", "reader-cover.mp3",
                                "-f lavfi -i sine=d=2 -f lavfi -i color=red:s=64x64:d=0.04 -frames:v 1 -map 0 -map 1 "
                                "-c:a libmp3lame -c:v mjpeg -disposition:v attached_pic",
                                "FPNN"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReadThread, SeekAfterTheEndRaisesTheSerialAndReadsAgain)
{
    const std::string path = MakeMedia("reader-av.mp4", kAv);
    LogCapture log("seek-after-end");
    MessageRecorder messages;
    auto ic = OpenFile(path);
    ASSERT_TRUE(ic);
    ZoStreamReader reader(ic, FirstStreamOf(ic.get(), AVMEDIA_TYPE_VIDEO), FirstStreamOf(ic.get(), AVMEDIA_TYPE_AUDIO));
    messages.Bind(reader.messageFn);
    std::atomic<int> failuresTold{0};
    reader.seekFailedFn = [&] { failuresTold.fetch_add(1); };
    reader.StartRead();
    ASSERT_TRUE(WaitUntil([&] { return reader.eof.load(); }, 20s));
    const auto firstVideo = Records(Drain(reader.videoQueue.get()));
    Drain(reader.audioQueue.get());

    reader.seekPos = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
    reader.seekReq.store(true, std::memory_order_release);
    SDL_CondSignal(reader.continueReadCond.get());
    ASSERT_TRUE(messages.WaitFor(MVR_MSG_SEEK_COMPLETED, 5s));
    EXPECT_EQ(reader.serial->Get(), 2);
    ASSERT_TRUE(WaitUntil([&] { return log.Count("Stream reached the end") == 2; }, 20s));
    const auto videoEntries = Drain(reader.videoQueue.get());
    const auto audioEntries = Drain(reader.audioQueue.get());
    ASSERT_GE(videoEntries.size(), 2u);
    EXPECT_EQ(Shape(videoEntries), "F+N");
    EXPECT_EQ(Shape(audioEntries), "F+N");
    EXPECT_EQ(videoEntries.front()->serial, 2);
    EXPECT_EQ(videoEntries[1]->serial, 2);
    EXPECT_EQ(Records(videoEntries), firstVideo) << "read again from the start";
    EXPECT_EQ(log.Count("Seek done"), 1);
    EXPECT_EQ(log.Count("Stream reached the end"), 2);
    EXPECT_EQ(messages.Count(MVR_MSG_SEEK_COMPLETED), 1);
    EXPECT_EQ(failuresTold.load(), 0);
}

TEST(ReadThread, FailedSeekChangesNothing)
{
    ScriptedRun run("failed-seek", {Video()}, "rtsp://cam:it's a s3cret@127.0.0.1/live");
    run.reader->timeoutUs = 10'000'000;
    run.script.seekResult = -1;
    run.script.steps = {Packet(0, 0), Packet(0, 40)};
    std::atomic<int> failuresTold{0};
    run.reader->seekFailedFn = [&] { failuresTold.fetch_add(1); };
    run.reader->StartRead();
    ASSERT_TRUE(WaitUntil([&] { return run.reader->GetPacketCount(0) == 3; }, 5s));
    run.reader->seekPos = 0;
    run.reader->seekReq.store(true, std::memory_order_release);
    ASSERT_TRUE(WaitUntil([&] { return run.log.Count("error while seeking") == 1; }, 5s));
    EXPECT_EQ(run.log.Count("rtsp://cam:***@127.0.0.1/live: error while seeking"), 1);
    EXPECT_EQ(run.log.Count("s3cret"), 0);
    EXPECT_TRUE(WaitUntil([&] { return failuresTold.load() == 1; }, 5s)) << "the failure is told, as no completion comes";
    EXPECT_FALSE(run.reader->seekReq.load());
    run.script.Append({Packet(0, 80)});
    EXPECT_TRUE(WaitUntil([&] { return run.reader->GetPacketCount(0) == 4; }, 5s)) << "reading goes on";
    EXPECT_EQ(run.reader->serial->Get(), 1);
    EXPECT_EQ(run.messages.Count(MVR_MSG_SEEK_COMPLETED), 0);
    EXPECT_EQ(Shape(Drain(run.reader->videoQueue.get())), "F+") << "no flush entry";
}

struct FullCase {
    const char *name;
    int audioEntries;
    int64_t audioTotalMs;
    int videoEntries;
    int64_t videoTotalMs;
    bool audioPresent;
    bool audioAborted;
    int64_t totalBytes; // 0: 10-byte packets; else the audio queue's first entry makes up the total
    bool full;
};
void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }

class ReadThreadQueuesFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(ReadThreadQueuesFull, Boundaries)
{
    const FullCase &c = GetParam();
    Script script;
    script.streams = {Video()};
    if (c.audioPresent) script.streams.push_back(Audio());
    ZoStreamReader reader(OpenScripted(script, "a.x"), 0, c.audioPresent ? 1 : -1);
    ASSERT_TRUE(reader.valid);
    int64_t bytes = 0;
    auto fill = [&](ZoPacketQueue *q, int entries, int64_t totalMs) {
        q->Start();
        for (int i = 0; i < entries; ++i) {
            auto entry = std::make_shared<ZoPacket>();
            entry->pkt.size = 10;
            entry->pkt.duration = totalMs / entries + (i == 0 ? totalMs % entries : 0);
            q->Lock();
            q->PacketQueuePutPrivate(entry);
            q->Unlock();
            bytes += 10 + 16;
        }
    };
    fill(reader.videoQueue.get(), c.videoEntries, c.videoTotalMs);
    if (c.audioPresent) {
        fill(reader.audioQueue.get(), c.audioEntries, c.audioTotalMs);
        if (c.totalBytes) {
            auto big = std::make_shared<ZoPacket>();
            big->pkt.size = static_cast<int>(c.totalBytes - bytes - 16);
            reader.audioQueue->Lock();
            reader.audioQueue->PacketQueuePutPrivate(big);
            reader.audioQueue->Unlock();
            EXPECT_EQ(reader.audioQueue->Size() + reader.videoQueue->Size(), c.totalBytes);
        }
        if (c.audioAborted) reader.audioQueue->PacketQueueAbort();
    }
    EXPECT_EQ(reader.QueuesFull(), c.full);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadThreadQueuesFull,
    ::testing::Values(FullCase{"both_26_entries_21s", 26, 21000, 26, 21000, true, false, 0, true},
                      FullCase{"audio_25_entries", 25, 21000, 26, 21000, true, false, 0, false},
                      FullCase{"video_25_entries", 26, 21000, 25, 21000, true, false, 0, false},
                      FullCase{"exactly_20s_is_not_enough", 26, 20000, 26, 21000, true, false, 0, false},
                      FullCase{"durations_unknown", 26, 0, 26, 0, true, false, 0, true},
                      FullCase{"audio_absent", 0, 0, 26, 21000, false, false, 0, true},
                      FullCase{"audio_aborted", 0, 0, 26, 21000, true, true, 0, true},
                      FullCase{"total_bytes_at_limit", 1, 10, 1, 10, true, false, 52428800, false},
                      FullCase{"total_bytes_over_limit", 1, 10, 1, 10, true, false, 52428801, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReadThread, BackPressureHoldsReadingUnlessRealtime)
{
    for (const int infiniteBuffer : {-1, 1}) {
        ScriptedRun run("back-pressure" + std::to_string(infiniteBuffer), {Video(), Audio()});
        for (int i = 0; i < 100; ++i) run.script.steps.push_back(Packet(i % 2, i, 0));
        run.reader->infiniteBuffer = infiniteBuffer;
        run.reader->timeoutUs = 100'000;
        run.reader->StartRead();
        if (infiniteBuffer < 1) {
            // Held with 26 entries per queue (the flush entry and 25 packets).
            ASSERT_TRUE(WaitUntil([&] { return run.script.reads >= 50; }, 5s));
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(run.script.reads, 50);
            EXPECT_EQ(run.reader->GetPacketCount(0), 26);
            EXPECT_EQ(run.reader->GetPacketCount(1), 26);
            EXPECT_EQ(run.messages.Count(MVR_MSG_ERROR), 0) << "waiting on full queues is no time-out";
            Drain(run.reader->audioQueue.get());
            SDL_CondSignal(run.reader->continueReadCond.get());
            EXPECT_TRUE(WaitUntil([&] { return run.script.reads > 50; }, 5s)) << "space lets reading go on";
        } else {
            ASSERT_TRUE(WaitUntil([&] { return run.reader->GetPacketCount(1) == 51; }, 5s));
            EXPECT_EQ(run.reader->GetPacketCount(0), 51);
        }
    }
}

// Each way the read thread ends by itself: one error line, one MVR_MSG_ERROR.
struct ExitCase {
    const char *name;
    bool vexa;
    ScriptStep::Kind afterSteps;
    bool feed;        // packets keep coming
    int message;      // SDK message sent after the start, -1 none
    const char *line;
};
void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class ReadThreadExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ReadThreadExit, EndsWithOneError)
{
    const ExitCase &c = GetParam();
    ScriptedRun run(std::string("exit-") + c.name, {Video(), Audio()}, c.vexa ? "vexa://stub/exit" : "scripted.x", c.vexa);
    run.script.afterSteps = {c.afterSteps};
    run.reader->StartRead();
    if (c.feed) run.StartFeeding();
    if (c.message >= 0) {
        ASSERT_TRUE(WaitUntil([&] { return run.reader->GetPacketCount(0) >= 0 && run.script.reads > 5; }, 5s));
        EXPECT_EQ(vexd_stub_emit_message(c.message), 0);
    }
    ASSERT_TRUE(run.messages.WaitFor(MVR_MSG_ERROR, 10s));
    ASSERT_TRUE(WaitUntil([&] { return run.log.Count(c.line) == 1; }, 5s));
    EXPECT_TRUE(run.reader->readFinished);
    std::this_thread::sleep_for(100ms);
    run.StopFeeding();
    EXPECT_EQ(run.messages.Count(MVR_MSG_ERROR), 1);
    EXPECT_EQ(run.log.Count("Stream reached the end"), 0);
    EXPECT_FALSE(run.reader->IsTimeout()) << "the thread has ended";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadThreadExit,
    ::testing::Values(
        ExitCase{"no_packet", false, ScriptStep::Again, false, -1, "Stream reader timeout"},
        ExitCase{"read_errors_without_io_context", false, ScriptStep::IoError, false, -1, "Stream reader timeout"},
        ExitCase{"blocked_read_interrupted", false, ScriptStep::Block, false, -1, "Stream reader timeout"},
        ExitCase{"stall_while_packets_flow", true, ScriptStep::Again, true, VEXD_MSG_STALL_START, "Stream reader timeout"},
        ExitCase{"disconnection", true, ScriptStep::Again, true, VEXD_MSG_DISCONNECTED, "vexa network disconnect"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReadThread, ConnectionResetIsAnErrorAndNotTheEnd)
{
    const std::string path = MakeMedia("reader-av4.ts", "-f lavfi -i testsrc2=s=160x120:r=25 -f lavfi -i "
                                                        "sine=f=440:r=48000 -t 4 -pix_fmt yuv420p -c:v libx264 -c:a aac");
    ASSERT_FALSE(path.empty());
    HttpReply reply = HttpReply::File(path, "video/mp2t");
    reply.ranges = false;
    reply.pieceSize = 4096;
    reply.pause = 5ms;
    reply.resetAfter = ReadFile(path).size() * 6 / 10;
    HttpServer server(reply);
    ASSERT_TRUE(server.Listening());

    LogCapture log("connection-reset");
    MessageRecorder messages;
    InterruptState interrupt;
    AVFormatContext *raw = avformat_alloc_context();
    raw->interrupt_callback = {[](void *s) { return static_cast<InterruptState *>(s)->abort ? 1 : 0; }, &interrupt};
    ASSERT_EQ(avformat_open_input(&raw, server.Url("/av.ts").c_str(), nullptr, nullptr), 0);
    std::shared_ptr<AVFormatContext> ic(raw, ic_deleter);
    ic->max_analyze_duration = 500'000; // probe well before the reset
    ASSERT_GE(avformat_find_stream_info(ic.get(), nullptr), 0);
    ZoStreamReader reader(ic, FirstStreamOf(ic.get(), AVMEDIA_TYPE_VIDEO), FirstStreamOf(ic.get(), AVMEDIA_TYPE_AUDIO));
    ASSERT_TRUE(reader.valid);
    messages.Bind(reader.messageFn);
    reader.StartRead();
    ASSERT_TRUE(messages.WaitFor(MVR_MSG_ERROR, 20s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(messages.Count(MVR_MSG_ERROR), 1);
    EXPECT_EQ(log.Count("av_read_frame AVIOContext::error: Connection reset by peer"), 1) << log.Text();
    EXPECT_EQ(log.Count("Stream reached the end"), 0) << "an I/O error is not the end of the input";
    EXPECT_FALSE(reader.eof);
    EXPECT_TRUE(reader.readFinished);
    EXPECT_GT(Records(Drain(reader.videoQueue.get())).size(), 10u);
    interrupt.abort = true;
    reader.StopRead();
}

TEST(ReadThread, PacketsKeepTheNoPacketTimeOutAway)
{
    ScriptedRun run("packets-flow", {Video(), Audio()});
    run.reader->StartRead();
    run.StartFeeding();
    std::this_thread::sleep_for(1000ms); // more than three time-outs
    run.StopFeeding();
    EXPECT_EQ(run.messages.Count(MVR_MSG_ERROR), 0);
}

TEST(ReadThread, ReloadClearsTheStallAndIsSentBack)
{
    ScriptedRun run("reload", {Video(), Audio()}, "vexa://stub/reload", true);
    run.reader->StartRead();
    run.StartFeeding();
    ASSERT_EQ(vexd_stub_emit_message(VEXD_MSG_STALL_START), 0);
    const int64_t stallStart = run.reader->stallSince;
    EXPECT_NE(stallStart, 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(vexd_stub_emit_message(VEXD_MSG_STALL_START), 0);
    EXPECT_EQ(run.reader->stallSince, stallStart) << "a stall keeps its start";
    ASSERT_EQ(vexd_stub_emit_message(VEXD_MSG_RELOAD), 0);
    EXPECT_EQ(run.reader->stallSince, 0);
    std::this_thread::sleep_for(600ms); // twice the time-out
    run.StopFeeding();
    EXPECT_EQ(run.messages.Count(MVR_MSG_ERROR), 0);

    void *link = VexaInputLink(run.ic.get());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(vexd_stub_command_count(link, "reload"), 1);
    const VexdStubStats stats = vexd_stub_stats();
    EXPECT_EQ(stats.reload_count, 1);
    EXPECT_EQ(stats.reload_on_worker, 1) << "sent from inside the SDK's own message call";
    EXPECT_EQ(run.log.Count("vexa message type is 1"), 2);
    EXPECT_EQ(run.log.Count("vexa message type is 0"), 1);
    EXPECT_EQ(vexd_stub_emit_message(42), 0) << "an unknown type is answered with 0";
}

TEST(ReadThread, StopIsBoundedWhileReadAndDecoderBlock)
{
    ScriptedRun run("stop-bounded", {Video(), Audio()});
    run.script.afterSteps = {ScriptStep::Block};
    run.reader->timeoutUs = 60'000'000;
    run.reader->StartRead();
    Drain(run.reader->videoQueue.get());
    auto decoder = std::async(std::launch::async, [&] {
        std::shared_ptr<ZoPacket> out;
        return run.reader->GetPacket(out, 1, 0);
    });
    ASSERT_TRUE(WaitUntil([&] { return run.script.reads >= 1; }, 5s));
    ASSERT_EQ(decoder.wait_for(50ms), std::future_status::timeout);
    // The core sets its abort flag first; its interrupt callback ends the read.
    run.interrupt.abort = true;
    auto stop = std::async(std::launch::async, [&] { run.reader->StopRead(); });
    ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(decoder.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(decoder.get(), -1);
    EXPECT_EQ(run.messages.Count(MVR_MSG_ERROR), 0);
    EXPECT_EQ(run.log.Count("Abort requested"), 1);
}

// A stop lets the read in progress finish, so that a network input is not
// left in the middle of a message: the owner's abort does not cut it. Only a
// read still blocked when the grace is over is cut; the next start then makes
// the exit seek that the cut left undone. A live input has no start to seek to.
TEST(ReadThread, StopLetsTheReadInProgressFinishAndCutsItOnlyAfterTheGrace)
{
    struct Case {
        const char *name;
        bool dataComes;      // the blocked read gets its data during the grace
        bool live;           // the input has no length
        int seeksAtStop;     // the exit seek
        int seeksAtRestart;  // all seeks once the next run reads
    };
    const Case cases[] = {
        {"finish", true, false, 1, 1},
        {"cut", false, false, 0, 1},
        {"live", true, true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRun run(std::string("stop-grace-") + c.name, {Video()});
        if (c.live) run.ic->duration = 0;
        run.script.afterSteps = {ScriptStep::Block};
        run.reader->timeoutUs = 60'000'000;
        // Long beside the 200 ms after which the data comes, so that a loaded
        // machine's late wake-ups cannot make the read that finishes one that is cut.
        run.reader->stopGrace = 2000ms;
        run.reader->StartRead();
        ASSERT_TRUE(WaitUntil([&] { return run.script.reads >= 1; }, 5s));
        run.interrupt.abort = true; // the owner's stop, as the core sets it
        auto stop = std::async(std::launch::async, [&] { run.reader->StopRead(); });
        EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout) << "the read was cut at once";
        if (c.dataComes) run.script.releaseBlock = true;
        ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(run.script.cutReads, c.dataComes ? 0 : 1);
        EXPECT_EQ(run.log.Count("still in a call after 2000 ms: cut"), c.dataComes ? 0 : 1);
        EXPECT_EQ(run.script.seekCalls, c.seeksAtStop);

        run.interrupt.abort = false;
        run.script.releaseBlock = true;
        run.script.Append({Packet(0, 0)});
        run.reader->StartRead();
        EXPECT_TRUE(WaitUntil([&] { return run.reader->GetPacketCount(0) >= 2; }, 5s)) << "reads on after the restart";
        EXPECT_EQ(run.script.seekCalls, c.seeksAtRestart);
        EXPECT_EQ(run.messages.Count(MVR_MSG_ERROR), 0);
    }
}

// A start and a stop of reading from two threads at once: each runs whole, so
// the read thread is neither lost nor joined twice, and a stopped reader has
// its queues aborted. Run under ThreadSanitizer, which sees the thread's
// holder written by both.
TEST(ReadThread, StartAndStopRacingOnTwoThreadsLeaveNoThreadBehind)
{
    ScriptedRun run("start-stop-race", {Video()});
    run.reader->timeoutUs = 10'000'000;
    std::atomic<bool> go{false};
    auto racer = [&](bool start) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) {
            if (start)
                run.reader->StartRead();
            else
                run.reader->StopRead();
        }
    };
    std::thread starter(racer, true), stopper(racer, false);
    go = true;
    starter.join();
    stopper.join();
    run.reader->StopRead();
    std::shared_ptr<ZoPacket> out;
    EXPECT_EQ(run.reader->GetPacket(out, 1, 0), -1) << "the queue of a stopped reader is aborted";
    const int reads = run.script.reads;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run.script.reads, reads) << "a read thread still runs";
}

TEST(ReadThread, RestartAfterALongStopReadsOn)
{
    ScriptedRun run("restart-long-stop", {Video()});
    run.script.steps = {Packet(0, 0)};
    run.reader->timeoutUs = 10'000'000;
    run.reader->StartRead();
    ASSERT_TRUE(WaitUntil([&] { return run.reader->GetPacketCount(0) == 2; }, 5s));
    run.reader->StopRead();
    run.reader->timeoutUs = 300'000;
    std::this_thread::sleep_for(700ms); // more than twice the time-out
    // The exit seek restarts the script: its first read now blocks until the
    // data come, asking the interrupt callback meanwhile.
    run.script.steps = {{ScriptStep::Block}, Packet(0, 0), Packet(0, 40)};
    run.script.releaseBlock = false;
    run.reader->StartRead();
    std::this_thread::sleep_for(100ms);
    run.script.releaseBlock = true;
    EXPECT_TRUE(WaitUntil([&] { return run.reader->GetPacketCount(0) == 3; }, 5s));
    EXPECT_EQ(run.messages.Count(MVR_MSG_ERROR), 0);
    EXPECT_EQ(run.script.seekCalls, 1) << "the exit seek";
}

TEST(ReadThread, RestartAfterAnErrorExitTimesOutAgain)
{
    ScriptedRun run("restart-after-error", {Video()});
    run.reader->StartRead();
    ASSERT_TRUE(run.messages.WaitFor(MVR_MSG_ERROR, 5s));
    run.reader->StopRead();
    run.reader->StartRead();
    EXPECT_TRUE(run.messages.WaitFor(MVR_MSG_ERROR, 5s, 2)) << "the time-outs are armed again";
    EXPECT_EQ(run.log.Count("Stream reader timeout"), 2);
}

TEST(ReadThread, RestartClearsAnAnnouncedDisconnection)
{
    ScriptedRun run("restart-after-disconnect", {Video()}, "vexa://stub/d", true);
    run.reader->timeoutUs = 10'000'000;
    run.reader->StartRead();
    ASSERT_TRUE(WaitUntil([&] { return run.script.reads > 2; }, 5s));
    ASSERT_EQ(vexd_stub_emit_message(VEXD_MSG_DISCONNECTED), 0);
    ASSERT_TRUE(run.messages.WaitFor(MVR_MSG_ERROR, 5s));
    run.reader->StopRead();
    run.reader->StartRead();
    run.StartFeeding();
    std::this_thread::sleep_for(200ms);
    run.StopFeeding();
    EXPECT_EQ(run.messages.Count(MVR_MSG_ERROR), 1) << "a new run does not end at its first failed read";
}

TEST(ReadThread, RestartAfterTheEndIsNotAtTheEnd)
{
    ScriptedRun run("restart-after-end", {Video()});
    run.reader->timeoutUs = 10'000'000;
    run.script.steps = {Packet(0, 0)};
    run.script.afterSteps = {ScriptStep::End};
    run.reader->StartRead();
    ASSERT_TRUE(WaitUntil([&] { return run.reader->eof.load(); }, 5s));
    run.reader->StopRead();
    // The exit seek restarts the script: the new run's first read waits for data.
    run.script.steps = {{ScriptStep::Block}, Packet(0, 0)};
    run.script.releaseBlock = false;
    const int reads = run.script.reads;
    run.reader->StartRead();
    ASSERT_TRUE(WaitUntil([&] { return run.script.reads > reads; }, 5s));
    EXPECT_FALSE(run.reader->eof.load()) << "the new run reads from the start";
    run.script.releaseBlock = true;
}

TEST(ReadThread, FirstPacketMessagesOncePerReaderAndRestartFromTheStart)
{
    const std::string path = MakeMedia("reader-av.mp4", kAv);
    LogCapture log("first-packets");
    MessageRecorder messages;
    auto ic = OpenFile(path);
    ASSERT_TRUE(ic);
    const int video = FirstStreamOf(ic.get(), AVMEDIA_TYPE_VIDEO);
    ZoStreamReader reader(ic, video, FirstStreamOf(ic.get(), AVMEDIA_TYPE_AUDIO));
    messages.Bind(reader.messageFn);
    PacketRecord first;
    for (const PacketRecord &r : ProbePackets(path))
        if (r.stream == video) {
            first = r;
            break;
        }
    for (int run = 0; run < 2; ++run) {
        reader.StartRead();
        ASSERT_TRUE(WaitUntil([&] { return reader.GetPacketCount(video) >= 3; }, 5s));
        const auto entries = Drain(reader.videoQueue.get());
        reader.StopRead();
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(Records({entries[1]}).front(), first) << "run " << run << " reads from the start";
    }
    EXPECT_EQ(messages.Count(MVR_MSG_VIDEO_FIRST_PKT), 1);
    EXPECT_EQ(messages.Count(MVR_MSG_AUDIO_FIRST_PKT), 1);
}

TEST(ReadThread, PlayablePositionAndRouting)
{
    struct Case {
        const char *name;
        std::vector<ScriptStream> streams;
        std::vector<ScriptStep> steps;
        int64_t positionUs;
        int videoPackets, audioPackets;
    } cases[] = {
        {"audio_leads", {Video({1, 90000}), Audio({1, 48000})}, {Packet(1, 96000), Packet(0, 900000)}, 2'000'000, 1, 1},
        {"video_only", {Video({1, 90000})}, {Packet(0, 180000)}, 2'000'000, 1, 0},
        {"unset_pts", {Video({1, 90000})}, {Packet(0, 180000), Packet(0, AV_NOPTS_VALUE)}, 0, 2, 0},
        // Epoch-based live time stamps: pts × 1,000,000 does not fit 64 bits.
        {"huge_pts", {Video({1, 90000})}, {Packet(0, int64_t{90000} * 1'700'000'000'000)}, 1'700'000'000'000'000'000,
         1, 0},
        {"third_stream_dropped", {Video(), Audio(), Audio()}, {Packet(2, 5), Packet(2, 6), Packet(0, 7)}, 0, 1, 0},
    };
    for (const Case &c : cases) {
        ScriptedRun run(std::string("position-") + c.name, c.streams);
        run.reader->timeoutUs = 10'000'000;
        run.script.steps = c.steps;
        run.reader->statWindowStartMs = 1;
        run.reader->StartRead();
        ASSERT_TRUE(WaitUntil([&] { return run.script.reads >= static_cast<int>(c.steps.size()); }, 5s));
        ASSERT_TRUE(WaitUntil([&] { return run.script.reads > static_cast<int>(c.steps.size()); }, 5s));
        EXPECT_NEAR(static_cast<double>(run.reader->lastReadPtsUs), static_cast<double>(c.positionUs),
                    std::abs(c.positionUs) * 1e-9)
            << c.name;
        const int videoIndex = run.reader->videoIndex, audioIndex = run.reader->audioIndex;
        EXPECT_EQ(run.reader->GetPacketCount(videoIndex) - 1, c.videoPackets) << c.name;
        if (audioIndex >= 0) {
            EXPECT_EQ(run.reader->GetPacketCount(audioIndex) - 1, c.audioPackets) << c.name;
        }
        EXPECT_EQ(run.reader->videoPackets, static_cast<uint32_t>(c.videoPackets)) << c.name;
        EXPECT_EQ(run.reader->videoBytes, static_cast<uint32_t>(100 * c.videoPackets)) << c.name;
        EXPECT_EQ(run.reader->audioBytes, static_cast<uint32_t>(100 * c.audioPackets)) << c.name;
    }
}

TEST(ReadThread, StatisticsCountOnlyInAWindow)
{
    ScriptedRun run("no-stat-window", {Video(), Audio()});
    run.reader->timeoutUs = 10'000'000;
    run.script.steps = {Packet(0, 0), Packet(1, 0)};
    run.reader->StartRead();
    ASSERT_TRUE(WaitUntil([&] { return run.script.reads > 2; }, 5s));
    EXPECT_EQ(run.reader->videoPackets + run.reader->videoBytes + run.reader->audioBytes, 0u);
}

TEST(ReadThread, CoverPictureQueuedAgainAfterASeek)
{
    ScriptedRun run("cover", {{AVMEDIA_TYPE_VIDEO, {1, 90000}, true}, Audio()});
    run.reader->timeoutUs = 10'000'000;
    run.script.steps = {Packet(1, 0), Packet(0, 0)}; // a packet of the picture stream is dropped
    run.reader->StartRead();
    ASSERT_TRUE(WaitUntil([&] { return run.script.reads > 2; }, 5s));
    EXPECT_EQ(Shape(Drain(run.reader->videoQueue.get())), "FPN");
    run.reader->seekReq.store(true, std::memory_order_release);
    ASSERT_TRUE(run.messages.WaitFor(MVR_MSG_SEEK_COMPLETED, 5s));
    const int readsAtSeek = run.script.reads;
    ASSERT_TRUE(WaitUntil([&] { return run.script.reads > readsAtSeek + 1; }, 5s));
    EXPECT_EQ(Shape(Drain(run.reader->videoQueue.get())), "FPN");
    EXPECT_EQ(run.messages.Count(MVR_MSG_VIDEO_FIRST_PKT), 0);
}

TEST(ReadThread, CoverPictureQueuedAgainAfterARestart)
{
    ScriptedRun run("cover-restart", {{AVMEDIA_TYPE_VIDEO, {1, 90000}, true}, Audio()});
    run.reader->timeoutUs = 10'000'000;
    for (int start = 0; start < 2; ++start) {
        const int reads = run.script.reads;
        run.reader->StartRead();
        ASSERT_TRUE(WaitUntil([&] { return run.script.reads > reads + 1; }, 5s));
        EXPECT_EQ(Shape(Drain(run.reader->videoQueue.get())), "FPN") << "start " << start;
        run.reader->StopRead();
    }
}

TEST(ReadThread, UncopyableCoverPictureEndsWithOneError)
{
    ScriptedRun run("cover-uncopyable", {{AVMEDIA_TYPE_VIDEO, {1, 90000}, true}, Audio()});
    run.reader->timeoutUs = 10'000'000;
    // A reference-less picture too large to copy: av_packet_ref refuses it
    // before touching its data.
    static uint8_t bytes[64];
    AVPacket &picture = run.ic->streams[0]->attached_pic;
    av_packet_unref(&picture);
    picture.data = bytes;
    picture.size = INT_MAX - 1;
    run.reader->StartRead();
    ASSERT_TRUE(run.messages.WaitFor(MVR_MSG_ERROR, 5s));
    EXPECT_TRUE(WaitUntil([&] { return run.log.Count("attached picture copy error") == 1; }, 5s));
    EXPECT_TRUE(run.reader->readFinished);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.messages.Count(MVR_MSG_ERROR), 1);
    EXPECT_EQ(run.script.reads, 0) << "nothing read after the failure";
}

TEST(ReadThread, NothingIsReadWhilePaused)
{
    ScriptedRun run("pause", {Video()});
    run.reader->paused = true;
    run.reader->StartRead(); // a start clears the pause
    ASSERT_TRUE(WaitUntil([&] { return run.script.reads > 0; }, 5s));
    run.reader->paused = true;
    ASSERT_TRUE(WaitUntil([&] { return run.log.Count("Paused now") == 1; }, 5s));
    const int reads = run.script.reads;
    std::this_thread::sleep_for(500ms); // beyond the time-out: a pause does not count
    EXPECT_EQ(run.script.reads, reads);
    EXPECT_EQ(run.messages.Count(MVR_MSG_ERROR), 0);
    run.script.Append({Packet(0, 0)});
    run.reader->paused = false;
    EXPECT_TRUE(WaitUntil([&] { return run.reader->GetPacketCount(0) == 2; }, 5s));
    EXPECT_EQ(run.log.Count("Unpaused now"), 1);
}

// A network input paused before a stop stays paused at its server: the next
// run must play it again, or no packet ever comes.
TEST(ReadThread, InputPausedBeforeAStopIsPlayedByTheNextRun)
{
    ScriptedRun run("pause-stop-start", {Video()});
    run.reader->timeoutUs = 10'000'000;
    run.reader->StartRead();
    run.reader->paused = true;
    ASSERT_TRUE(WaitUntil([&] { return run.script.inputPaused.load(); }, 5s));
    run.reader->StopRead();
    run.script.steps = {Packet(0, 0)}; // the exit seek rewound the script
    run.reader->StartRead();
    EXPECT_TRUE(WaitUntil([&] { return run.reader->GetPacketCount(0) == 2; }, 5s)) << "no packet after the restart";
    EXPECT_EQ(run.script.playCalls, 1);
    EXPECT_FALSE(run.script.inputPaused);
}

} // namespace
