#include "network/CandidateConnector.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace movira {

namespace {

constexpr std::chrono::seconds kConnectTimeout{21};

std::optional<in_addr> SystemResolve(const std::string &host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    const in_addr address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

// The outcome of a connect in progress: 0, an errno value, or -1 while it runs.
int PendingConnect(int fd, int waitMs)
{
    pollfd ready{fd, POLLOUT, 0};
    const int n = poll(&ready, 1, waitMs);
    if (n < 0) return errno == EINTR ? -1 : errno;
    if (n == 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

int SystemConnect(in_addr address, uint16_t port, const CandidateConnector::StopTest &stopped)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = address;
    int error = ::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        // Not blocking in one call, so that a stop is seen within one step.
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        for (error = -1; error < 0;) {
            if (stopped && stopped()) {
                error = ECANCELED;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                error = ETIMEDOUT;
            } else {
                error = PendingConnect(fd, CandidateConnector::kStopPollMs);
            }
        }
    }
    close(fd);
    return error;
}

} // namespace

CandidateConnector CandidateConnector::System()
{
    return CandidateConnector{SystemResolve, SystemConnect};
}

} // namespace movira
