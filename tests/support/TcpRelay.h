#pragma once
// A TCP relay on loopback in front of a server (nginx's RTMP port, say).
// While held, what the server sends is read and kept back; on release it goes
// to the client at once, as a burst, so a live player's delay grows.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace movira::test {

class TcpRelay {
public:
    // Listens on listenAddress:listenPort (port 0: a free one).
    TcpRelay(std::string targetAddress, int targetPort, const std::string &listenAddress = "127.0.0.1",
             int listenPort = 0);
    ~TcpRelay();
    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    bool Listening() const { return listenFd_ >= 0; }
    int Port() const { return port_; }
    void Hold(bool hold) { held_ = hold; }
    // Bytes from the server not yet passed on (over all connections).
    std::size_t HeldBytes() const { return heldBytes_.load(); }
    int Connections() const { return connections_.load(); }

private:
    void AcceptLoop();
    void Relay(int client, int server);

    std::string targetAddress_;
    int targetPort_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};
    std::atomic<std::size_t> heldBytes_{0};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace movira::test
