/*
 * Runs a scripted HTTP/1.1 server with one acceptor thread and one worker thread per accepted
 * connection. A worker reads one request, records it, wakes the waiters, picks a reply and plays
 * it out with the delays, framing or cut-off that the reply asks for, then closes the connection.
 * The request log, routes, reply queue, open clients and stop flag are shared under mutex_, and
 * changed_ signals both new requests and the stop. The destructor sets stopping_, which ends the
 * waits of the workers, and then joins the threads.
 */
#include "HttpServer.h"

#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <strings.h>

namespace movira::test {

namespace {

bool SendAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        // send may take only part of the buffer, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error; without it SIGPIPE
        // would by default end the test process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string &text) { return SendAll(fd, text.data(), text.size()); }

const char *Reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// "http://host:port/a?b" -> "/a?b"; origin-form targets stay as they are.
std::string StripOrigin(const std::string &target)
{
    auto scheme = target.find("://");
    if (target.empty() || target[0] == '/' || scheme == std::string::npos) return target;
    auto slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

std::string Playlist(const std::vector<std::string> &segments, double seconds, int sequence, bool vod)
{
    char line[128];
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
    // The target duration is a whole number, rounded up so that no segment is longer than it: 2.5
    // s segments give 3 here and "2.500" in their EXTINF lines.
    std::snprintf(line, sizeof line, "#EXT-X-TARGETDURATION:%d\n#EXT-X-MEDIA-SEQUENCE:%d\n",
                  static_cast<int>(std::ceil(seconds)), sequence);
    text += line;
    if (vod) text += "#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (const auto &segment : segments) {
        std::snprintf(line, sizeof line, "#EXTINF:%.3f,\n", seconds);
        text += line + segment + "\n";
    }
    // Without this end mark a player takes the playlist for a live one and loads it again for new
    // segments.
    if (vod) text += "#EXT-X-ENDLIST\n";
    return text;
}

} // namespace

std::string HttpRequest::Header(const std::string &name) const
{
    for (const auto &line : headerLines) {
        auto colon = line.find(':');
        // Comparing the colon's position with the length of the name rules out names that merely
        // begin alike: "Range" does not match "Range-Unit: x".
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
            auto value = line.find_first_not_of(" \t", colon + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return {};
}

HttpReply HttpReply::Text(int status, std::string body, std::string contentType)
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", std::move(contentType));
    return reply;
}

HttpReply HttpReply::File(const std::string &path, std::string contentType)
{
    std::ifstream in(path, std::ios::binary);
    // The bytes are read once, here, so a later change to the file does not reach a reply that was
    // already made.
    HttpReply reply = Text(200, std::string(std::istreambuf_iterator<char>(in), {}), std::move(contentType));
    reply.ranges = true;
    return reply;
}

HttpReply HttpReply::Silent()
{
    HttpReply reply;
    reply.action = Action::Silent;
    return reply;
}

HttpReply HttpReply::CloseNoAnswer()
{
    HttpReply reply;
    reply.action = Action::CloseNoAnswer;
    return reply;
}

HttpReply HttpReply::TrickledHead(std::chrono::milliseconds gap)
{
    HttpReply reply = Text(404, "not found");
    reply.headByteGap = gap;
    return reply;
}

HttpReply HttpReply::EndlessHeaderLines()
{
    HttpReply reply;
    reply.action = Action::EndlessHeaderLines;
    reply.pause = std::chrono::milliseconds(20);
    return reply;
}

HttpReply HttpReply::EndlessHeaderLine()
{
    HttpReply reply = EndlessHeaderLines();
    reply.action = Action::EndlessHeaderLine;
    return reply;
}

std::string HttpReply::VodPlaylist(const std::vector<std::string> &segments, double segmentSeconds)
{
    return Playlist(segments, segmentSeconds, 0, true);
}

std::string HttpReply::LivePlaylist(const std::vector<std::string> &segments, double segmentSeconds,
                                    int mediaSequence)
{
    return Playlist(segments, segmentSeconds, mediaSequence, false);
}

HttpServer::HttpServer(HttpReply defaultReply, std::string address, int port)
    : address_(std::move(address)), defaultReply_(std::move(defaultReply))
{
    int fd = BindLoopbackSocket(address_, port, 64, port_);
    // On failure listenFd_ stays -1 and no thread starts; Listening() reports it, and the
    // destructor then has nothing to join or close.
    if (fd < 0) return;
    // Set before the thread starts, because AcceptLoop polls listenFd_ without taking the lock.
    listenFd_ = fd;
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // shutdown wakes a worker that is blocked in send, which the stop flag alone would not do.
        // Closing is left to the worker, which still uses the descriptor.
        for (int fd : clients_) shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    // The acceptor goes first because it is the thread that appends to workers_; once it has
    // ended, the loop below can walk the vector without the lock. mutex_ must be free here, since
    // the workers take it on their way out.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto &worker : workers_) worker.join();
    if (listenFd_ >= 0) close(listenFd_);
}

std::string HttpServer::Url(const std::string &path) const
{
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

void HttpServer::Route(const std::string &path, HttpReply reply)
{
    std::lock_guard lock(mutex_);
    routes_.insert_or_assign(path, std::move(reply));
}

void HttpServer::Enqueue(HttpReply reply)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void HttpServer::SetDefault(HttpReply reply)
{
    std::lock_guard lock(mutex_);
    defaultReply_ = std::move(reply);
}

std::vector<HttpRequest> HttpServer::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpServer::RequestCount() const
{
    std::lock_guard lock(mutex_);
    return requests_.size();
}

int HttpServer::Connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

bool HttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // The count runs from the server's start, not from this call, so requests that are already
    // recorded satisfy it at once. The result is false if the time runs out first.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool HttpServer::Sleep(std::chrono::milliseconds period)
{
    std::unique_lock lock(mutex_);
    // wait_for yields true as soon as stopping_ is set, hence the negation. A period of zero does
    // not wait but still reports a stop.
    return !changed_.wait_for(lock, period, [this] { return stopping_; });
}

void HttpServer::AcceptLoop()
{
    for (;;) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit bounds how long a stop can go unnoticed while no client connects.
        int ready = poll(&p, 1, 50);
        // Held from the check of stopping_ until the worker is stored. The destructor therefore
        // either finds the new client in clients_ and shuts it down, or has set the flag before
        // the accept and ends the loop.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (ready <= 0) continue;
        int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        connections_ += 1;
        clients_.push_back(client);
        workers_.emplace_back([this, client] { Serve(client); });
    }
}

HttpReply HttpServer::PickReply(const HttpRequest &request)
{
    std::lock_guard lock(mutex_);
    // A queued reply goes to whichever request comes next, whatever its path, and is used up by
    // it.
    if (!queue_.empty()) {
        HttpReply reply = std::move(queue_.front());
        queue_.pop_front();
        return reply;
    }
    // With routes for "/a?b" and "/a", a request for "/a?b" gets the first and one for "/a?c"
    // falls back to the second. The reply is returned as a copy, so Serve can use it without the
    // lock while a test changes the routes.
    std::string withQuery = StripOrigin(request.target);
    if (auto it = routes_.find(withQuery); it != routes_.end()) return it->second;
    if (auto it = routes_.find(request.path); it != routes_.end()) return it->second;
    return defaultReply_;
}

void HttpServer::Serve(int client)
{
    // Each way out of Serve passes through here exactly once, as this closes the descriptor.
    // Erasing and closing under one lock keeps the destructor from shutting down a number that the
    // system has since given to another socket. With hold set, the connection stays open until the
    // server stops.
    auto finish = [&](bool hold) {
        std::unique_lock lock(mutex_);
        if (hold) changed_.wait(lock, [this] { return stopping_; });
        std::erase(clients_, client);
        close(client);
    };
    // Appends what one recv delivers and returns true; returns false on a stop, at the end of the
    // stream and on an error. Polling in 50 ms steps lets a stop through while the client sends
    // nothing.
    auto receive = [&](std::string &into) {
        for (;;) {
            pollfd p{client, POLLIN, 0};
            int ready = poll(&p, 1, 50);
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return false;
            }
            if (ready <= 0) continue;
            char buffer[16384];
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            into.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
    };

    {
        std::unique_lock lock(mutex_);
        // Decided before anything is read, so such a connection counts in Connections() but leaves
        // no entry in Requests(). A Silent reply from the queue or a route takes effect further
        // down, after its request was read and recorded.
        if (queue_.empty() && routes_.empty() && defaultReply_.action == HttpReply::Action::Silent) {
            // finish locks the same mutex, which is not recursive, so holding it here would
            // deadlock.
            lock.unlock();
            return finish(true); // a raw peer that never reads
        }
    }

    std::string data;
    std::size_t headEnd;
    // The whole buffer is searched after each read because the blank line may be split between two
    // reads. A head that has passed 65536 bytes without one is dropped unanswered.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > 65536 || !receive(data)) return finish(false);
    }
    HttpRequest request;
    std::size_t pos = 0;
    while (pos < headEnd) {
        // The last header line ends at headEnd itself, which makes pos headEnd + 2 and stops the
        // loop before the blank line.
        std::size_t eol = data.find("\r\n", pos);
        std::string line = data.substr(pos, eol - pos);
        if (request.requestLine.empty()) request.requestLine = line;
        else request.headerLines.push_back(line);
        pos = eol + 2;
    }
    auto space1 = request.requestLine.find(' ');
    auto space2 = request.requestLine.find(' ', space1 + 1);
    request.method = request.requestLine.substr(0, space1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    // Without a second space the length is huge and substr takes the rest of the line.
    if (space1 != std::string::npos) request.target = request.requestLine.substr(space1 + 1, space2 - space1 - 1);
    request.path = StripOrigin(request.target).substr(0, StripOrigin(request.target).find('?'));

    // Such a client may hold its body back until it gets this interim answer, so it has to go out
    // before the body is read.
    if (strcasecmp(request.Header("Expect").c_str(), "100-continue") == 0) SendAll(client, "HTTP/1.1 100 Continue\r\n\r\n");
    // A missing header gives "", which strtoul turns into 0, so the request has no body.
    std::size_t bodyLength = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
    request.body = data.substr(headEnd + 4);
    // Part of the body may have arrived with the head; this reads the remainder. If the client
    // closes early, the shorter body is still recorded, and bytes beyond the announced length are
    // cut off below.
    while (request.body.size() < bodyLength && receive(request.body)) {
    }
    request.body.resize(std::min(request.body.size(), bodyLength));
    {
        // Recorded before the reply is picked, so a test can wait for a request whose answer is
        // delayed or never comes.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    changed_.notify_all();

    HttpReply reply = PickReply(request);
    if (reply.action == HttpReply::Action::Silent) return finish(true);
    if (reply.action == HttpReply::Action::CloseNoAnswer) return finish(false);
    if (!Sleep(reply.delay)) return finish(false);
    if (reply.action == HttpReply::Action::EndlessHeaderLines || reply.action == HttpReply::Action::EndlessHeaderLine) {
        const bool oneLine = reply.action == HttpReply::Action::EndlessHeaderLine;
        if (!SendAll(client, oneLine ? "HTTP/1.1 200 OK\r\nX-Filler: " : "HTTP/1.1 200 OK\r\n")) return finish(false);
        // Runs until the server stops or a send fails because the client has gone.
        for (int n = 0; Sleep(reply.pause); ++n) {
            const std::string piece = oneLine ? std::string(64, 'a') : "X-Filler-" + std::to_string(n) + ": a\r\n";
            if (!SendAll(client, piece)) break;
        }
        return finish(false);
    }

    std::string body = std::move(reply.body);
    std::string head;
    int status = reply.status;
    unsigned long first = 0, last = 0;
    std::string range = request.Header("Range");
    // For a body of 1000 bytes, "bytes=200-" converts only the first number; the trailing '-' then
    // sets last to 999, and 800 bytes go out as "bytes 200-999/1000". A last beyond the end is
    // clamped the same way, while a first of 1000 gives 416 with an empty body. range.back() needs
    // a non-empty string, which a successful sscanf guarantees.
    if (reply.ranges && status == 200 && std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) >= 1) {
        if (range.back() == '-' || last >= body.size()) last = body.size() ? body.size() - 1 : 0;
        if (first >= body.size() || first > last) {
            status = 416;
            head += "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
            body.clear();
        } else {
            status = 206;
            head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                    std::to_string(body.size()) + "\r\n";
            body = body.substr(first, last - first + 1);
        }
    }
    // The status line is put in front only now, because the range decides between 200, 206 and
    // 416.
    head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + head;
    for (const auto &[name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.ranges) head += "Accept-Ranges: bytes\r\n";
    if (reply.framing == HttpReply::Framing::ContentLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (reply.framing == HttpReply::Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
    if (reply.framing != HttpReply::Framing::HoldOpen) head += "Connection: close\r\n";
    head += "\r\n";
    if (reply.headByteGap.count() > 0) {
        for (char c : head)
            if (!SendAll(client, &c, 1) || !Sleep(reply.headByteGap)) return finish(false);
    } else if (!SendAll(client, head)) {
        return finish(false);
    }

    std::size_t piece = reply.pieceSize ? reply.pieceSize : std::max<std::size_t>(body.size(), 1);
    // A body of 10 bytes with pieceSize 4 goes out as 4, 4 and 2; with resetAfter 6 it goes out as
    // 4 and 2. Content-Length was taken from the full body, so the client still expects 10.
    std::size_t limit = reply.resetAfter ? std::min(*reply.resetAfter, body.size()) : body.size();
    for (std::size_t sent = 0; sent < limit;) {
        if (sent > 0 && !Sleep(reply.pause)) return finish(false);
        std::size_t n = std::min(piece, limit - sent);
        bool ok = true;
        if (reply.framing == HttpReply::Framing::Chunked) {
            char size[32];
            // Chunk sizes are hexadecimal: a piece of 26 bytes is announced as "1a".
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            ok = SendAll(client, size) && SendAll(client, body.data() + sent, n) && SendAll(client, "\r\n");
        } else {
            ok = SendAll(client, body.data() + sent, n);
        }
        if (!ok) return finish(false);
        sent += n;
    }
    // Returns before the closing chunk and the drain, so a chunked body that is reset stays
    // without its end mark.
    if (reply.resetAfter) {
        linger hard{1, 0}; // close with RST in place of FIN
        setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return finish(false);
    }
    // A chunk of size zero marks the end of a chunked body.
    if (reply.framing == HttpReply::Framing::Chunked) SendAll(client, "0\r\n\r\n");
    if (reply.framing == HttpReply::Framing::HoldOpen) return finish(true);

    // Half-close and drain, so that unread client bytes do not turn the close into a reset.
    shutdown(client, SHUT_WR);
    std::string rest;
    // Ends when the client closes or the server stops, and after 40 reads or 1 MiB at the latest
    // if the client keeps sending.
    for (int i = 0; i < 40 && rest.size() < 1 << 20 && receive(rest); ++i) {
    }
    finish(false);
}

} // namespace movira::test
