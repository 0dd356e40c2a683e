// The message dispatcher: what reaches the application, what is logged, and the
// bookkeeping it keeps (buffering flag, first-packet and first-frame marks, the
// state after a seek), with and without a registered callback.
#include <atomic>
#include <thread>
#include <vector>

#include "CoreTestPlayer.h"
#include "reader/ZoStreamReader.h"

namespace movira::test {
namespace {

// Posts messages by hand into the player's dispatcher and compares three results: what the
// registered callback received, which lines the log gained, and which fields of the player
// changed. Post enters through messageFn, Record appends to g_delivered, and the tests read that
// vector straight after posting, without waiting, so delivery has to happen on the posting thread
// before the call returns. The vector is global and outlives each player, so the fixture empties
// it before registering the callback. The last test posts from two threads and therefore swaps in
// an atomic counter for the unguarded vector.
std::vector<struct_MVR_MESSAGE> g_delivered;
void Record(MVR_HANDLE, struct_MVR_MESSAGE m) { g_delivered.push_back(m); }

class CoreDispatcher : public CoreTestPlayer {
protected:
    void SetUp() override
    {
        CoreTestPlayer::SetUp();
        g_delivered.clear();
        player->RegisterMessageCB(&Record);
    }
    void Post(int what, int arg1 = 0, int arg2 = 0) { player->messageFn(struct_MVR_MESSAGE{what, arg1, arg2}); }
    std::vector<int> Delivered() const
    {
        std::vector<int> codes;
        for (const auto &m : g_delivered) codes.push_back(m.what);
        return codes;
    }
};

TEST_F(CoreDispatcher, LinesAndDelivery)
{
    // The text is compared whole, so the newline that ends the video size line belongs to the
    // expected value. Codes 401 and 1000 have a null level: they must reach the callback but add
    // nothing to the log.
    struct Case {
        struct_MVR_MESSAGE msg;
        const char *level; // null: no line
        std::string text;
    };
    const Case cases[] = {
        {{MVR_MSG_ERROR, 0, 0}, "ERR", "MVR_MSG_ERROR"},
        {{MVR_MSG_PREPARED, 0, 0}, "INFO", "MVR_MSG_PREPARED"},
        {{MVR_MSG_VIDEO_SIZE_CHANGED, 640, 360}, "INFO", "MVR_MSG_VIDEO_SIZE_CHANGED : width = 640, height = 360\n"},
        {{MVR_MSG_PLAYBACK_STATE_CHANGED, 2, 0}, "INFO", "MVR_MSG_PLAYBACK_STATE_CHANGED, new state: 2"},
        {{MVR_MSG_VIDEO_PARSE_ERROR, 0, 0}, "ERR", "MVR_MSG_VIDEO_PARSE_ERROR"},
        {{MVR_MSG_AUDIO_DEVICE_OPEN_FAILED, 0, 0}, "INFO", "MVR_MSG_AUDIO_DEVICE_OPEN_FAILED"},
        {{401, 7, 8}, nullptr, ""},
        {{1000, 0, 0}, nullptr, ""},
    };
    for (const Case &c : cases) {
        g_delivered.clear();
        // Remembering the line count limits the check to what this one post added, whatever
        // earlier cases or the construction logged.
        const size_t before = Log().Lines().size();
        Post(c.msg.what, c.msg.arg1, c.msg.arg2);
        ASSERT_EQ(g_delivered.size(), 1u) << c.msg.what;
        EXPECT_EQ(g_delivered[0].arg1, c.msg.arg1);
        EXPECT_EQ(g_delivered[0].arg2, c.msg.arg2);
        std::vector<LogLine> added = Log().Since(before);
        if (!c.level) {
            EXPECT_TRUE(added.empty()) << c.msg.what;
            continue;
        }
        ASSERT_EQ(added.size(), 1u) << c.msg.what;
        EXPECT_EQ(added[0].function, "Movira::ZoMessageCb");
        EXPECT_EQ(added[0].level, c.level);
        EXPECT_EQ(added[0].text, c.text);
    }
}

TEST_F(CoreDispatcher, BufferingOnlyAlternatesAndNeverForVexa)
{
    // Of these six posts three get through: the first end has no start before it, and the second
    // start and the second end each repeat the state already reported.
    Post(MVR_MSG_BUFFERING_END);
    Post(MVR_MSG_BUFFERING_START);
    Post(MVR_MSG_BUFFERING_START);
    Post(MVR_MSG_BUFFERING_END);
    Post(MVR_MSG_BUFFERING_END);
    Post(MVR_MSG_BUFFERING_START);
    EXPECT_EQ(Delivered(), (std::vector<int>{MVR_MSG_BUFFERING_START, MVR_MSG_BUFFERING_END, MVR_MSG_BUFFERING_START}));
    EXPECT_EQ(Log().Count("Movira::ZoMessageCb", "MOVIRA", "MVR_MSG_BUFFERING_START"), 2);

    g_delivered.clear();
    ASSERT_EQ(Init("vexa://room/7", MVR_BUFFER_LIVE_SPEEDUP), 0);
    // Both codes are posted because alternation alone would let one of them through whichever way
    // the flag stands: the end if buffering is on, the start if it is off.
    Post(MVR_MSG_BUFFERING_END);
    Post(MVR_MSG_BUFFERING_START);
    EXPECT_TRUE(g_delivered.empty());
}

TEST_F(CoreDispatcher, FirstPacketAndFrameMarksFollowTheLeadingStream)
{
    struct Case {
        const char *name;
        int video, audio;
        bool packetFromVideo, frameFromVideo;
    };
    const Case cases[] = {{"with video", 0, 1, true, true}, {"audio only", -1, 0, false, false}};
    for (const Case &c : cases) {
        // The indexes are set directly, without opening any media; -1 stands for no video stream,
        // which makes audio the leading one.
        player->videoStream.index = c.video;
        player->audioStream.index = c.audio;
        player->firstPacketMs = 0;
        player->firstFrameMs = 0;
        Post(MVR_MSG_AUDIO_FIRST_PKT);
        EXPECT_EQ(player->firstPacketMs.load() != 0, !c.packetFromVideo) << c.name;
        Post(MVR_MSG_VIDEO_FIRST_PKT);
        // Holds in both cases for different reasons: with video the mark was set just now, with
        // audio only it is left from the audio packet before.
        EXPECT_NE(player->firstPacketMs.load(), 0) << c.name;
        // Cleared so that the video packet is tested alone; otherwise the audio packet's mark
        // would hide that video must not set it in the audio-only case.
        player->firstPacketMs = 0;
        Post(MVR_MSG_VIDEO_FIRST_PKT);
        EXPECT_EQ(player->firstPacketMs.load() != 0, c.packetFromVideo) << c.name;

        Post(MVR_MSG_AUDIO_RENDERING_START);
        EXPECT_EQ(player->firstFrameMs.load() != 0, !c.frameFromVideo) << c.name;
        player->firstFrameMs = 0;
        Post(MVR_MSG_VIDEO_RENDERING_START);
        EXPECT_EQ(player->firstFrameMs.load() != 0, c.frameFromVideo) << c.name;
    }
    // One report for each of the two cases: the rendering start of the stream that does not lead
    // writes none.
    EXPECT_EQ(Log().Count("Movira::OutputFristFrameInfo", "MOVIRA", "renderTotalDuration = "), 2);
}

TEST_F(CoreDispatcher, FirstFrameReportLayout)
{
    player->videoStream.index = 0;
    player->prepareCallMs = 1000;
    player->prepareStartMs = 1010;
    player->gslbStartMs = 1020;
    player->parseStartMs = 1050;
    player->parseEndMs = 1150;
    player->preparedMs = 1200;
    player->firstPacketMs = 1260;
    player->firstFrameMs = 1300;
    player->OutputFristFrameInfo();
    std::vector<LogLine> found = Log().Find("Movira::OutputFristFrameInfo", "MOVIRA", "renderTotalDuration");
    ASSERT_EQ(found.size(), 1u);
    const std::string tabs(9, '\t');
    // The expected values are differences of the times above: total 1300 - 1000 = 300, prepare
    // 1200 - 1010 = 190, gslb 1050 - 1020 = 30, parse 1150 - 1050 = 100, first packet 1260 - 1200
    // = 60, first frame 1300 - 1260 = 40. The number of spaces before and after the tabs differs
    // between lines and is part of the comparison.
    EXPECT_EQ(found[0].text, "renderTotalDuration = 300\n"
                             " " + tabs + "  prepareDuration = 190\n"
                             "   " + tabs + "  gslbDuration = 30\n"
                             " " + tabs + "  parsedStreamDuration = 100\n"
                             " " + tabs + "  firstPktDuration = 60\n"
                             " " + tabs + "  renderFirstFrameDuration = 40");
}

TEST_F(CoreDispatcher, SeekCompletionRestoresTheStateBeforeItIsDelivered)
{
    for (bool paused : {false, true}) {
        g_delivered.clear();
        player->paused = paused;
        player->SetPlaybackState(MVR_PLAYBACK_STATE_SEEKING);
        // Entering the seeking state can deliver a state message of its own, so the list is
        // emptied again to leave just what the completion causes.
        g_delivered.clear();
        Post(MVR_MSG_SEEK_COMPLETED);
        ASSERT_EQ(g_delivered.size(), 2u);
        EXPECT_EQ(g_delivered[0].what, MVR_MSG_PLAYBACK_STATE_CHANGED);
        EXPECT_EQ(g_delivered[0].arg1, paused ? MVR_PLAYBACK_STATE_PAUSED : MVR_PLAYBACK_STATE_PLAYING);
        EXPECT_EQ(g_delivered[1].what, MVR_MSG_SEEK_COMPLETED);
    }
    // A completion that changes nothing delivers only itself.
    g_delivered.clear();
    // The loop's last pass left the player paused with its paused flag set, so there is no state
    // left to restore.
    Post(MVR_MSG_SEEK_COMPLETED);
    EXPECT_EQ(Delivered(), std::vector<int>{MVR_MSG_SEEK_COMPLETED});
}

TEST_F(CoreDispatcher, WithoutACallbackNothingIsDeliveredOrLoggedButTheStateIsKept)
{
    player->RegisterMessageCB(nullptr);
    const size_t before = Log().Lines().size();
    player->SetPlaybackState(MVR_PLAYBACK_STATE_SEEKING);
    Post(MVR_MSG_SEEK_COMPLETED);
    Post(MVR_MSG_PREPARED);
    Post(MVR_MSG_BUFFERING_START);
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_TRUE(Log().Since(before).empty());
    // The completion was still processed with nobody listening: it took the state from seeking to
    // playing, as paused was not set.
    EXPECT_EQ(player->GetPlaybackState(), MVR_PLAYBACK_STATE_PLAYING);
    // The buffering flag was kept too: the start is not delivered twice after re-registering.
    player->RegisterMessageCB(&Record);
    Post(MVR_MSG_BUFFERING_START);
    Post(MVR_MSG_BUFFERING_END);
    EXPECT_EQ(Delivered(), std::vector<int>{MVR_MSG_BUFFERING_END});
}

TEST_F(CoreDispatcher, CompletionAfterAReadErrorIsDropped)
{
    const std::string path = MakeMedia("dispatch-audio.m4a", "-f lavfi -i sine=frequency=440 -t 1 -c:a aac");
    ASSERT_EQ(Init(path, MVR_BUFFER_VOD), 0);
    ASSERT_TRUE(player->ParseStreamInfo());
    // The reader is built on the format context that ParseStreamInfo opened, so the parse must
    // come first. What decides is readFinished: the completion posted before it is set is dropped,
    // the one after is delivered and logged.
    player->reader = MakeOwned<ZoStreamReader>(player->formatContext.load(), player->videoStream.index, player->audioStream.index);
    ASSERT_TRUE(player->reader->valid);
    Post(MVR_MSG_COMPLETED);
    player->reader->readFinished = true;
    Post(MVR_MSG_COMPLETED);
    EXPECT_EQ(Delivered(), std::vector<int>{MVR_MSG_COMPLETED});
    EXPECT_EQ(Log().Count("Movira::ZoMessageCb", "MOVIRA", "MVR_MSG_COMPLETED"), 1);
}

std::atomic<int> g_concurrentCalls{0};
void CountCall(MVR_HANDLE, struct_MVR_MESSAGE) { g_concurrentCalls += 1; }

TEST_F(CoreDispatcher, RegisteringWhileOtherThreadsPost)
{
    player->videoStream.index = 0;
    player->audioStream.index = 1;
    // The fixture's recording callback is not for two posting threads.
    player->RegisterMessageCB(&CountCall);
    std::atomic<bool> stop{false};
    // Both threads run through the same buffering and rendering codes, so they contend for the
    // dispatcher's marks and flag as well as for the callback being swapped.
    auto poster = [&](int first) {
        const int codes[] = {first, MVR_MSG_BUFFERING_START, MVR_MSG_BUFFERING_END, MVR_MSG_VIDEO_RENDERING_START, 401};
        while (!stop.load())
            for (int code : codes) Post(code);
    };
    std::thread a(poster, MVR_MSG_AUDIO_FIRST_PKT), b(poster, MVR_MSG_PLAYBACK_STATE_CHANGED);
    // At least 200 changes, and on until some deliveries have come through.
    for (int i = 0; i < 200 || (g_concurrentCalls.load() == 0 && i < 2000000); ++i) {
        // Even rounds register the counter and odd ones remove it. The limit of 2000000 rounds
        // ends the loop even if nothing is delivered, and the last check then fails instead of the
        // test hanging.
        player->RegisterMessageCB(i % 2 ? nullptr : &CountCall);
        std::this_thread::yield();
    }
    player->RegisterMessageCB(nullptr);
    stop = true;
    a.join();
    b.join();
    // Read after both joins, when no delivery can still be in progress; an earlier read could miss
    // a late increment and make the comparison below fail.
    const int after = g_concurrentCalls.load();
    Post(MVR_MSG_PREPARED);
    EXPECT_EQ(g_concurrentCalls.load(), after);
    EXPECT_GT(after, 0);
}

} // namespace
} // namespace movira::test
