/*
 * Drives an RtspSession directly against a GStreamer RTSP server child process, over transport 0
 * (separate UDP sockets) and transport 1 (interleaved on the RTSP connection), with and without
 * digest authentication. Prepare fills the ClientHandle that the session reads its target and
 * credentials from, and FreeUdpPort picks the first local RTP ports. The calls must run in order:
 * OpenSockets, then RtspConnect, then the checks on the handshake, the described stream and the
 * first media, then keep-alive, teardown and CloseSockets. A server that cannot run skips the
 * test, and a wrong password must fail with an authentication error.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "client/ClientHandle.h"
#include "source/RtspSession.h"
#include "support/e2e_gst_server.h"

namespace kavro {
namespace {

using test::GstRtspServerProcess;
using test::GstServerOptions;

using Clock = std::chrono::steady_clock;

// A small stream is enough for the handshake and the first packets.
GstServerOptions ServerOptions(bool digest) {
    GstServerOptions o;
    o.fps = 10;
    if (digest) {
        // Only in digest mode does the server demand these credentials; Prepare always sends the
        // user admin with the password the test passes in.
        o.digestUser = "admin";
        o.digestPassword = "s3cret";
    }
    return o;
}

// Binding a zeroed address asks the kernel for any free port, and getsockname reads that port back
// before the socket is closed. A port of 60000 or above is replaced by 40000.
uint16_t FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    uint16_t port = ntohs(sa.sin_port);
    return port < 60000 ? port : 40000;
}

void Prepare(ClientHandle& h, uint16_t transport, uint16_t port, const char* password) {
    h.transport = transport;
    // The address keeps the server's "/live" path.
    h.fullUrl = 1;
    std::snprintf(h.address, sizeof h.address, "127.0.0.1:%u/live", port);
    std::strcpy(h.host, "127.0.0.1");
    h.port = port;
    std::strcpy(h.userName, "admin");
    std::strcpy(h.password, password);
}

// Reads the RTSP connection until an interleaved frame header for channel 0 arrives.
bool SawInterleavedVideo(RtspSession& s) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    unsigned char buf[4096];
    std::string seen;
    while (Clock::now() < deadline) {
        int n = s.ReceiveRtsp(buf, sizeof buf);
        // A closed connection or a receive error ends the search with false.
        if (n <= 0) return false;
        seen.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        // An interleaved frame is '$', channel 0, two length bytes, then an RTP header. Its first
        // byte has version 2, so it masks to 0x80; for example, "$", 0x00, 0x05, 0xdc, 0x80
        // matches. The bound i + 4 < size keeps that fifth byte inside the buffer.
        for (size_t i = 0; i + 4 < seen.size(); ++i) {
            if (seen[i] == '$' && seen[i + 1] == 0 &&
                (static_cast<unsigned char>(seen[i + 4]) & 0xC0) == 0x80)
                return true;
        }
        // Past 64 KiB only the last 8 bytes are kept, so a header split across two reads is still
        // found.
        if (seen.size() > 65536) seen.erase(0, seen.size() - 8);
    }
    return false;
}

class GstRtsp : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(GstRtsp, HandshakeAndFirstMedia) {
    const uint16_t transport = static_cast<uint16_t>(std::get<0>(GetParam()));
    const bool digest = std::get<1>(GetParam());
    GstRtspServerProcess server(ServerOptions(digest));
    if (!server.SkipReason().empty()) GTEST_SKIP() << server.SkipReason();
    ASSERT_TRUE(server.Error().empty()) << server.Error();

    ClientHandle h;
    Prepare(h, transport, server.Port(), "s3cret");
    RtspSession s(&h);
    // The first video and audio ports must be set before OpenSockets.
    s.firstVideoPort = FreeUdpPort();
    s.firstAudioPort = FreeUdpPort();
    ASSERT_EQ(s.OpenSockets(), 1);
    ASSERT_EQ(s.RtspConnect(), 1) << "last reply:\n" << s.Reply();
    ASSERT_NE(s.Handshake(), nullptr);
    EXPECT_EQ(s.Handshake()->auth.Challenge().scheme, digest ? AuthScheme::kDigest : AuthScheme::kNone);
    EXPECT_NE(s.sessionId[0], '\0');
    EXPECT_TRUE(s.tracks.hasAudio);
    const StreamInfo described = s.DescribedStream(h);
    // ServerOptions leaves video and audio at the server's defaults, which this test expects to
    // describe as H.264 and A-law.
    EXPECT_EQ(described.videoPayloadType.load(), KAVRO_VIDEO_H264);
    EXPECT_EQ(described.audioCodec.load(), KAVRO_AUDIO_ALAW);
    EXPECT_GT(s.ParameterSetsLength(), 8u);
    if (transport == 0) {
        unsigned char packet[2048];
        int n = s.videoSocket.Recv(packet, sizeof packet);
        ASSERT_GE(n, 12);
        EXPECT_EQ(packet[0] & 0xC0, 0x80);
        // 12 bytes is the fixed RTP header. The mask 0x7F drops the marker bit, leaving payload
        // type 96 for video; 8 for audio is the static A-law type.
        EXPECT_EQ(packet[1] & 0x7F, 96);
        n = s.audioSocket.Recv(packet, sizeof packet);
        ASSERT_GE(n, 12);
        EXPECT_EQ(packet[1] & 0x7F, 8);
        EXPECT_EQ(s.SendKeepAlive(), 1);
        EXPECT_EQ(s.RtspTeardown(), 1) << s.Reply();
    } else {
        EXPECT_TRUE(SawInterleavedVideo(s));
        // On TCP the test uses the variants that do not wait for a reply.
        EXPECT_EQ(s.SendKeepAliveNoWait(), 1);
        EXPECT_EQ(s.RtspTeardownNoWait(), 1);
    }
    s.CloseSockets();
}

INSTANTIATE_TEST_SUITE_P(TransportAndAuth, GstRtsp,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             // Test names combine transport and authentication, such as TcpDigest.
                             return std::string(std::get<0>(info.param) == 0 ? "Udp" : "Tcp") +
                                    (std::get<1>(info.param) ? "Digest" : "Open");
                         });

TEST(GstRtspAuth, WrongPasswordFails) {
    GstRtspServerProcess server(ServerOptions(true));
    if (!server.SkipReason().empty()) GTEST_SKIP() << server.SkipReason();
    ASSERT_TRUE(server.Error().empty()) << server.Error();
    ClientHandle h;
    Prepare(h, 1, server.Port(), "wrong");
    RtspSession s(&h);
    ASSERT_EQ(s.OpenSockets(), 1);
    // With the wrong password, connect returns 0, yet the handshake still holds the server's
    // digest challenge and its 401 reply.
    EXPECT_EQ(s.RtspConnect(), 0);
    ASSERT_NE(s.Handshake(), nullptr);
    EXPECT_EQ(s.Handshake()->auth.Challenge().scheme, AuthScheme::kDigest);
    EXPECT_EQ(s.FailureReason(), KAVRO_ERR_AUTH) << s.FailureText();
    EXPECT_NE(std::string(s.Reply()).find("401"), std::string::npos) << s.Reply();
    s.CloseSockets();
}

}  // namespace
}  // namespace kavro
