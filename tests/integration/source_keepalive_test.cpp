/*
 * Checks that a live client keeps an RTSP session alive with OPTIONS requests when no camera event
 * channel is available. PlainServer listens on a free loopback port, and an acceptor thread starts
 * one worker thread per connection. Each worker answers every request with 200 OK and a two-second
 * session, closes any connection that begins with "CMD:", and counts the keep-alives and
 * registrations in atomic counters that the test reads. The test runs once per transport and
 * expects one registration attempt, at least two keep-alives and no change of state.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "support/source_live_client.h"

namespace kavro {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// Holds one H.264 video track with payload type 96 and control trackID=1; DESCRIBE returns it with
// a matching Content-Length.
const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Live\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";

// A plain RTSP server (no camera event channel: such connections are closed at once) with a
// short session time-out. Over TCP it keeps the connection busy with RTCP-channel frames after
// PLAY; every OPTIONS request is counted.
class PlainServer {
public:
    // Binding port 0 lets the kernel choose a free port, which getsockname then reads back; a
    // failure is only reported, and the constructor carries on.
    PlainServer() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listenFd_, 8) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            ADD_FAILURE() << "cannot listen";
        port_ = ntohs(sa.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    // Setting stop_ first makes the acceptor and the workers leave their loops within one poll
    // time-out (20 or 50 ms). The acceptor is joined before the workers because it alone appends
    // to workers_.
    ~PlainServer() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listenFd_);
    }
    uint16_t Port() const { return port_; }
    int Options() const { return options_; }
    int Registrations() const { return registrations_; }

private:
    void Accept() {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd >= 0) workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // Returns the text between "CSeq: " and the next CRLF, so "CSeq: 3\r\n" gives "3". A request
    // without the header gives "0".
    static std::string CSeq(const std::string& request) {
        size_t p = request.find("CSeq: ");
        return p == std::string::npos ? "0" : request.substr(p + 6, request.find("\r\n", p) - p - 6);
    }

    // Bytes build up in pending, and one complete request (ending at the first blank line) is
    // answered per pass before more is read. While playing over TCP, the same loop sends the timed
    // frames.
    void Serve(int fd) {
        std::string pending;
        bool playing = false;
        auto lastFrame = Clock::now();
        while (!stop_) {
            // A connection whose first bytes are "CMD:" is the client's event-channel attempt; it
            // is counted and closed at once.
            if (pending.rfind("CMD:", 0) == 0) {
                ++registrations_;
                break;
            }
            size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string request = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
                std::string method = request.substr(0, request.find(' '));
                std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + CSeq(request) + "\r\n";
                if (method == "DESCRIBE") {
                    reply +=
                        "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(kSdp.size()) +
                        "\r\n\r\n" + kSdp;
                } else {
                    // Every reply except DESCRIBE names session 4242 with a 2 s time-out, which
                    // sets the keep-alive interval the test expects.
                    reply += "Session: 4242;timeout=2\r\n\r\n";
                }
                // Only OPTIONS requests that carry the session header count as keep-alives.
                if (method == "OPTIONS" && request.find("Session: 4242\r\n") != std::string::npos) ++options_;
                // tcp_ is shared by all workers, so the transport of the most recent SETUP
                // decides.
                if (method == "SETUP") tcp_ = request.find("RTP/AVP/TCP") != std::string::npos;
                if (method == "PLAY") playing = true;
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                continue;
            }
            if (playing && tcp_ && Clock::now() - lastFrame > std::chrono::milliseconds(200)) {
                // An interleaved frame: '$', channel 1, a big-endian length of 4 and 4 payload
                // bytes, 8 bytes in all. It is sent every 200 ms, so the client must separate
                // replies from frames.
                static const char kRtcp[] = {'$', 1, 0, 4, 'a', 'b', 'c', 'd'};
                ::send(fd, kRtcp, 8, MSG_NOSIGNAL);
                lastFrame = Clock::now();
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            char buf[2048];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero from recv means the peer closed the connection; a negative value is an error.
            // Either one ends this worker.
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    }

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> tcp_{false};
    std::atomic<int> options_{0};
    std::atomic<int> registrations_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

class KeepAlive : public ::testing::Test {
protected:
    // The library is started once for the whole suite, with SourceCollectNotification collecting
    // the notifications that the checks read.
    static void SetUpTestSuite() { ASSERT_TRUE(KAVRO_Startup(0, 0, SourceCollectNotification, 0)); }
    static void TearDownTestSuite() { KAVRO_Cleanup(); }
};

// Without the camera's event channel nothing else would keep the server's session alive.
TEST_F(KeepAlive, SessionIsKeptAliveWhenNoEventChannelRuns) {
    for (uint16_t transport : {0, 1}) {
        SCOPED_TRACE(TransportName(transport));
        KAVRO_SetWaitTime(5, 0, 1);
        PlainServer server;
        LiveClient client(transport, LoopbackAddress(server.Port()));
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(WaitForCode1(client.Handle(), {0}, 5000));
        // The server closes the event channel, and exactly one attempt at it is expected.
        EXPECT_TRUE(WaitUntil([&] { return server.Registrations() == 1; }, 2000));
        // Session time-out 2 s: one keep-alive a second.
        EXPECT_TRUE(WaitUntil([&] { return server.Options() >= 2; }, 3500));
        // The replies (swallowed between frames over TCP) do not disturb the session.
        const std::vector<int32_t> expected =
            transport == 0 ? std::vector<int32_t>{KAVRO_STATE_CONNECTED}
                           : std::vector<int32_t>{KAVRO_STATE_CONNECTING, KAVRO_STATE_CONNECTED};
        // Over UDP only CONNECTED is reported, and over TCP CONNECTING comes first. No further
        // notification may follow while the keep-alives run.
        EXPECT_EQ(Code1Arguments(client.Handle()), expected);
        EXPECT_EQ(client.handle.state.load(), KAVRO_STATE_CONNECTED);
        // The value Close returns must stay below 3000, which bounds how long the stop takes.
        EXPECT_LT(client.Close(), 3000);
    }
}

}  // namespace
}  // namespace kavro
