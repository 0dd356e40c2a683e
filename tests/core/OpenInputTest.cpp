// Opening real inputs: files made by ffmpeg, loopback servers and streams fed by
// ffmpeg; classification, strategy correction, stream choice, time-outs.
#include <chrono>
#include <cmath>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "CoreTestPlayer.h"
#include "support/BackgroundCommand.h"
#include "support/HttpServer.h"
#include "support/RtpSender.h"
#include "reader/ZoStreamReader.h"
#include "support/SilentTcpListener.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

namespace movira::test {
namespace {

using Clock = std::chrono::steady_clock;

const char *kVideo = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char *kAudio = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
const char *kH264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 ";

std::string AvFile(const std::string &name, const std::string &extra)
{
    return MakeMedia(name, std::string(kVideo) + kAudio + "-t 2 " + kH264 + "-c:a aac " + extra);
}

struct Opened {
    bool ok = false;
    double seconds = 0; // how long the opening took
};

class CoreOpenInput : public CoreTestPlayer {
protected:
    Opened Open(const std::string &url, int strategy, int timeoutSec = 30)
    {
        EXPECT_EQ(Init(url, strategy), 0);
        player->SetPlaybackTimeout(timeoutSec);
        auto start = Clock::now();
        Opened o;
        o.ok = player->ParseStreamInfo();
        o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return o;
    }
    double DurationSec() const { return player->formatContext.load()->duration / 1e6; }
    double StartSec() const { return player->formatContext.load()->start_time / 1e6; }
    int StrategyWarnings(int strategy, const char *kind) const
    {
        return Log().Count("Movira::ParseStreamInfo", "MOVIRA",
                           "The buffer strategy " + std::to_string(strategy) + " is not appropriate for a " + kind + " stream.");
    }
};

TEST_F(CoreOpenInput, LocalFiles)
{
    struct Case {
        const char *name;
        std::string path;
        bool video, audio;
        double start;
    };
    const Case cases[] = {
        {"mp4", AvFile("av.mp4", "-movflags +faststart"), true, true, 0.0},
        {"mpeg-ts with an offset", AvFile("av-offset.ts", "-output_ts_offset 10 -f mpegts"), true, true, 10.0},
        {"flv", AvFile("av.flv", "-f flv"), true, true, 0.0},
        {"audio only", MakeMedia("audio.m4a", std::string(kAudio) + "-t 2 -c:a aac"), false, true, 0.0},
        {"video only", MakeMedia("video.mp4", std::string(kVideo) + "-t 2 " + kH264), true, false, 0.0},
    };
    for (const Case &c : cases) {
        ASSERT_FALSE(c.path.empty()) << c.name;
        Movira fresh(logDir);
        ST_MVR_PARAM param{c.path.c_str(), MVR_BUFFER_LIVE_DROP};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        ASSERT_TRUE(fresh.ParseStreamInfo()) << c.name;
        auto ic = fresh.formatContext.load();
        EXPECT_TRUE(fresh.IsVodStream()) << c.name;
        EXPECT_EQ(fresh.bufferStrategy.load(), MVR_BUFFER_VOD) << c.name; // corrected from 0
        EXPECT_EQ(fresh.videoStream.index >= 0, c.video) << c.name;
        EXPECT_EQ(fresh.audioStream.index >= 0, c.audio) << c.name;
        if (c.video) {
            EXPECT_EQ(fresh.videoStream.stream->codecpar->codec_type, AVMEDIA_TYPE_VIDEO) << c.name;
        }
        if (c.audio) {
            EXPECT_EQ(fresh.audioStream.stream->codecpar->codec_type, AVMEDIA_TYPE_AUDIO) << c.name;
        }
        EXPECT_NEAR(ic->duration / 1e6, 2.0, 0.2) << c.name;
        EXPECT_NEAR(ic->start_time / 1e6, c.start, 1.5) << c.name;
        EXPECT_GE(ic->start_time / 1e6, c.start) << c.name;
    }
    EXPECT_EQ(StrategyWarnings(0, "VOD"), 5);
    EXPECT_EQ(Log().Count("Movira::ParseStreamInfo", "MOVIRA", "Video stream index: -1"), 1);
    EXPECT_EQ(Log().Count("Movira::ParseStreamInfo", "MOVIRA", "Audio stream index: -1"), 1);
    // av_dump_format's description reached the log through FFmpeg's log callback.
    EXPECT_GE(Log().Count("Movira::FFMpegLogCb", "MOVIRA", "Input #0"), 5);
}

TEST_F(CoreOpenInput, FittingStrategyIsKept)
{
    const std::string path = AvFile("av.mp4", "-movflags +faststart");
    ASSERT_TRUE(Open(path, MVR_BUFFER_VOD).ok);
    EXPECT_EQ(player->bufferStrategy.load(), MVR_BUFFER_VOD);
    EXPECT_EQ(StrategyWarnings(3, "VOD"), 0);
}

TEST_F(CoreOpenInput, InputsThatCannotPlayFailWithTheirLine)
{
    const std::string dir = ScratchDir("unplayable");
    const std::string corrupt = dir + "/corrupt.mp4";
    {
        std::ofstream out(corrupt, std::ios::binary);
        for (int i = 0; i < 20000; ++i) out.put(static_cast<char>((i * 7919) % 251));
    }
    const std::string srt = dir + "/only.srt";
    {
        std::ofstream out(srt);
        out << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
    }
    const std::string subtitles = MakeMedia("subtitles-only.mkv", "-i '" + srt + "' -c:s srt");
    ASSERT_FALSE(subtitles.empty());

    struct Case {
        std::string url;
        std::string line;
    };
    const Case cases[] = {
        {dir + "/missing.mp4", "avformat_open_input error -2  : No such file or directory"},
        {corrupt, "avformat_open_input error"},
        {subtitles, "Failed to open file '" + subtitles + "' or configure filtergraph"},
        {"vexa://room/1", "avformat_open_input error -5  : Input/output error"}, // the SDK opens no such link
    };
    for (const Case &c : cases) {
        Movira fresh(logDir);
        ST_MVR_PARAM param{c.url.c_str(), MVR_BUFFER_VOD};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        auto start = Clock::now();
        EXPECT_FALSE(fresh.ParseStreamInfo()) << c.url;
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0) << c.url;
        EXPECT_EQ(fresh.formatContext.load(), nullptr) << c.url;
        EXPECT_EQ(fresh.videoStream.index, -1);
        EXPECT_EQ(fresh.audioStream.index, -1);
        EXPECT_EQ(fresh.GetDuration(), -1) << c.url;
        EXPECT_GE(Log().Count("Movira::ParseStreamInfo", "MOVIRA", c.line), 1) << c.url;
    }
}

TEST_F(CoreOpenInput, SilentServerTimesOutForEveryScheme)
{
    SilentTcpListener silent;
    ASSERT_GT(silent.Port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
    for (const std::string &url : {"http://" + host + "/a.flv", "rtmp://" + host + "/live/s", "rtsp://" + host + "/s"}) {
        Movira fresh(logDir);
        ST_MVR_PARAM param{url.c_str(), MVR_BUFFER_LIVE_DROP};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        fresh.SetPlaybackTimeout(1);
        auto start = Clock::now();
        EXPECT_FALSE(fresh.ParseStreamInfo()) << url;
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(took, 0.9) << url;
        EXPECT_LT(took, 6.0) << url; // one time-out of 1 s, not the 30 s default or none
    }
    EXPECT_GE(silent.Accepted(), 3);
    EXPECT_GE(Log().Count("Movira::ParseStreamInfo", "MOVIRA", "avformat_open_input error"), 3);
}

TEST_F(CoreOpenInput, RefusedPortAnd404FailQuickly)
{
    SilentTcpListener notFound("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const int refused = RefusedPort();
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(notFound.Port()) + "/missing.flv",
        "http://127.0.0.1:" + std::to_string(refused) + "/a.flv",
        "rtmp://127.0.0.1:" + std::to_string(refused) + "/live/s",
        "rtsp://127.0.0.1:" + std::to_string(refused) + "/s",
    };
    for (const std::string &url : urls) {
        Movira fresh(logDir);
        ST_MVR_PARAM param{url.c_str(), MVR_BUFFER_LIVE_DROP};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        auto start = Clock::now();
        EXPECT_FALSE(fresh.ParseStreamInfo()) << url;
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0) << url;
    }
    EXPECT_EQ(Log().Count("Movira::ParseStreamInfo", "MOVIRA", "404 Not Found"), 1);
    EXPECT_EQ(Log().Count("Movira::ParseStreamInfo", "MOVIRA", "Connection refused"), 3);
}

TEST_F(CoreOpenInput, LongPlaybackTimeoutStillOpensHttp)
{
    const std::string body = ReadFile(AvFile("av.mp4", "-movflags +faststart"));
    ASSERT_FALSE(body.empty());
    SilentTcpListener server("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
    Opened o = Open("http://127.0.0.1:" + std::to_string(server.Port()) + "/av.mp4", MVR_BUFFER_LIVE_DROP, 3000);
    ASSERT_TRUE(o.ok);
    // A file of known size over HTTP is on demand: strategy 0 becomes 3.
    EXPECT_TRUE(player->IsVodStream());
    EXPECT_EQ(player->bufferStrategy.load(), MVR_BUFFER_VOD);
    EXPECT_EQ(StrategyWarnings(0, "VOD"), 1);
}

TEST_F(CoreOpenInput, AbortEndsABlockedOpening)
{
    SilentTcpListener silent;
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        player->abortRequest = true;
    });
    Opened o = Open("http://127.0.0.1:" + std::to_string(silent.Port()) + "/a.flv", MVR_BUFFER_LIVE_DROP, 30);
    stopper.join();
    EXPECT_FALSE(o.ok);
    EXPECT_LT(o.seconds, 3.0);
    EXPECT_GE(Log().Count("Movira::DecodeInterruptCb", "MOVIRA", "FFMpeg is aborting"), 1);
}

TEST_F(CoreOpenInput, UdpFromFfmpegIsLive)
{
    const int port = RefusedPort(); // a free port number for the datagrams
    BackgroundCommand feed(std::string("ffmpeg -nostdin -hide_banner -loglevel error -re ") + kVideo + kAudio + "-t 20 " + kH264 +
                           "-tune zerolatency -c:a aac -muxdelay 0 -muxpreload 0 -f mpegts 'udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316'");
    // UDP has no I/O time-out: a watchdog keeps a missing feed from holding the test.
    std::thread watchdog([this] {
        for (int i = 0; i < 150 && !player->formatContext.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        player->abortRequest = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the feed's start-up
    Opened o = Open("udp://127.0.0.1:" + std::to_string(port), MVR_BUFFER_VOD);
    watchdog.join();
    ASSERT_TRUE(o.ok);
    EXPECT_FALSE(player->IsVodStream());
    EXPECT_EQ(player->bufferStrategy.load(), MVR_BUFFER_LIVE_DROP);
    EXPECT_EQ(StrategyWarnings(3, "live"), 1);
    // The audio of a stream joined midway may need more than the one second of probing.
    EXPECT_GE(player->videoStream.index, 0);
}

TEST_F(CoreOpenInput, InterruptAsksTheReaderFirst)
{
    ASSERT_EQ(Init(AvFile("av.mp4", "-movflags +faststart"), MVR_BUFFER_VOD), 0);
    ASSERT_TRUE(player->PrepareToPlayAsync());
    ASSERT_NE(player->reader, nullptr);
    struct Case {
        bool readerTimedOut, abort;
        int result;
        const char *line;
    };
    const Case cases[] = {
        {false, false, 0, nullptr},
        {false, true, 1, "FFMpeg is aborting"},
        {true, false, 1, "Stream reader timeout"},
        {true, true, 1, "Stream reader timeout"},
    };
    for (const Case &c : cases) {
        player->reader->timeoutUs = c.readerTimedOut ? 0 : ZoStreamReader::kDefaultTimeoutUs;
        player->reader->lastReadTime = c.readerTimedOut ? 1 : av_gettime_relative();
        player->abortRequest = c.abort;
        const size_t before = Log().Lines().size();
        EXPECT_EQ(Movira::DecodeInterruptCb(player.get()), c.result);
        std::vector<LogLine> added = Log().Since(before);
        if (!c.line) {
            EXPECT_TRUE(added.empty());
            continue;
        }
        ASSERT_EQ(added.size(), 1u) << c.line;
        EXPECT_EQ(added[0].function, "Movira::DecodeInterruptCb");
        EXPECT_EQ(added[0].level, "WARN");
        EXPECT_EQ(added[0].text, c.line);
    }
    player->abortRequest = false;
    player->reader->timeoutUs = ZoStreamReader::kDefaultTimeoutUs;
    player->ShutdownAsync();
    EXPECT_EQ(player->reader, nullptr);
    EXPECT_EQ(player->formatContext.load(), nullptr);
}

// Inputs served by the loopback nginx of tests/servers (HTTP, HLS, RTMP).
class CoreServedInput : public CoreOpenInput {
protected:
    void SetUp() override
    {
        CoreOpenInput::SetUp();
        const char *http = std::getenv("MOVIRA_HTTP_PORT");
        const char *rtmp = std::getenv("MOVIRA_RTMP_PORT");
        if (!http || !rtmp || !std::getenv("MOVIRA_HTTP_ROOT")) GTEST_SKIP() << "the loopback nginx is not running";
        httpBase = std::string("http://127.0.0.1:") + http;
        rtmpBase = std::string("rtmp://127.0.0.1:") + rtmp + "/live/";
        unique = "core-" + std::to_string(getpid());
    }
    // A copy of a media file under nginx's root; returns its URL.
    std::string Serve(const std::string &path, const std::string &name)
    {
        const std::string root = std::getenv("MOVIRA_HTTP_ROOT");
        std::filesystem::copy_file(path, root + "/" + unique + "-" + name, std::filesystem::copy_options::overwrite_existing);
        return httpBase + "/" + unique + "-" + name;
    }
    static bool WaitForFile(const std::string &path, double seconds)
    {
        for (int i = 0; i < seconds * 10; ++i) {
            if (std::filesystem::exists(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string httpBase, rtmpBase, unique;
};

TEST_F(CoreServedInput, HttpProgressiveFilesAreOnDemand)
{
    for (const std::string &url : {Serve(AvFile("av.mp4", "-movflags +faststart"), "av.mp4"), Serve(AvFile("av.flv", "-f flv"), "av.flv")}) {
        Movira fresh(logDir);
        ST_MVR_PARAM param{url.c_str(), MVR_BUFFER_LIVE_DROP};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        ASSERT_TRUE(fresh.ParseStreamInfo()) << url;
        EXPECT_TRUE(fresh.IsVodStream()) << url;
        EXPECT_EQ(fresh.bufferStrategy.load(), MVR_BUFFER_VOD) << url;
        EXPECT_GE(fresh.videoStream.index, 0);
        EXPECT_GE(fresh.audioStream.index, 0);
        EXPECT_NEAR(fresh.formatContext.load()->duration / 1e6, 2.0, 0.2);
    }
    EXPECT_EQ(StrategyWarnings(0, "VOD"), 2);
}

TEST_F(CoreServedInput, HlsOnDemandAndLive)
{
    const std::string root = std::getenv("MOVIRA_HTTP_ROOT");
    const std::string vodDir = root + "/" + unique + "-vod";
    std::filesystem::create_directories(vodDir);
    ASSERT_EQ(RunCommand(std::string("ffmpeg -nostdin -hide_banner -loglevel error -y ") + kVideo + kAudio + "-t 4 " + kH264 +
                         "-c:a aac -f hls -hls_time 1 -hls_playlist_type vod '" + vodDir + "/index.m3u8'"),
              0);

    const std::string liveDir = std::string(std::getenv("MOVIRA_HLS_LIVE_DIR")) + "/" + unique;
    std::filesystem::create_directories(liveDir);
    BackgroundCommand feed(std::string("ffmpeg -nostdin -hide_banner -loglevel error -re ") + kVideo + kAudio + "-t 30 " + kH264 +
                           "-c:a aac -f hls -hls_time 1 -hls_list_size 4 -hls_flags delete_segments '" + liveDir + "/index.m3u8'");
    ASSERT_TRUE(WaitForFile(liveDir + "/index2.ts", 15));

    struct Case {
        std::string url;
        bool vod;
    };
    const Case cases[] = {
        {httpBase + "/" + unique + "-vod/index.m3u8", true},
        {httpBase + "/live/" + unique + "/index.m3u8", false},
    };
    for (const Case &c : cases) {
        Movira fresh(logDir);
        ST_MVR_PARAM param{c.url.c_str(), MVR_BUFFER_LIVE_SPEEDUP};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        ASSERT_TRUE(fresh.ParseStreamInfo()) << c.url;
        EXPECT_STREQ(fresh.formatContext.load()->iformat->name, "hls");
        EXPECT_EQ(fresh.IsVodStream(), c.vod) << c.url;
        EXPECT_EQ(fresh.bufferStrategy.load(), c.vod ? MVR_BUFFER_VOD : MVR_BUFFER_LIVE_SPEEDUP) << c.url;
        if (c.vod) {
            EXPECT_NEAR(fresh.formatContext.load()->duration / 1e6, 4.0, 0.5);
        }
        EXPECT_GE(fresh.videoStream.index, 0);
        EXPECT_GE(fresh.audioStream.index, 0);
    }
    EXPECT_EQ(StrategyWarnings(4, "VOD"), 1);
    EXPECT_EQ(StrategyWarnings(4, "live"), 0);
}

TEST_F(CoreServedInput, RtmpLiveFromNginx)
{
    const std::string source = AvFile("av.flv", "-f flv");
    const std::string url = rtmpBase + unique;
    BackgroundCommand feed("ffmpeg -nostdin -hide_banner -loglevel error -re -stream_loop -1 -i '" + source + "' -c copy -f flv '" + url + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the publisher connects

    struct Case {
        int strategy;
        int corrected;
    };
    for (const Case c : {Case{MVR_BUFFER_VOD, MVR_BUFFER_LIVE_DROP}, Case{MVR_BUFFER_LIVE_STABLE_DROP, MVR_BUFFER_LIVE_STABLE_DROP},
                         Case{MVR_BUFFER_LIVE_NO_CATCHUP, MVR_BUFFER_LIVE_NO_CATCHUP}}) {
        Movira fresh(logDir);
        ST_MVR_PARAM param{url.c_str(), c.strategy};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        fresh.SetPlaybackTimeout(5);
        ASSERT_TRUE(fresh.ParseStreamInfo()) << c.strategy;
        EXPECT_FALSE(fresh.IsVodStream());
        EXPECT_EQ(fresh.bufferStrategy.load(), c.corrected);
        EXPECT_LE(fresh.formatContext.load()->duration, 0);
        EXPECT_EQ(fresh.GetDuration(), 0); // an unknown length reads 0
        EXPECT_GE(fresh.videoStream.index, 0);
        EXPECT_GE(fresh.audioStream.index, 0);
    }
    EXPECT_EQ(StrategyWarnings(3, "live"), 1);
}

// An input that FFmpeg probes as SDP, however it is read, may open what an SDP
// names for receiving and nothing else; another local file keeps the file
// protocol's whitelist.
TEST_F(CoreOpenInput, SdpInputMayOpenWhatAnSdpNames)
{
    const std::string dir = ScratchDir("core-open-sdp");
    RtpSender sender(AvFile("av.mp4", "-movflags +faststart"), dir + "/stream.sdp");
    ASSERT_TRUE(sender.WaitForSdp(std::chrono::seconds(20))) << "ffmpeg wrote no SDP";
    HttpServer server(HttpReply::File(dir + "/stream.sdp", "application/sdp"));
    const std::string pipe = dir + "/stream-pipe.sdp";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

    struct Case {
        const char *name;
        std::string url;
        const char *whitelist;
    };
    const Case cases[] = {
        {"local file", dir + "/stream.sdp", "file,udp,rtp,crypto,data"},
        {"over http", server.Url("/stream.sdp"), "file,udp,rtp,crypto,data"},
        {"named pipe", pipe, "file,udp,rtp,crypto,data"},
        {"mp4", AvFile("av.mp4", "-movflags +faststart"), "file,crypto,data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A pipe's writer blocks until the player opens it.
        BackgroundCommand writer(c.url == pipe ? "cat '" + dir + "/stream.sdp' > '" + pipe + "'" : "true");
        Movira fresh(logDir);
        ST_MVR_PARAM param{c.url.c_str(), MVR_BUFFER_LIVE_DROP};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        fresh.SetPlaybackTimeout(10);
        const bool opened = fresh.ParseStreamInfo();
        EXPECT_TRUE(opened);
        if (!opened) continue;
        const char *whitelist = fresh.formatContext.load()->protocol_whitelist;
        EXPECT_STREQ(whitelist ? whitelist : "(none)", c.whitelist);
        EXPECT_GE(fresh.videoStream.index, 0);
        EXPECT_GE(fresh.audioStream.index, 0);
    }
}

// FFmpeg opens the TLS layer of rtsps and rtmpts without options, so no check
// can be asked for: the log says so, for those two schemes only.
TEST_F(CoreOpenInput, TlsSchemesThatCannotBeCheckedAreNamed)
{
    const std::string port = std::to_string(RefusedPort());
    for (const char *scheme : {"rtsps", "rtmpts", "RTSPS", "https", "rtmps", "rtsp"}) {
        const std::string url = std::string(scheme) + "://127.0.0.1:" + port + "/live/s";
        Movira fresh(logDir);
        ST_MVR_PARAM param{url.c_str(), MVR_BUFFER_LIVE_DROP};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        EXPECT_FALSE(fresh.ParseStreamInfo()) << url;
    }
    EXPECT_EQ(Log().Count("Movira::ParseStreamInfo", "MOVIRA", "certificate is not checked"), 3);
}

} // namespace
} // namespace movira::test
