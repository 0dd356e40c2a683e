// Sync content end to end: H.264 clips whose pictures carry sync SEI, played
// through the public API into an X window. Each type-5 content reaches the
// sync-content callback once, while the picture of its packet is drawn, and
// the sync-timestamp listener then reports that picture's sync timestamp;
// raw type-100 texts come with their pictures too. Local MPEG-TS (Annex B),
// MP4 with B-frames and MP4 made by FFmpeg's own SEI filter (avcC), RTMP live
// from nginx (FLV), and HEVC, which carries none.
#include "E2eKit.h"
#include "support/ChildProcess.h"
#include "support/SeiClip.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <mutex>
#include <set>

using namespace movira;
using namespace movira::e2e;

namespace {

// Picture i: a type-5 content "frame i" of batch "e2e" (u = i, sync timestamp
// 1000 + i), then the raw text "raw i".
std::vector<std::string> UnitsOfPicture(int picture)
{
    const std::string n = std::to_string(picture);
    const std::string text = "t=" + std::to_string(1000 + picture) + "&[{\"s\":\"e2e\",\"u\":" + n + ",\"c\":\"" +
                             test::Base64Encode("frame " + n) + "\"}]";
    return {test::SeiUnit(5, test::SyncTextPayload(text)), test::SeiUnit(100, "raw " + n)};
}

// With B-frames (the clip's own), the pictures leave the codec out of packet
// order: a picture's packet comes after those of later pictures.
std::string SplicedClip(const std::string &container, bool bFrames = false)
{
    std::string base = IndexedClipArgs(4, false);
    if (!bFrames) base.replace(base.find("-bf 2"), 5, "-bf 0");
    return test::MakeSplicedMedia(std::string("e2e-sync") + (bFrames ? "-bf2." : ".") + container, base, "-c copy",
                                  UnitsOfPicture);
}

struct Delivery {
    std::string text;
    int shownFrame; // index of the picture drawn last when it came
};

std::mutex g_mutex;
PlayerSession *g_player = nullptr;
std::vector<Delivery> g_deliveries;
std::vector<uint64_t> g_listened;
int g_wrongHandles = 0;

void OnSyncContent(MVR_HANDLE handle, const char *text)
{
    const auto shown = g_player->ShownFrames();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (handle != g_player->Handle()) ++g_wrongHandles;
    g_deliveries.push_back({text, shown.empty() ? -1 : shown.back()});
}

void OnSyncTimestamp(MVR_HANDLE handle, uint64_t value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (handle != g_player->Handle()) ++g_wrongHandles;
    g_listened.push_back(value);
}

std::vector<Delivery> Deliveries(bool json)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Delivery> out;
    for (const Delivery &d : g_deliveries)
        if ((d.text.rfind("[", 0) == 0) == json) out.push_back(d);
    return out;
}

size_t ListenedCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_listened.size();
}

uint64_t LastListened()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_listened.empty() ? 0 : g_listened.back();
}

std::string FrameContent(int i) { return "[\"frame " + std::to_string(i) + "\"]\n"; }

class SyncContent : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        PrepareEnvironment();
    }
    void TearDown() override
    {
        if (player_) player_->Shutdown();
        EXPECT_EQ(g_wrongHandles, 0);
        g_player = nullptr;
    }
    // Opens and starts with the sync-content callback registered before the
    // preparation and the listener once the display exists.
    void Play(const std::string &url, int strategy)
    {
        player_ = std::make_unique<PlayerSession>(test_info_name());
        g_player = player_.get();
        Mvr_RegisterSyncContentCB(player_->Handle(), OnSyncContent);
        Mvr_SetPlaybackTimeout(player_->Handle(), 10);
        ASSERT_TRUE(player_->Open(url, strategy, &window_));
        ASSERT_EQ(Mvr_Start(player_->Handle()), 0) << testing::PrintToString(player_->Codes());
        Mvr_RegisterSyncTimestampListenerWithIntervalMS(player_->Handle(), 40, OnSyncTimestamp);
    }
    static std::string test_info_name()
    {
        return std::string("sync-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    TestWindow window_{320, 240};
    std::unique_ptr<PlayerSession> player_;
};

} // namespace

struct FileClip {
    const char *container;
    bool bFrames;
};
void PrintTo(const FileClip &c, std::ostream *os) { *os << c.container << (c.bFrames ? " with B-frames" : ""); }

class SyncContentFile : public SyncContent, public testing::WithParamInterface<FileClip> {};

TEST_P(SyncContentFile, DeliversEachContentOnceOnItsPicture)
{
    const std::string clip = SplicedClip(GetParam().container, GetParam().bFrames);
    ASSERT_FALSE(clip.empty());
    Play(clip, MVR_BUFFER_VOD);
    ASSERT_TRUE(player_->WaitFor(MVR_MSG_COMPLETED, 30s)) << testing::PrintToString(player_->Codes());
    // After the end the listener reports the last picture's value.
    const size_t heard = ListenedCount();
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return ListenedCount() > heard; }, 5s));
    EXPECT_EQ(LastListened(), 1099u);

    const auto shown = player_->ShownFrames();
    ASSERT_EQ(shown.size(), 100u);
    const auto json = Deliveries(true);
    ASSERT_EQ(json.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(json[i].text, FrameContent(i));
        EXPECT_EQ(json[i].shownFrame, i) << "content " << i << " came with another picture";
    }
    const auto raw = Deliveries(false);
    ASSERT_GE(raw.size(), 100u) << "every draw hands its raw text on";
    for (const Delivery &d : raw) EXPECT_EQ(d.text, "raw " + std::to_string(d.shownFrame));
    std::lock_guard<std::mutex> lock(g_mutex);
    for (uint64_t v : g_listened) EXPECT_TRUE(v == 0 || (v >= 1000 && v <= 1099)) << v;
}

INSTANTIATE_TEST_SUITE_P(Clips, SyncContentFile, testing::Values(FileClip{"ts", false}, FileClip{"mp4", true}),
                         [](const testing::TestParamInfo<FileClip> &info) {
                             return std::string(info.param.container) + (info.param.bFrames ? "_bframes" : "");
                         });

TEST_F(SyncContent, Mp4FromFfmpegsSeiFilterDeliversTheRepeatedContentOnce)
{
    // FFmpeg's h264_metadata writes the content into every access unit that
    // carries an SPS (every 5th picture here), in a unit of its own once the
    // encoder's SEI unit is removed.
    const std::string text = "t=777&[ {\"s\":\"mp4\",\"u\":1,\"c\":\"aGVsbG8h\"} ]";
    ASSERT_EQ(text.size() % 3, 0u) << "base64 without '=' for the filter's option";
    std::string args = IndexedClipArgs(2, false);
    args.replace(args.find("-g 25 -bf 2"), 11, "-g 5 -bf 0");
    args += "-x264-params repeat-headers=1 -bsf:v filter_units=remove_types=6,h264_metadata=sei_user_data="
            "086f3693-b7b3-4f2c-9653-21492feee5b8+" + test::Base64Encode(text) + " ";
    const std::string clip = test::MakeMedia("e2e-sync-metadata.mp4", args);
    ASSERT_FALSE(clip.empty());
    Play(clip, MVR_BUFFER_VOD);
    ASSERT_TRUE(player_->WaitFor(MVR_MSG_COMPLETED, 30s)) << testing::PrintToString(player_->Codes());
    const size_t heard = ListenedCount();
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return ListenedCount() > heard; }, 5s));
    EXPECT_EQ(LastListened(), 777u);
    const auto json = Deliveries(true);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0].text, "[\"hello!\"]\n");
    EXPECT_EQ(json[0].shownFrame, 0);
    EXPECT_TRUE(Deliveries(false).empty());
}

TEST_F(SyncContent, RtmpLiveDeliversEachContentOnceOnItsPicture)
{
    const char *port = std::getenv("MOVIRA_RTMP_PORT");
    if (!port || !*port) GTEST_SKIP() << "no loopback nginx: run through scripts/test.sh";
    const std::string clip = SplicedClip("flv");
    ASSERT_FALSE(clip.empty());
    const std::string stream = "sync-" + std::to_string(getpid());
    auto publisher = PublishLive(clip, stream);
    ASSERT_TRUE(publisher) << "nginx did not receive the stream";
    Play(std::string("rtmp://127.0.0.1:") + port + "/live/" + stream, MVR_BUFFER_LIVE_NO_CATCHUP);
    ASSERT_TRUE(player_->WaitFor(MVR_MSG_VIDEO_RENDERING_START, 20s)) << testing::PrintToString(player_->Codes());
    ASSERT_TRUE(PlayerSession::PumpUntil([] { return Deliveries(true).size() >= 30; }, 20s));
    const auto json = Deliveries(true);
    std::set<std::string> seen;
    for (const Delivery &d : json) {
        EXPECT_EQ(d.text, FrameContent(d.shownFrame)) << "a content came with another picture";
        EXPECT_TRUE(seen.insert(d.text).second) << d.text << " came twice";
    }
    for (const Delivery &d : Deliveries(false)) EXPECT_EQ(d.text, "raw " + std::to_string(d.shownFrame));
    ASSERT_TRUE(PlayerSession::PumpUntil([] { return LastListened() >= 1000; }, 5s));
    EXPECT_LE(LastListened(), 1099u);
}

TEST_F(SyncContent, HevcCarriesNoneAndPlays)
{
    const std::string clip = test::MakeMedia(
        "e2e-sync-hevc.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx265 -x265-params log-level=error "
                             "-pix_fmt yuv420p");
    ASSERT_FALSE(clip.empty());
    Play(clip, MVR_BUFFER_VOD);
    ASSERT_TRUE(player_->WaitFor(MVR_MSG_COMPLETED, 30s)) << testing::PrintToString(player_->Codes());
    EXPECT_EQ(player_->Count(MVR_MSG_ERROR), 0);
    EXPECT_TRUE(Deliveries(true).empty());
    EXPECT_TRUE(Deliveries(false).empty());
    EXPECT_EQ(Mvr_GetCurrentSyncTimestamp(player_->Handle()), 0u);
}

namespace {
std::atomic<int> g_inSlowListener{0};
std::atomic<int> g_slowCalls{0};
void SlowListenerUsingTheApi(MVR_HANDLE handle, uint64_t)
{
    g_inSlowListener = 1;
    std::this_thread::sleep_for(50ms); // the replacement comes meanwhile
    Mvr_GetCurrentSyncTimestamp(handle);
    Mvr_GetCurrentPlaybackRealTime(handle);
    ++g_slowCalls;
    g_inSlowListener = 0;
}
} // namespace

TEST_F(SyncContent, ListenerMayUseTheApiWhileAnotherThreadReplacesIt)
{
    const std::string clip = SplicedClip("ts");
    ASSERT_FALSE(clip.empty());
    Play(clip, MVR_BUFFER_VOD);
    Mvr_RegisterRealTimeListenerWithIntervalMS(player_->Handle(), 20, SlowListenerUsingTheApi);
    ASSERT_TRUE(PlayerSession::PumpUntil([] { return g_inSlowListener.load() == 1; }, 5s));
    const MVR_HANDLE handle = player_->Handle();
    auto replaced = std::async(std::launch::async,
                               [handle] { Mvr_RegisterRealTimeListenerWithIntervalMS(handle, 20, OnSyncTimestamp); });
    if (!PlayerSession::PumpUntil([&] { return replaced.wait_for(0s) == std::future_status::ready; }, 10s)) {
        ADD_FAILURE() << "the replacement and the listener wait for each other";
        std::_Exit(1);
    }
    EXPECT_EQ(g_inSlowListener.load(), 0) << "the old call ended before the replacement returned";
    const int slowCalls = g_slowCalls.load();
    ASSERT_TRUE(PlayerSession::PumpUntil([] { return ListenedCount() >= 3; }, 5s));
    EXPECT_EQ(g_slowCalls.load(), slowCalls);
}
