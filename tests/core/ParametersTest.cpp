// Parameters, URL classification, the options of an opening, the volume and the
// password-free URLs of the log.
#include <climits>
#include <cmath>
#include <limits>

#include "CoreTestPlayer.h"
#include "MoviraConfig.h"
#include "util/LogSafeUrl.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace movira::test {
namespace {

using CoreParameters = CoreTestPlayer;

std::string Live(const std::string &path) { return std::string("http://a.") + MOVIRA_LIVE_DOMAIN_SUFFIX + path; }
std::string Vod(const std::string &path) { return std::string("http://a.") + MOVIRA_VOD_DOMAIN_SUFFIX + path; }

TEST_F(CoreParameters, InitParamStoresOrRefuses)
{
    struct Case {
        const char *url;
        int strategy;
        int result;
    };
    const Case cases[] = {
        {"rtmp://h/live/s", MVR_BUFFER_LIVE_DROP, 0}, {"file.mp4", MVR_BUFFER_LIVE_SPEEDUP, 0},
        {"file.mp4", 5, 1},                           {"file.mp4", -1, 1},
        {"", MVR_BUFFER_VOD, 1},                      {nullptr, MVR_BUFFER_VOD, 1},
    };
    for (const Case &c : cases) {
        Movira fresh(logDir);
        ST_MVR_PARAM param{c.url, c.strategy};
        EXPECT_EQ(fresh.InitParam(&param), c.result) << (c.url ? c.url : "(null)") << " " << c.strategy;
        EXPECT_EQ(fresh.url, c.result == 0 ? c.url : "");
        EXPECT_EQ(fresh.bufferStrategy.load(), c.result == 0 ? c.strategy : -1);
    }
    EXPECT_EQ(player->InitParam(nullptr), 1);
    EXPECT_EQ(Log().Count("Movira::InitParam", "MOVIRA", "Illegal parameters"), 5);
}

TEST_F(CoreParameters, SecondInitParamIsRefusedAndChangesNothing)
{
    ASSERT_EQ(Init("first.mp4", MVR_BUFFER_VOD), 0);
    EXPECT_EQ(Init("second.mp4", MVR_BUFFER_LIVE_DROP), 1);
    EXPECT_EQ(player->url, "first.mp4");
    EXPECT_EQ(player->bufferStrategy.load(), MVR_BUFFER_VOD);
    EXPECT_EQ(Log().Count("Movira::InitParam", "MOVIRA", "Already initialized! Use Mvr_SwitchContentUrl to switch url."), 1);
}

TEST_F(CoreParameters, UrlClassification)
{
    struct Case {
        std::string url;
        bool live, vod, vexa;
    };
    const Case cases[] = {
        {Live("/s.flv"), true, false, false},
        {Vod("/f.mp4"), false, true, false},
        {Live("/x") + "?" + MOVIRA_VOD_DOMAIN_SUFFIX, true, false, false}, // both: live only
        {"rtmp://other.example/live/s", false, false, false},
        {"vexa://room/1", false, false, true},
        {"VEXA://room/1", false, false, false}, // the scheme test is case-sensitive
        {"http://h/p?u=vexa://x", false, false, true},
        {"vexa://a." + std::string(MOVIRA_LIVE_DOMAIN_SUFFIX), true, false, true},
    };
    for (const Case &c : cases) {
        Movira fresh(logDir);
        ST_MVR_PARAM param{c.url.c_str(), MVR_BUFFER_LIVE_DROP};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        EXPECT_EQ(fresh.isLiveDomain.load(), c.live) << c.url;
        EXPECT_EQ(fresh.isVodDomain.load(), c.vod) << c.url;
        EXPECT_EQ(fresh.IsVexaUrl(), c.vexa) << c.url;
    }
}

TEST_F(CoreParameters, VodBeforeOpeningFollowsTheStrategy)
{
    for (int strategy = 0; strategy <= 4; ++strategy) {
        Movira fresh(logDir);
        ST_MVR_PARAM param{"x.mp4", strategy};
        ASSERT_EQ(fresh.InitParam(&param), 0);
        EXPECT_EQ(fresh.IsVodStream(), strategy == MVR_BUFFER_VOD);
    }
}

TEST(CoreOpenOptions, KeysByScheme)
{
    struct Case {
        std::string url;
        int timeoutSec;
        const char *key;    // time-out key, or null
        long long value;    // its value
        bool fastseek;
    };
    const Case cases[] = {
        {"rtmp://h/live/s", 3000, "rw_timeout", 3000000000LL, false},
        {"rtmps://h/live/s", 30, "rw_timeout", 30000000LL, false},
        {"RTMP://h/live/s", 0, "rw_timeout", 0, false},
        {"rtsp://h/s", 3000, "timeout", 3000000000LL, false}, // int64 in 5.1: no clamp
        {"http://h/a.flv", 30, "timeout", 30000000LL, false},
        {"https://h/a.m3u8", 3000, "timeout", INT_MAX, false}, // tcp's int option: clamped
        {"http://h/a.mp3", 1, "timeout", 1000000, true},
        {"http://h/a?x=.mp3", 1, "timeout", 1000000, true},
        {"http://h/a.MP3", 1, "timeout", 1000000, false},
        {"udp://127.0.0.1:1234", 30, nullptr, 0, false},
        {"vexa://room", 30, nullptr, 0, false},
        {"/tmp/file.mp4", 30, nullptr, 0, false},
    };
    const char *timeoutKeys[] = {"rw_timeout", "timeout", "stimeout"};
    for (const Case &c : cases) {
        AVDictionary *options = Movira::BuildOpenOptions(c.url, c.timeoutSec);
        EXPECT_STREQ(av_dict_get(options, "scan_all_pmts", nullptr, 0)->value, "1");
        EXPECT_STREQ(av_dict_get(options, "analyzeduration", nullptr, 0)->value, "1000000");
        EXPECT_STREQ(av_dict_get(options, "fpsprobesize", nullptr, 0)->value, "0");
        EXPECT_EQ(av_dict_get(options, "fflags", nullptr, 0) != nullptr, c.fastseek) << c.url;
        for (const char *key : timeoutKeys) {
            AVDictionaryEntry *e = av_dict_get(options, key, nullptr, 0);
            if (c.key && std::string(key) == c.key) {
                ASSERT_NE(e, nullptr) << c.url << " " << key;
                EXPECT_EQ(std::stoll(e->value), c.value) << c.url;
            } else {
                EXPECT_EQ(e, nullptr) << c.url << " " << key;
            }
        }
        av_dict_free(&options);
    }
}

TEST(CoreVolume, ClampedAndRoundedHalfAwayFromZero)
{
    const std::pair<float, int> cases[] = {
        {2.5f, 128}, {-1.0f, 0}, {0.5f, 64}, {0.999f, 128}, {0.00390625f, 1}, {0.0f, 0}, {1.0f, 128},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 128},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(Movira::VolumeFromFloat(in), out) << in;
}

TEST(CoreLogSafeUrl, PasswordsNeverReachTheLog)
{
    const std::pair<std::string, std::string> cases[] = {
        {"rtsp://user:password@cam.example:554/s", "rtsp://user:***@cam.example:554/s"},
        {"rtmp://u:p@h/live/s?token=abc", "rtmp://u:***@h/live/s?token=abc"},
        // Any character may stand in the password: the last '@' of the authority ends it.
        {"rtsp://cam:it's@h/s", "rtsp://cam:***@h/s"},
        {"rtmp://u:pass word@h/live", "rtmp://u:***@h/live"},
        {"http://u:p@ss@h/x", "http://u:***@h/x"},
        {"http://u:a'b c@d\"e@h:80/x?y=1", "http://u:***@h:80/x?y=1"},
        {"http://u:p:q@h", "http://u:***@h"},
        {"rtsp://u:p q@h", "rtsp://u:***@h"},
        {"http://u:@h/x", "http://u:***@h/x"},
        // No password, no user part, '@' past the authority: nothing to hide.
        {"http://user@h/x", "http://user@h/x"},
        {"http://h:8080/x", "http://h:8080/x"},
        {"http://h/x?mail=a@b.c", "http://h/x?mail=a@b.c"},
        {"http://h/a:b@c/d", "http://h/a:b@c/d"},
        {"http://h?u=a:b@c", "http://h?u=a:b@c"},
        {"http://h#a:b@c", "http://h#a:b@c"},
        // URLs inside FFmpeg's lines, quoted the way it quotes them.
        {"Opening 'http://u:it's me@h/x.ts' for reading", "Opening 'http://u:***@h/x.ts' for reading"},
        {"Input #0, flv, from 'rtmp://u:a b@h/app/s':", "Input #0, flv, from 'rtmp://u:***@h/app/s':"},
        {"Opening 'rtsp://a:b@h/1' and 'http://c:d@e/2'", "Opening 'rtsp://a:***@h/1' and 'http://c:***@e/2'"},
        {"from 'http://h' to 'http://c:d d@e/2'", "from 'http://h' to 'http://c:***@e/2'"},
        {"plain text", "plain text"},
        {"://", "://"},
        {"", ""},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(LogSafeUrl(in), out) << in;
}

TEST_F(CoreParameters, InitParamLogsNoPassword)
{
    ASSERT_EQ(Init("rtsp://bob:s3cret@127.0.0.1:9/cam", MVR_BUFFER_LIVE_DROP), 0);
    EXPECT_EQ(Log().Count("Movira::InitParam", "MOVIRA", "url: rtsp://bob:***@127.0.0.1:9/cam    buffer strategy: 0"), 1);
    EXPECT_EQ(Log().Count("", "", "s3cret"), 0);
}

TEST_F(CoreParameters, NegativePlaybackTimeoutIsRefused)
{
    player->SetPlaybackTimeout(7);
    player->SetPlaybackTimeout(-1);
    EXPECT_EQ(player->playbackTimeoutSec.load(), 7);
    EXPECT_EQ(Log().Count("Movira::SetPlaybackTimeout", "MOVIRA", "Param error: timeout -1"), 1);
}

} // namespace
} // namespace movira::test
