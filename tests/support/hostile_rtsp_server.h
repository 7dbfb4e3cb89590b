#pragma once
// Test support: an RTSP server on 127.0.0.1 that misbehaves on purpose. Each accepted connection
// runs the test's script on a thread of its own; the script reads requests and answers (or not)
// through HostileConnection. Everything it waits on is bounded, and the destructor ends every
// connection and joins every thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {

class HostileConnection {
public:
    HostileConnection(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}

    // One request: the header block and a Content-Length body. false when the peer closed, the
    // server stops, or nothing whole came within timeoutMs.
    bool ReadRequest(std::string* request, int timeoutMs = 5000);
    bool Send(const std::string& bytes);
    // One byte per interval until all is sent or the server stops; false when sending failed.
    bool Dribble(const std::string& bytes, int intervalMs);
    // Waits until the peer closes or the server stops, whichever comes first.
    void HoldOpen();
    bool Stopping() const { return stop_->load(); }

    // CSeq of a request, "0" when it has none.
    static std::string CSeq(const std::string& request);
    static std::string Method(const std::string& request);
    // "RTSP/1.0 <status>\r\nCSeq: <n>\r\n" followed by extra headers and the blank line.
    static std::string Reply(const std::string& request, const std::string& status,
                             const std::string& headers = "", const std::string& body = "");

private:
    int fd_;
    const std::atomic<bool>* stop_;
    std::string buffer_;
};

// The answers of a well-behaved camera with one H.264 track, for scripts that break only a part of
// the session: DESCRIBE (with `sdp`, default: one H.264 track), SETUP over whatever transport was
// asked (interleaved channels 0-1), PLAY, and 200 to everything else.
std::string HostileCameraReply(const std::string& request, const std::string& sdp = "");
std::string HostileCameraSdp();

class HostileRtspServer {
public:
    using Script = std::function<void(HostileConnection&)>;

    explicit HostileRtspServer(Script script);
    ~HostileRtspServer();
    HostileRtspServer(const HostileRtspServer&) = delete;
    HostileRtspServer& operator=(const HostileRtspServer&) = delete;

    uint16_t Port() const { return port_; }
    int Connections() const { return connections_.load(); }
    // Ends every connection and joins every thread.
    void Stop();

private:
    void Accept();

    Script script_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

}  // namespace kavro::test
