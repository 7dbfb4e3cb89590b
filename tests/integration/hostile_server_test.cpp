// Servers that misbehave, on loopback, through the C interface: each case must leave the client
// streaming or failing and retrying, stoppable at once, with memory bounded. The media-port cases
// send strangers' datagrams at the camera simulator's client: they must change neither the
// pictures shown nor the measured rates.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "support/camsim_process.h"
#include "support/camsim_rtsp_client.h"
#include "support/e2e_live.h"
#include "support/finishes_within.h"
#include "support/hostile_rtsp_server.h"
#include "support/snapshot_replay_fixtures.h"
#include "support/source_live_client.h"

namespace {

using kavro::test::E2eNotifications;
using kavro::test::HostileConnection;
using kavro::test::HostileRtspServer;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory in quarantine, so resident size grows with what was allocated.
constexpr long kRssBoundKiB = 160 * 1024;
#else
constexpr long kRssBoundKiB = 24 * 1024;
#endif
// KAVRO_ClientStop returns well under a second; a loaded machine and the sanitizer get room.
constexpr int kStopBoundMs = 2000;

long RssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Highest resident size while it runs.
class RssPeak {
public:
    RssPeak() : base_(RssKiB()), peak_(base_) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const long now = RssKiB();
                if (now > peak_) peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~RssPeak() { Finish(); }
    long GrowthKiB() {
        Finish();
        return peak_ - base_;
    }

private:
    void Finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long base_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- Scripted servers

// Answers the first request with `reply` (its CSeq filled in), then holds the connection open.
HostileRtspServer::Script AnswerOnceThenHold(const std::string& status, const std::string& headers,
                                             const std::string& body) {
    return [=](HostileConnection& c) {
        std::string request;
        if (!c.ReadRequest(&request)) return;
        std::string r = "RTSP/1.0 " + status + "\r\nCSeq: " + HostileConnection::CSeq(request) + "\r\n" +
                        headers + "\r\n" + body;
        if (c.Send(r)) c.HoldOpen();
    };
}

std::string BigSdp(size_t size) {
    std::string sdp = kavro::test::HostileCameraSdp();
    const std::string line = "a=x-filler:" + std::string(100, 'x') + "\r\n";
    while (sdp.size() + line.size() <= size) sdp += line;
    return sdp;
}

enum class Outcome {
    kStreams,  // connected (notification 1/0)
    kRetries,  // an attempt failed with a reason, the client said it retries (1/4), and it did
    kEither,
};

struct HostileCase {
    const char* name;
    std::function<HostileRtspServer::Script()> script;
    Outcome outcome;
    int waitMs;  // for the outcome
};

const HostileCase kCases[] = {
    {"HeadersThatNeverEnd",
     [] {
         return [](HostileConnection& c) {
             std::string request;
             if (!c.ReadRequest(&request)) return;
             if (!c.Send("RTSP/1.0 200 OK\r\nCSeq: " + HostileConnection::CSeq(request) + "\r\n")) return;
             // Header lines, fast, for ever.
             const std::string line = "X-Filler: " + std::string(200, 'y') + "\r\n";
             while (!c.Stopping() && c.Send(line)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
         };
     },
     Outcome::kRetries, 12000},
    {"ContentLengthOf2To31",
     [] {
         return AnswerOnceThenHold("200 OK",
                                   "Content-Type: application/sdp\r\nContent-Length: 2147483648\r\n",
                                   kavro::test::HostileCameraSdp());
     },
     Outcome::kRetries, 12000},
    {"ContentLengthOfMinusOne",
     [] {
         return AnswerOnceThenHold("200 OK", "Content-Type: application/sdp\r\nContent-Length: -1\r\n",
                                   kavro::test::HostileCameraSdp());
     },
     Outcome::kRetries, 12000},
    {"OneBytePerSecondDuringDescribe",
     [] {
         return [](HostileConnection& c) {
             std::string request;
             if (!c.ReadRequest(&request)) return;
             c.Dribble(kavro::test::HostileCameraReply(request), 1000);
         };
     },
     Outcome::kRetries, 12000},
    {"InterleavedFrameThatStops",
     [] {
         return [](HostileConnection& c) {
             std::string request;
             while (c.ReadRequest(&request)) {
                 if (!c.Send(kavro::test::HostileCameraReply(request))) return;
                 if (HostileConnection::Method(request) == "PLAY") {
                     // 65535 bytes announced, a hundred sent.
                     c.Send(std::string("$\x00\xff\xff", 4) + std::string(100, '\x80'));
                     c.HoldOpen();
                     return;
                 }
             }
         };
     },
     Outcome::kStreams, 8000},
    {"ClosesAfterEveryReply",
     [] {
         return [](HostileConnection& c) {
             std::string request;
             if (c.ReadRequest(&request)) c.Send(kavro::test::HostileCameraReply(request));
         };
     },
     Outcome::kRetries, 8000},
    {"DescriptionOfOneMiB",
     [] {
         const std::string sdp = BigSdp(1 << 20);
         return [sdp](HostileConnection& c) {
             std::string request;
             while (c.ReadRequest(&request)) {
                 if (!c.Send(kavro::test::HostileCameraReply(request, sdp))) return;
             }
         };
     },
     Outcome::kEither, 12000},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileServer : public ::testing::TestWithParam<HostileCase> {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(1, KAVRO_Startup(0, 0, &E2eNotifications::Callback, 0));
        // Quick retries, so a failed attempt is followed by the next within the case's time.
        KAVRO_SetWaitTime(2, -1, 1);
    }
    static void TearDownTestSuite() { KAVRO_Cleanup(); }
};

TEST_P(HostileServer, StreamsOrRetriesAndStopsAtOnce) {
    const HostileCase& c = GetParam();
    HostileRtspServer server(c.script());
    ASSERT_NE(0, server.Port());
    RssPeak rss;
    // Interleaved TCP: the whole session is on the connection the server controls.
    const KAVRO_CLIENT_RECORD r = kavro::test::E2eRecord(1, server.Port(), "live");
    const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
    ASSERT_NE(0u, h);
    auto& log = E2eNotifications::Instance();
    const auto streams = [&] { return log.Count(h, 1, 0) > 0; };
    const auto retries = [&] {
        char text[256];
        return log.Count(h, 1, 4) > 0 && server.Connections() >= 2 &&
               KAVRO_ClientGetLastError(h, text, sizeof text) != KAVRO_ERR_NONE;
    };
    const bool reached = kavro::test::WaitUntil(
        [&] {
            switch (c.outcome) {
                case Outcome::kStreams:
                    return streams();
                case Outcome::kRetries:
                    return retries();
                case Outcome::kEither:
                    return streams() || retries();
            }
            return false;
        },
        c.waitMs);
    EXPECT_TRUE(reached) << log.Describe(h) << " connections: " << server.Connections();
    char why[256] = {};
    KAVRO_ClientGetLastError(h, why, sizeof why);
    std::printf("[ hostile  ] %s: connections %d, last error \"%s\"\n", c.name, server.Connections(), why);

    EXPECT_TRUE(kavro::test::FinishesWithin([h] { EXPECT_EQ(1, KAVRO_ClientStop(h)); }, kStopBoundMs))
        << "KAVRO_ClientStop did not return";
    const long growth = rss.GrowthKiB();
    std::printf("[ hostile  ] %s: resident size grew by %ld KiB at most\n", c.name, growth);
    EXPECT_LT(growth, kRssBoundKiB);
    server.Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// ---- Strangers on the media ports

// A UDP socket bound to a loopback address of its own choosing (Linux routes all of 127/8 to lo).
class Sender {
public:
    explicit Sender(const char* host) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host, &a.sin_addr);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Sender() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Ok() const { return ok_; }
    void SendTo(uint16_t port, const uint8_t* data, size_t length) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd_, data, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The library's UDP client ports, from the SETUP requests the simulator logged (video first).
std::vector<uint16_t> ClientPorts(const kavro::test::CamsimProcess& sim) {
    std::vector<uint16_t> ports;
    for (const auto& request : sim.ReadLog()) {
        if (request.method != "SETUP") continue;
        const std::string* t = request.Header("Transport");
        const size_t p = t ? t->find("client_port=") : std::string::npos;
        if (p != std::string::npos) ports.push_back(static_cast<uint16_t>(std::atoi(t->c_str() + p + 12)));
    }
    return ports;
}

// Width and height of a snapshot, 0 when it does not decode.
std::pair<int, int> JpegSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::pair<int, int> size{0, 0};
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (ctx && pkt && frame && !data.empty() && avcodec_open2(ctx, codec, nullptr) == 0 &&
        av_new_packet(pkt, static_cast<int>(data.size())) == 0) {
        std::memcpy(pkt->data, data.data(), data.size());
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_send_packet(ctx, nullptr) == 0 &&
            avcodec_receive_frame(ctx, frame) == 0)
            size = {frame->width, frame->height};
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return size;
}

// Random datagrams at 20 a millisecond from 127.0.0.1 and 127.0.0.2 at `ports`, until `stop`.
void SendRandomFlood(const std::vector<uint16_t>& ports, const std::atomic<bool>& stop,
                     std::atomic<uint64_t>& sent) {
    Sender near("127.0.0.1"), far("127.0.0.2");
    ASSERT_TRUE(near.Ok() && far.Ok());
    std::mt19937 random(17);
    uint8_t datagram[512];
    const auto start = Clock::now();
    uint64_t n = 0;
    while (!stop) {
        const auto due = start + std::chrono::microseconds(50 * n);
        if (Clock::now() < due) std::this_thread::sleep_until(due);
        const size_t length = 1 + random() % 512;
        for (size_t i = 0; i < length; ++i) datagram[i] = static_cast<uint8_t>(random());
        // Half look like RTP version 2, so they get as far as the SSRC.
        if (n % 2 == 0) datagram[0] = static_cast<uint8_t>(0x80 | (datagram[0] & 0x3F));
        Sender& from = n % 4 < 2 ? near : far;
        from.SendTo(ports[n % 3 == 0 ? ports.size() - 1 : 0], datagram, length);
        ++n;
        ++sent;
    }
}

enum class Attack {
    kSpoofedStream,  // a whole other camera's stream, relayed from 127.0.0.2
    kRandomFlood,    // 20000 random datagrams a second from 127.0.0.1 and 127.0.0.2
};

struct MediaCase {
    const char* name;
    Attack attack;
};

void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

// The library started once for a suite of live clients, one attempt at a time, retried after 1 s.
class LiveClients : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(1, KAVRO_Startup(0, 0, &E2eNotifications::Callback, 0));
        KAVRO_SetWaitTime(5, 1, 1);
    }
    static void TearDownTestSuite() { KAVRO_Cleanup(); }
};

class MediaPorts : public LiveClients, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(MediaPorts, StrangersChangeNeitherPicturesNorRates) {
    const MediaCase& mc = GetParam();
    constexpr int kFps = 25;
    kavro::test::CamsimProcess camera({"--audio", "pcma", "--fps", std::to_string(kFps)});
    ASSERT_TRUE(camera.Running());
    const KAVRO_CLIENT_RECORD r = kavro::test::E2eRecord(0, camera.Port());
    const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
    ASSERT_NE(0u, h);
    auto& log = E2eNotifications::Instance();
    ASSERT_TRUE(log.WaitFor(h, KAVRO_CODE_CONNECTION, KAVRO_STATE_CONNECTED, 15000)) << log.Describe(h);
    const std::vector<uint16_t> ports = ClientPorts(camera);
    ASSERT_EQ(2u, ports.size()) << "video and sound set up over UDP";

    // The attack runs on its own thread for the whole measurement.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread attacker;
    std::unique_ptr<kavro::test::CamsimProcess> other;
    if (mc.attack == Attack::kSpoofedStream) {
        // Another camera with pictures of another size and a rate of its own: its parameter sets
        // and pictures would show up in the size and the count of the pictures shown.
        other = std::make_unique<kavro::test::CamsimProcess>(
            std::vector<std::string>{"--audio", "none", "--fps", std::to_string(kFps), "--size", "176x144"});
        ASSERT_TRUE(other->Running());
        attacker = std::thread([&] {
            Sender from("127.0.0.2");
            ASSERT_TRUE(from.Ok());
            kavro::test::RtspTestClient rtsp;
            std::string reply;
            const std::string url = other->Url("1");
            ASSERT_TRUE(rtsp.Connect(other->Port()));
            ASSERT_TRUE(rtsp.Exchange("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", &reply));
            ASSERT_TRUE(rtsp.Exchange("SETUP " + url +
                                          "/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
                                          "RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
                                      &reply));
            const size_t s = reply.find("Session: ");
            ASSERT_NE(std::string::npos, s);
            const std::string session = reply.substr(s + 9, reply.find_first_of(";\r", s + 9) - s - 9);
            ASSERT_TRUE(
                rtsp.SendText("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n"));
            uint8_t channel = 0;
            std::vector<uint8_t> frame;
            while (!stop && rtsp.ReadFrame(&channel, &frame, 1000)) {
                if (channel != 0) continue;
                from.SendTo(ports[0], frame.data(), frame.size());
                ++sent;
            }
        });
    } else {
        attacker = std::thread([&] { SendRandomFlood(ports, stop, sent); });
    }

    // Reference: a second viewer of the same camera counting what it sends.
    kavro::test::E2eStreamCounter reference;
    std::string error;
    ASSERT_TRUE(reference.Start(camera.Port(), "1", &error)) << error;
    const long rssBefore = RssKiB();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto before = reference.Now();
    const kavro::test::E2eRates lib = kavro::test::E2eSampleRates(h, 4);

    // The pictures shown are the camera's: every snapshot has its size (352x288).
    kavro::fixtures::TempDir dir;
    std::vector<std::pair<int, int>> shots;
    for (int i = 0; i < 5; ++i) {
        const std::string path = dir.Path("shot" + std::to_string(i) + ".jpg");
        ASSERT_EQ(1, KAVRO_ClientCapturePicture(h, path.c_str()));
        std::pair<int, int> size{0, 0};
        kavro::test::WaitUntil(
            [&] {
                size = JpegSize(path);
                return size.first != 0;
            },
            2000);
        shots.push_back(size);
    }
    const auto after = reference.Now();
    const long rssAfter = RssKiB();
    stop = true;
    attacker.join();
    reference.Stop();

    const double refKbps = kavro::test::E2eKbps(before, after);
    const double refFps = kavro::test::E2eFps(before, after);
    std::string samples;
    for (size_t i = 0; i < lib.kbpsSamples.size(); ++i)
        samples += " " + std::to_string(lib.kbpsSamples[i]) + "/" + std::to_string(lib.fpsSamples[i]);
    std::printf(
        "[ media    ] %s: %llu datagrams sent; library %.1f kbps %.1f fps (%s); reference %.1f kbps %.1f "
        "fps; "
        "resident %ld -> %ld KiB\n",
        mc.name, static_cast<unsigned long long>(sent.load()), lib.kbps, lib.fps, samples.c_str(), refKbps,
        refFps, rssBefore, rssAfter);
    EXPECT_GT(sent.load(), 50u) << "the attack did not run";
    ASSERT_FALSE(lib.kbpsSamples.empty());
    // Only the camera's pictures and bytes are counted, none of the stranger's.
    EXPECT_NEAR(lib.fps, refFps, 3.0) << samples;
    EXPECT_NEAR(lib.kbps, refKbps, refKbps * 0.15) << samples;
    for (const auto& size : shots) {
        EXPECT_EQ(352, size.first);
        EXPECT_EQ(288, size.second);
    }
    EXPECT_LT(rssAfter - rssBefore, kRssBoundKiB);
    EXPECT_EQ(0u, log.Count(h, 1, 3)) << "the stream was lost: " << log.Describe(h);
    EXPECT_TRUE(kavro::test::FinishesWithin([h] { EXPECT_EQ(1, KAVRO_ClientStop(h)); }, kStopBoundMs));
}

INSTANTIATE_TEST_SUITE_P(Attacks, MediaPorts,
                         ::testing::Values(MediaCase{"SpoofedStream", Attack::kSpoofedStream},
                                           MediaCase{"RandomFlood", Attack::kRandomFlood}),
                         [](const ::testing::TestParamInfo<MediaCase>& info) { return info.param.name; });

// A network that drops the camera's UDP while strangers' datagrams reach the client's ports: the
// flood must not pass for the camera's packets, or the client stays on UDP, shows nothing and
// loses the stream over and over instead of going on over TCP.
class UdpSetUp : public LiveClients {};

TEST_F(UdpSetUp, FloodWhileUdpBringsNothingStillFallsBackToTcp) {
    kavro::test::CamsimProcess camera({"--audio", "pcma", "--udp-blocked"});
    ASSERT_TRUE(camera.Running());
    const KAVRO_CLIENT_RECORD r = kavro::test::E2eRecord(0, camera.Port());
    const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
    ASSERT_NE(0u, h);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread attacker([&] {
        std::vector<uint16_t> ports;
        // The ports are known once the simulator has logged the UDP set-ups.
        while (!stop && ports.size() < 2) {
            ports = ClientPorts(camera);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!stop) SendRandomFlood(ports, stop, sent);
    });
    auto& log = E2eNotifications::Instance();
    const bool connected = log.WaitFor(h, KAVRO_CODE_CONNECTION, KAVRO_STATE_CONNECTED, 15000);
    const kavro::test::E2eRates lib = connected ? kavro::test::E2eSampleRates(h, 3) : kavro::test::E2eRates{};
    const size_t sentWhileSettingUp = sent.load();
    stop = true;
    attacker.join();

    bool overTcp = false;
    for (const auto& request : camera.ReadLog()) {
        const std::string* t = request.Header("Transport");
        if (request.method == "SETUP" && t != nullptr && t->find("RTP/AVP/TCP") != std::string::npos)
            overTcp = true;
    }
    std::printf("[ media    ] flood during set-up: %zu datagrams; library %.1f fps\n", sentWhileSettingUp,
                lib.fps);
    EXPECT_GT(sentWhileSettingUp, 1000u) << "the flood did not run";
    ASSERT_TRUE(connected) << log.Describe(h);
    EXPECT_TRUE(overTcp) << "no SETUP over TCP followed the silent UDP one";
    EXPECT_GT(lib.fps, 15.0);
    EXPECT_EQ(0u, log.Count(h, 1, 3)) << "the stream was lost: " << log.Describe(h);
    EXPECT_TRUE(kavro::test::FinishesWithin([h] { EXPECT_EQ(1, KAVRO_ClientStop(h)); }, kStopBoundMs));
}

}  // namespace
