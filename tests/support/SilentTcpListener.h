#pragma once
// A TCP listener on 127.0.0.1 that accepts connections and never answers;
// it holds an opening until the client's own time-out ends it. Given a reply,
// it answers every connection with it once a request has come in, then closes.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace movira::test {

class SilentTcpListener {
public:
    explicit SilentTcpListener(std::string reply = {});
    ~SilentTcpListener();
    SilentTcpListener(const SilentTcpListener &) = delete;
    SilentTcpListener &operator=(const SilentTcpListener &) = delete;

    int Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }

private:
    void Answer(int client);

    std::string reply_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> clients_;
    std::thread thread_;
};

// A loopback port on which nothing listens (connections are refused).
int RefusedPort();

} // namespace movira::test
