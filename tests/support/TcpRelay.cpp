/*
 * Accepts clients on one thread, opens a connection to the target for each, and gives every such
 * pair a worker thread running Relay. Client bytes are forwarded straight away, while server bytes
 * pass through a per-connection buffer that the shared held_ flag can block. The destructor sets
 * stop_, which all the loops poll.
 */
#include "TcpRelay.h"

#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace movira::test {

TcpRelay::TcpRelay(std::string targetAddress, int targetPort, const std::string &listenAddress, int listenPort)
    : targetAddress_(std::move(targetAddress)), targetPort_(targetPort)
{
    int fd = BindLoopbackSocket(listenAddress, listenPort, 16, port_);
    if (fd < 0) return;
    listenFd_ = fd;
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpRelay::~TcpRelay()
{
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor is joined first, so workers_ can no longer grow while it is walked here.
    for (auto &worker : workers_) worker.join();
    if (listenFd_ >= 0) close(listenFd_);
}

void TcpRelay::AcceptLoop()
{
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
        inet_pton(AF_INET, targetAddress_.c_str(), &addr.sin_addr);
        if (server < 0 || connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            if (server >= 0) close(server);
            close(client);
            continue;
        }
        // Counted only after the target accepted, so a client dropped above does not show in
        // Connections().
        connections_ += 1;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, client, server] { Relay(client, server); });
    }
}

void TcpRelay::Relay(int client, int server)
{
    std::string pending; // from the server, not yet sent to the client
    char buffer[65536];
    bool serverOpen = true; // after the server's end, what it sent is still passed on
    while (!stop_) {
        bool release = !held_ && !pending.empty();
        // While held, the connection stays open even after the server's end, so the client sees
        // neither the kept bytes nor the close before release.
        if (!serverOpen && !release && !held_) break; // all passed on
        // POLLOUT is asked for only when there is something to release, as a writable socket would
        // otherwise wake poll constantly. The server's descriptor becomes -1 after its end, which
        // poll ignores.
        pollfd p[2] = {{client, static_cast<short>(POLLIN | (release ? POLLOUT : 0)), 0},
                       {serverOpen ? server : -1, POLLIN, 0}};
        // The 20 ms time-out is how a change of held_ or stop_ gets noticed on a quiet connection.
        if (poll(p, 2, 20) < 0) break;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break; // the client is gone
            if (n > 0 && serverOpen && send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) serverOpen = false;
        }
        if (serverOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) {
                serverOpen = false;
            } else {
                pending.append(buffer, static_cast<size_t>(n));
                heldBytes_ += static_cast<size_t>(n);
            }
        }
        if ((p[0].revents & POLLOUT) && !held_ && !pending.empty()) {
            ssize_t n = send(client, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                pending.erase(0, static_cast<size_t>(n));
                heldBytes_ -= static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                break;
            }
        }
    }
    // Takes back what this connection never delivered, so the total over all connections stays
    // right.
    heldBytes_ -= pending.size();
    close(client);
    close(server);
}

} // namespace movira::test
