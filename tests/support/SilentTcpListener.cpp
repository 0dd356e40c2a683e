/*
 * Runs one background thread that polls a loopback socket, counts each accepted connection, and
 * then either parks the descriptor or answers it. Connections are served one after another on that
 * thread, so a client that is slow in Answer delays the next accept. The destructor stops and
 * joins the thread before it closes a descriptor.
 */
#include "SilentTcpListener.h"

#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace movira::test {

SilentTcpListener::SilentTcpListener(std::string reply) : reply_(std::move(reply))
{
    listenFd_ = BindLoopbackSocket("127.0.0.1", 0, 16, port_);
    if (listenFd_ < 0) return;
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            pollfd p{listenFd_, POLLIN, 0};
            // The 50 ms time-out lets an idle thread look at stop_ again, so destruction does not
            // wait for a connection.
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept(listenFd_, nullptr, nullptr);
            if (client < 0) continue;
            accepted_ += 1;
            if (reply_.empty()) {
                clients_.push_back(client); // kept open, never read or written
            } else {
                Answer(client);
            }
        }
    });
}

void SilentTcpListener::Answer(int client)
{
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 2000) > 0) {
        char request[4096];
        (void)!read(client, request, sizeof request);
        size_t sent = 0;
        while (sent < reply_.size()) {
            ssize_t n = send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    shutdown(client, SHUT_RDWR);
    close(client);
}

SilentTcpListener::~SilentTcpListener()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // The join above makes it possible to read clients_ without a lock.
    for (int fd : clients_) close(fd);
    if (listenFd_ >= 0) close(listenFd_);
}

int RefusedPort()
{
    int port = 0;
    int fd = BindLoopbackSocket("127.0.0.1", 0, 0, port); // bound but not listening: connects are refused
    if (fd >= 0) close(fd);
    return port;
}

} // namespace movira::test
