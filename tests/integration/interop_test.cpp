// Interoperability through the C interface: cameras and servers other than the simulator. Each
// case is a server on loopback (the scripted server replaying a published camera reply,
// GStreamer's RTSP server or VLC's) that the ffmpeg program must first stream from as a control,
// so that no case passes against a broken server; then the library streams from it over UDP and
// over TCP (falling back to the other transport where the server refuses one): connection 1/0,
// picture rate, a snapshot at the stream's size and, where the server sends G.711 or G.726,
// the tone on the ALSA file device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "support/camsim_process.h"
#include "support/e2e_gst_server.h"
#include "support/e2e_live.h"
#include "support/interop_servers.h"
#include "support/sound_support.h"
#include "support/source_live_client.h"

namespace {

using kavro::test::E2eNotifications;
using kavro::test::kInteropFps;
using kavro::test::kInteropHeight;
using kavro::test::kInteropToneHz;
using kavro::test::kInteropWidth;

enum class Server { kScripted, kGstreamer, kVlc };
// Where the library finds the credentials: nowhere (none needed), the record's fields, or the
// address ("user:pass@host...", percent-encoded).
enum class Login { kNone, kRecord, kAddress };
// The control client: the ffmpeg program with its transport, or curl for what ffmpeg cannot log
// in to (SHA-256 Digest).
enum class Control { kFfmpegUdp, kFfmpegTcp, kCurl };

struct InteropCase {
    const char* name;
    Server server;
    const char* scripted;  // case of rtsp_replay_server.py
    const char* path;      // path and query of the address
    Login login;
    Control control;
    bool sound;      // the server sends G.711 or G.726 that must be heard
    bool otherKind;  // the server shows it is no line-protocol camera: no registration may arrive
    bool ipv6;
    kavro::test::GstServerOptions gst;
};

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "s3cret";
// For the address form: '@' and ':' must be percent-encoded there.
constexpr char kAddressPassword[] = "p@ss:w0rd";
constexpr char kAddressPasswordEncoded[] = "p%40ss%3Aw0rd";

kavro::test::GstServerOptions GstOptions() {
    kavro::test::GstServerOptions o;
    o.fps = kInteropFps;
    o.toneHz = kInteropToneHz;
    return o;
}
kavro::test::GstServerOptions GstLogin(bool basic) {
    kavro::test::GstServerOptions o = GstOptions();
    o.digestUser = kUser;
    o.digestPassword = kPassword;
    o.basicAuth = basic;
    return o;
}
kavro::test::GstServerOptions GstTcpOnly() {
    kavro::test::GstServerOptions o = GstOptions();
    o.tcpOnly = true;
    return o;
}
kavro::test::GstServerOptions GstG726AudioFirst() {
    kavro::test::GstServerOptions o = GstOptions();
    o.g726 = true;
    o.audioFirst = true;
    return o;
}

// clang-format off
const InteropCase kCases[] = {
    // name                  server             scripted case           path                                        login            control              sound  other  ipv6
    {"AudioFirst",           Server::kScripted, "audio_first",          "/",                                        Login::kNone,    Control::kFfmpegUdp, true,  false, false, {}},
    {"StaticPt0NoRtpmap",    Server::kScripted, "static_pt0_no_rtpmap", "/live2.sdp",                               Login::kNone,    Control::kFfmpegUdp, true,  false, false, {}},
    {"StaticPt8NoRtpmap",    Server::kScripted, "static_pt8_no_rtpmap", "/cam/realmonitor",                         Login::kNone,    Control::kFfmpegTcp, true,  false, false, {}},
    {"Pt8NamedPcmu",         Server::kScripted, "pt8_named_pcmu",       "/live2.sdp",                               Login::kNone,    Control::kFfmpegUdp, true,  false, false, {}},
    {"G726OnPt96",           Server::kScripted, "g726_pt96",            "/user=admin&password=&channel=1&stream=0", Login::kNone,    Control::kFfmpegUdp, true,  false, false, {}},
    {"Aal2G726",             Server::kScripted, "aal2_g726",            "/user=admin&password=&channel=1&stream=0", Login::kNone,    Control::kFfmpegTcp, true,  false, false, {}},
    {"BasicOnly",            Server::kScripted, "basic_only",           "/cam/realmonitor",                         Login::kRecord,  Control::kFfmpegUdp, true,  false, false, {}},
    {"DigestQopAuth",        Server::kScripted, "digest_qop_auth",      "/cam/realmonitor",                         Login::kRecord,  Control::kFfmpegTcp, true,  false, false, {}},
    {"DigestMd5Sess",        Server::kScripted, "digest_md5_sess",      "/cam/realmonitor",                         Login::kRecord,  Control::kFfmpegUdp, true,  false, false, {}},
    {"DigestSha256Only",     Server::kScripted, "digest_sha256",        "/cam/realmonitor",                         Login::kRecord,  Control::kCurl,      true,  false, false, {}},
    {"SeveralChallenges",    Server::kScripted, "several_challenges",   "/Streaming/channels/102",                  Login::kRecord,  Control::kFfmpegTcp, true,  false, false, {}},
    {"StaleNonce",           Server::kScripted, "stale_nonce",          "/Streaming/Channels/101",                  Login::kRecord,  Control::kFfmpegUdp, true,  false, false, {}},
    {"AuthOnSetup",          Server::kScripted, "auth_on_setup",        "/Streaming/channels/102",                  Login::kRecord,  Control::kFfmpegTcp, true,  false, false, {}},
    {"AuthOnPlay",           Server::kScripted, "auth_on_play",         "/Streaming/channels/102",                  Login::kRecord,  Control::kFfmpegUdp, true,  false, false, {}},
    {"TcpOnly461",           Server::kScripted, "tcp_only",             "/people/fall_detect",                      Login::kNone,    Control::kFfmpegTcp, true,  true,  false, {}},
    {"UdpOnly461",           Server::kScripted, "udp_only",             "/11",                                      Login::kNone,    Control::kFfmpegUdp, true,  false, false, {}},
    {"LongSessionId",        Server::kScripted, "long_session_id",      "/mystream",                                Login::kNone,    Control::kFfmpegTcp, true,  true,  false, {}},
    {"NamedTrackControls",   Server::kScripted, "named_controls",       "/Streaming/Channels/101",                  Login::kNone,    Control::kFfmpegUdp, false, false, false, {}},
    {"AbsoluteControls",     Server::kScripted, "absolute_controls",    "/h264/ch1/main/av_stream",                 Login::kNone,    Control::kFfmpegTcp, true,  false, false, {}},
    {"ContentBaseOtherHost", Server::kScripted, "content_base",         "/h264Preview_01_main",                     Login::kNone,    Control::kFfmpegUdp, false, false, false, {}},
    {"QueryString",          Server::kScripted, "query_string",         "/cam/realmonitor?channel=1&subtype=0",     Login::kNone,    Control::kFfmpegTcp, true,  false, false, {}},
    {"FoldedHeaders",        Server::kScripted, "folded_headers",       "/mystream",                                Login::kNone,    Control::kFfmpegUdp, true,  true,  false, {}},
    {"Ipv6Loopback",         Server::kScripted, "ipv6",                 "/mystream",                                Login::kNone,    Control::kFfmpegTcp, true,  true,  true,  {}},
    {"CredentialsInAddress", Server::kScripted, "url_credentials",      "/Streaming/Channels/101",                  Login::kAddress, Control::kFfmpegUdp, true,  false, false, {}},
    {"OtherCameraBanner",    Server::kScripted, "other_camera_banner",  "/11",                                      Login::kRecord,  Control::kFfmpegTcp, true,  true,  false, {}},
    {"GopBurstAfterPlay",    Server::kScripted, "gop_burst",            "/mystream",                                Login::kNone,    Control::kFfmpegTcp, true,  false, false, {}},
    {"GstBasic",             Server::kGstreamer, "",                    "/live",                                    Login::kRecord,  Control::kFfmpegUdp, true,  true,  false, GstLogin(true)},
    {"GstDigest",            Server::kGstreamer, "",                    "/live",                                    Login::kRecord,  Control::kFfmpegTcp, true,  true,  false, GstLogin(false)},
    {"GstTcpOnly",           Server::kGstreamer, "",                    "/live",                                    Login::kNone,    Control::kFfmpegTcp, true,  true,  false, GstTcpOnly()},
    {"GstG726AudioFirst",    Server::kGstreamer, "",                    "/live",                                    Login::kNone,    Control::kFfmpegUdp, true,  true,  false, GstG726AudioFirst()},
    {"VlcUdpOnlyAudioFirst", Server::kVlc,       "",                    "/live",                                    Login::kNone,    Control::kFfmpegUdp, true,  true,  false, {}},
};
// clang-format on

void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

// One running server of the case's kind.
struct RunningServer {
    std::unique_ptr<kavro::test::ScriptedRtspServer> scripted;
    std::unique_ptr<kavro::test::GstRtspServerProcess> gst;
    std::unique_ptr<kavro::test::VlcRtspServer> vlc;
    uint16_t port = 0;
    std::string skip;
    std::string error;

    size_t Registrations() { return scripted ? scripted->Count("MCTP ") : 0; }
    // Connections whose client sent RTCP, but for the ffmpeg program's ("Lavf...").
    size_t RtcpFromOthers() {
        size_t n = 0;
        if (scripted)
            for (const auto& l : scripted->Events())
                if (l.rfind("RTCP ", 0) == 0 && l.find("Lavf") == std::string::npos) ++n;
        return n;
    }
    std::string Events() {
        std::string out;
        if (scripted)
            for (const auto& l : scripted->Events()) out += "\n  " + l;
        return out;
    }
};

RunningServer Start(const InteropCase& c, const std::string& clipDir) {
    RunningServer s;
    if (c.server == Server::kScripted) {
        const std::string password = c.login == Login::kAddress ? kAddressPassword : kPassword;
        s.scripted = std::make_unique<kavro::test::ScriptedRtspServer>(c.scripted, clipDir, kUser, password);
        s.error = s.scripted->Error();
        s.port = s.scripted->Port();
    } else if (c.server == Server::kGstreamer) {
        s.gst = std::make_unique<kavro::test::GstRtspServerProcess>(c.gst);
        s.skip = s.gst->SkipReason();
        s.error = s.gst->Error();
        s.port = s.gst->Port();
    } else {
        s.vlc = std::make_unique<kavro::test::VlcRtspServer>(clipDir + "/clip_long.mkv",
                                                             std::string(c.path).substr(1));
        s.skip = s.vlc->SkipReason();
        s.error = s.vlc->Error();
        s.port = s.vlc->Port();
    }
    return s;
}

// host:port/path as hosts write it; an rtsp:// URL where the address carries credentials or an
// IPv6 literal (withRecordLogin: the record's credentials too, for the control client).
std::string Address(const InteropCase& c, uint16_t port, bool withRecordLogin) {
    std::string a = c.login == Login::kAddress || c.ipv6 || withRecordLogin ? "rtsp://" : "";
    if (c.login == Login::kAddress)
        a += std::string(kUser) + ":" + kAddressPasswordEncoded + "@";
    else if (c.login == Login::kRecord && withRecordLogin)
        a += std::string(kUser) + ":" + kPassword + "@";
    a += (c.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port) + c.path;
    return a;
}

struct Picture {
    int width = 0;
    int height = 0;
};

Picture DecodeJpeg(const std::string& bytes) {
    Picture p;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (ctx && pkt && frame && !bytes.empty() && avcodec_open2(ctx, codec, nullptr) == 0 &&
        av_new_packet(pkt, static_cast<int>(bytes.size())) == 0) {
        std::memcpy(pkt->data, bytes.data(), bytes.size());
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_send_packet(ctx, nullptr) == 0 &&
            avcodec_receive_frame(ctx, frame) == 0) {
            p.width = frame->width;
            p.height = frame->height;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return p;
}

// What the control client saw, checked the same way for every case.
void CheckControl(const InteropCase& c, const std::string& url, const kavro::test::FfmpegControl& f) {
    SCOPED_TRACE("control: ffmpeg against " + url);
    ASSERT_TRUE(f.ran);
    EXPECT_EQ(0, f.exitCode) << f.log;
    // Three seconds are read; a live server's first second goes to ffmpeg's probing.
    EXPECT_GE(f.frames, kInteropFps) << f.log;
    EXPECT_EQ(kInteropWidth, f.width) << f.log;
    EXPECT_EQ(kInteropHeight, f.height) << f.log;
    if (c.sound) {
        ASSERT_GE(f.audio.size(), 8000u) << f.log;
        EXPECT_NEAR(kavro_test::SoundDominantFrequency(f.audio), kInteropToneHz, 20.0);
        EXPECT_GT(kavro_test::SoundToneShare(f.audio, kInteropToneHz), 0.97);
    }
}

// curl logs in with SHA-256 Digest (ffmpeg offers only MD5): OPTIONS with the right password
// passes, with a wrong one it is refused.
void CheckCurlControl(uint16_t port, const char* path) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
    auto status = [&](const std::string& password) {
        return kavro::test::RunProgram({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--digest",
                                        "-u", std::string(kUser) + ":" + password, url},
                                       15000)
            .out;
    };
    EXPECT_EQ("200", status(kPassword)) << "control: curl against " << url;
    EXPECT_EQ("401", status("wrong")) << "control: curl against " << url;
}

class Interop : public ::testing::TestWithParam<InteropCase> {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(1, KAVRO_Startup(0, 0, &E2eNotifications::Callback, 0));
        KAVRO_SetWaitTime(5, 1, 1);
    }
    static void TearDownTestSuite() { KAVRO_Cleanup(); }

    // The library over one transport: connected, picture rate, snapshot, tone, registrations.
    // alsa: the sound output of this run. It sets the environment, so it must exist before any
    // other thread of the test starts a program (which reads the environment) and outlive them.
    void RunLibrary(const InteropCase& c, RunningServer& server, uint16_t transport, std::string* summary,
                    const kavro_test::SoundAlsaConfig& alsa) {
        SCOPED_TRACE(std::string("library over ") + (transport ? "TCP" : "UDP"));
        const size_t registrationsBefore = server.Registrations();
        const size_t rtcpBefore = server.RtcpFromOthers();
        KAVRO_CLIENT_RECORD r;
        std::memset(&r, 0, sizeof r);
        r.transport = transport;
        r.viewOn = 1;
        std::snprintf(r.address, sizeof r.address, "%s", Address(c, server.port, false).c_str());
        if (c.login == Login::kRecord) {
            std::snprintf(r.userName, sizeof r.userName, "%s", kUser);
            std::snprintf(r.password, sizeof r.password, "%s", kPassword);
        }
        const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
        ASSERT_NE(0u, h) << r.address;
        auto& log = E2eNotifications::Instance();
        // Connected (1/0), or given up (1/5) after the one attempt KAVRO_SetWaitTime allows.
        bool connected = false;
        kavro::test::WaitUntil(
            [&] {
                connected = log.Count(h, 1, 0) > 0;
                return connected || log.Count(h, 1, 5) > 0;
            },
            20000);
        char why[256] = "";
        KAVRO_ClientGetLastError(h, why, sizeof why);
        EXPECT_TRUE(connected) << log.Describe(h) << "; last error: " << why
                               << "; server saw:" << server.Events();
        char line[512];
        if (!connected) {
            EXPECT_EQ(1, KAVRO_ClientStop(h));
            std::snprintf(line, sizeof line, " | %s: no 1/0 (%s)", transport ? "tcp" : "udp", why);
            *summary += line;
            return;
        }
        if (c.sound) {
            EXPECT_EQ(1, KAVRO_ClientPlayAudio(h));
        }

        // The mean rate of the second and third seconds of measurement: the first may still hold the
        // start, and on a loaded machine one second's late pictures arrive in the next.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const kavro::test::E2eRates rates = kavro::test::E2eSampleRates(h, 3);
        const double fps = rates.fpsSamples.size() < 3
                               ? -1
                               : (rates.fpsSamples[1] + rates.fpsSamples[2]) / 2.0;
        EXPECT_NEAR(fps, kInteropFps, 4) << "pictures per second in the last two seconds";

        char dir[] = "/tmp/kavro-interop-shot-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(dir));
        const std::string shot = std::string(dir) + "/shot.jpg";
        std::string jpeg;
        kavro::test::WaitUntil(
            [&] {
                if (KAVRO_ClientCapturePicture(h, shot.c_str()) != 1) return false;
                kavro::test::WaitUntil(
                    [&] {
                        struct stat st {};
                        return stat(shot.c_str(), &st) == 0 && st.st_size > 0;
                    },
                    1000);
                jpeg = kavro_test::SoundReadFile(shot);
                return jpeg.size() > 4;
            },
            5000);
        unlink(shot.c_str());
        rmdir(dir);
        const Picture picture = DecodeJpeg(jpeg);
        EXPECT_EQ(kInteropWidth, picture.width) << "snapshot of " << jpeg.size() << " bytes";
        EXPECT_EQ(kInteropHeight, picture.height);

        if (c.sound) {
            // Some servers start their sound later than their pictures.
            kavro::test::WaitUntil(
                [&] {
                    struct stat st {};
                    return stat(alsa.OutPath().c_str(), &st) == 0 && st.st_size >= 2 * 8000 * 3 / 2;
                },
                3000);
        }
        EXPECT_EQ(1, KAVRO_ClientStop(h));
        const std::vector<int16_t> played =
            kavro_test::SoundSamplesFromBytes(kavro_test::SoundReadFile(alsa.OutPath()));
        double share = 0.0, pitch = 0.0;
        if (c.sound) {
            share = kavro_test::SoundToneShare(played, kInteropToneHz);
            pitch = kavro_test::SoundDominantFrequency(played);
            EXPECT_GE(played.size(), 8000u) << "less than a second of sound reached the device";
            EXPECT_NEAR(pitch, kInteropToneHz, 20.0);
            EXPECT_GT(share, 0.9) << "the tone is there but not clean";
        }
        const size_t registrations = server.Registrations() - registrationsBefore;
        if (c.otherKind)
            EXPECT_EQ(0u, registrations) << "line-protocol registration sent to a server of another kind";
        else
            EXPECT_LE(registrations, 1u) << "more than one registration attempt";
        // Receiver reports are reported, not required: the first may come only after the run.
        std::snprintf(line, sizeof line,
                      " | %s: 1/0 fps=%.1f snapshot=%dx%d sound=%zu pitch=%.0f share=%.2f mctp=%zu rtcp=%zu",
                      transport ? "tcp" : "udp", fps, picture.width, picture.height, played.size(), pitch,
                      share, registrations, server.RtcpFromOthers() - rtcpBefore);
        *summary += line;
    }
};

TEST_P(Interop, ControlThenLibraryOverUdpAndTcp) {
    const InteropCase& c = GetParam();
    const kavro::test::InteropClip& clip = kavro::test::SharedInteropClip();
    if (!kavro::test::ProgramAvailable("ffmpeg"))
        GTEST_SKIP() << "the ffmpeg program (control client) is missing";
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    RunningServer server = Start(c, clip.dir);
    if (!server.skip.empty()) GTEST_SKIP() << server.skip;
    ASSERT_TRUE(server.error.empty()) << server.error;

    // The control runs beside the library's first run; both read the same server.
    const std::string url = Address(c, server.port, true);
    auto alsa = std::make_unique<kavro_test::SoundAlsaConfig>();
    std::future<kavro::test::FfmpegControl> control;
    if (c.control == Control::kCurl) {
        ASSERT_TRUE(kavro::test::ProgramAvailable("curl")) << "curl is the control of this case";
        CheckCurlControl(server.port, c.path);
    } else {
        control = std::async(std::launch::async, [&] {
            return kavro::test::RunFfmpegControl(url, c.control == Control::kFfmpegTcp ? "tcp" : "udp",
                                                 c.sound, 3);
        });
    }
    std::string summary;
    RunLibrary(c, server, 0, &summary, *alsa);
    if (control.valid()) {
        const kavro::test::FfmpegControl f = control.get();
        CheckControl(c, url, f);
        char line[128];
        std::snprintf(line, sizeof line, "ffmpeg(%s): exit=%d frames=%d %dx%d share=%.2f",
                      c.control == Control::kFfmpegTcp ? "tcp" : "udp", f.exitCode, f.frames, f.width,
                      f.height, c.sound ? kavro_test::SoundToneShare(f.audio, kInteropToneHz) : 0.0);
        summary = line + summary;
    } else {
        summary = "curl: see above" + summary;
    }
    alsa.reset();  // its destructor clears the variable the next one sets
    alsa = std::make_unique<kavro_test::SoundAlsaConfig>();
    RunLibrary(c, server, 1, &summary, *alsa);
    std::printf("[ interop  ] %s: %s\n", c.name, summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Servers, Interop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InteropCase>& info) { return info.param.name; });

}  // namespace
