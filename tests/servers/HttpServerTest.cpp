// The scripted loopback server, seen from real clients: libcurl, raw sockets
// and the ffmpeg programs.
#include "support/HttpServer.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace movira::test;
using namespace std::chrono_literals;

namespace {

struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string head;
};

// libcurl treats a return value other than the number of bytes handed over as a write error and
// aborts the transfer, so the full product goes back. One function serves body and header lines,
// because the string to fill arrives through the user pointer.
size_t Append(char *data, size_t size, size_t count, void *into)
{
    static_cast<std::string *>(into)->append(data, size * count);
    return size * count;
}

// Runs one blocking transfer on a handle of its own, so no connection carries over from one call
// to the next. The code field tells how the transfer went and status what the server said: a 503
// still gives CURLE_OK. Bytes received before a failure stay in body, which the reset and time-out
// cases compare.
Fetched Fetch(const std::string &url, long timeoutMs = 3000, std::vector<std::string> headers = {},
              const std::string *postBody = nullptr, const std::string &proxy = "")
{
    Fetched result;
    CURL *curl = curl_easy_init();
    curl_slist *list = nullptr;
    // The list head may change with each append, so it is taken anew every time. Without headers
    // it stays null, and libcurl sends just its default ones.
    for (const auto &h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str()); // "" : no proxy, whatever the environment says
    // The limit covers the whole transfer, not only connecting, so a peer that sends a complete
    // body and then keeps the connection open still runs into it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.head);
    // This turns the request into a POST. libcurl keeps the pointer instead of copying, so the
    // string must live until the transfer is over, and it measures the length with strlen, so the
    // body must hold no zero byte.
    if (postBody) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
    result.code = curl_easy_perform(curl);
    // Stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    // The handle refers to this list during the transfer, so it can be freed only after the
    // perform call.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return result;
}

// Repeats the alphabet, so a lost or doubled piece changes the text. Body(100) is three alphabets
// (78 letters) and then a to v. Body(30) is a prefix of it, which lets the reset cases state what
// the client got before the break.
std::string Body(size_t size)
{
    std::string body;
    for (size_t i = 0; i < size; ++i) body += static_cast<char>('a' + i % 26);
    return body;
}

// Every shape carries the same 100-byte body with status 200, so the cases differ only in how it
// is delivered.
HttpReply Shaped(HttpReply::Framing framing, size_t piece = 0, std::chrono::milliseconds pause = 0ms)
{
    HttpReply reply = HttpReply::Text(200, Body(100));
    reply.framing = framing;
    reply.pieceSize = piece;
    reply.pause = pause;
    return reply;
}

} // namespace

struct ReplyCase {
    const char *name;
    HttpReply reply;
    long clientTimeoutMs;
    CURLcode code;        // what libcurl reports
    std::string body;     // what it received
    const char *headText; // a line the response head must contain ("" : none)
    size_t requests = 1;  // a silent peer reads nothing, so records nothing
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class HttpServerReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(HttpServerReplies, ClientSeesTheScriptedAnswer)
{
    const ReplyCase &c = GetParam();
    HttpServer server(c.reply);
    ASSERT_TRUE(server.Listening());
    Fetched got = Fetch(server.Url("/x"), c.clientTimeoutMs);
    EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.body, c.body);
    // An empty headText is found at position 0 even in an empty head, so the cases that expect no
    // response pass here too.
    EXPECT_NE(got.head.find(c.headText), std::string::npos) << got.head;
    EXPECT_EQ(server.RequestCount(), c.requests);
}

static HttpReply Delayed(std::chrono::milliseconds delay)
{
    HttpReply reply = HttpReply::Text(200, "late");
    reply.delay = delay;
    return reply;
}

// With 30 bytes and pieces of 10, the break falls on a piece boundary, and the client is expected
// to hold Body(30).
static HttpReply ResetAfter(HttpReply::Framing framing, size_t bytes)
{
    HttpReply reply = Shaped(framing, 10, 5ms);
    reply.resetAfter = bytes;
    return reply;
}

// Clients that should see the transfer end by itself get 3000 ms; those that must give up first
// get 300 or 400 ms, which keeps the suite quick. The piece sizes 7, 30 and 40 do not divide 100,
// so the body never ends on a full piece. HoldOpenAfterBody gets all 100 bytes and still times
// out, as nothing tells the client that the body is over.
INSTANTIATE_TEST_SUITE_P(
    Modes, HttpServerReplies,
    testing::Values(
        ReplyCase{"Status", HttpReply::Text(503, "busy"), 3000, CURLE_OK, "busy", "HTTP/1.1 503 Service Unavailable"},
        ReplyCase{"ShortDelay", Delayed(50ms), 3000, CURLE_OK, "late", "Content-Length: 4"},
        ReplyCase{"DelayPastClientTimeout", Delayed(5000ms), 300, CURLE_OPERATION_TIMEDOUT, "", ""},
        ReplyCase{"Pieces", Shaped(HttpReply::Framing::ContentLength, 7, 5ms), 3000, CURLE_OK, Body(100), "Content-Length: 100"},
        ReplyCase{"Chunked", Shaped(HttpReply::Framing::Chunked, 30, 5ms), 3000, CURLE_OK, Body(100), "Transfer-Encoding: chunked"},
        ReplyCase{"NoLength", Shaped(HttpReply::Framing::NoLength, 40), 3000, CURLE_OK, Body(100), "Connection: close"},
        ReplyCase{"HoldOpenAfterBody", Shaped(HttpReply::Framing::HoldOpen), 400, CURLE_OPERATION_TIMEDOUT, Body(100), ""},
        ReplyCase{"ResetMidBody", ResetAfter(HttpReply::Framing::ContentLength, 30), 3000, CURLE_RECV_ERROR, Body(30), ""},
        ReplyCase{"ResetMidChunkedBody", ResetAfter(HttpReply::Framing::Chunked, 30), 3000, CURLE_RECV_ERROR, Body(30), ""},
        ReplyCase{"SilentPeer", HttpReply::Silent(), 300, CURLE_OPERATION_TIMEDOUT, "", "", 0},
        ReplyCase{"CloseWithoutAnswer", HttpReply::CloseNoAnswer(), 3000, CURLE_GOT_NOTHING, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HttpServer, RecordsRequestThroughProxyInOrder)
{
    HttpServer server(HttpReply::Text(200, "{}", "application/json"));
    std::string body = R"({"k":1})";
    // Names under .invalid never resolve, so this transfer can succeed only if the client hands
    // the whole URL to the proxy, which here is the scripted server.
    Fetched got = Fetch("http://stats.movira.invalid/report/type=4?version=1", 3000,
                        {"Content-Type:application/json", "Postman-Token:abc"}, &body, server.Url(""));
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest &r = requests[0];
    // A client sends a proxy the absolute URL. The recorded request line keeps it as sent, while
    // path is reduced to the part after the host and before the query.
    EXPECT_EQ(r.requestLine, "POST http://stats.movira.invalid/report/type=4?version=1 HTTP/1.1");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/report/type=4");
    // libcurl writes this header as Host, so finding it in lower case shows that the lookup
    // ignores case.
    EXPECT_EQ(r.Header("host"), "stats.movira.invalid");
    EXPECT_EQ(r.body, body);
    // Gives the index of a header line, or the number of lines when it is absent, which is why the
    // first check below asks for less than that number. The whole line is compared, including the
    // missing space after the colon.
    auto at = [&](const std::string &line) {
        return std::find(r.headerLines.begin(), r.headerLines.end(), line) - r.headerLines.begin();
    };
    ASSERT_LT(at("Content-Type:application/json"), static_cast<long>(r.headerLines.size()));
    EXPECT_EQ(at("Postman-Token:abc"), at("Content-Type:application/json") + 1);
}

TEST(HttpServer, QueuedRepliesComeFirstThenRoutesThenDefault)
{
    HttpServer server(HttpReply::Text(404, "none"));
    server.Route("/a", HttpReply::Text(200, "route a"));
    server.Route("/a?v=2", HttpReply::Text(200, "route a v2"));
    // A queued reply is used up by one request, so the first fetch of /a gets it although a route
    // matches, and the second fetch gets the route.
    server.Enqueue(HttpReply::Text(500, "once"));

    EXPECT_EQ(Fetch(server.Url("/a")).body, "once");
    EXPECT_EQ(Fetch(server.Url("/a")).body, "route a");
    EXPECT_EQ(Fetch(server.Url("/a?v=2")).body, "route a v2");
    // No route has this query, so the one for the bare path answers. Only a path without any
    // route, like /b below, reaches the default reply.
    EXPECT_EQ(Fetch(server.Url("/a?v=3")).body, "route a");
    Fetched other = Fetch(server.Url("/b"));
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(server.RequestCount(), 5u);
}

struct RangeCase {
    const char *range;
    long status;
    std::string body;
    const char *contentRange;
};

TEST(HttpServer, FileAnswersByteRanges)
{
    std::string dir = ScratchDir("http-range");
    std::string path = dir + "/f.bin";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fputs("abcdefghij", f);
    // Closing flushes the buffered text to disk, so the server finds all ten bytes.
    std::fclose(f);
    HttpServer server(HttpReply::File(path));

    // Both ends of a byte range are inclusive: in the ten-byte file, 2-4 is the three bytes cde.
    // An end past the file is cut back, so 7-99 becomes 7-9, but a start of 10 lies behind the
    // last byte (9) and gives 416 with only the total size.
    const RangeCase cases[] = {
        {"", 200, "abcdefghij", ""},
        {"Range: bytes=0-", 206, "abcdefghij", "Content-Range: bytes 0-9/10"},
        {"Range: bytes=2-4", 206, "cde", "Content-Range: bytes 2-4/10"},
        {"Range: bytes=7-99", 206, "hij", "Content-Range: bytes 7-9/10"},
        {"Range: bytes=10-", 416, "", "Content-Range: bytes */10"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        std::vector<std::string> headers;
        // The empty case sends no Range header at all and expects a plain 200.
        if (*c.range) headers.push_back(c.range);
        Fetched got = Fetch(server.Url("/f.bin"), 3000, headers);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        EXPECT_NE(got.head.find(c.contentRange), std::string::npos) << got.head;
        EXPECT_NE(got.head.find("Accept-Ranges: bytes"), std::string::npos);
    }
}

TEST(HttpServer, SilentRawPeerNeverReadsNorAnswersNorCloses)
{
    HttpServer peer(HttpReply::Silent(), "127.0.0.2");
    ASSERT_TRUE(peer.Listening()) << "127.0.0.2 is on the loopback interface on Linux";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(peer.Port()));
    inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const char handshake[] = "\x03 rtmp handshake";
    // Success only means that the local system took the bytes; the peer need not read them.
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
    // end the test program.
    ASSERT_GT(send(fd, handshake, sizeof handshake, MSG_NOSIGNAL), 0);

    pollfd p{fd, POLLIN, 0};
    // Data and an orderly close both make the socket readable, and a reset is reported as well, so
    // 0 after 300 ms rules out all three.
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the peer sent something or closed";
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_EQ(peer.RequestCount(), 0u);
    close(fd);
}

TEST(HttpServer, ServesHlsPlaylistsThatFfmpegPlays)
{
    std::string dir = ScratchDir("http-hls");
    // The segmenter cuts only at key frames. At 25 frames a second, -g 25 puts one at each full
    // second, so three seconds give three segments.
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -t 3 "
                         "-c:v libx264 -g 25 -f segment -segment_time 1 '" + dir + "/seg%d.ts'"),
              0);
    std::vector<std::string> names;
    HttpServer server;
    // Segments are numbered from 0 and the loop ends at the first gap, so names stays in playing
    // order.
    for (int i = 0; std::filesystem::exists(dir + "/seg" + std::to_string(i) + ".ts"); ++i) {
        names.push_back("seg" + std::to_string(i) + ".ts");
        server.Route("/hls/" + names.back(), HttpReply::File(dir + "/" + names.back(), "video/mp2t"));
    }
    ASSERT_EQ(names.size(), 3u);
    std::string vod = HttpReply::VodPlaylist(names, 1.0);
    // The end tag tells a player that the list is complete. The live playlist must lack it, or a
    // player would stop reloading.
    EXPECT_NE(vod.find("#EXT-X-ENDLIST"), std::string::npos);
    EXPECT_EQ(HttpReply::LivePlaylist(names, 1.0, 7).find("#EXT-X-ENDLIST"), std::string::npos);
    EXPECT_NE(HttpReply::LivePlaylist(names, 1.0, 7).find("#EXT-X-MEDIA-SEQUENCE:7"), std::string::npos);
    server.Route("/hls/index.m3u8", HttpReply::Text(200, vod, "application/vnd.apple.mpegurl"));

    std::string out = dir + "/frames.txt";
    // The no_proxy setting keeps ffprobe from sending the loopback request to a proxy set in the
    // environment.
    ASSERT_EQ(RunCommand("no_proxy='*' ffprobe -v error -count_frames -select_streams v -show_entries "
                         "stream=nb_read_frames -of csv=p=0 '" + server.Url("/hls/index.m3u8") + "' > '" + out + "'"),
              0);
    // 3 s at 25 frames a second: a segment that is missing or not decoded lowers the count.
    EXPECT_EQ(std::atoi(ReadFile(out).c_str()), 75);
}
