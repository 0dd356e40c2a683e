// The nginx that tests/servers/nginx.sh starts: static files over HTTP and
// HTTPS, a stream published to and played from its RTMP application, and RTMP
// over TLS.
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace movira::test;

namespace {

class Nginx : public testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the tests can rely on the ports,
    // the root and the media file being set.
    void SetUp() override
    {
        httpPort_ = Env("MOVIRA_HTTP_PORT");
        root_ = Env("MOVIRA_HTTP_ROOT");
        rtmpPort_ = Env("MOVIRA_RTMP_PORT");
        if (httpPort_.empty() || root_.empty() || rtmpPort_.empty())
            GTEST_SKIP() << "no loopback nginx: run through scripts/test.sh (it sources scripts/test-env.sh)";
        // The tests depend on these settings: two seconds for the duration check, H.264 and AAC
        // for the codec check.
        media_ = MakeMedia("nginx-av.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=f=440 "
                                           "-t 2 -c:v libx264 -g 25 -c:a aac -shortest");
        ASSERT_FALSE(media_.empty());
    }
    std::string httpPort_, root_, rtmpPort_, media_;
};

} // namespace

TEST_F(Nginx, ServesFilesPutInItsRoot)
{
    // The process id keeps test programs that run at the same time from overwriting each other's
    // file in the shared root.
    std::string name = "nginx-test-" + std::to_string(getpid()) + ".mp4";
    std::filesystem::copy_file(media_, root_ + "/" + name, std::filesystem::copy_options::overwrite_existing);
    std::string out = ScratchDir("nginx-http") + "/duration.txt";
    ASSERT_EQ(RunCommand("no_proxy='*' ffprobe -v error -show_entries format=duration -of csv=p=0 "
                         "http://127.0.0.1:" + httpPort_ + "/" + name + " > '" + out + "'"),
              0);
    // The tolerance is needed because audio comes in frames of fixed length, which need not end
    // exactly at two seconds.
    EXPECT_NEAR(std::atof(ReadFile(out).c_str()), 2.0, 0.1);
    std::filesystem::remove(root_ + "/" + name);
}

TEST_F(Nginx, RtmpLivePlaysWhatIsPublished)
{
    std::string url = "rtmp://127.0.0.1:" + rtmpPort_ + "/live/nginx-test-" + std::to_string(getpid());
    // -re sends at playing speed and -stream_loop -1 repeats the two-second clip without end, so
    // the stream is still live however many attempts the reader needs. The publisher ends with
    // this object, at the end of the test.
    ChildProcess publisher("exec ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i '" + media_ +
                                "' -c copy -f flv '" + url + "'");
    std::string out = ScratchDir("nginx-rtmp") + "/streams.txt";
    int status = -1;
    // Up to 20 attempts, each after a pause of 250 ms. The timeout command ends an ffprobe that
    // hangs on a stream not yet there, and counts as a failed attempt. Each attempt truncates the
    // output file, so it holds the result of the last one only.
    for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
        usleep(250000); // the publisher needs a moment to connect
        status = RunCommand("timeout 10 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + url +
                            "' > '" + out + "' 2>/dev/null");
    }
    ASSERT_EQ(status, 0);
    std::string streams = ReadFile(out);
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
}

// Each TLS server presents the certificate it is there for: a client that
// trusts the run's authority, and checks peer and host, accepts only the
// trusted ones.
TEST_F(Nginx, TlsServersPresentTheirCertificates)
{
    const std::string ca = Env("MOVIRA_TLS_CA_FILE");
    if (ca.empty() || Env("MOVIRA_HTTPS_PORT").empty()) GTEST_SKIP() << "no HTTPS servers";
    std::string name = "nginx-test-tls-" + std::to_string(getpid()) + ".mp4";
    std::filesystem::copy_file(media_, root_ + "/" + name, std::filesystem::copy_options::overwrite_existing);
    // The RTMPS cases play from the /vod/ application and the HTTPS cases from the web root, so
    // the file is needed in both directories.
    std::filesystem::copy_file(media_, Env("MOVIRA_RTMP_VOD_DIR") + "/" + name, std::filesystem::copy_options::overwrite_existing);
    // The scheme decides the path used below; accepted is the result expected with verification
    // on.
    const struct {
        const char *port;
        const char *scheme;
        bool accepted;
    } cases[] = {
        {"MOVIRA_HTTPS_PORT", "https", true},
        {"MOVIRA_HTTPS_SELF_SIGNED_PORT", "https", false},
        {"MOVIRA_HTTPS_UNKNOWN_CA_PORT", "https", false},
        {"MOVIRA_HTTPS_OTHER_HOST_PORT", "https", false},
        {"MOVIRA_RTMPS_PORT", "rtmps", true},
        {"MOVIRA_RTMPS_SELF_SIGNED_PORT", "rtmps", false},
    };
    for (const auto &c : cases) {
        if (Env(c.port).empty()) continue; // RTMPS needs nginx's stream module
        const std::string path = std::string(c.scheme) == "https" ? "/" : "/vod/";
        const std::string url = std::string(c.scheme) + "://127.0.0.1:" + Env(c.port) + path + name;
        // With -tls_verify 1 a certificate that fails the check ends ffprobe with a non-zero
        // status. Refusals are expected here, so its messages are turned off.
        const int status = RunCommand("timeout 20 ffprobe -v quiet -tls_verify 1 -ca_file '" + ca + "' '" + url + "'");
        EXPECT_EQ(status == 0, c.accepted) << c.port;
        // Without the check every one of them is accepted: each serves.
        EXPECT_EQ(RunCommand("timeout 20 ffprobe -v quiet '" + url + "'"), 0) << c.port;
    }
    std::filesystem::remove(root_ + "/" + name);
    std::filesystem::remove(Env("MOVIRA_RTMP_VOD_DIR") + "/" + name);
}
