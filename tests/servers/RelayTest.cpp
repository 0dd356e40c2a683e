// The relay in front of a server: passes both ways, and while held keeps the
// server's bytes back, then lets them through at once.
#include "support/HttpServer.h"
#include "support/TcpRelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace movira::test;
using namespace std::chrono_literals;

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What arrives within the time given.
std::string ReadFor(int fd, std::chrono::milliseconds period)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Short polls let the loop look at the clock again, so silence overruns the period by
        // about 20 ms at most.
        if (poll(&p, 1, 20) <= 0) continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A close or an error ends the reading early, with what has arrived so far.
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

} // namespace

TEST(TcpRelay, HoldsTheServersBytesBackAndReleasesThemAsABurst)
{
    HttpServer server(HttpReply::Text(200, std::string(20000, 'x')));
    TcpRelay relay("127.0.0.1", server.Port());
    ASSERT_TRUE(relay.Listening());
    // Holding starts before the client connects, so no byte of the answer can slip through first.
    relay.Hold(true);
    int fd = Connect(relay.Port());
    ASSERT_GE(fd, 0);
    const char request[] = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    // The array size includes the terminating zero, which is not part of the request.
    ASSERT_EQ(send(fd, request, sizeof request - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request - 1));

    ASSERT_TRUE(server.WaitForRequests(1, 2s)) << "the request went through while held";
    EXPECT_EQ(server.Requests()[0].requestLine, "GET /a HTTP/1.1");
    EXPECT_EQ(ReadFor(fd, 300ms), "") << "nothing passes while held";
    // The response head is held along with the 20000 bytes of body, hence more than 20000.
    EXPECT_GT(relay.HeldBytes(), 20000u);

    relay.Hold(false);
    std::string answer = ReadFor(fd, 500ms);
    // A reverse search limited to position 0 matches only at the very start, so the answer must
    // begin with its status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(answer.substr(answer.size() - 20000), std::string(20000, 'x'));
    EXPECT_EQ(relay.HeldBytes(), 0u);
    EXPECT_EQ(relay.Connections(), 1);
    close(fd);
}
