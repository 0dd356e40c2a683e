#include "BlackHoleListener.h"

#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace movira::test {

BlackHoleListener::BlackHoleListener(const std::string &address, int port)
{
    int bound = 0;
    listenFd_ = BindLoopbackSocket(address, port, 1, bound);
    if (listenFd_ < 0) return;
    // A backlog of 0 keeps one finished connection waiting; the next SYN is dropped.
    listen(listenFd_, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(bound));
    inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    // Connect until one connection does not complete within a generous time.
    for (int i = 0; i < 16 && !holding_; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        fillers_.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0) continue;
        if (errno != EINPROGRESS) return;
        pollfd ready{fd, POLLOUT, 0};
        holding_ = poll(&ready, 1, 500) == 0;
    }
}

BlackHoleListener::~BlackHoleListener()
{
    for (int fd : fillers_) close(fd);
    if (listenFd_ >= 0) close(listenFd_);
}

} // namespace movira::test
