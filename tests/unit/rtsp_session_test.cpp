/*
 * Exercises RtspSession against a scripted RTSP server on loopback. Each test starts a
 * ScriptedServer whose script picks the reply to each request, and builds a Client that ties a
 * ClientHandle to a session with free UDP ports. It runs the handshake and compares the requests
 * the server recorded with what the session must send. Camera builds the usual script (optional
 * Digest challenge, a description, Session and Transport headers, bytes behind the PLAY reply,
 * replies cut into pieces), and most cases change one of its fields. The server runs on its own
 * thread; Finish stops it and returns every request in arrival order, so tests call it after
 * closing the client's sockets. Further tests read failure reasons and texts, URL building, the
 * UDP port search, keep-alive and teardown, socket handling per transport, and shutdown from
 * another thread.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientHandle.h"
#include "source/Digest.h"
#include "source/RtspSession.h"
#include "support/source_live_client.h"

namespace kavro {
namespace {

using Clock = std::chrono::steady_clock;

// What the scripted camera sends back for one request: pieces sent one by one with a pause
// between them (so the client sees separate receives); no pieces: no answer at all.
struct Reply {
    // Each piece goes out in its own send call; a reply with an empty list leaves the request
    // unanswered, which the timeout cases rely on.
    std::vector<std::string> pieces;
};

// An RTSP server on loopback that accepts one connection, records each request and answers
// it from a script.
class ScriptedServer {
public:
    using Script = std::function<Reply(const std::string& request)>;

    // Binds to port 0, so the kernel picks a free port, and reads it back with getsockname. On any
    // failure it records a test failure and returns without a thread, leaving port_ at 0.
    explicit ScriptedServer(Script script, bool ipv6 = false) : script_(std::move(script)) {
        listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 sa6{};
        sa6.sin6_family = AF_INET6;
        sa6.sin6_addr = in6addr_loopback;
        // getsockname writes into the same struct that was bound, so the port read below comes
        // from whichever of sa or sa6 matches the family.
        sockaddr* address = ipv6 ? reinterpret_cast<sockaddr*>(&sa6) : reinterpret_cast<sockaddr*>(&sa);
        socklen_t len = ipv6 ? sizeof sa6 : sizeof sa;
        // A backlog of 1 suits Run, which accepts a single connection. The short-circuit skips
        // bind when socket() failed.
        if (listenFd_ < 0 || ::bind(listenFd_, address, len) != 0 || ::listen(listenFd_, 1) != 0 ||
            getsockname(listenFd_, address, &len) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        // Both sin_port and sin6_port are in network byte order, hence ntohs.
        port_ = ntohs(ipv6 ? sa6.sin6_port : sa.sin_port);
        // The thread starts last, once listenFd_ and port_ are set, because Run reads listenFd_
        // straight away.
        thread_ = std::thread([this] { Run(); });
    }
    // Finish may already have run. A second call finds the thread not joinable and listenFd_ at
    // -1, so it only returns the recorded requests again.
    ~ScriptedServer() { Finish(); }

    uint16_t Port() const { return port_; }

    // Stops the server (after taking what is still arriving) and returns every request.
    std::vector<std::string> Finish() {
        // Run checks stop_ only on quiet polls, so setting it lets the server finish answering
        // requests already in flight before join returns.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        // Run appends to requests_ under this mutex; the copy returned is a snapshot in arrival
        // order.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void Run() {
        // One 15-second deadline bounds both accepting and serving. If no client connects in time,
        // Run returns and only the listening socket remains for Finish to close.
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        int fd = -1;
        while (fd < 0 && Clock::now() < deadline && !stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            // The 20 ms poll timeout lets the loop re-check stop_ and the deadline without
            // blocking in accept.
            if (::poll(&p, 1, 20) == 1) fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0) return;
        int one = 1;
        // Without Nagle's delay, each piece leaves as soon as it is sent. Together with the 10 ms
        // pauses, this lets the client see separate receives.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string pending;
        int quietPolls = 0;
        while (Clock::now() < deadline) {
            // A request ends at its first blank line. Bodies are not read, and the client's
            // requests here carry none. Complete requests already in pending are answered before
            // polling again, so two requests arriving in one receive are handled in order.
            size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string request = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                // The script runs outside the lock, so a slow script never holds up Finish's copy
                // of the list.
                Reply reply = script_(request);
                for (size_t i = 0; i < reply.pieces.size(); ++i) {
                    // The pause comes only between pieces. A single-piece reply goes out at once.
                    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    const std::string& piece = reply.pieces[i];
                    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of
                    // raising SIGPIPE. A short or failed send drops the rest of that reply.
                    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(piece.size()))
                        break;
                }
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            // A poll error (r < 0) falls through to recv, whose result then ends the loop.
            int r = ::poll(&p, 1, 20);
            if (r == 0) {
                // Once asked to stop, wait a little for requests still on their way.
                if (stop_ && ++quietPolls > 5) break;
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 means the client closed the connection, and a negative value is an error. Either
            // ends serving, and the recorded requests stay.
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    }

    // Called on the server thread, once per complete request.
    Script script_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    // Written by the test thread in Finish and read by the server thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    // Each entry holds one request's full header text, including the closing blank line.
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Returns the text up to the first space. If there is no space, the whole request is returned,
// since substr(0, npos) takes everything.
std::string Method(const std::string& request) { return request.substr(0, request.find(' ')); }

// Returns the value after "CSeq: " up to the following CRLF, e.g. "CSeq: 12\r\n" gives "12", or an
// empty string when the header is missing.
std::string CSeqOf(const std::string& request) {
    size_t p = request.find("CSeq: ");
    return p == std::string::npos ? "" : request.substr(p + 6, request.find("\r\n", p) - p - 6);
}

// Builds a reply that echoes the request's CSeq. Each line in headers must already end in CRLF. A
// non-empty body adds an SDP Content-Type and its byte count as Content-Length, e.g. a 10-byte
// body gives "Content-Length: 10", before the blank line and the body.
std::string Response(const std::string& request, const std::string& status, const std::string& headers = "",
                     const std::string& body = "") {
    std::string text = "RTSP/1.0 " + status + "\r\nCSeq: " + CSeqOf(request) + "\r\n" + headers;
    if (!body.empty())
        text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Two media sections whose control attributes trackID=1 and trackID=2 become the SETUP URLs
// url/trackID=1 and url/trackID=2. The video section is H264 with parameter sets in its fmtp line,
// and the audio section is payload 8 with PCMA.
const std::string kSdpTwoTracks =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Live\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\n"
    "a=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n";

// One Digest challenge. The tests read its realm and nonce back through Client::Realm and
// Client::Nonce.
const std::string kChallenge = "WWW-Authenticate: Digest realm=\"IP Camera\", nonce=\"a1b2c3d4\"\r\n";

// A camera that behaves: optional Digest, the given description and Session header.
struct Camera {
    std::string sdp = kSdpTwoTracks;
    std::string challenge;  // empty: no authentication
    // The first SETUP reply gives the session id; later requests must echo only "12345678",
    // without the timeout parameter.
    std::string sessionHeader = "Session: 12345678;timeout=60\r\n";
    // Sent only with a 200 DESCRIBE reply; the tests use it for Server banners.
    std::string describeHeaders;
    std::string afterPlay;  // bytes sent right behind the PLAY reply, in the same send
    std::string transport = "Transport: RTP/AVP;unicast\r\n";  // of every SETUP reply
    size_t splitEvery = 0;                                     // cut every reply into pieces of this size

    // The Camera is copied into the lambda, so the script stays valid after a temporary such as
    // Camera() is gone. Methods other than DESCRIBE, SETUP and PLAY, such as OPTIONS and TEARDOWN,
    // get a plain 200 with the Session header.
    ScriptedServer::Script Script() const {
        Camera c = *this;
        return [c](const std::string& request) {
            std::string method = Method(request);
            std::string text;
            if (method == "DESCRIBE") {
                // Any "Authorization: Digest " header is accepted without checking its response
                // value. The digest itself is checked by comparing whole requests with
                // Client::Auth.
                if (!c.challenge.empty() && request.find("Authorization: Digest ") == std::string::npos)
                    text = Response(request, "401 Unauthorized", c.challenge);
                else
                    text = Response(request, "200 OK", c.describeHeaders, c.sdp);
            } else if (method == "SETUP") {
                // Every SETUP gets the same reply whatever the track, so both tracks share one
                // session id.
                text = Response(request, "200 OK", c.sessionHeader + c.transport);
            } else if (method == "PLAY") {
                // afterPlay is part of the same text, so it arrives in the same send as the reply
                // unless splitEvery cuts it.
                text = Response(request, "200 OK", c.sessionHeader) + c.afterPlay;
            } else {
                text = Response(request, "200 OK", c.sessionHeader);
            }
            Reply reply;
            // For example, splitEvery 23 and a 100-byte reply give pieces of 23, 23, 23, 23 and 8
            // bytes.
            if (c.splitEvery == 0) {
                reply.pieces.push_back(text);
            } else {
                for (size_t i = 0; i < text.size(); i += c.splitEvery)
                    reply.pieces.push_back(text.substr(i, c.splitEvery));
            }
            return reply;
        };
    }
};

// A free UDP port pair start for the media sockets (the fixed defaults may be in use on a
// shared machine; the search itself is tested separately).
uint16_t FreeUdpPort() {
    // Binds a UDP socket to port 0 on any address, reads the kernel's choice and closes it. The
    // port is free only at that moment, and errors are not checked. Ports of 60000 and above are
    // replaced by 40000.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    uint16_t port = ntohs(sa.sin_port);
    return port < 60000 ? port : 40000;
}

// handle is declared before session, so it is constructed before session's constructor receives
// its address.
struct Client {
    ClientHandle handle;
    RtspSession session{&handle};

    // The tests use transport 0 for UDP media (client_port in SETUP) and 1 for interleaved TCP;
    // OpenSockets refuses 2. The credentials default to admin/secret, and "secret" is what the
    // failure tests search for in the error texts.
    Client(uint16_t transport, uint16_t port, const char* user = "admin", const char* password = "secret") {
        handle.transport = transport;
        handle.channel = 1;
        std::strcpy(handle.host, "127.0.0.1");
        handle.port = port;
        std::strcpy(handle.userName, user);
        std::strcpy(handle.password, password);
        session.handshakeTimeoutMs = 2000;
        session.firstVideoPort = FreeUdpPort();
        session.firstAudioPort = FreeUdpPort();
    }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(handle.port) + "/1"; }
    // Builds the Authorization line the session should send, from the challenge the session itself
    // stored and from session.url, so it is meaningful only after the handshake. Only the method
    // differs between requests; the uri is always the presentation URL.
    std::string Auth(const char* method) const {
        char response[33];
        const std::string realm = Realm(), nonce = Nonce();
        DigestResponse(handle.userName, realm.c_str(), handle.password, response, nonce.c_str(), method,
                       session.url);
        return std::string("Authorization: Digest username=\"") + handle.userName + "\", realm=\"" + realm +
               "\", nonce=\"" + nonce + "\", uri=\"" + session.url + "\", response=\"" + response + "\"\r\n";
    }
    // Empty when the session holds no handshake state.
    std::string Realm() const {
        return session.Handshake() ? session.Handshake()->auth.Challenge().realm : std::string();
    }
    std::string Nonce() const {
        return session.Handshake() ? session.Handshake()->auth.Challenge().nonce : std::string();
    }
};

std::vector<std::string> FirstLinesWithCSeq(const std::vector<std::string>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.substr(0, r.find("\r\n")) + " #" + CSeqOf(r));
    return out;
}

// Checks every byte of the four requests over UDP without authentication. The first SETUP carries
// no Session header and the later ones echo the id from its reply, and CSeq counts up from 1.
TEST(RtspSession, HandshakeWithoutAuthenticationSendsExactRequests) {
    ScriptedServer server(Camera().Script());
    Client c(0, server.Port());
    c.handle.audioCodec = 0;
    ASSERT_EQ(c.session.OpenSockets(), 1);
    ASSERT_EQ(c.session.RtspConnect(), 1);
    // Read while the session still holds the parsed description, before its sockets are closed.
    const StreamInfo described = c.session.DescribedStream(c.handle);
    c.session.CloseSockets();
    // Closing the client first makes the server's recv return 0, so Finish does not wait for quiet
    // polls.
    std::vector<std::string> requests = server.Finish();
    const std::string url = c.Url();
    // The ports are read after the handshake because the port search may have moved them away from
    // the first ports.
    const std::string v = std::to_string(c.session.videoClientPort);
    const std::string v1 = std::to_string(c.session.videoClientPort + 1);
    const std::string a = std::to_string(c.session.audioClientPort);
    const std::string a1 = std::to_string(c.session.audioClientPort + 1);
    const std::vector<std::string> expected = {
        "DESCRIBE " + url +
            " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: Tessaravine Client\r\n\r\n",
        "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" + v +
            "-" + v1 + "\r\nUser-Agent: Tessaravine Client\r\n\r\n",
        "SETUP " + url +
            "/trackID=2 RTSP/1.0\r\nCSeq: 3\r\nSession: 12345678\r\nTransport: RTP/AVP;unicast;client_port=" +
            a + "-" + a1 + "\r\nUser-Agent: Tessaravine Client\r\n\r\n",
        "PLAY " + url +
            " RTSP/1.0\r\nCSeq: 4\r\nSession: 12345678\r\nRange: npt=0.000-\r\nUser-Agent: Tessaravine "
            "Client\r\n\r\n",
    };
    EXPECT_EQ(requests, expected);
    EXPECT_STREQ(c.session.sessionId, "12345678");
    EXPECT_EQ(described.videoPayloadType.load(), KAVRO_VIDEO_H264);
    EXPECT_EQ(described.audioCodec.load(), KAVRO_AUDIO_ALAW);
    // The expected length comes from the parameter sets in kSdpTwoTracks.
    EXPECT_EQ(c.session.ParameterSetsLength(), 30u);
    // No challenge was offered, so the session never switched authentication on.
    EXPECT_FALSE(c.session.Handshake()->auth.Active());
}

TEST(RtspSession, MediaSocketsAreBoundToTheAnnouncedPorts) {
    ScriptedServer server(Camera().Script());
    Client c(0, server.Port());
    ASSERT_EQ(c.session.OpenSockets(), 1);
    ASSERT_EQ(c.session.RtspConnect(), 1);
    // Each media socket is bound to the very port the SETUP announced. With nothing else holding
    // them, the search stays on the first ports.
    EXPECT_EQ(c.session.videoSocket.LocalPort(), c.session.videoClientPort);
    EXPECT_EQ(c.session.audioSocket.LocalPort(), c.session.audioClientPort);
    EXPECT_EQ(c.session.videoClientPort, c.session.firstVideoPort);
    EXPECT_EQ(c.session.audioClientPort, c.session.firstAudioPort);
}

// The first DESCRIBE draws a 401, the second carries Digest credentials, and every later request
// is signed with its own method. Over TCP the tracks get interleaved channels 0-1 and 2-3.
TEST(RtspSession, DigestHandshakeRepeatsDescribeAndAuthenticatesEveryRequest) {
    ScriptedServer server([] {
        Camera cam;
        cam.challenge = kChallenge;
        return cam.Script();
    }());
    Client c(1, server.Port());
    ASSERT_EQ(c.session.OpenSockets(), 1);
    ASSERT_EQ(c.session.RtspConnect(), 1);
    // RtspTeardownNoWait returns 1 after sending, without waiting for the reply.
    EXPECT_EQ(c.session.RtspTeardownNoWait(), 1);
    c.session.CloseSockets();
    std::vector<std::string> requests = server.Finish();
    const std::string url = c.Url();
    // The challenge stays readable after CloseSockets, since Realm and Nonce read it from the
    // session's handshake state.
    EXPECT_EQ(c.Realm(), "IP Camera");
    EXPECT_EQ(c.Nonce(), "a1b2c3d4");
    EXPECT_TRUE(c.session.Handshake()->auth.Active());
    const std::vector<std::string> expected = {
        "DESCRIBE " + url +
            " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: Tessaravine Client\r\n\r\n",
        "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n" + c.Auth("DESCRIBE") +
            "User-Agent: Tessaravine Client\r\n\r\n",
        // The track SETUPs authenticate with the presentation URL, not the track URL.
        "SETUP " + url +
            "/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" +
            c.Auth("SETUP") + "User-Agent: Tessaravine Client\r\n\r\n",
        "SETUP " + url +
            "/trackID=2 RTSP/1.0\r\nCSeq: 4\r\nSession: 12345678\r\nTransport: "
            "RTP/AVP/TCP;unicast;interleaved=2-3\r\n" +
            c.Auth("SETUP") + "User-Agent: Tessaravine Client\r\n\r\n",
        "PLAY " + url + " RTSP/1.0\r\nCSeq: 5\r\nSession: 12345678\r\n" + c.Auth("PLAY") +
            "Range: npt=0.000-\r\nUser-Agent: Tessaravine Client\r\n\r\n",
        "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 6\r\nSession: 12345678\r\n" + c.Auth("TEARDOWN") +
            "User-Agent: Tessaravine Client\r\n\r\n",
    };
    EXPECT_EQ(requests, expected);
}

// Handshakes that succeed against cameras that differ from the plain one.
TEST(RtspSession, HandshakeVariants) {
    // lines holds the expected output of FirstLinesWithCSeq, with "{url}" standing for
    // Client::Url. check receives the client and the raw requests for case-specific assertions.
    struct Case {
        const char* name;
        Camera camera;
        uint16_t transport;
        std::vector<std::string> lines;  // first line and CSeq of every request, {url} replaced
        std::function<void(Client&, const std::vector<std::string>&)> check;
    };
    // Builds a default Camera and lets f change only the fields a case needs.
    auto cam = [](std::function<void(Camera&)> f) {
        Camera c;
        f(c);
        return c;
    };
    // The usual sequence for a two-track description without authentication.
    const std::vector<std::string> four = {"DESCRIBE {url} RTSP/1.0 #1", "SETUP {url}/trackID=1 RTSP/1.0 #2",
                                           "SETUP {url}/trackID=2 RTSP/1.0 #3", "PLAY {url} RTSP/1.0 #4"};
    const std::vector<Case> cases = {
        {"video-only description skips the audio SETUP",
         cam([](Camera& c) { c.sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n"; }),
         0,
         {"DESCRIBE {url} RTSP/1.0 #1", "SETUP {url}/trackID=0 RTSP/1.0 #2", "PLAY {url} RTSP/1.0 #3"},
         [](Client& c, const std::vector<std::string>&) {
             // With no audio section, no audio port is ever chosen, so it stays 0.
             EXPECT_FALSE(c.session.tracks.hasAudio);
             EXPECT_EQ(c.session.audioClientPort, 0);
         }},
        {"description without trackID uses the control attributes",
         cam([](Camera& c) {
             // A session-level "control:*", a relative video control appended to the presentation
             // URL, and an absolute audio control used as it stands. The challenge makes every
             // SETUP carry credentials.
             c.sdp =
                 "v=0\r\na=control:*\r\nm=video 0 RTP/AVP 26\r\na=rtpmap:26 "
                 "JPEG/90000\r\na=control:stream=0\r\n"
                 "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:rtsp://127.0.0.1/other/audio\r\n";
             c.challenge = kChallenge;
         }),
         0,
         {"DESCRIBE {url} RTSP/1.0 #1", "DESCRIBE {url} RTSP/1.0 #2", "SETUP {url}/stream=0 RTSP/1.0 #3",
          "SETUP rtsp://127.0.0.1/other/audio RTSP/1.0 #4", "PLAY {url} RTSP/1.0 #5"},
         [](Client& c, const std::vector<std::string>& requests) {
             EXPECT_EQ(c.handle.videoPayloadType.load(), KAVRO_VIDEO_JPEG);
             EXPECT_EQ(c.handle.audioCodec.load(), KAVRO_AUDIO_ULAW);
             ASSERT_EQ(requests.size(), 5u);
             // requests[3] is the SETUP to the absolute audio URL, yet its Authorization must
             // match Auth, whose uri is session.url.
             EXPECT_NE(requests[3].find(c.Auth("SETUP")), std::string::npos)
                 << "uri must stay the presentation URL";
         }},
        {"token session id with timeout",
         cam([](Camera& c) { c.sessionHeader = "Session:  4Fa7-xY_9.z$;timeout=30\r\n"; }), 1, four,
         [](Client& c, const std::vector<std::string>& requests) {
             EXPECT_STREQ(c.session.sessionId, "4Fa7-xY_9.z$");
             EXPECT_EQ(c.session.sessionTimeoutSec, 30);
             EXPECT_EQ(c.session.KeepAliveIntervalMs(), 15000u);
             ASSERT_EQ(requests.size(), 4u);
             // requests[3] is PLAY, which must echo the id alone.
             EXPECT_NE(requests[3].find("\r\nSession: 4Fa7-xY_9.z$\r\n"), std::string::npos);
         }},
        {"digits then semicolon; no timeout keeps the default",
         cam([](Camera& c) { c.sessionHeader = "Session: 987654;foo=1\r\n"; }), 0, four,
         [](Client& c, const std::vector<std::string>&) {
             EXPECT_STREQ(c.session.sessionId, "987654");
             // A parameter other than timeout after the id leaves the timeout at 60 s.
             EXPECT_EQ(c.session.sessionTimeoutSec, 60);
         }},
        // Servers send UUIDs and longer; a cut identifier makes them stop answering.
        {"long session id is kept whole",
         cam([](Camera& c) { c.sessionHeader = "Session: " + std::string(300, 'k') + ";timeout=20\r\n"; }), 0,
         four,
         [](Client& c, const std::vector<std::string>& requests) {
             // 300 characters must come back intact in both the stored id and the PLAY request.
             EXPECT_EQ(std::string(c.session.sessionId), std::string(300, 'k'));
             ASSERT_EQ(requests.size(), 4u);
             EXPECT_NE(requests[3].find("\r\nSession: " + std::string(300, 'k') + "\r\n"), std::string::npos);
         }},
        {"Basic offered before Digest, no blank after the colon, nonce first",
         cam([](Camera& c) {
             // Two WWW-Authenticate headers: Basic first, then Digest with no blank after the
             // colon, nonce before realm and an extra stale parameter. The session must take its
             // realm and nonce from the Digest one.
             c.challenge =
                 "WWW-Authenticate: Basic realm=\"basic realm\"\r\n"
                 "WWW-Authenticate:Digest nonce=\"n0nce\", stale=FALSE, realm=\"dig realm\"\r\n";
         }),
         0,
         {"DESCRIBE {url} RTSP/1.0 #1", "DESCRIBE {url} RTSP/1.0 #2", "SETUP {url}/trackID=1 RTSP/1.0 #3",
          "SETUP {url}/trackID=2 RTSP/1.0 #4", "PLAY {url} RTSP/1.0 #5"},
         [](Client& c, const std::vector<std::string>&) {
             EXPECT_EQ(c.Realm(), "dig realm");
             EXPECT_EQ(c.Nonce(), "n0nce");
         }},
        // A cut realm or nonce could only give a wrong answer.
        {"long realm and nonce are answered whole",
         cam([](Camera& c) {
             c.challenge = "WWW-Authenticate: Digest realm=\"" + std::string(100, 'R') + "\", nonce=\"" +
                           std::string(64, 'N') + "\"\r\n";
         }),
         0,
         {"DESCRIBE {url} RTSP/1.0 #1", "DESCRIBE {url} RTSP/1.0 #2", "SETUP {url}/trackID=1 RTSP/1.0 #3",
          "SETUP {url}/trackID=2 RTSP/1.0 #4", "PLAY {url} RTSP/1.0 #5"},
         [](Client& c, const std::vector<std::string>& requests) {
             // 100 and 64 characters must survive parsing, and requests[1], the authenticated
             // DESCRIBE, must quote the realm whole.
             EXPECT_EQ(c.Realm(), std::string(100, 'R'));
             EXPECT_EQ(c.Nonce(), std::string(64, 'N'));
             ASSERT_GE(requests.size(), 2u);
             EXPECT_NE(requests[1].find("realm=\"" + std::string(100, 'R') + "\""), std::string::npos);
         }},
        {"every reply split over several receives",
         cam([](Camera& c) {
             // With 23-byte pieces and 10 ms pauses, every reply, headers and description alike,
             // reaches the client over many receives.
             c.challenge = kChallenge;
             c.splitEvery = 23;
         }),
         0,
         {"DESCRIBE {url} RTSP/1.0 #1", "DESCRIBE {url} RTSP/1.0 #2", "SETUP {url}/trackID=1 RTSP/1.0 #3",
          "SETUP {url}/trackID=2 RTSP/1.0 #4", "PLAY {url} RTSP/1.0 #5"},
         [](Client& c, const std::vector<std::string>&) {
             EXPECT_STREQ(c.session.sessionId, "12345678");
             EXPECT_EQ(c.handle.audioCodec.load(), KAVRO_AUDIO_ALAW);
             EXPECT_EQ(c.session.ParameterSetsLength(), 30u);
         }},
        {"description larger than the reply buffer keeps the connection in step",
         cam([](Camera& c) { c.sdp = kSdpTwoTracks + "a=x-pad:" + std::string(3000, 'p') + "\r\n"; }), 1,
         four,
         [](Client& c, const std::vector<std::string>&) { EXPECT_STREQ(c.session.sessionId, "12345678"); }},
        {"server banner sets the stream figures",
         cam([](Camera& c) { c.describeHeaders = "Server: TessaraVine Rtsp Server 704*576*25*1536\r\n"; }), 0,
         four,
         [](Client& c, const std::vector<std::string>&) {
             // The banner's four numbers read as width 704, height 576, 25 fps and a bit rate of
             // 1536 * 1024 = 1572864.
             EXPECT_EQ(c.handle.videoWidth.load(), 704);
             EXPECT_EQ(c.handle.videoHeight.load(), 576);
             EXPECT_EQ(c.handle.fps.load(), 25);
             EXPECT_EQ(c.handle.streamBitRate.load(), 1536 * 1024);
         }},
    };
    // Each case gets its own server and client, so nothing carries over between cases.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedServer server(tc.camera.Script());
        Client c(tc.transport, server.Port());
        ASSERT_EQ(c.session.OpenSockets(), 1);
        EXPECT_EQ(c.session.RtspConnect(), 1);
        // What the source does with the description; the checks read it from the client.
        static_cast<StreamInfo&>(c.handle) = c.session.DescribedStream(c.handle);
        c.session.CloseSockets();
        std::vector<std::string> requests = server.Finish();
        std::vector<std::string> lines = tc.lines;
        for (auto& l : lines) {
            size_t p = l.find("{url}");
            // Only the first "{url}" is replaced; each expected line holds at most one.
            if (p != std::string::npos) l.replace(p, 5, c.Url());
        }
        EXPECT_EQ(FirstLinesWithCSeq(requests), lines);
        tc.check(c, requests);
    }
}

// A server that refuses one transport: the session is set up over the other on the same
// connection, the UDP media sockets opened and bound when TCP was refused.
TEST(RtspSession, RefusedTransportSwitchesToTheOther) {
    // 0 starts over UDP and 1 over TCP; each run expects the session to end up on the other one.
    for (uint16_t transport : {0, 1}) {
        SCOPED_TRACE(transport == 0 ? "UDP refused" : "TCP refused");
        const std::string refused = transport == 0 ? "RTP/AVP;unicast" : "RTP/AVP/TCP";
        // "Transport: RTP/AVP;unicast" and "Transport: RTP/AVP/TCP" never match each other's
        // header, so only SETUPs offering the refused transport get 461.
        ScriptedServer server([refused](const std::string& r) {
            if (Method(r) == "SETUP" && r.find("Transport: " + refused) != std::string::npos)
                return Reply{{Response(r, "461 Unsupported Transport")}};
            return Camera().Script()(r);
        });
        Client c(transport, server.Port());
        ASSERT_EQ(c.session.OpenSockets(), 1);
        ASSERT_EQ(c.session.RtspConnect(), 1) << c.session.FailureText();
        // ActiveTransport reports the transport actually in use, which is the opposite of the one
        // requested.
        EXPECT_EQ(c.session.ActiveTransport(), transport == 0 ? 1 : 0);
        // When starting from TCP, OpenSockets opened no media sockets (see
        // SocketsFollowTheTransport), so the switch to UDP must have opened and bound them.
        if (transport == 1) {
            EXPECT_TRUE(c.session.videoSocket.IsOpen());
            EXPECT_EQ(c.session.videoSocket.LocalPort(), c.session.videoClientPort);
            EXPECT_EQ(c.session.audioSocket.LocalPort(), c.session.audioClientPort);
        }
        c.session.CloseSockets();
        const std::vector<std::string> lines = FirstLinesWithCSeq(server.Finish());
        // The first track's SETUP appears twice (#2 refused, #3 retried) on the same connection,
        // with CSeq continuing, before the audio SETUP and PLAY.
        const std::vector<std::string> expected = {
            "DESCRIBE " + c.Url() + " RTSP/1.0 #1", "SETUP " + c.Url() + "/trackID=1 RTSP/1.0 #2",
            "SETUP " + c.Url() + "/trackID=1 RTSP/1.0 #3", "SETUP " + c.Url() + "/trackID=2 RTSP/1.0 #4",
            "PLAY " + c.Url() + " RTSP/1.0 #5"};
        EXPECT_EQ(lines, expected);
    }
}

TEST(RtspSession, Ipv6Camera) {
    for (uint16_t transport : {0, 1}) {
        SCOPED_TRACE(transport == 0 ? "udp" : "tcp");
        ScriptedServer server(Camera().Script(), true);
        Client c(transport, server.Port());
        // host is the address used to connect, while urlHost goes into the URL and so needs the
        // brackets.
        std::strcpy(c.handle.host, "::1");
        std::strcpy(c.handle.urlHost, "[::1]");
        ASSERT_EQ(c.session.OpenSockets(), 1);
        ASSERT_EQ(c.session.RtspConnect(), 1) << c.session.FailureText();
        EXPECT_STREQ(c.session.url, ("rtsp://[::1]:" + std::to_string(server.Port()) + "/1").c_str());
        if (transport == 0) {
            // Over UDP the media socket must share the camera's address family to reach it.
            EXPECT_EQ(c.session.videoSocket.Family(), AF_INET6);
            EXPECT_EQ(c.session.videoSocket.LocalPort(), c.session.videoClientPort);
        }
        c.session.CloseSockets();
        // A plain two-track handshake: DESCRIBE, two SETUPs and PLAY.
        EXPECT_EQ(server.Finish().size(), 4u);
    }
}

// The camera's line protocol is only tried on servers that may be the camera.
TEST(RtspSession, ServerBannerTellsOtherServers) {
    // An empty banner, the known camera banner and unknown servers count as possible cameras. The
    // listed other servers do not, and the header name is matched whatever its case.
    const struct {
        const char* banner;
        bool camera;
    } kCases[] = {
        {"", true},
        {"Server: TessaraVine Rtsp Server 704*576*25*1536\r\n", true},
        {"Server: camsim\r\n", true},
        {"Server: GStreamer RTSP server\r\n", false},
        {"Server: VLC/3.0.18\r\n", false},
        {"Server: gortsplib\r\n", false},
        {"Server: HiIpcam/V100R003 VodServer/1.0.0\r\n", false},
        {"Server: Embedded Net DVR\r\n", true},  // unknown kinds are not ruled out: their reply to it tells
        {"server: rtsp-simple-server\r\n", false},
        {"Server: Wowza Streaming Engine 4.8.5\r\n", false},
    };
    for (const auto& tc : kCases) {
        SCOPED_TRACE(tc.banner);
        Camera cam;
        cam.describeHeaders = tc.banner;
        ScriptedServer server(cam.Script());
        Client c(1, server.Port());
        ASSERT_EQ(c.session.OpenSockets(), 1);
        ASSERT_EQ(c.session.RtspConnect(), 1);
        // Decided from the Server header of the DESCRIBE reply.
        EXPECT_EQ(c.session.MaySpeakCameraProtocol(), tc.camera);
        c.session.CloseSockets();
    }
}

TEST(RtspSession, FailureReasons) {
    const struct {
        const char* name;
        ScriptedServer::Script script;
        int32_t reason;
        const char* text;  // start of the failure text, {url} replaced
    } kCases[] = {
        {"refused login",
         [](const std::string& r) { return Reply{{Response(r, "401 Unauthorized", kChallenge)}}; },
         KAVRO_ERR_AUTH, "DESCRIBE {url}: 401 Unauthorized (Digest realm \"IP Camera\")"},
        {"no stream", [](const std::string& r) { return Reply{{Response(r, "404 Not Found")}}; },
         KAVRO_ERR_NOT_FOUND, "DESCRIBE {url}: 404 Not Found"},
        {"silence", [](const std::string&) { return Reply{}; }, KAVRO_ERR_TIMEOUT,
         "DESCRIBE {url}: no reply within 300 ms"},
    };
    for (const auto& tc : kCases) {
        SCOPED_TRACE(tc.name);
        ScriptedServer server(tc.script);
        Client c(1, server.Port());
        // The 300 ms timeout also appears in the expected "no reply within 300 ms" text.
        c.session.handshakeTimeoutMs = 300;
        ASSERT_EQ(c.session.OpenSockets(), 1);
        EXPECT_EQ(c.session.RtspConnect(), 0);
        EXPECT_EQ(c.session.FailureReason(), tc.reason);
        std::string text = tc.text;
        text.replace(text.find("{url}"), 5, c.Url());
        EXPECT_EQ(c.session.FailureText(), text);
        // The password "secret" from Client's defaults must never appear in the failure text.
        EXPECT_EQ(c.session.FailureText().find("secret"), std::string::npos);
        c.session.CloseSockets();
    }
    // Nothing listens: the connection itself failed.
    Client c(1, 9);
    c.session.connectTimeoutSec = 1;
    ASSERT_EQ(c.session.OpenSockets(), 1);
    EXPECT_EQ(c.session.RtspConnect(), 0);
    EXPECT_EQ(c.session.FailureReason(), KAVRO_ERR_REFUSED);
}

TEST(RtspSession, BytesAfterThePlayReplyAreKeptForTheInterleavedReader) {
    Camera cam;
    // Two interleaved frames: '$', channel 0, 16-bit length 4 and "abcd", then '$', channel 2,
    // length 2 and "xy". That makes 8 + 6 = 14 bytes, and the length is given explicitly because
    // the text holds NUL bytes.
    cam.afterPlay = std::string(
        "$\x00\x00\x04"
        "abcd"
        "$\x02\x00\x02"
        "xy",
        14);
    ScriptedServer server(cam.Script());
    Client c(1, server.Port());
    ASSERT_EQ(c.session.OpenSockets(), 1);
    ASSERT_EQ(c.session.RtspConnect(), 1);
    // The PLAY reply must end at its blank line, with no frame bytes inside it.
    EXPECT_EQ(std::string(c.session.Reply()).find('$'), std::string::npos) << "frames leaked into the reply";
    char first[6];
    // TakeLeftover hands out at most the requested 6 of the 14 bytes kept behind the reply.
    ASSERT_EQ(c.session.TakeLeftover(first, sizeof first), 6u);
    EXPECT_EQ(std::string(first, 6), std::string("$\x00\x00\x04"
                                                 "ab",
                                                 6));
    char rest[64];
    // ReceiveRtsp returns the remaining 8 leftover bytes first, so nothing is lost between the two
    // calls.
    ASSERT_EQ(c.session.ReceiveRtsp(rest, sizeof rest), 8);
    EXPECT_EQ(std::string(rest, 8), std::string("cd$\x02\x00\x02xy", 8));
    // Once ReceiveRtsp has taken the rest, nothing is left over.
    EXPECT_EQ(c.session.TakeLeftover(rest, sizeof rest), 0u);
}

// A server that sends its cached pictures with the PLAY reply leaves more behind the reply than
// the interleaved reader buffers, and packets over TCP may be longer than over UDP: every byte of
// every picture must still reach the stream (the meter counts the picture bytes it is handed).
TEST(RtspSession, PicturesSentWithThePlayReplyAllReachTheStream) {
    // NAL sizes run 1000 + 37 * i, from 1000 to 2443 bytes; from i = 29 on they pass 2048. In
    // total they come to 40 * 1000 + 37 * 780 = 68860 bytes.
    constexpr int kPictures = 40;
    Camera cam;
    // Cut before the audio section, so only the video track is set up.
    cam.sdp = kSdpTwoTracks.substr(0, kSdpTwoTracks.find("m=audio"));
    cam.transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    cam.describeHeaders = "Server: GStreamer RTSP server\r\n";  // no line protocol to wait for
    uint32_t pictureBytes = 0;
    for (int i = 0; i < kPictures; ++i) {
        std::string nal(1000 + 37 * i, static_cast<char>(0x40 + i));  // the last ones beyond 2048
        nal[0] = 0x65;                                                // IDR slice
        pictureBytes += static_cast<uint32_t>(nal.size());
        const uint32_t ts = 3600u * static_cast<uint32_t>(i);
        // A 12-byte RTP header: version 2, marker set with payload type 96, sequence number i,
        // timestamp 3600 * i (40 ms apart on the 90 kHz clock from the description) and four bytes
        // of SSRC.
        std::string rtp = {'\x80',
                           '\xE0',
                           0,
                           static_cast<char>(i),
                           static_cast<char>(ts >> 24),
                           static_cast<char>(ts >> 16),
                           static_cast<char>(ts >> 8),
                           static_cast<char>(ts),
                           0x11,
                           0x22,
                           0x33,
                           0x44};
        rtp += nal;
        // Each packet is framed as '$', channel 0 and a 16-bit big-endian length; e.g. the first
        // is 12 + 1000 = 1012 bytes.
        cam.afterPlay += std::string("$") + '\0' + static_cast<char>(rtp.size() >> 8) +
                         static_cast<char>(rtp.size() & 0xFF) + rtp;
    }
    // The precondition that gives the test its point: more than two reply buffers of frames arrive
    // right behind the PLAY reply.
    ASSERT_GT(cam.afterPlay.size(), 2 * RtspSession::kReplySize);
    ScriptedServer server(cam.Script());
    test::LiveClient client(1, test::LoopbackAddress(server.Port()));
    ASSERT_TRUE(client.Open());
    // Waits until the counter reaches the expected total, with 3000 as the limit.
    test::WaitUntil([&] { return client.handle.byteCount.load() >= pictureBytes; }, 3000);
    // An exact match also catches bytes counted twice, not only bytes lost.
    EXPECT_EQ(pictureBytes, client.handle.byteCount.load());
    client.Close();
}

TEST(RtspSession, FailedHandshakes) {
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        size_t requestCount;
        // requestCount is how many requests the server saw before the session gave up.
        int32_t reason;    // what KAVRO_ClientGetLastError reports
        std::string line;  // {url} stands for the client's URL
    };
    // Wraps a function that builds the reply text into a script that sends it as one piece.
    auto answer = [](std::function<std::string(const std::string&)> f) {
        return [f](const std::string& request) { return Reply{{f(request)}}; };
    };
    auto camera = [](std::function<void(Camera&)> f) {
        Camera c;
        f(c);
        return c.Script();
    };
    const std::vector<Case> cases = {
        {"DESCRIBE refused", answer([](const std::string& r) { return Response(r, "404 Not Found"); }), 1,
         KAVRO_ERR_NOT_FOUND, "DESCRIBE {url}: 404 Not Found"},
        {"401 without a challenge",
         answer([](const std::string& r) { return Response(r, "401 Unauthorized"); }), 1, KAVRO_ERR_AUTH,
         "DESCRIBE {url}: 401 Unauthorized (no challenge offered)"},
        // Answered with Basic, refused again.
        {"401 offering only Basic", answer([](const std::string& r) {
             // The session answers a Basic-only challenge once and stops at the second refusal,
             // hence two requests.
             return Response(r, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"x\"\r\n");
         }),
         2, KAVRO_ERR_AUTH, "DESCRIBE {url}: 401 Unauthorized (Basic realm \"x\")"},
        {"challenge without nonce", answer([](const std::string& r) {
             // A Digest challenge without a nonce is not answered, so only one request is sent.
             return Response(r, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"x\"\r\n");
         }),
         1, KAVRO_ERR_AUTH, "DESCRIBE {url}: 401 Unauthorized (Digest realm \"x\")"},
        {"credentials rejected", answer([](const std::string& r) {
             // Both challenges are offered. The session retries once with Digest, and the text
             // lists both challenges in the order they were offered.
             return Response(r, "401 Unauthorized",
                             kChallenge + "WWW-Authenticate: Basic realm=\"IP Camera\"\r\n");
         }),
         2, KAVRO_ERR_AUTH,
         "DESCRIBE {url}: 401 Unauthorized (Digest realm \"IP Camera\", Basic realm \"IP Camera\")"},
        {"description without any track", camera([](Camera& c) { c.sdp = "v=0\r\ns=none\r\n"; }), 1,
         KAVRO_ERR_UNSUPPORTED, "DESCRIBE {url}: no playable video track in the description"},
        // Answered once, refused again with the same nonce.
        {"SETUP answered 401",
         [](const std::string& r) {
             // DESCRIBE, the first SETUP drawing 401, and one retry refused with the same nonce
             // make three requests.
             if (Method(r) == "SETUP") return Reply{{Response(r, "401 Unauthorized", kChallenge)}};
             return Camera().Script()(r);
         },
         3, KAVRO_ERR_AUTH, "SETUP {url}/trackID=1: 401 Unauthorized (Digest realm \"IP Camera\")"},
        // Refused over UDP, then over TCP as well.
        {"transport refused",
         [](const std::string& r) {
             // DESCRIBE, the SETUP over UDP and the SETUP over TCP: once both transports are
             // refused the session stops.
             if (Method(r) == "SETUP") return Reply{{Response(r, "461 Unsupported Transport")}};
             return Camera().Script()(r);
         },
         3, KAVRO_ERR_UNSUPPORTED, "SETUP {url}/trackID=1: 461 Unsupported Transport"},
        {"PLAY refused",
         [](const std::string& r) {
             // DESCRIBE, two SETUPs and PLAY; the 454 is reported as a server error.
             if (Method(r) == "PLAY") return Reply{{Response(r, "454 Session Not Found")}};
             return Camera().Script()(r);
         },
         4, KAVRO_ERR_SERVER, "PLAY {url}: 454 Session Not Found"},
        {"no answer", [](const std::string&) { return Reply{}; }, 1, KAVRO_ERR_TIMEOUT,
         "DESCRIBE {url}: no reply within 300 ms"},
        {"answer that never ends",
         [](const std::string&) {
             // About 40 header lines without the closing blank line, sent 10 ms apart, so bytes
             // keep arriving for about 390 ms. That is past the 300 ms limit, which must bound the
             // whole reply and not just each receive.
             Reply r;
             r.pieces.push_back("RTSP/1.0 200 OK\r\n");
             for (int i = 0; i < 40; ++i) r.pieces.push_back("X-Filler: 1\r\n");
             return r;
         },
         1, KAVRO_ERR_TIMEOUT, "DESCRIBE {url}: no reply within 300 ms"},
        {"not RTSP at all",
         answer([](const std::string&) { return std::string("HTTP/1.1 400 Bad\r\n\r\n"); }), 1,
         KAVRO_ERR_PROTOCOL, "DESCRIBE {url}: not an RTSP reply (\"HTTP/1.1 400 Bad\")"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedServer server(tc.script);
        Client c(0, server.Port());
        c.session.handshakeTimeoutMs = 300;
        ASSERT_EQ(c.session.OpenSockets(), 1);
        auto start = Clock::now();
        EXPECT_EQ(c.session.RtspConnect(), 0);
        // Every failure, including the retries, must end well within 1500 ms.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
        c.session.CloseSockets();
        EXPECT_EQ(server.Finish().size(), tc.requestCount);
        std::string want = tc.line;
        const size_t p = want.find("{url}");
        if (p != std::string::npos) want.replace(p, 5, c.Url());
        char text[256];
        // lastError.Get returns the reason code and writes its text into the buffer.
        EXPECT_EQ(tc.reason, c.handle.lastError.Get(text, sizeof text));
        EXPECT_EQ(want, text);
        EXPECT_EQ(nullptr, std::strstr(text, "secret"));
    }
}

TEST(RtspSession, UrlFromAddressOrHostPortChannel) {
    const struct {
        // With fullUrl set, address is taken as host, port and path; otherwise the URL is built
        // from host, port and channel.
        uint8_t fullUrl;
        const char* address;
        uint16_t port;
        uint8_t channel;
        const char* url;
    } kCases[] = {
        {1, "127.0.0.1:9/live/ch0", 9, 1, "rtsp://127.0.0.1:9/live/ch0"},
        {0, "127.0.0.1", 9, 3, "rtsp://127.0.0.1:9/3"},
        {0, "127.0.0.1", 65535, 255, "rtsp://127.0.0.1:65535/255"},
    };
    for (const auto& c : kCases) {
        // Nothing listens on these ports: the attempt fails after the URL is built.
        Client client(1, c.port);
        client.handle.fullUrl = c.fullUrl;
        std::strcpy(client.handle.address, c.address);
        client.handle.channel = c.channel;
        client.session.connectTimeoutSec = 1;
        ASSERT_EQ(client.session.OpenSockets(), 1);
        EXPECT_EQ(client.session.RtspConnect(), 0);
        EXPECT_STREQ(client.session.url, c.url);
    }
}

TEST(RtspSession, PortSearchSkipsTakenPortsAndEndsOnStop) {
    // Hold the first video port so the search has to move on by two.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
    const uint16_t taken = ntohs(sa.sin_port);
    {
        ScriptedServer server(Camera().Script());
        Client c(0, server.Port());
        c.session.firstVideoPort = taken;
        ASSERT_EQ(c.session.OpenSockets(), 1);
        ASSERT_EQ(c.session.RtspConnect(), 1);
        const uint16_t port = c.session.videoClientPort;
        // The search steps by two, so the chosen port lies above the taken one by an even amount.
        EXPECT_GT(port, taken);
        EXPECT_EQ((port - taken) % 2, 0);
        c.session.CloseSockets();
        std::vector<std::string> requests = server.Finish();
        ASSERT_GE(requests.size(), 2u);
        // requests[1] is the first SETUP, which must announce the port pair that was actually
        // bound.
        EXPECT_NE(requests[1].find("client_port=" + std::to_string(port) + "-" + std::to_string(port + 1)),
                  std::string::npos);
    }
    {
        ScriptedServer server(Camera().Script());
        Client c(0, server.Port());
        // The stop flag is raised before the handshake: DESCRIBE is still sent and answered, but
        // the port search ends at once without binding and the handshake fails.
        std::atomic<int> stop{1};
        c.session.stopFlag = &stop;
        ASSERT_EQ(c.session.OpenSockets(), 1);
        EXPECT_EQ(c.session.RtspConnect(), 0);
        EXPECT_EQ(c.session.videoSocket.LocalPort(), 0) << "bound although stopped";
        c.session.CloseSockets();
        EXPECT_EQ(server.Finish().size(), 1u);  // DESCRIBE only
    }
    ::close(holder);
}

TEST(RtspSession, KeepAliveAndTeardownAfterTheHandshake) {
    Camera cam;
    cam.challenge = kChallenge;
    ScriptedServer server(cam.Script());
    Client c(0, server.Port());
    ASSERT_EQ(c.session.OpenSockets(), 1);
    ASSERT_EQ(c.session.RtspConnect(), 1);
    // The keep-alive is an OPTIONS request carrying the session id and a Digest header for
    // OPTIONS.
    EXPECT_EQ(c.session.SendKeepAlive(), 1);
    EXPECT_EQ(c.session.RtspTeardown(), 1);
    c.session.CloseSockets();
    // With the sockets closed, teardown and keep-alive return 0 and send nothing, which keeps the
    // server's count at 7.
    EXPECT_EQ(c.session.RtspTeardown(), 0);
    EXPECT_EQ(c.session.RtspTeardownNoWait(), 0);
    EXPECT_EQ(c.session.SendKeepAlive(), 0);
    std::vector<std::string> requests = server.Finish();
    // Two DESCRIBEs, two SETUPs, PLAY, OPTIONS and TEARDOWN, with CSeq 1 to 7.
    ASSERT_EQ(requests.size(), 7u);
    const std::string url = c.Url();
    EXPECT_EQ(requests[5], "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 6\r\nSession: 12345678\r\n" +
                               c.Auth("OPTIONS") + "User-Agent: Tessaravine Client\r\n\r\n");
    EXPECT_EQ(requests[6], "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 7\r\nSession: 12345678\r\n" +
                               c.Auth("TEARDOWN") + "User-Agent: Tessaravine Client\r\n\r\n");
}

TEST(RtspSession, SocketsFollowTheTransport) {
    ClientHandle handle;
    RtspSession session(&handle);
    const struct {
        uint16_t transport;
        int result;
        bool media;
    } kCases[] = {{0, 1, true}, {1, 1, false}, {2, 0, false}};
    // One session is reused across the cases, so each OpenSockets call must leave exactly the
    // sockets its transport needs.
    for (const auto& c : kCases) {
        handle.transport = c.transport;
        EXPECT_EQ(session.OpenSockets(), c.result) << c.transport;
        EXPECT_EQ(session.rtspSocket.IsOpen(), c.result == 1) << c.transport;
        EXPECT_EQ(session.videoSocket.IsOpen(), c.media) << c.transport;
        EXPECT_EQ(session.audioSocket.IsOpen(), c.media) << c.transport;
        EXPECT_EQ(session.SetSocketTimeouts(500, 500), c.result) << c.transport;
    }
    handle.transport = 0;
    ASSERT_EQ(session.OpenSockets(), 1);
    // CloseMediaSockets leaves the RTSP connection open, whereas CloseSockets closes it too.
    session.CloseMediaSockets();
    EXPECT_TRUE(session.rtspSocket.IsOpen());
    EXPECT_FALSE(session.videoSocket.IsOpen());
    session.CloseSockets();
    EXPECT_FALSE(session.rtspSocket.IsOpen());
    EXPECT_EQ(session.SetSocketTimeouts(500, 500), 0);
}

TEST(RtspSession, ShuttingDownFromAnotherThreadEndsABlockedHandshake) {
    // The server never answers, and the 10-second timeout is far longer than the test allows.
    ScriptedServer server([](const std::string&) { return Reply{}; });
    Client c(0, server.Port());
    c.session.handshakeTimeoutMs = 10000;
    ASSERT_EQ(c.session.OpenSockets(), 1);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Called from a second thread while RtspConnect is blocked waiting for the DESCRIBE reply;
        // it must make that wait end.
        c.session.ShutdownSockets();
    });
    auto start = Clock::now();
    EXPECT_EQ(c.session.RtspConnect(), 0);
    // The handshake ends soon after the 200 ms shutdown, well before the 10 s timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    // Joined before the checks, so the stopper thread no longer touches the session.
    stopper.join();
    // Closing is left to the thread that ran the handshake, once it is out of its receive.
    EXPECT_TRUE(c.session.rtspSocket.IsOpen());
    EXPECT_TRUE(c.session.videoSocket.IsOpen());
    c.session.CloseSockets();
    server.Finish();
}

}  // namespace
}  // namespace kavro
