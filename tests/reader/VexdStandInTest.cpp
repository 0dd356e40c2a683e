#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/vexd_sdk/vexd_stub.h"
#include "vexa/VexaContext.h"
#include "vexa/VexdApiTable.h"

using namespace movira;

namespace {

struct SinkRecord {
    std::atomic<int> calls{0};
    std::atomic<int> lastType{-1};
    std::atomic<AVFormatContext *> lastContext{nullptr};
    std::thread::id thread;
    std::atomic<int> logCalls{0};
} sinkRecord;

int RecordingSink(AVFormatContext *s, int type, void *, int)
{
    sinkRecord.thread = std::this_thread::get_id();
    sinkRecord.lastContext = s;
    sinkRecord.lastType = type;
    ++sinkRecord.calls;
    return 7;
}

int RecordingLog(void *, int level, const char *text)
{
    if (level == 32 && std::strcmp(text, "hello") == 0) ++sinkRecord.logCalls;
    return 0;
}

class VexdStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        vexd_stub_reset();
        api = getVexdApiFuncs(0);
        ASSERT_NE(api, nullptr);
    }
    void *OpenLink(const char *url = "vexa://stub/test")
    {
        VexdDecoderCallbacks callbacks{nullptr, nullptr, nullptr, nullptr};
        void *link = api->create_link(&callbacks);
        EXPECT_NE(link, nullptr);
        EXPECT_EQ(api->open(link, url, "r"), 0);
        return link;
    }
    const VexdApiFuncs *api = nullptr;
};

} // namespace

TEST_F(VexdStandIn, LinksOpenOnlyStubUrlsAndCountWhileAlive)
{
    void *link = OpenLink();
    VexdDecoderCallbacks callbacks{};
    void *other = api->create_link(&callbacks);
    EXPECT_NE(api->open(other, "vexa://live.example/room", "r"), 0) << "no scenario: the open fails";
    EXPECT_EQ(vexd_stub_stats().live_links, 2);
    api->destroy_link(other);
    EXPECT_EQ(vexd_stub_stats().live_links, 1);
    EXPECT_EQ(vexd_stub_newest_link(), link);
    api->destroy_link(link);
    EXPECT_EQ(vexd_stub_stats().live_links, 0);
    EXPECT_EQ(vexd_stub_newest_link(), nullptr);

    VexdStubMode mode = vexd_stub_default_mode();
    mode.create_fails = 1;
    vexd_stub_set_mode(&mode);
    EXPECT_EQ(api->create_link(&callbacks), nullptr);
    mode = vexd_stub_default_mode();
    mode.open_result = -3;
    vexd_stub_set_mode(&mode);
    void *failing = api->create_link(&callbacks);
    EXPECT_EQ(api->open(failing, "vexa://stub/x", "r"), -3);
    api->destroy_link(failing);
}

TEST_F(VexdStandIn, StreamInfoFillsOnlyItsFields)
{
    void *link = OpenLink();
    VexdStreamInfo info;
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(api->command(link, "getStreamInfo", &info), 0);
    EXPECT_EQ(info.has_audio, 1);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.has_video, 1);
    EXPECT_EQ(info.video_codec, 1);
    EXPECT_EQ(info.rest[0], 0xAB);
    EXPECT_EQ(info.rest[sizeof info.rest - 1], 0xAB);

    VexdStubMode mode = vexd_stub_default_mode();
    mode.info_result = 5;
    vexd_stub_set_mode(&mode);
    EXPECT_EQ(api->command(link, "getStreamInfo", &info), 5);
    EXPECT_EQ(api->command(link, "reload", nullptr), 0);
    EXPECT_EQ(vexd_stub_command_count(link, "getStreamInfo"), 2);
    EXPECT_EQ(vexd_stub_command_count(link, "reload"), 1);
    EXPECT_EQ(vexd_stub_stats().reload_on_worker, 0) << "sent from the test's thread";
    api->destroy_link(link);
    EXPECT_EQ(api->command(link, "reload", nullptr), -1) << "a destroyed link takes no command";
}

TEST_F(VexdStandIn, FramesAreHandedOutOnceAndReleasedOnce)
{
    void *link = OpenLink();
    const uint8_t bytes[] = {0, 0, 0, 1, 0x65};
    ASSERT_EQ(vexd_stub_push_frame(0, 1, 3600, 3600, bytes, sizeof bytes), 0);
    ASSERT_EQ(vexd_stub_push_frame(1, 0, 960, 960, bytes, 4), 0);
    VexdFrame *first = nullptr, *second = nullptr, *none = nullptr;
    ASSERT_EQ(api->read_frame(&first, link), 0);
    ASSERT_EQ(api->read_frame(&second, link), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(api->read_frame(&none, link), 0);
    EXPECT_EQ(none, nullptr) << "none yet";
    EXPECT_EQ(first->size, 5);
    EXPECT_EQ(first->is_audio, 0);
    EXPECT_EQ(first->flags & VEXD_FRAME_FLAG_KEY, VEXD_FRAME_FLAG_KEY);
    EXPECT_EQ(first->pts, 3600);
    EXPECT_EQ(second->is_audio, 1);
    EXPECT_EQ(vexd_stub_stats().outstanding_frames, 2);
    api->release_frame(first, link);
    api->release_frame(second, link);
    EXPECT_EQ(vexd_stub_stats().outstanding_frames, 0);
    api->release_frame(first, link);
    EXPECT_EQ(vexd_stub_stats().bad_releases, 1) << "a double release is flagged";

    VexdStubMode mode = vexd_stub_default_mode();
    mode.read_error_after = 2;
    vexd_stub_set_mode(&mode);
    EXPECT_LT(api->read_frame(&none, link), 0);
    api->destroy_link(link);
}

TEST_F(VexdStandIn, MessagesComeFromTheLinksOwnThreadWithTheStoredContext)
{
    EXPECT_EQ(vexd_stub_emit_message(1), -1) << "no link";
    void *link = OpenLink();
    auto *context = reinterpret_cast<AVFormatContext *>(&sinkRecord); // only compared
    api->set("MessageCallback", reinterpret_cast<void *>(&RecordingSink));
    api->set("LogCallback", reinterpret_cast<void *>(&RecordingLog));
    EXPECT_EQ(vexd_stub_emit_message(1), -1) << "no context stored yet";
    api->set("AVFormatContext", context);
    EXPECT_EQ(vexd_stub_emit_message(3), 7) << "the sink's answer";
    EXPECT_EQ(sinkRecord.lastType, 3);
    EXPECT_EQ(sinkRecord.lastContext, context);
    EXPECT_NE(sinkRecord.thread, std::this_thread::get_id());
    EXPECT_EQ(vexd_stub_emit_log(32, "hello"), 0);
    EXPECT_EQ(sinkRecord.logCalls, 1);

    api->set("AVFormatContext", nullptr); // the input that was opened last has closed
    EXPECT_EQ(vexd_stub_emit_message(1), -1);
    EXPECT_EQ(sinkRecord.calls, 1);
    api->destroy_link(link);
    EXPECT_EQ(vexd_stub_emit_message(1), -1);
    EXPECT_EQ(vexd_stub_stats().callbacks_after_destroy, 0);
}

// The library names its input in the setting and as the user of its link's
// callbacks. A message sent with the input of a destroyed link reaches an
// input that is gone: the stand-in counts it, until the library names that
// address again.
TEST_F(VexdStandIn, MessageWithTheInputOfADestroyedLinkIsCounted)
{
    int older = 0, newer = 0; // stand for the two inputs; only compared
    auto open = [&](void *user) {
        VexdDecoderCallbacks callbacks{nullptr, nullptr, nullptr, user};
        void *link = api->create_link(&callbacks);
        EXPECT_EQ(api->open(link, "vexa://stub/test", "r"), 0);
        return link;
    };
    void *olderLink = open(&older);
    void *newerLink = open(&newer);
    api->set("MessageCallback", reinterpret_cast<void *>(&RecordingSink));
    api->set("AVFormatContext", &newer);
    EXPECT_EQ(vexd_stub_emit_message(1), 7);
    EXPECT_EQ(vexd_stub_stats().callbacks_after_destroy, 0);

    api->destroy_link(newerLink); // the setting still names its input
    EXPECT_EQ(vexd_stub_emit_message(2), 7) << "sent by the older link's worker";
    EXPECT_EQ(sinkRecord.lastContext, reinterpret_cast<AVFormatContext *>(&newer));
    EXPECT_EQ(vexd_stub_stats().callbacks_after_destroy, 1);

    api->set("AVFormatContext", &older);
    EXPECT_EQ(vexd_stub_emit_message(3), 7);
    api->set("AVFormatContext", &newer); // an input opened again at that address
    EXPECT_EQ(vexd_stub_emit_message(4), 7);
    EXPECT_EQ(vexd_stub_stats().callbacks_after_destroy, 1);
    api->set("AVFormatContext", nullptr);
    api->destroy_link(olderLink);
}

TEST(VexdApiTable, ObtainedOnceAndKept)
{
    EXPECT_EQ(VexdApiIfObtained(), nullptr) << "not fetched before the first header read";
    const VexdApiFuncs *api = VexdApiObtain();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(VexdApiIfObtained(), api);
    EXPECT_EQ(VexdApiObtain(), api);
}

TEST(VexdApiTable, UnavailableTableIsKeptForTheProcess)
{
    VexdStubMode mode = vexd_stub_default_mode();
    mode.table_null = 1;
    vexd_stub_set_mode(&mode);
    EXPECT_EQ(VexdApiObtain(), nullptr);
    vexd_stub_reset();
    EXPECT_EQ(VexdApiObtain(), nullptr) << "fetched once per process";
    EXPECT_EQ(VexdApiIfObtained(), nullptr);
}

TEST(VexdApiTable, LinkOnlyOfTheVexaFormat)
{
    VexaContext head{};
    head.link = reinterpret_cast<void *>(0x1234);
    AVFormatContext *ic = avformat_alloc_context();
    ic->priv_data = &head;
    ic->iformat = av_find_input_format("mpegts");
    EXPECT_EQ(VexaInputLink(ic), nullptr);
    ic->iformat = nullptr;
    EXPECT_EQ(VexaInputLink(ic), nullptr);
    EXPECT_EQ(VexaInputLink(nullptr), nullptr);
    ic->priv_data = nullptr;
    avformat_free_context(ic);
}
