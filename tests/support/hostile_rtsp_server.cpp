/*
 * Runs a loopback RTSP server whose replies come from a test-supplied script. Each accepted
 * connection gets its own thread, which passes a HostileConnection to the script and shuts the
 * socket when the script returns. HostileConnection can read whole requests, send, dribble bytes
 * slowly or just hold the line. Each of its waits checks the shared stop flag at least every 100
 * ms, so Stop can end every thread. HostileCameraReply supplies a plain camera's answers for the
 * steps where a script does not misbehave.
 */
#include "support/hostile_rtsp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kavro::test {

namespace {

using Clock = std::chrono::steady_clock;

// Matches only a header that follows a line break, with exact case, and returns "" if it is
// absent. The value runs to the next CRLF or to the end of the text.
std::string HeaderValue(const std::string& request, const char* name) {
    const std::string key = std::string("\r\n") + name + ":";
    size_t p = request.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    while (p < request.size() && request[p] == ' ') ++p;
    return request.substr(p, request.find("\r\n", p) - p);
}

}  // namespace

bool HostileConnection::ReadRequest(std::string* request, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The body length counts from the blank line. A missing or unreadable Content-Length
        // counts as 0, and bytes beyond one request stay buffered for the next call.
        const size_t end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string headers = buffer_.substr(0, end + 4);
            const size_t body =
                static_cast<size_t>(std::atol(HeaderValue(headers, "Content-Length").c_str()));
            if (buffer_.size() >= headers.size() + body) {
                *request = buffer_.substr(0, headers.size() + body);
                buffer_.erase(0, headers.size() + body);
                return true;
            }
        }
        if (stop_->load()) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // Polls in steps of at most 100 ms, so both stop and the deadline are noticed.
        if (::poll(&p, 1, left < 100 ? static_cast<int>(left) : 100) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // The peer closing, or an error, ends the read with false even when a partial request is
        // buffered.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

bool HostileConnection::Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (stop_->load()) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; MSG_DONTWAIT
        // keeps a full socket from blocking past the stop check.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool HostileConnection::Dribble(const std::string& bytes, int intervalMs) {
    for (char c : bytes) {
        if (!Send(std::string(1, c))) return false;
        // Sleeps in 10 ms steps, so the pause rounds up: an interval of 25 ms waits 30 ms per
        // byte.
        for (int waited = 0; waited < intervalMs && !stop_->load(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stop_->load()) return false;
    }
    return true;
}

// Keeps the connection up, reading and discarding whatever arrives, until the peer closes or stop
// is set.
void HostileConnection::HoldOpen() {
    while (!stop_->load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return;  // requests are ignored from here on
    }
}

std::string HostileConnection::CSeq(const std::string& request) {
    const std::string v = HeaderValue(request, "CSeq");
    return v.empty() ? "0" : v;
}

std::string HostileConnection::Method(const std::string& request) {
    return request.substr(0, request.find(' '));
}

std::string HostileConnection::Reply(const std::string& request, const std::string& status,
                                     const std::string& headers, const std::string& body) {
    // The status line and echoed CSeq come first, with 0 when the request had none. headers must
    // already end in CRLF, and Content-Length is added only for a nonempty body.
    std::string r = "RTSP/1.0 " + status + "\r\nCSeq: " + CSeq(request) + "\r\n" + headers;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

std::string HostileCameraSdp() {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=hostile\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
}

std::string HostileCameraReply(const std::string& request, const std::string& sdp) {
    const std::string method = HostileConnection::Method(request);
    const std::string session = "Session: 4711;timeout=60\r\n";
    if (method == "DESCRIBE")
        return HostileConnection::Reply(request, "200 OK", "Content-Type: application/sdp\r\n",
                                        sdp.empty() ? HostileCameraSdp() : sdp);
    if (method == "SETUP") {
        const std::string transport = HeaderValue(request, "Transport");
        // A TCP transport is answered with interleaved channels 0-1; any other transport is echoed
        // back as requested.
        if (transport.find("TCP") != std::string::npos)
            return HostileConnection::Reply(request, "200 OK",
                                            session + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        return HostileConnection::Reply(request, "200 OK", session + "Transport: " + transport + "\r\n");
    }
    // OPTIONS gets no Session header; every other method gets the fixed session.
    return HostileConnection::Reply(request, "200 OK", method == "OPTIONS" ? "" : session);
}

HostileRtspServer::HostileRtspServer(Script script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the kernel pick a port, which getsockname then reveals.
    // Any failure leaves the server with no learned port and no accept thread.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { Accept(); });
}

HostileRtspServer::~HostileRtspServer() { Stop(); }

void HostileRtspServer::Accept() {
    while (!stop_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // fds_ and threads_ are shared with Stop, hence the lock; the sockets stay open until Stop
        // closes them.
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] {
            HostileConnection c(fd, &stop_);
            script_(c);
            // The script is done with it: the client sees the end of the connection.
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

void HostileRtspServer::Stop() {
    stop_ = true;
    // The accept thread is joined first, so no connection thread can be added after the swap.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    // Joined without holding the lock.
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Sockets are closed only after every thread using them has ended, so no descriptor is reused
    // under a running script.
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    // A second Stop, as from the destructor after an explicit call, finds nothing to join or
    // close.
    listenFd_ = -1;
}

}  // namespace kavro::test
