#pragma once
// A scripted HTTP server on loopback for the tests. It records every request
// (request line, header lines in order, body) and answers from a script: a
// reply per path, one-shot replies taken in order, or a default reply.
// With HttpReply::Silent() as its default it is a raw TCP peer that accepts
// and never reads or writes (RTMP and RTSP time-out tests).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace movira::test {

struct HttpRequest {
    std::string requestLine; // "POST /path HTTP/1.1"
    std::string method;
    std::string target;      // as sent: "/a?b" or, through a proxy, "http://host/a?b"
    std::string path;        // target without scheme, host and query
    std::vector<std::string> headerLines; // as sent, in order, without CRLF
    std::string body;

    // Value of the first header with this name (case-insensitive), or "".
    std::string Header(const std::string &name) const;
};

struct HttpReply {
    enum class Framing {
        ContentLength, // Content-Length, then close
        Chunked,       // Transfer-Encoding: chunked, one chunk per piece
        NoLength,      // no length; the close ends the body
        HoldOpen,      // no length; the connection stays open after the body
    };
    enum class Action {
        Answer,
        Silent,          // accept, never read or write, hold the connection
        CloseNoAnswer,   // read the request, close without a byte
        EndlessHeaderLines, // a status line, then header lines for ever (one per `pause`)
        EndlessHeaderLine,  // a status line, then one header line that never ends
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // extra header lines
    std::string body;
    Framing framing = Framing::ContentLength;
    Action action = Action::Answer;
    std::chrono::milliseconds delay{0};  // before the status line
    std::size_t pieceSize = 0;           // body written in pieces of this size (0: one write)
    std::chrono::milliseconds pause{0};  // between pieces
    std::optional<std::size_t> resetAfter; // bytes of body sent, then a reset (RST)
    bool ranges = false;                 // honour "Range: bytes=A-[B]" with 206
    std::chrono::milliseconds headByteGap{0}; // status line and headers sent a byte at a time

    static HttpReply Text(int status, std::string body, std::string contentType = "text/plain");
    // A file's bytes with Content-Length and byte ranges; empty body if unreadable.
    static HttpReply File(const std::string &path, std::string contentType = "application/octet-stream");
    static HttpReply Silent();
    static HttpReply CloseNoAnswer();
    // Heads that never end, as hostile servers send them: each new byte keeps
    // a per-read time-out from expiring.
    static HttpReply TrickledHead(std::chrono::milliseconds gap);
    static HttpReply EndlessHeaderLines();
    static HttpReply EndlessHeaderLine();
    // HLS playlists of segment names, each `segmentSeconds` long.
    static std::string VodPlaylist(const std::vector<std::string> &segments, double segmentSeconds);
    static std::string LivePlaylist(const std::vector<std::string> &segments, double segmentSeconds,
                                    int mediaSequence);
};

class HttpServer {
public:
    // Listens on address:port (port 0: an ephemeral one).
    explicit HttpServer(HttpReply defaultReply = HttpReply::Text(404, "not found"),
                        std::string address = "127.0.0.1", int port = 0);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    bool Listening() const { return listenFd_ >= 0; }
    int Port() const { return port_; }
    // "http://127.0.0.1:PORT" + path
    std::string Url(const std::string &path = "/") const;

    // The reply for a path (matched with its query first, then without).
    void Route(const std::string &path, HttpReply reply);
    // One-shot replies, used in order before routes and the default.
    void Enqueue(HttpReply reply);
    void SetDefault(HttpReply reply);

    std::vector<HttpRequest> Requests() const;
    std::size_t RequestCount() const;
    int Connections() const;
    // Waits until `count` requests have come in.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void AcceptLoop();
    void Serve(int client);
    HttpReply PickReply(const HttpRequest &request);
    bool Sleep(std::chrono::milliseconds period); // false once stopping

    std::string address_;
    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    int connections_ = 0;
    HttpReply defaultReply_;
    std::map<std::string, HttpReply> routes_;
    std::deque<HttpReply> queue_;
    std::vector<HttpRequest> requests_;
    std::vector<int> clients_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace movira::test
