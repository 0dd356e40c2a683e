// The HTTP client against the scripted loopback server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/ZoHttp.h"
#include "support/HttpServer.h"
#include "NetworkTestKit.h"
#include "support/SilentTcpListener.h"
#include "support/TestSupport.h"

namespace movira {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpServer;

// True when text is the first `size` letters of Letters(); keeps failure
// messages short.
testing::AssertionResult IsLetterPrefix(const std::string &text, size_t size);

// Repeats the alphabet, so text[27] is 'b'. Bytes that are lost or moved show up as a wrong
// letter, unless the shift is a multiple of 26.
std::string Letters(size_t size)
{
    std::string text(size, 'a');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

testing::AssertionResult IsLetterPrefix(const std::string &text, size_t size)
{
    // Must come first: std::mismatch gets no end for the second range, and equal sizes keep it
    // from reading past expected.
    if (text.size() != size) return testing::AssertionFailure() << text.size() << " bytes, not " << size;
    const std::string expected = Letters(size);
    const auto diff = std::mismatch(text.begin(), text.end(), expected.begin());
    if (diff.first != text.end())
        return testing::AssertionFailure() << "differs at byte " << (diff.first - text.begin());
    return testing::AssertionSuccess();
}

TEST(ZoHttp, SendsPostWithHeadersInOrderAndBodyAsGiven)
{
    HttpServer server(HttpReply::Text(200, R"({"ok":1})", "application/json"));
    ZoHttp http(server.Url("/sdk/report?version=1"), 2000);
    http.AddHeader("Content-Type", "application/json");
    http.AddHeader("Postman-Token", "0123");
    // Each body in these tests is a named string that outlives DoEasy, so they hold whether or not
    // SetPostData copies it.
    const std::string body = R"({"a":"b","n":1})";
    http.SetPostData(body);

    ASSERT_EQ(http.DoEasy(), 0);
    EXPECT_EQ(http.body, R"({"ok":1})");
    // The length of {"ok":1} in bytes.
    EXPECT_EQ(http.received, 8);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const test::HttpRequest &r = requests[0];
    EXPECT_EQ(r.requestLine, "POST /sdk/report?version=1 HTTP/1.1");
    EXPECT_EQ(r.body, body);
    // Our two lines in the order added, right after each other; libcurl's own
    // Host, Accept and Content-Length may stand around them.
    std::vector<std::string> ours;
    // rfind with position 0 can match only at the start of the line, so this is a test for a
    // prefix.
    for (const auto &line : r.headerLines)
        if (line.rfind("Content-Type", 0) == 0 || line.rfind("Postman-Token", 0) == 0) ours.push_back(line);
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type:application/json", "Postman-Token:0123"}));
    // libcurl adds "Expect: 100-continue" by itself to large posts only. This body has 15 bytes
    // and must go out without waiting for a go-ahead.
    EXPECT_EQ(r.Header("Expect"), "");
}

// Chunks fed straight to the write callback, as libcurl would deliver them.
struct CapCase {
    const char *name;
    std::vector<size_t> chunks;
    size_t kept;        // bytes collected: the answer's unbroken beginning
    int tooMuchLines;   // "content size is too much"
};

// Calls the callback directly, without a transfer, so the chunk limits are exact. A chunk that
// would pass 20000 bytes is dropped whole, and so is everything after it: 10000 + 10001 is one too
// many, and the later 5000 would fit but would leave a hole. Were it appended, byte 10000 would be
// 'h', the letter at offset 20001, instead of 'q'.
TEST(ZoHttp, WriteMemoryKeepsTheAnswerUpToTheCapWithoutHoles)
{
    const CapCase cases[] = {
        {"exactly the cap", {20000}, 20000, 0},
        {"cap in two chunks", {10000, 10000}, 20000, 0},
        {"crossing chunk dropped", {10000, 10001}, 10000, 1},
        {"no later chunk fills the hole", {10000, 10001, 5000, 1}, 10000, 1},
        {"first chunk too big", {20001, 10}, 0, 1},
    };
    for (const CapCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the row. It works because c is a reference into cases; with a copy the
        // subtraction would be meaningless.
        test::LogCapture log(std::string("http-cap-") + std::to_string(&c - cases));
        ZoHttp http("http://127.0.0.1:1/", 0);
        const std::string all = Letters(60000);
        size_t offset = 0;
        for (size_t n : c.chunks) {
            std::string chunk = all.substr(offset, n);
            // Dropped chunks must be reported as consumed too. libcurl takes any other count as a
            // write error and ends the transfer.
            EXPECT_EQ(ZoHttp::WriteMemory(chunk.data(), 1, n, &http), n);
            offset += n;
        }
        EXPECT_TRUE(IsLetterPrefix(http.body, c.kept));
        EXPECT_EQ(http.received, static_cast<int32_t>(c.kept));
        // The flag must agree with the log: it is set in exactly the rows that expect the line,
        // which appears once however many chunks follow.
        EXPECT_EQ(http.overflowed, c.tooMuchLines > 0);
        EXPECT_EQ(log.Count("ZoHttp::WriteMemory", "ZoHttp", "content size is too much"), c.tooMuchLines);
    }
    ZoHttp http("http://127.0.0.1:1/", 0);
    // Zero for a chunk of 10 bytes is a mismatch, so in a real transfer libcurl would stop with a
    // write error.
    EXPECT_EQ(ZoHttp::WriteMemory(nullptr, 1, 10, &http), 0u);
}

TEST(ZoHttp, AnswerAtTheCapIsWholeAndOneByteMoreIsCutButCompletes)
{
    for (size_t size : {size_t{20000}, size_t{20001}, size_t{60000}}) {
        SCOPED_TRACE(size);
        HttpReply reply = HttpReply::Text(200, Letters(size));
        // Makes the answer arrive in several parts: 20000 bytes are four pieces of 4096 and one of
        // 3616.
        reply.pieceSize = 4096;
        reply.pause = 2ms;
        HttpServer server(reply);
        ZoHttp http(server.Url("/big"), 5000);
        const std::string body = "{}";
        http.SetPostData(body);
        EXPECT_EQ(http.DoEasy(), 0);
        // Above the cap the kept length depends on where libcurl splits the data, so it is taken
        // from the body itself. What is then checked is that the body is within the cap and an
        // unbroken beginning.
        const size_t kept = size <= 20000 ? size : http.body.size();
        EXPECT_LE(http.body.size(), 20000u);
        EXPECT_TRUE(IsLetterPrefix(http.body, kept));
        EXPECT_EQ(http.overflowed, size > 20000);
    }
}

TEST(ZoHttp, TimeOutEndsTheTransferAndZeroMeansNone)
{
    HttpReply late = HttpReply::Text(200, "late");
    late.delay = 1500ms;
    HttpServer server(late);
    const std::string body = "{}";

    ZoHttp limited(server.Url("/"), 200);
    limited.SetPostData(body);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(limited.DoEasy(), CURLE_OPERATION_TIMEDOUT);
    // The bound is the server's delay, not the limit of 200 ms. That leaves a slow machine 1300 ms
    // to spare and still proves that the client did not wait for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

    // With the limit of 0 the same kind of request waits out the 1500 ms and gets the text.
    ZoHttp unlimited(server.Url("/"), 0);
    unlimited.SetPostData(body);
    EXPECT_EQ(unlimited.DoEasy(), CURLE_OK);
    EXPECT_EQ(unlimited.body, "late");
}

TEST(ZoHttp, BodyBeforeAStallIsKeptWithTheTimeOut)
{
    HttpReply held = HttpReply::Text(200, R"({"requestId":"r"})");
    // The server sends the whole body and then keeps the connection open, so only the limit of 300
    // ms ends the transfer. ZoGslb depends on the body surviving this.
    held.framing = HttpReply::Framing::HoldOpen;
    HttpServer server(held);
    ZoHttp http(server.Url("/"), 300);
    const std::string body = "{}";
    http.SetPostData(body);
    EXPECT_EQ(http.DoEasy(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(http.body, R"({"requestId":"r"})");
}

// The server hands out the queued replies in order, one for each DoEasy of the same client.
TEST(ZoHttp, ReusedClientHoldsOnlyItsLastAnswerAndNoStaleBody)
{
    HttpServer server;
    server.Enqueue(HttpReply::Text(200, "first answer"));
    server.Enqueue(HttpReply::Text(200, "second"));
    server.Enqueue(HttpReply::Text(200, "third"));
    ZoHttp http(server.Url("/r"), 2000);
    http.AddHeader("Content-Type", "application/json");

    const std::string first = "first body";
    http.SetPostData(first);
    ASSERT_EQ(http.DoEasy(), 0);
    EXPECT_EQ(http.body, "first answer");

    const std::string second = "second body";
    http.SetPostData(second);
    ASSERT_EQ(http.DoEasy(), 0);
    EXPECT_EQ(http.body, "second");
    // Counts "second" alone. A counter carried over from "first answer" would give 18.
    EXPECT_EQ(http.received, 6);

    // An empty body must not send the body the client was given before.
    const std::string empty;
    http.SetPostData(empty);
    ASSERT_EQ(http.DoEasy(), 0);
    EXPECT_EQ(http.body, "third");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, "first body");
    EXPECT_EQ(requests[1].body, "second body");
    EXPECT_EQ(requests[2].body, "");
    // Without a body the request must still be a POST and not fall back to GET.
    EXPECT_EQ(requests[2].method, "POST");
    // The header was added once, before the first request, and goes out with all three.
    for (const auto &r : requests) EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

TEST(ZoHttp, TransferErrorsAndStatusesComeBackUnchanged)
{
    const std::string body = "{}";
    ZoHttp refused("http://127.0.0.1:" + std::to_string(test::RefusedPort()) + "/", 2000);
    refused.SetPostData(body);
    EXPECT_EQ(refused.DoEasy(), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(refused.body, "");

    HttpServer server(HttpReply::Text(500, R"({"error":"busy"})", "application/json"));
    ZoHttp failing(server.Url("/"), 2000);
    failing.SetPostData(body);
    // libcurl reports how the transfer went, not the HTTP status. A 500 that arrives whole is
    // therefore CURLE_OK, and a caller has to recognise the error from the body.
    EXPECT_EQ(failing.DoEasy(), CURLE_OK);
    EXPECT_EQ(failing.body, R"({"error":"busy"})");

    ZoHttp unsupported("gopherx://127.0.0.1/", 2000);
    unsupported.SetPostData(body);
    EXPECT_EQ(unsupported.DoEasy(), CURLE_UNSUPPORTED_PROTOCOL);
}

// Counts the allocations of libcurl while its memory functions are these.
std::atomic<int> probeAllocations{0};
// All probes forward to the C heap, so a block can be freed by free or by ProbeFree whichever set
// of functions was in force when it was allocated.
void *ProbeMalloc(size_t size)
{
    ++probeAllocations;
    return std::malloc(size);
}
void ProbeFree(void *p) { std::free(p); }
void *ProbeRealloc(void *p, size_t size)
{
    ++probeAllocations;
    return std::realloc(p, size);
}
char *ProbeStrdup(const char *text)
{
    ++probeAllocations;
    return strdup(text);
}
void *ProbeCalloc(size_t count, size_t size)
{
    ++probeAllocations;
    return std::calloc(count, size);
}

// Whether libcurl's process-wide set-up is in force: curl_global_init_mem
// installs its memory functions only when it is not. Leaves the set-up as it
// found it (the functions stay, forwarding, until the next set-up).
bool LibcurlIsSetUp()
{
    // An earlier call may have left the probes installed and the count above zero.
    probeAllocations = 0;
    // Succeeds in both states and adds one to libcurl's own count of set-ups. When libcurl is
    // already set up, the functions passed here are ignored.
    if (curl_global_init_mem(CURL_GLOBAL_ALL, ProbeMalloc, ProbeFree, ProbeRealloc, ProbeStrdup, ProbeCalloc) !=
        CURLE_OK) {
        ADD_FAILURE() << "curl_global_init_mem failed";
        return false;
    }
    // Creating a handle allocates memory, so the probes are bound to count something if they were
    // installed.
    curl_easy_cleanup(curl_easy_init());
    const bool probeInstalled = probeAllocations.load() > 0;
    // Takes back the one set-up added above. Without it libcurl would stay set up after the last
    // client and the next check would be wrong.
    curl_global_cleanup();
    return !probeInstalled;
}

// The first client sets libcurl up, the last one to go cleans it up, and the
// next client sets it up again.
TEST(ZoHttp, LibcurlIsSetUpAgainAfterTheLastClientWent)
{
    HttpServer server(HttpReply::Text(200, "ok"));
    const std::string body = "{}";
    // The later rounds begin after the last client of the previous round has gone, so they show
    // that set-up works again after a clean-up and not just once.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A client still alive from elsewhere would keep libcurl set up and make the checks below
        // meaningless.
        ASSERT_EQ(ZoHttp::InstanceCount(), 0);
        EXPECT_FALSE(LibcurlIsSetUp()) << "before the first client";
        ZoHttp http(server.Url("/"), 2000);
        EXPECT_EQ(ZoHttp::InstanceCount(), 1);
        EXPECT_TRUE(LibcurlIsSetUp()) << "with a client";
        { ZoHttp other(server.Url("/"), 2000); }
        // The count went from 1 to 2 and back to 1. Only a fall to 0 may clean up, or the next
        // transfer of http would run on a library already torn down.
        EXPECT_TRUE(LibcurlIsSetUp()) << "after a client went while another lives";
        http.SetPostData(body);
        EXPECT_EQ(http.DoEasy(), 0);
        EXPECT_EQ(http.body, "ok");
    }
    EXPECT_EQ(ZoHttp::InstanceCount(), 0);
    EXPECT_FALSE(LibcurlIsSetUp()) << "after the last client";
}

// Clients of several players come and go on their own threads at once: the
// first and the last of them set libcurl up and clean it up.
TEST(ZoHttp, ClientsOnManyThreadsAtOnce)
{
    HttpServer server(HttpReply::Text(200, "ok"));
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    // One element for each thread, so no two threads write the same one and no lock is needed. The
    // main thread reads them only after join.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is by
        // reference, which is sound since all threads are joined before those locals go.
        threads.emplace_back([&, t] {
            const std::string body = "{\"t\":" + std::to_string(t) + "}";
            for (int i = 0; i < kRounds; ++i) {
                // A new client in each round lets the number of living clients fall to 0 and rise
                // again many times while other threads are starting theirs.
                ZoHttp http(server.Url("/"), 5000);
                http.AddHeader("Content-Type", "application/json");
                http.SetPostData(body);
                if (http.DoEasy() != 0 || http.body != "ok") ++failures[t];
            }
        });
    }
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    // 8 threads with 10 rounds each make 80 requests, none lost and none sent twice.
    EXPECT_EQ(server.RequestCount(), static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(ZoHttp::InstanceCount(), 0);
}

} // namespace
} // namespace movira
