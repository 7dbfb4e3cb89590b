// Why a client failed, through the C interface, each from a real cause on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "support/camsim_process.h"
#include "support/e2e_gst_server.h"
#include "support/sound_support.h"
#include "support/source_live_client.h"

namespace {

using kavro::test::CamsimProcess;
using kavro::test::GstRtspServerProcess;
using kavro::test::GstServerOptions;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every record gets this password by default, and the reason texts are checked never to contain
// it, so it must be a string that cannot turn up in a message by chance.
constexpr char kPassword[] = "Zq7-wrong-pass";

// A default-constructed value has code KAVRO_ERR_NONE, which WaitForReason reads as "no reason
// yet".
struct LastError {
    int32_t code = KAVRO_ERR_NONE;
    std::string text;
};

// Reads the code and the text through one KAVRO_ClientGetLastError call into a 512-byte buffer.
// Handle 0 reads the calling thread's last failure at start, as the malformed-address and replay
// cases use.
LastError GetLastError(KAVRO_HANDLE h) {
    char text[512];
    LastError e;
    e.code = KAVRO_ClientGetLastError(h, text, sizeof text);
    e.text = text;
    return e;
}

// Polls until the client has a reason, at most timeoutMs.
LastError WaitForReason(KAVRO_HANDLE h, int timeoutMs) {
    // e is captured by reference, so the value from the last poll is returned whether WaitUntil
    // succeeds or runs out of time. On a time-out it holds whatever that poll read.
    LastError e;
    kavro::test::WaitUntil(
        [&] {
            e = GetLastError(h);
            return e.code != KAVRO_ERR_NONE;
        },
        timeoutMs);
    return e;
}

// Fills a zeroed record with channel 1 and transport 1, the transport value the TCP cases of the
// live tests use. snprintf cuts over-long strings to the field size and always terminates them;
// every other field stays 0.
KAVRO_CLIENT_RECORD Record(const std::string& address, const char* user = "admin",
                           const char* password = kPassword) {
    KAVRO_CLIENT_RECORD r;
    std::memset(&r, 0, sizeof r);
    r.transport = 1;
    r.channel = 1;
    std::snprintf(r.address, sizeof r.address, "%s", address.c_str());
    std::snprintf(r.userName, sizeof r.userName, "%s", user);
    std::snprintf(r.password, sizeof r.password, "%s", password);
    return r;
}

// Answers each request with what `script` returns for its method; one connection at a time.
class ScriptedRtspServer {
public:
    // sin_port is left 0 by the value-initialisation, so the kernel picks a free loopback port,
    // which getsockname reads back. On any failure the test is marked failed and no thread starts,
    // which leaves Port() at 0 and nothing for the destructor to join.
    explicit ScriptedRtspServer(
        std::function<std::string(const std::string& method, const std::string& cseq)> s)
        : script_(std::move(s)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        port_ = ntohs(a.sin_port);
        // The thread starts only after port_ is set and the socket listens, so a client given
        // Port() can connect at once.
        thread_ = std::thread([this] { Run(); });
    }
    // Run and Serve both test stop_ between polls of at most 50 ms, so the join does not wait on a
    // client that keeps its connection open.
    ~ScriptedRtspServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    // One connection at a time: Serve keeps it until the peer closes or stop_ is set, and only
    // then is the next queued connection accepted.
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A time-out or an interrupted poll simply loops back to the stop_ test.
            if (::poll(&p, 1, 50) != 1) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Serve(c);
            ::close(c);
        }
    }
    // Only the header up to the blank line counts as a request; no body length is read. Bytes past
    // the blank line stay in pending as the start of the next request.
    void Serve(int c) {
        std::string pending;
        while (!stop_) {
            const size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::string request = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
                const size_t cseq = request.find("CSeq: ");
                const std::string reply =
                    script_(request.substr(0, request.find(' ')),
                            cseq == std::string::npos
                                ? "0"
                                : request.substr(cseq + 6, request.find('\r', cseq) - cseq - 6));
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                // Every complete request already buffered is answered before waiting for more
                // bytes, so two pipelined requests get two replies in order.
                continue;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            char buf[2048];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // 0 means the peer closed and a negative value means an error; either ends this
            // connection, and Run closes it.
            if (n <= 0) return;
            pending.append(buf, static_cast<size_t>(n));
        }
    }

    // Called only on the server thread. The test's lambda captures sdp by reference, and it stays
    // valid because the server is declared after sdp and so is destroyed first.
    std::function<std::string(const std::string&, const std::string&)> script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Reasons : public ::testing::Test {
protected:
    // No sound device: the audio players end at once instead of reaching for the machine's.
    kavro_test::SoundAlsaConfig noSound_{false};

    // If Startup fails, gtest skips the body, but TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(1, KAVRO_Startup(0, 0, kavro::test::SourceCollectNotification, 0));
        KAVRO_SetWaitTime(2, 0, 1);  // one attempt each
    }
    // Restores the wait settings to (5, 1, 10) before Cleanup, so later tests do not inherit the
    // values SetUp or a test body set.
    void TearDown() override {
        KAVRO_SetWaitTime(5, 1, 10);
        KAVRO_Cleanup();
    }

    // Starts a client for the record, waits for its reason and stops it.
    LastError ReasonOf(const KAVRO_CLIENT_RECORD& r, int timeoutMs = 10000) {
        // A handle of 0 means the start itself failed. The thread's reason is then printed and an
        // empty LastError is returned, so the caller's code check fails against KAVRO_ERR_NONE.
        const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
        EXPECT_NE(0u, h) << GetLastError(0).text;
        if (h == 0) return {};
        const LastError e = WaitForReason(h, timeoutMs);
        EXPECT_EQ(1, KAVRO_ClientStop(h));
        // After the stop the handle is gone, so asking it for a reason must give KAVRO_ERR_NONE. A
        // null buffer of size 0 asks for the code only.
        EXPECT_EQ(KAVRO_ERR_NONE, KAVRO_ClientGetLastError(h, nullptr, 0)) << "closed handle";
        EXPECT_EQ(std::string::npos, e.text.find(kPassword)) << e.text;
        return e;
    }
};

TEST_F(Reasons, HandshakeFailuresSayWhatToFix) {
    CamsimProcess cam({"--auth", "admin:right"});
    ASSERT_TRUE(cam.Running());
    const std::string sim = "127.0.0.1:" + std::to_string(cam.Port());
    // A loopback port on which connect is refused, as the "refused port" case expects.
    const uint16_t refusing = kavro::test::RefusingPort();
    kavro::test::SilentServer silent;
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Live\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
    // Answers DESCRIBE with a one-track H.264 SDP and every other method with 461. The client
    // therefore gets past DESCRIBE and fails at SETUP of trackID=1, the URL the expected text
    // names.
    ScriptedRtspServer noTcp([&](const std::string& method, const std::string& cseq) {
        if (method == "DESCRIBE")
            return "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
                   "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                   "\r\n\r\n" + sdp;
        return "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + cseq + "\r\n\r\n";
    });

    // Only the per-case time-outs differ: 20 s for the name lookup and 15 s for the silent server,
    // whose expected reason names a 5 s wait for the reply.
    struct Case {
        const char* name;
        std::string address;
        int32_t code;
        std::string text;
        int timeoutMs;
    } cases[] = {
        {"wrong password", sim, KAVRO_ERR_AUTH,
         "DESCRIBE rtsp://" + sim + "/1: 401 Unauthorized (Digest realm \"camsim\")", 10000},
        {"refused port", "127.0.0.1:" + std::to_string(refusing), KAVRO_ERR_REFUSED,
         "connect 127.0.0.1:" + std::to_string(refusing) + ": connection refused", 10000},
        {"unknown host name", "no-such-camera.invalid:554", KAVRO_ERR_RESOLVE,
         "resolve no-such-camera.invalid: ", 20000},
        {"server that never answers", "127.0.0.1:" + std::to_string(silent.Port()), KAVRO_ERR_TIMEOUT,
         "DESCRIBE rtsp://127.0.0.1:" + std::to_string(silent.Port()) + "/1: no reply within 5 s", 15000},
        {"transport refused", "127.0.0.1:" + std::to_string(noTcp.Port()), KAVRO_ERR_UNSUPPORTED,
         "SETUP rtsp://127.0.0.1:" + std::to_string(noTcp.Port()) + "/1/trackID=1: 461 Unsupported Transport",
         10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LastError e = ReasonOf(Record(c.address), c.timeoutMs);
        EXPECT_EQ(c.code, e.code) << e.text;
        EXPECT_THAT(e.text, StartsWith(c.text));
    }
}

// Each case starts its own server whose digest account is admin/right, with Basic only when
// c.basic is set. A skip inside the loop also skips the remaining cases.
TEST_F(Reasons, GStreamerServerRejectionsNameSchemeAndRealm) {
    struct Case {
        const char* name;
        bool basic;
        std::string path;
        int32_t code;
        std::string text;
    } cases[] = {
        {"Digest, wrong password", false, "/live", KAVRO_ERR_AUTH, ": 401 Unauthorized (Digest realm \""},
        {"Basic only", true, "/live", KAVRO_ERR_AUTH, ": 401 Unauthorized (Basic realm \""},
        {"wrong path", false, "/nosuch", KAVRO_ERR_NOT_FOUND, ": 404 Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GstServerOptions o;
        o.digestUser = "admin";
        o.digestPassword = "right";
        o.basicAuth = c.basic;
        GstRtspServerProcess server(o);
        if (!server.SkipReason().empty()) GTEST_SKIP() << server.SkipReason();
        ASSERT_TRUE(server.Error().empty()) << server.Error();
        const std::string address = "127.0.0.1:" + std::to_string(server.Port()) + c.path;
        // The wrong path is asked with the right password: only the path is wrong.
        const LastError e =
            ReasonOf(Record(address, "admin", c.code == KAVRO_ERR_NOT_FOUND ? "right" : kPassword));
        EXPECT_EQ(c.code, e.code) << e.text;
        EXPECT_THAT(e.text, StartsWith("DESCRIBE rtsp://" + address + c.text));
    }
}

TEST_F(Reasons, MalformedAddressesAreRefusedAtStart) {
    // Each address must be refused by KAVRO_ClientStart itself, with handle 0 and
    // KAVRO_ERR_ADDRESS. The entries holding a user and password check that the reason omits them:
    // one says only that they belong in their own fields, and another leaves the address out of
    // the text entirely.
    const struct {
        const char* address;
        const char* text;
    } cases[] = {
        {"", "address \"\": no host name"},
        {":554", "address \":554\": no host name"},
        {"cam:0", "address \"cam:0\": port 0 is outside 1-65535"},
        {"cam:65536", "address \"cam:65536\": port 65536 is outside 1-65535"},
        {"cam:", "address \"cam:\": the port is not a number"},
        {"cam:80x", "address \"cam:80x\": the port is not a number"},
        {"cam/live", "address \"cam/live\": a path needs a port before it (host:port/path)"},
        {"cam era:554", "address \"cam era:554\": the host name holds a character that no host name has"},
        {"cam:554/a b", "address \"cam:554/a b\": the path holds a blank or control character"},
        {"admin:Zq7-wrong-pass@cam:554", "address: user name and password go in their own fields"},
        {"rtsp://admin:Zq7-wrong-pass@:554/live", "address: no host name"},
        {"rtsp://[::1:554/live", "address \"rtsp://[::1:554/live\": an IPv6 address without its closing bracket"},
        {"[cam]:554", "address \"[cam]:554\": the brackets hold no IPv6 address"},
        {"rtsp://cam:99999/live", "address \"rtsp://cam:99999/live\": port 99999 is outside 1-65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const KAVRO_CLIENT_RECORD r = Record(c.address);
        EXPECT_EQ(0u, KAVRO_ClientStart(&r));
        // Handle 0 gives this thread's last start failure, which is the call just made.
        const LastError e = GetLastError(0);
        EXPECT_EQ(KAVRO_ERR_ADDRESS, e.code);
        EXPECT_THAT(e.text, StartsWith(c.text));
        EXPECT_EQ(std::string::npos, e.text.find(kPassword));
    }
    // Handle 0 keeps the last failure of this thread only.
    std::thread([] { EXPECT_EQ(KAVRO_ERR_NONE, KAVRO_ClientGetLastError(0, nullptr, 0)); }).join();
}

TEST_F(Reasons, VideoThatStopsWhileSoundGoesOnIsALostStreamOverTcp) {
    KAVRO_SetWaitTime(2, 0, 1);
    CamsimProcess cam({"--stop-video-after", "1"});
    ASSERT_TRUE(cam.Running());
    const KAVRO_CLIENT_RECORD r = Record("127.0.0.1:" + std::to_string(cam.Port()));
    const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
    ASSERT_NE(0u, h);
    // WaitForCode1 waits up to 20 s for this sequence of code-1 notifications on h. On failure,
    // the arguments received so far are printed.
    const std::vector<int32_t> reconnected = {1, 0, 3, 4, 1, 0};
    ASSERT_TRUE(kavro::test::WaitForCode1(h, reconnected, 20000))
        << ::testing::PrintToString(kavro::test::Code1Arguments(h));
    // Read after the sequence ends, the reason is the one that caused the reconnect.
    const LastError e = GetLastError(h);
    EXPECT_EQ(KAVRO_ERR_STREAM_LOST, e.code);
    EXPECT_EQ("no video for 5 s (sound still arriving)", e.text);
    EXPECT_EQ(0, KAVRO_GetClientState(h));
    EXPECT_EQ(1, KAVRO_ClientStop(h));
    // The server, still listening, was told to end the stalled session.
    size_t teardowns = 0;
    // Each TEARDOWN in the simulator's request log adds 1 through the bool-to-integer conversion.
    for (const auto& request : cam.ReadLog()) teardowns += request.method == "TEARDOWN";
    EXPECT_GE(teardowns, 1u);
}

TEST_F(Reasons, RefusedCommandsRecordingsAndSnapshots) {
    // With this option the simulator does not answer commands, so the PTZ command below ends in
    // KAVRO_ERR_TIMEOUT.
    CamsimProcess cam({"--mctp-no-reply"});
    ASSERT_TRUE(cam.Running());
    const std::string sim = "127.0.0.1:" + std::to_string(cam.Port());
    KAVRO_SetWaitTime(2, -1, 1);
    KAVRO_CLIENT_RECORD r = Record(sim);
    r.viewOn = 1;
    const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(kavro::test::WaitForCode1(h, {KAVRO_STATE_CONNECTING, KAVRO_STATE_CONNECTED}, 10000));

    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array, not a
    // string literal.
    char dir[] = "/tmp/kavro-diag-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // A regular file stands where a folder would have to be created. Both the recording and the
    // snapshot below it therefore fail with "not a directory".
    const std::string notADir = std::string(dir) + "/file";
    ASSERT_TRUE(kavro_test::SoundWriteFile(notADir, "x", 1));
    const std::string inside = notADir + "/x.rec";
    const std::string jpg = notADir + "/x.jpg";

    // These calls return 0 on failure and leave the reason on the handle.
    EXPECT_EQ(0, KAVRO_ClientPTZCtrl(h, 1, 0));
    LastError e = GetLastError(h);
    EXPECT_EQ(KAVRO_ERR_TIMEOUT, e.code);
    EXPECT_EQ("command PTZ to " + sim + ": reply: timed out", e.text);

    EXPECT_EQ(0, KAVRO_ClientStartRecord(h, inside.c_str(), 0));
    e = GetLastError(h);
    EXPECT_EQ(KAVRO_ERR_FILE, e.code);
    EXPECT_EQ("record " + inside + ": cannot create its folder: not a directory", e.text);

    EXPECT_EQ(0, KAVRO_ClientCapturePicture(h, jpg.c_str()));
    e = GetLastError(h);
    EXPECT_EQ(KAVRO_ERR_FILE, e.code);
    EXPECT_EQ("snapshot " + jpg + ": cannot create its folder: not a directory", e.text);

    EXPECT_EQ(1, KAVRO_ClientStop(h));

    // A camera port that refuses: the command says so.
    const uint16_t refusing = kavro::test::RefusingPort();
    const KAVRO_CLIENT_RECORD gone = Record("127.0.0.1:" + std::to_string(refusing));
    // The start succeeds even on a refusing port. The MD command makes its own connection and
    // reports the refusal at once.
    const KAVRO_HANDLE g = KAVRO_ClientStart(&gone);
    ASSERT_NE(0u, g);
    EXPECT_EQ(0, KAVRO_ClientStopMD(g));
    e = GetLastError(g);
    EXPECT_EQ(KAVRO_ERR_REFUSED, e.code);
    EXPECT_EQ("command MD to 127.0.0.1:" + std::to_string(refusing) + ": connect: connection refused",
              e.text);
    // Talk connects on its own thread; its failure arrives later.
    ASSERT_EQ(1, KAVRO_ClientStartTalk(g));
    // rfind(…, 0) == 0 is a prefix test, which waits until the talk thread has stored its own
    // reason in place of the earlier one.
    EXPECT_TRUE(kavro::test::WaitUntil([&] { return GetLastError(g).text.rfind("talk to ", 0) == 0; }, 5000));
    e = GetLastError(g);
    EXPECT_EQ(KAVRO_ERR_REFUSED, e.code);
    EXPECT_EQ("talk to 127.0.0.1:" + std::to_string(refusing) + ": no answer on the camera's command port",
              e.text);
    KAVRO_ClientStopTalk(g);
    EXPECT_EQ(1, KAVRO_ClientStop(g));
    // The file goes first, because rmdir only removes an empty folder. An earlier failed ASSERT
    // returns before this clean-up runs.
    unlink(notADir.c_str());
    rmdir(dir);
}

TEST_F(Reasons, ReplayOfAFileThatIsNotARecording) {
    char dir[] = "/tmp/kavro-diag-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string text = std::string(dir) + "/notes.txt";
    ASSERT_TRUE(kavro_test::SoundWriteFile(text, "just some text, long enough to hold a header\n", 46));
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {text, "replay " + text + ": not a recording"},
        {std::string(dir) + "/missing.rec",
         "replay " + std::string(dir) + "/missing.rec: no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Both paths must be refused at open with KAVRO_ERR_FILE. The missing file's reason ends
        // in the system's wording for ENOENT, and only a prefix is compared.
        EXPECT_EQ(0u, KAVRO_OpenFile(c.path.c_str(), 0, 0));
        const LastError e = GetLastError(0);
        EXPECT_EQ(KAVRO_ERR_FILE, e.code);
        EXPECT_THAT(e.text, StartsWith(c.text));
    }
    unlink(text.c_str());
    rmdir(dir);
}

}  // namespace
