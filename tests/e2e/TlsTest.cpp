// Inputs over TLS end to end, against the loopback nginx's HTTPS and RTMPS
// servers (tests/servers/nginx.sh): a server whose certificate comes from the
// run's own authority plays; a self-signed one, one from an unknown authority
// and one for another host name give one error and play nothing, as do HLS
// segments on such a server behind a trusted playlist. Linked with the
// library's code directly so that the test can trust the run's authority in
// place of the system's store, which the exported interface cannot change.
#include "E2eKit.h"
#include "core/Movira.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace movira;
using namespace movira::e2e;
namespace fs = std::filesystem;

namespace {

class Tls : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        if (test::Env("MOVIRA_HTTPS_PORT").empty() || test::Env("MOVIRA_TLS_CA_FILE").empty())
            GTEST_SKIP() << "no loopback HTTPS: run through scripts/test.sh (tests/servers/nginx.sh)";
        PrepareEnvironment();
        Movira::SetTlsTrustFileForTesting(test::Env("MOVIRA_TLS_CA_FILE"));
        clip_ = test::MakeMedia("e2e-tls.mp4", IndexedClipArgs(4, true) + "-movflags +faststart");
        ASSERT_FALSE(clip_.empty());
        // One directory in the root that every server serves: the clip, its HLS
        // form, and a playlist whose segments lie on the self-signed server.
        name_ = "e2e-tls-" + std::to_string(getpid());
        dir_ = test::Env("MOVIRA_HTTP_ROOT") + "/" + name_;
        fs::create_directories(dir_);
        fs::copy_file(clip_, dir_ + "/clip.mp4", fs::copy_options::overwrite_existing);
        ASSERT_EQ(test::RunCommand("ffmpeg -nostdin -loglevel error -i '" + clip_ +
                                   "' -c copy -f hls -hls_time 1 -hls_playlist_type vod '" + dir_ + "/index.m3u8'"),
                  0);
        std::istringstream playlist(test::ReadFile(dir_ + "/index.m3u8"));
        std::ofstream elsewhere(dir_ + "/elsewhere.m3u8");
        for (std::string line; std::getline(playlist, line);)
            elsewhere << (line.empty() || line[0] == '#' ? line : Url("MOVIRA_HTTPS_SELF_SIGNED_PORT", line)) << "\n";
    }
    void TearDown() override
    {
        Movira::SetTlsTrustFileForTesting({});
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // https://127.0.0.1:<port of the variable>/<this test's directory>/<file>
    std::string Url(const char *portVariable, const std::string &file, const std::string &host = "127.0.0.1") const
    {
        return "https://" + host + ":" + test::Env(portVariable) + "/" + name_ + "/" + file;
    }

    // Frames and sound come, and no error.
    static void Plays(const std::string &url, const std::string &name)
    {
        TestWindow window(320, 240);
        PlayerSession player(name);
        ASSERT_TRUE(player.Open(url, MVR_BUFFER_VOD, &window));
        ASSERT_TRUE(player.WaitFor(MVR_MSG_PREPARED, 20s)) << url << ": " << testing::PrintToString(player.Codes());
        ASSERT_EQ(Mvr_Start(player.Handle()), 0);
        EXPECT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= 25; }, 20s))
            << url << ": " << testing::PrintToString(player.Codes());
        EXPECT_TRUE(player.WaitFor(MVR_MSG_AUDIO_RENDERING_START, 10s)) << url;
        EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0) << url;
        EXPECT_EQ(player.LogCount("not trusted"), 0) << url;
    }

    // One error, the preparation fails, nothing plays, and the log says why.
    static void Refused(const std::string &url, const std::string &name)
    {
        TestWindow window(320, 240);
        PlayerSession player(name);
        ASSERT_TRUE(player.Open(url, MVR_BUFFER_VOD, &window));
        ASSERT_TRUE(player.WaitFor(MVR_MSG_ERROR, 20s)) << url << ": " << testing::PrintToString(player.Codes());
        EXPECT_EQ(player.Count(MVR_MSG_ERROR), 1) << url;
        EXPECT_EQ(player.Count(MVR_MSG_PREPARED), 0) << url;
        EXPECT_EQ(Mvr_Start(player.Handle()), 1) << url;
        EXPECT_TRUE(player.ShownFrames().empty()) << url;
        EXPECT_EQ(player.AudioSeconds(), 0) << url;
        EXPECT_GE(player.LogCount("not trusted"), 1) << url;
    }

    std::string clip_, name_, dir_;
};

} // namespace

TEST_F(Tls, ServerOfATrustedAuthorityPlays)
{
    Plays(Url("MOVIRA_HTTPS_PORT", "clip.mp4"), "tls-mp4");
    Plays(Url("MOVIRA_HTTPS_PORT", "clip.mp4", "localhost"), "tls-mp4-localhost");
    Plays(Url("MOVIRA_HTTPS_PORT", "index.m3u8"), "tls-hls");
}

TEST_F(Tls, UntrustedServersAreRefused)
{
    const std::pair<const char *, const char *> servers[] = {
        {"self-signed", "MOVIRA_HTTPS_SELF_SIGNED_PORT"},
        {"unknown-authority", "MOVIRA_HTTPS_UNKNOWN_CA_PORT"},
        {"other-host", "MOVIRA_HTTPS_OTHER_HOST_PORT"},
    };
    for (const auto &[server, port] : servers) {
        SCOPED_TRACE(server);
        Refused(Url(port, "clip.mp4"), std::string("tls-mp4-") + server);
        Refused(Url(port, "index.m3u8"), std::string("tls-hls-") + server);
    }
}

// The playlist's server is trusted; the segments' server is not.
TEST_F(Tls, HlsSegmentsOnAnUntrustedServerAreRefused)
{
    Refused(Url("MOVIRA_HTTPS_PORT", "elsewhere.m3u8"), "tls-hls-segments");
}

// Without the test's authority the system's store decides, and it knows none
// of the run's servers.
TEST_F(Tls, SystemStoreKnowsNotTheTestAuthority)
{
    Movira::SetTlsTrustFileForTesting({});
    Refused(Url("MOVIRA_HTTPS_PORT", "clip.mp4"), "tls-system-store");
}

TEST_F(Tls, RtmpsOnDemand)
{
    if (test::Env("MOVIRA_RTMPS_PORT").empty() || test::Env("MOVIRA_RTMP_VOD_DIR").empty())
        GTEST_SKIP() << "no RTMPS in front of the loopback nginx (libnginx-mod-stream)";
    const std::string file = name_ + ".flv";
    const std::string flv = test::MakeMedia("e2e-tls.flv", IndexedClipArgs(4, true) + "-f flv");
    ASSERT_FALSE(flv.empty());
    fs::copy_file(flv, test::Env("MOVIRA_RTMP_VOD_DIR") + "/" + file, fs::copy_options::overwrite_existing);
    auto rtmps = [&](const char *port) { return "rtmps://127.0.0.1:" + test::Env(port) + "/vod/" + file; };
    Plays(rtmps("MOVIRA_RTMPS_PORT"), "tls-rtmps");
    Refused(rtmps("MOVIRA_RTMPS_SELF_SIGNED_PORT"), "tls-rtmps-self-signed");
    fs::remove(test::Env("MOVIRA_RTMP_VOD_DIR") + "/" + file);
}
