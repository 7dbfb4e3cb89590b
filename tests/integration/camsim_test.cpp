// The camera simulator, checked from outside: an independent RTSP client (the ffmpeg program)
// must decode what it sends, and a bare client speaking the library's request texts must get
// the replies, RTP packets and faults the library's tests will rely on.
#include <arpa/inet.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/camsim_process.h"
#include "support/camsim_rtsp_client.h"

namespace kavro::test {
namespace {

using Clock = std::chrono::steady_clock;

// Hashes the string's bytes with libavutil's MD5 and spells the 16 digest bytes as 32 lowercase
// hex digits. Each snprintf call writes two digits and a terminator, and the next call overwrites
// that terminator, so the last call leaves the string ending at hex[32].
std::string Md5Hex(const std::string& s) {
    uint8_t d[16];
    av_md5_sum(d, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// Text between `open` and the next `close` after the first `key`, or "".
std::string Between(const std::string& s, const std::string& key, const std::string& open,
                    const std::string& close) {
    // The search for `open` starts at the key's own position, so `open` may lie inside the key.
    // For example, Between("x;server_port=6970-6971", "server_port=", "=", "-") finds the "=" that
    // ends the key, skips past it and returns "6970".
    size_t k = s.find(key);
    if (k == std::string::npos) return "";
    size_t a = s.find(open, k);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = s.find(close, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

// The library's RTSP handshake, request for request, on a bare connection.
struct LibraryStyleClient {
    // One TCP connection carries every request of the session, and on it the interleaved RTP
    // frames that follow PLAY.
    RtspTestClient conn;
    // The presentation URL. It appears in each request line, and Auth uses it as the digest uri
    // even for SETUP, whose request line adds "/trackID=".
    std::string url;
    // Post-incremented by each request builder, so a session's requests carry CSeq 1, 2, 3 and so
    // on, in the order they are sent.
    int cseq = 1;
    // Empty until the first SETUP reply is parsed. While it is empty, Setup sends no Session
    // header, and Play sends an empty one.
    std::string session;
    std::string user, password, realm, nonce;
    // While false, Auth adds nothing, so requests go out without credentials; the tests toggle it
    // to probe the server's challenges.
    bool digest = false;

    // Builds a digest response without qop: HA1 = MD5(user:realm:password), HA2 = MD5(method:url)
    // and response = MD5(HA1:nonce:HA2). Only the method changes between requests, because the uri
    // is always the presentation URL.
    std::string Auth(const char* method) const {
        if (!digest) return "";
        std::string ha1 = Md5Hex(user + ":" + realm + ":" + password);
        std::string response = Md5Hex(ha1 + ":" + nonce + ":" + Md5Hex(std::string(method) + ":" + url));
        return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
               "\", uri=\"" + url + "\", response=\"" + response + "\"\r\n";
    }
    // Returns the whole reply, or "" when the exchange fails. Callers look for a status text in
    // it, so a failed exchange reads as a failed step.
    std::string Describe() {
        std::string req = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                          "\r\nAccept: application/sdp\r\n" + Auth("DESCRIBE") +
                          "User-Agent: Tessaravine Client\r\n\r\n";
        std::string reply;
        return conn.Exchange(req, &reply) ? reply : "";
    }
    // The track is a single character appended after "/trackID=". The transport line is passed in
    // complete with its CRLF, so the same builder serves both interleaved TCP and UDP client_port
    // requests.
    std::string Setup(char track, const std::string& transport) {
        std::string req = "SETUP " + url + "/trackID=" + track +
                          " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n" +
                          (session.empty() ? "" : "Session: " + session + "\r\n") + transport +
                          Auth("SETUP") + "User-Agent: Tessaravine Client\r\n\r\n";
        std::string reply;
        if (!conn.Exchange(req, &reply)) return "";
        // Only the first SETUP fills the session. The digits after "Session:" and one space are
        // copied up to the first non-digit, so "Session: 12345;timeout=60" gives "12345". An id
        // that does not start with a digit leaves the session empty.
        if (session.empty()) {
            size_t p = reply.find("Session:");
            if (p != std::string::npos)
                for (size_t i = p + 9; i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i]));
                     ++i)
                    session += reply[i];
        }
        return reply;
    }
    // Asks for playback from the start with "npt=0.000-" and sends whatever session id Setup has
    // stored.
    std::string Play() {
        std::string req = "PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                          "\r\nSession: " + session + "\r\n" + Auth("PLAY") +
                          "Range: npt=0.000-\r\nUser-Agent: Tessaravine Client\r\n\r\n";
        std::string reply;
        return conn.Exchange(req, &reply) ? reply : "";
    }
    // Interleaved handshake with both tracks; true when every step got "200 OK".
    bool PlayTcp(bool withAudio = true) {
        // Stops at the first step whose reply lacks "200 OK". Video gets interleaved channels 0-1
        // and audio 2-3, which is why the stream readers below treat channel 0 as video RTP and
        // channel 2 as audio RTP.
        if (Describe().find("200 OK") == std::string::npos) return false;
        if (Setup('1', "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").find("200 OK") ==
            std::string::npos)
            return false;
        if (withAudio && Setup('2', "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n").find("200 OK") ==
                             std::string::npos)
            return false;
        return Play().find("200 OK") != std::string::npos;
    }
};

// The URL must be set before any request is built; the connection result is returned as is.
bool StartClient(const CamsimProcess& cam, LibraryStyleClient* c) {
    c->url = cam.Url("1");
    return c->conn.Connect(cam.Port());
}

// ---------------------------------------------------------------------------------------------
// An independent client decodes every codec over both transports.

struct DecodeCase {
    // Used only to name the instantiated test.
    const char* name;
    // Passed to ffmpeg's -rtsp_transport option: "udp" or "tcp".
    const char* transport;
    // Command-line options for the simulator; an empty list runs its defaults.
    std::vector<std::string> args;
    // Whether ffmpeg also maps the audio stream to standard output and the tone checks run.
    bool audio;
    const char* credentials;  // "user:pass@" or ""
};

class CamsimDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Share of the signal's power at `hz` (1 for a pure tone), by the Goertzel recurrence.
double ToneShare(const std::vector<int16_t>& x, double hz) {
    // Runs the Goertzel recurrence at a fixed 8000 Hz sample rate. The final power is the squared
    // magnitude of the DFT bin at `hz`. For a pure tone of amplitude A over N samples, that is
    // about (A·N/2)² against an energy of N·A²/2, so the ratio 2·power/(N·energy) comes to about
    // 1. Silent or empty input returns 0 rather than dividing by zero.
    double w = 2 * M_PI * hz / 8000, coeff = 2 * std::cos(w), s1 = 0, s2 = 0, energy = 0;
    for (int16_t v : x) {
        double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += static_cast<double>(v) * v;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return energy > 0 ? 2 * power / (x.size() * energy) : 0;
}

TEST_P(CamsimDecodeTest, FfmpegDecodesVideoAndTone) {
    const DecodeCase& c = GetParam();
    // Each case starts its own simulator with the case's options.
    CamsimProcess cam(c.args);
    ASSERT_TRUE(cam.Running());
    char dir[] = "/tmp/kavro_camsim_ff_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The video goes to a framecrc file in a fresh temporary directory, leaving standard output
    // free for the raw audio samples.
    const std::string crc = std::string(dir) + "/video.crc";
    std::vector<std::string> argv = {"ffmpeg",
                                     "-hide_banner",
                                     "-nostdin",
                                     "-loglevel",
                                     "error",
                                     "-rtsp_transport",
                                     c.transport,
                                     "-t",
                                     "1.5",
                                     "-i",
                                     "rtsp://" + std::string(c.credentials) + cam.Url("1").substr(7),
                                     "-map",
                                     "0:v",
                                     "-f",
                                     "framecrc",
                                     crc};
    // A second output: audio decoded, downmixed to mono and resampled to 8000 Hz as 16-bit
    // little-endian samples, written to standard output.
    if (c.audio) argv.insert(argv.end(), {"-map", "0:a", "-f", "s16le", "-ac", "1", "-ar", "8000", "-"});
    ProgramResult r = RunProgram(argv, 25000);
    std::ifstream in(crc);
    std::string line;
    int frames = 0;
    std::string dims;
    // In a framecrc file, every packet line of stream 0 begins with "0,". The "#dimensions 0: "
    // header is 15 characters long, so substr(15) leaves, for example, "352x288".
    while (std::getline(in, line)) {
        if (line.rfind("0,", 0) == 0) ++frames;
        if (line.rfind("#dimensions 0:", 0) == 0) dims = line.substr(15);
    }
    // The file and directory are removed before any assertion can end the test early.
    std::remove(crc.c_str());
    rmdir(dir);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GE(frames, 30) << r.err;  // 1.5 s at 25 fps
    EXPECT_EQ(dims, "352x288");
    if (c.audio) {
        // An odd trailing byte is dropped. The memcpy takes the bytes in host order, which matches
        // s16le on a little-endian machine.
        std::vector<int16_t> pcm(r.out.size() / 2);
        std::memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
        ASSERT_GE(pcm.size(), 8000u) << r.err;  // at least one of the 1.5 seconds
        // The first 800 samples, a tenth of a second at 8000 Hz, are left out of both the loudness
        // and the tone checks.
        pcm.erase(pcm.begin(), pcm.begin() + 800);
        double sum = 0;
        for (int16_t v : pcm) sum += static_cast<double>(v) * v;
        // An RMS above 1000 means the decoded audio is not near silence.
        EXPECT_GT(std::sqrt(sum / pcm.size()), 1000.0);
        EXPECT_GT(ToneShare(pcm, 500), 0.5) << "the 500 Hz tone did not survive coding and packing";
    }
    EXPECT_EQ(cam.Stop(), 0) << "the simulator must end cleanly (sanitizer builds fail it on a leak)";
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CamsimDecodeTest,
    ::testing::Values(
        DecodeCase{"udp_h264_pcma", "udp", {}, true, ""},
        DecodeCase{"tcp_h264_pcmu", "tcp", {"--audio", "pcmu"}, true, ""},
        DecodeCase{"udp_jpeg_g726_16", "udp", {"--video", "jpeg", "--audio", "g726-16"}, true, ""},
        DecodeCase{"tcp_jpeg_q76_g726_24",
                   "tcp",
                   {"--video", "jpeg", "--jpeg-q", "76", "--audio", "g726-24"},
                   true,
                   ""},
        DecodeCase{"udp_stapa_g726_32_40ms",
                   "udp",
                   {"--stap-a", "--mtu", "600", "--audio", "g726-32", "--audio-packet-ms", "40"},
                   true,
                   ""},
        DecodeCase{"tcp_digest_basic_first_g726_40",
                   "tcp",
                   {"--auth", "admin:s3cret", "--auth-basic-first", "--audio", "g726-40"},
                   true,
                   "admin:s3cret@"},
        DecodeCase{"udp_digest_no_audio",
                   "udp",
                   {"--auth", "admin:s3cret", "--audio", "none"},
                   false,
                   "admin:s3cret@"}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// The description carries what the library reads from it.

TEST(CamsimDescribe, CarriesBannerTracksAndCodecLines) {
    // `present` lists substrings that must appear in the DESCRIBE reply. The banner is expected to
    // carry w, h and fps; audioTrack is the character expected after the second "trackID=".
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> present;
        int w, h, fps;
        bool banner;
        char audioTrack;  // 0: no second track
    } cases[] = {
        {{},
         {"a=rtpmap:96 H264/90000", "a=rtpmap:8 PCMA/8000", "sprop-parameter-sets=", "profile-level-id="},
         352,
         288,
         25,
         true,
         '2'},
        {{"--audio", "pcmu", "--size", "320x240", "--fps", "15"},
         {"a=rtpmap:0 PCMU/8000"},
         320,
         240,
         15,
         true,
         '2'},
        {{"--audio", "g726-16"}, {"a=rtpmap:97 G726-16/8000"}, 352, 288, 25, true, '2'},
        {{"--audio", "g726-24"}, {"a=rtpmap:97 G726-24/8000"}, 352, 288, 25, true, '2'},
        {{"--audio", "g726-32"}, {"a=rtpmap:97 G726-32/8000"}, 352, 288, 25, true, '2'},
        {{"--audio", "g726-40", "--video", "jpeg"},
         {"a=rtpmap:97 G726-40/8000", "a=rtpmap:26 JPEG/90000"},
         352,
         288,
         25,
         true,
         '2'},
        {{"--audio", "none", "--no-banner"}, {"m=video 0 RTP/AVP 96"}, 0, 0, 0, false, 0},
    };
    // Each case gets its own simulator and client. The trace names the options, so a failure shows
    // which case it came from.
    for (const auto& c : cases) {
        std::string argsText;
        for (const auto& a : c.args) argsText += a + " ";
        SCOPED_TRACE(argsText);
        CamsimProcess cam(c.args);
        ASSERT_TRUE(cam.Running());
        LibraryStyleClient cl;
        ASSERT_TRUE(StartClient(cam, &cl));
        const std::string reply = cl.Describe();
        ASSERT_NE(reply.find("RTSP/1.0 200 OK\r\n"), std::string::npos) << reply;
        for (const auto& p : c.present) EXPECT_NE(reply.find(p), std::string::npos) << p << "\n" << reply;
        // The banner header is expected as "width*height*fps*kbps", such as "352*288*25*" followed
        // by a positive rate. With --no-banner it must not appear at all.
        const char* bannerKey = "\r\nServer: TessaraVine Rtsp Server ";
        size_t b = reply.find(bannerKey);
        if (c.banner) {
            ASSERT_NE(b, std::string::npos) << reply;
            int w = 0, h = 0, fps = 0, kbps = 0;
            ASSERT_EQ(std::sscanf(reply.c_str() + b + std::strlen(bannerKey), "%d*%d*%d*%d\r\n", &w, &h, &fps,
                                  &kbps),
                      4);
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            EXPECT_EQ(fps, c.fps);
            EXPECT_GT(kbps, 0);
        } else {
            EXPECT_EQ(b, std::string::npos);
        }
        // The first "trackID=" must be followed by '1'. The second search starts just past the
        // first match, so it finds the audio track if there is one. The video media section must
        // also come before the audio one.
        size_t t1 = reply.find("trackID=");
        ASSERT_NE(t1, std::string::npos);
        EXPECT_EQ(reply[t1 + 8], '1');
        size_t t2 = reply.find("trackID=", t1 + 1);
        if (c.audioTrack) {
            ASSERT_NE(t2, std::string::npos);
            EXPECT_EQ(reply[t2 + 8], c.audioTrack);
            EXPECT_LT(reply.find("m=video"), reply.find("m=audio"));
        } else {
            EXPECT_EQ(t2, std::string::npos);
        }
        EXPECT_LT(reply.size(), 2047u) << "the library's first reading holds 2047 bytes";
    }
}

// ---------------------------------------------------------------------------------------------
// Interleaved RTP as the library's TCP source receives it.

struct StreamCase {
    // Rules that one simulator configuration must keep on the interleaved stream: payload types,
    // the exact audio packet size and time stamp step, the JPEG Q value, and the largest allowed
    // RTP packet.
    std::vector<std::string> args;
    int videoPt;
    int audioPt;
    size_t audioBytes;
    uint32_t audioTsStep;
    int jpegQ;  // 0 for H.264
    size_t mtu;
    bool stapA;
};

// Runs one full interleaved session and checks, in order: the video packets, the H.264 NAL unit
// layout or the JPEG fragment offsets, the audio packets, the simulator's request log, and
// TEARDOWN followed by a clean exit.
void CheckStream(const StreamCase& c) {
    CamsimProcess cam(c.args);
    ASSERT_TRUE(cam.Running());
    LibraryStyleClient cl;
    ASSERT_TRUE(StartClient(cam, &cl));
    ASSERT_TRUE(cl.PlayTcp());

    std::vector<RtpPacket> video, audio;
    // About a second of stream: counted in pictures, so a loaded machine only makes it slower.
    int ends = 0;
    const auto end = Clock::now() + std::chrono::seconds(8);
    // The loop continues until both 25 video picture ends and 25 audio packets have arrived, with
    // an 8-second limit. Any read that times out after 2 s, any oversize frame, any unparsable RTP
    // and any channel other than 0 or 2 fails at once.
    while ((ends < 25 || audio.size() < 25) && Clock::now() < end) {
        uint8_t ch = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(cl.conn.ReadFrame(&ch, &data, 2000));
        ASSERT_LE(data.size(), c.mtu);
        ASSERT_LT(data.size(), 2048u) << "the library's interleaved buffer holds 2048 bytes";
        RtpPacket p;
        ASSERT_TRUE(ParseRtp(data.data(), data.size(), &p));
        ASSERT_TRUE(ch == 0 || ch == 2) << int(ch);
        if (ch == 0 && p.marker) ++ends;
        (ch == 0 ? video : audio).push_back(std::move(p));
    }
    ASSERT_GE(ends, 25);
    ASSERT_GE(audio.size(), 25u);

    // Video: consecutive numbers, one time stamp per picture, 3600 ticks apart, marker at its end.
    int pictures = 0;
    // Sequence differences are taken modulo 2^16, so 65535 followed by 0 counts as 1. Time stamps
    // are unsigned 32-bit, so they wrap the same way. At a 90 kHz clock, 3600 ticks is 1/25 s. 25
    // marker packets give at least 24 picture boundaries inside the list.
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i].payloadType, c.videoPt);
        if (i == 0) continue;
        EXPECT_EQ(static_cast<uint16_t>(video[i].seq - video[i - 1].seq), 1) << i;
        EXPECT_EQ(video[i].ssrc, video[0].ssrc);
        if (video[i - 1].marker) {
            ++pictures;
            EXPECT_EQ(video[i].timestamp - video[i - 1].timestamp, 3600u) << i;
        } else {
            EXPECT_EQ(video[i].timestamp, video[i - 1].timestamp) << i;
        }
    }
    EXPECT_GE(pictures, 24);

    // The NAL unit type is the low 5 bits of the first payload byte: 24 is STAP-A, 28 is FU-A, and
    // anything else is a single NAL unit.
    if (c.jpegQ == 0) {
        // Rebuild the NAL units of the first pictures: SPS, PPS, then an IDR picture in FU-A pieces.
        std::vector<int> types;
        bool inFu = false, sawFu = false;
        for (const auto& p : video) {
            int t = p.payload[0] & 0x1F;
            if (t == 24) {
                EXPECT_TRUE(c.stapA);
                // After the one-byte STAP-A header, each unit comes with a 2-byte big-endian size.
                // For example, bytes 00 0A 67 make a 10-byte unit of type 7, and the next size
                // field starts 12 bytes further on.
                for (size_t o = 1; o + 2 < p.payload.size();) {
                    size_t n = (p.payload[o] << 8) | p.payload[o + 1];
                    ASSERT_LE(o + 2 + n, p.payload.size());
                    types.push_back(p.payload[o + 2] & 0x1F);
                    o += 2 + n;
                }
            } else if (t == 28) {
                sawFu = true;
                // In the FU header byte, bit 0x80 marks the first fragment, bit 0x40 the last, and
                // the low 5 bits hold the original NAL type. A start is allowed only outside a
                // unit, and a unit stays open until its end bit.
                bool start = p.payload[1] & 0x80, stop = p.payload[1] & 0x40;
                EXPECT_EQ(start, !inFu) << "fragments must run start .. end";
                if (start) types.push_back(p.payload[1] & 0x1F);
                inFu = !stop;
            } else {
                EXPECT_FALSE(inFu);
                types.push_back(t);
            }
        }
        // The types collected in order must begin with 7, 8 and 5: sequence parameter set, picture
        // parameter set, then an IDR slice. A STAP-A must open the stream exactly when the case
        // asked for one.
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 7);
        EXPECT_EQ(types[1], 8);
        EXPECT_EQ(types[2], 5);
        EXPECT_TRUE(sawFu) << "the IDR picture exceeds the MTU and must be fragmented";
        EXPECT_EQ(c.stapA, (video[0].payload[0] & 0x1F) == 24);
    } else {
        // In each JPEG payload header, bytes 1 to 3 hold the fragment offset, big-endian. The
        // offsets must be contiguous within a picture and return to 0 after a marker packet. The
        // size checks assume the default 352x288 picture: 44 and 36 blocks of 8.
        size_t expectOffset = 0;
        for (const auto& p : video) {
            ASSERT_GE(p.payload.size(), 8u);
            size_t offset = (p.payload[1] << 16) | (p.payload[2] << 8) | p.payload[3];
            EXPECT_EQ(offset, expectOffset);
            EXPECT_EQ(p.payload[4], 1);  // 4:2:0
            EXPECT_EQ(p.payload[5], c.jpegQ);
            EXPECT_EQ(p.payload[6], 352 / 8);
            EXPECT_EQ(p.payload[7], 288 / 8);
            size_t header = 8;
            // When Q is 128 or more, the first fragment also carries a quantization table header.
            // That header has a zero byte, precision 0 and a length of 128, so the payload header
            // grows from 8 to 140 bytes. For example, a first fragment of 1000 payload bytes then
            // moves the next offset to 860.
            if (offset == 0 && c.jpegQ >= 128) {
                ASSERT_GE(p.payload.size(), 152u - 12);
                EXPECT_EQ(p.payload[8], 0);
                EXPECT_EQ(p.payload[9], 0);
                EXPECT_EQ((p.payload[10] << 8) | p.payload[11], 128);
                header += 132;
            }
            expectOffset = p.marker ? 0 : offset + p.payload.size() - header;
        }
    }

    // Audio: fixed payload size, time stamps one packet's samples apart.
    for (size_t i = 0; i < audio.size(); ++i) {
        // Every audio packet must have the same size and payload type. Time stamps advance by the
        // packet's sample count at 8000 Hz.
        EXPECT_EQ(audio[i].payloadType, c.audioPt);
        EXPECT_EQ(audio[i].payload.size(), c.audioBytes);
        if (i == 0) continue;
        EXPECT_EQ(static_cast<uint16_t>(audio[i].seq - audio[i - 1].seq), 1);
        EXPECT_EQ(audio[i].timestamp - audio[i - 1].timestamp, c.audioTsStep);
    }

    // What the simulator logged: the four requests as sent.
    auto log = cam.WaitForLog(4, 2000);
    ASSERT_EQ(log.size(), 4u);
    const char* methods[] = {"DESCRIBE", "SETUP", "SETUP", "PLAY"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].method, methods[i]);
        EXPECT_EQ(log[i].version, "RTSP/1.0");
        ASSERT_NE(log[i].Header("CSeq"), nullptr);
        EXPECT_EQ(*log[i].Header("CSeq"), std::to_string(i + 1));
        ASSERT_NE(log[i].Header("User-Agent"), nullptr);
        EXPECT_EQ(*log[i].Header("User-Agent"), "Tessaravine Client");
    }
    EXPECT_EQ(log[0].url, cam.Url("1"));
    EXPECT_EQ(log[1].url, cam.Url("1") + "/trackID=1");
    EXPECT_EQ(log[2].url, cam.Url("1") + "/trackID=2");
    ASSERT_NE(log[2].Header("Transport"), nullptr);
    EXPECT_EQ(*log[2].Header("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
    EXPECT_EQ(*log[3].Header("Session"), cl.session);

    // Built by hand with CSeq 5, the number that follows the four handshake requests. A 200 reply,
    // followed by a zero exit status, shows that the simulator ends the session and shuts down
    // cleanly.
    std::string req = "TEARDOWN " + cl.url + " RTSP/1.0\r\nCSeq: 5\r\nSession: " + cl.session +
                      "\r\nUser-Agent: Tessaravine Client\r\n\r\n";
    std::string reply;
    ASSERT_TRUE(cl.conn.Exchange(req, &reply));
    EXPECT_NE(reply.find("200 OK"), std::string::npos);
    EXPECT_EQ(cam.Stop(), 0);
}

TEST(CamsimStream, InterleavedPacketsAreWellFormed) {
    // audioBytes follows from the codec bits per sample times the samples per packet. For example,
    // a 20 ms packet is 160 samples: 160 bytes of PCMA, 160·3/8 = 60 of G.726-24 and 160·5/8 = 100
    // of G.726-40. A 40 ms packet is 320 samples: 320 bytes of PCMU, or 320·2/8 = 80 of G.726-16.
    // A jpegQ of 255 is what the case expects when no --jpeg-q is given.
    const StreamCase cases[] = {
        {{}, 96, 8, 160, 160, 0, 1400, false},
        {{"--stap-a", "--mtu", "600", "--audio", "pcmu", "--audio-packet-ms", "40"},
         96,
         0,
         320,
         320,
         0,
         600,
         true},
        {{"--video", "jpeg", "--audio", "g726-24"}, 26, 97, 60, 160, 255, 1400, false},
        {{"--video", "jpeg", "--jpeg-q", "76", "--audio", "g726-40", "--mtu", "900"},
         26,
         97,
         100,
         160,
         76,
         900,
         false},
        {{"--audio", "g726-16", "--audio-packet-ms", "40"}, 96, 97, 80, 320, 0, 1400, false},
    };
    for (const auto& c : cases) {
        std::string argsText;
        for (const auto& a : c.args) argsText += a + " ";
        SCOPED_TRACE(argsText);
        CheckStream(c);
    }
}

// ---------------------------------------------------------------------------------------------
// RTP over UDP goes to the announced client ports, from the announced server port.

TEST(CamsimStream, UdpReachesClientPortsAndStopsAtTeardown) {
    CamsimProcess cam;
    ASSERT_TRUE(cam.Running());
    Socket vs, as;
    // Both sockets bind to ephemeral ports. The video one gets a 1 MB receive buffer, because its
    // packets are counted only after the audio track's SETUP and PLAY exchanges.
    ASSERT_TRUE(vs.OpenUdp() && vs.Bind(0) && vs.SetRecvBuffer(1 << 20));
    ASSERT_TRUE(as.OpenUdp() && as.Bind(0));
    LibraryStyleClient cl;
    ASSERT_TRUE(StartClient(cam, &cl));
    ASSERT_NE(cl.Describe().find("200 OK"), std::string::npos);
    const int vp = vs.LocalPort(), ap = as.LocalPort();
    std::string r1 = cl.Setup('1', "Transport: RTP/AVP;unicast;client_port=" + std::to_string(vp) + "-" +
                                       std::to_string(vp + 1) + "\r\n");
    ASSERT_NE(r1.find("200 OK"), std::string::npos) << r1;
    // The reply must repeat the client ports as requested. server_port is read with Between, whose
    // "=" is found at the end of the key itself, so "server_port=6970-6971" gives 6970.
    EXPECT_NE(r1.find("client_port=" + std::to_string(vp) + "-" + std::to_string(vp + 1)), std::string::npos);
    int serverPort = 0;
    ASSERT_EQ(std::sscanf(Between(r1, "server_port=", "=", "-").c_str(), "%d", &serverPort), 1) << r1;
    std::string r2 = cl.Setup('2', "Transport: RTP/AVP;unicast;client_port=" + std::to_string(ap) + "-" +
                                       std::to_string(ap + 1) + "\r\n");
    ASSERT_NE(r2.find("200 OK"), std::string::npos) << r2;
    ASSERT_NE(cl.Play().find("200 OK"), std::string::npos);

    // Waits in 200 ms slices for up to 3 s. Failed reads and non-RTP datagrams are skipped without
    // counting. Every counted packet must carry the expected payload type and come from the server
    // port taken from the video SETUP reply, for the audio socket too.
    auto receive = [](Socket& s, int pt, int serverPort, int wanted) {
        int got = 0;
        const auto end = Clock::now() + std::chrono::seconds(3);
        uint8_t buf[65536];
        while (got < wanted && Clock::now() < end) {
            if (s.WaitReadable(200) <= 0) continue;
            in_addr from{};
            uint16_t fromPort = 0;
            int n = s.RecvFrom(buf, sizeof buf, &from, &fromPort);
            RtpPacket p;
            if (n <= 0 || !ParseRtp(buf, static_cast<size_t>(n), &p)) continue;
            EXPECT_EQ(p.payloadType, pt);
            EXPECT_EQ(fromPort, serverPort);
            ++got;
        }
        return got;
    };
    EXPECT_EQ(receive(vs, 96, serverPort, 40), 40);
    EXPECT_EQ(receive(as, 8, serverPort, 20), 20);

    std::string req = "TEARDOWN " + cl.url + " RTSP/1.0\r\nCSeq: 5\r\nSession: " + cl.session +
                      "\r\nUser-Agent: Tessaravine Client\r\n\r\n";
    std::string reply;
    ASSERT_TRUE(cl.conn.Exchange(req, &reply));
    EXPECT_NE(reply.find("200 OK"), std::string::npos);
    // After the 200 OK, a 100 ms pause lets packets already sent arrive. They are drained, and
    // then the video socket must stay quiet for 500 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint8_t buf[65536];
    while (vs.WaitReadable(0) > 0) vs.RecvFrom(buf, sizeof buf);  // what was on the way
    EXPECT_EQ(vs.WaitReadable(500), 0) << "video still flows after TEARDOWN";
}

// ---------------------------------------------------------------------------------------------
// Digest authentication as the library computes it (presentation URL as uri for every method).

TEST(CamsimAuth, DigestChallengeAndLibraryResponses) {
    // The realm contains a space, which checks that it survives quoting in both challenges.
    CamsimProcess cam({"--auth", "admin:pw", "--realm", "Cam Realm", "--auth-basic-first"});
    ASSERT_TRUE(cam.Running());
    LibraryStyleClient cl;
    ASSERT_TRUE(StartClient(cam, &cl));
    std::string reply;
    ASSERT_TRUE(cl.conn.Exchange("OPTIONS " + cl.url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", &reply));
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << "OPTIONS needs no credentials";

    // Without credentials, DESCRIBE must get a 401 offering a Basic challenge before a Digest one,
    // both with the configured realm. The realm and nonce for the responses are taken from the
    // Digest challenge.
    reply = cl.Describe();
    ASSERT_NE(reply.find("401 Unauthorized"), std::string::npos) << reply;
    size_t basic = reply.find("WWW-Authenticate: Basic realm=\"Cam Realm\"");
    size_t digest = reply.find("WWW-Authenticate: Digest realm=\"Cam Realm\", nonce=\"");
    ASSERT_NE(basic, std::string::npos) << reply;
    ASSERT_NE(digest, std::string::npos) << reply;
    EXPECT_LT(basic, digest);
    cl.user = "admin";
    cl.realm = Between(reply, "Digest", "realm=\"", "\"");
    cl.nonce = Between(reply, "Digest", "nonce=\"", "\"");
    ASSERT_FALSE(cl.nonce.empty());

    // A wrong password must be refused and the right one accepted under the same nonce.
    cl.password = "wrong";
    cl.digest = true;
    EXPECT_NE(cl.Describe().find("401 Unauthorized"), std::string::npos);
    cl.password = "pw";
    EXPECT_NE(cl.Describe().find("200 OK"), std::string::npos);
    // SETUP sent without credentials after a successful DESCRIBE must still get a 401, so every
    // request is checked on its own. The refused SETUP stores no session, so the next SETUP fills
    // it.
    cl.digest = false;
    EXPECT_NE(cl.Setup('1', "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").find("401 Unauthorized"),
              std::string::npos);
    cl.digest = true;
    EXPECT_NE(cl.Setup('1', "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").find("200 OK"),
              std::string::npos);
    EXPECT_NE(cl.Setup('2', "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n").find("200 OK"),
              std::string::npos);
    EXPECT_NE(cl.Play().find("200 OK"), std::string::npos);
    // Once PLAY succeeds, at least one interleaved frame must arrive within 2 s.
    uint8_t ch = 9;
    std::vector<uint8_t> data;
    EXPECT_TRUE(cl.conn.ReadFrame(&ch, &data, 2000));
}

// ---------------------------------------------------------------------------------------------
// Fault knobs.

TEST(CamsimFaults, RefuseFirstConnections) {
    // The first two connections must get no answer, and where the connect itself succeeded, the
    // connection must close. The third connection must be served normally. Only its OPTIONS
    // request may appear in the log.
    CamsimProcess cam({"--refuse-first", "2"});
    ASSERT_TRUE(cam.Running());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        RtspTestClient c;
        // The reset may already reach the connect itself; that is a refusal too.
        const bool connected = c.Connect(cam.Port());
        std::string reply;
        bool answered =
            connected && c.Exchange("OPTIONS " + cam.Url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", &reply, 2000);
        if (i < 2) {
            EXPECT_FALSE(answered);
            if (connected) {
                EXPECT_TRUE(c.WaitClosed(2000));
            }
        } else {
            ASSERT_TRUE(connected);
            EXPECT_TRUE(answered);
            EXPECT_NE(reply.find("200 OK"), std::string::npos);
        }
    }
    EXPECT_TRUE(cam.ReadLog().size() == 1u) << "refused connections log no request";
}

TEST(CamsimFaults, CloseAfterEndsTheConnection) {
    // The connection is expected to close about one second after playback starts. The 850 to 3000
    // ms window is measured from before the handshake, so the time the handshake takes counts too.
    CamsimProcess cam({"--close-after", "1"});
    ASSERT_TRUE(cam.Running());
    LibraryStyleClient cl;
    ASSERT_TRUE(StartClient(cam, &cl));
    const auto start = Clock::now();
    ASSERT_TRUE(cl.PlayTcp());
    EXPECT_TRUE(cl.conn.WaitClosed(5000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 850);
    EXPECT_LE(ms, 3000);
}

TEST(CamsimFaults, StopVideoAfterKeepsAudio) {
    // Reads for 2.5 s of wall time. Video must stop after about one second of pictures, while the
    // span of audio RTP time stamps must still reach 12000 ticks, 1.5 s at 8000 Hz.
    CamsimProcess cam({"--stop-video-after", "1"});
    ASSERT_TRUE(cam.Running());
    LibraryStyleClient cl;
    ASSERT_TRUE(StartClient(cam, &cl));
    ASSERT_TRUE(cl.PlayTcp());
    // Judged by RTP time, so a slow reader on a loaded machine sees the same result.
    int pictures = 0;
    uint32_t firstAudio = 0, lastAudio = 0;
    size_t audioPackets = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(2500);
    while (Clock::now() < end) {
        uint8_t ch = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(cl.conn.ReadFrame(&ch, &data, 2000));
        RtpPacket p;
        ASSERT_TRUE(ParseRtp(data.data(), data.size(), &p));
        if (ch == 0 && p.marker) ++pictures;
        if (ch == 2) {
            if (audioPackets++ == 0) firstAudio = p.timestamp;
            lastAudio = p.timestamp;
        }
    }
    EXPECT_GE(pictures, 20);
    EXPECT_LE(pictures, 27) << "video must stop after one second (25 pictures)";
    EXPECT_GE(lastAudio - firstAudio, 8000u * 3 / 2) << "audio goes on";
}

// ---------------------------------------------------------------------------------------------
// Bad or unexpected input gets an answer or a closed connection, never a stuck or dead simulator.

TEST(CamsimRobustness, BadRequests) {
    // Each case uses a fresh connection. A non-empty status must start the reply; an empty one
    // means no reply may come. Cases that do not close must still answer a following OPTIONS with
    // 200.
    CamsimProcess cam;
    ASSERT_TRUE(cam.Running());
    const std::string url = cam.Url("1");
    struct Case {
        const char* name;
        std::string request;
        const char* status;  // expected status line start, or "" for none
        bool closes;
    } cases[] = {
        {"unknown method", "FETCH " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n", "RTSP/1.0 501", false},
        {"unknown track",
         "SETUP " + url +
             "/trackID=9 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
         "RTSP/1.0 404", false},
        {"no transport", "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 461", false},
        {"unknown session", "PLAY " + url + " RTSP/1.0\r\nCSeq: 1\r\nSession: 12345\r\n\r\n", "RTSP/1.0 454",
         false},
        {"rtcp frame between requests",
         "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n" + std::string("$\x01\x00\x04\x80\xc9\x00\x01", 8),
         "RTSP/1.0 200", false},
        {"huge body", "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n",
         "RTSP/1.0 413", true},
        {"endless header", "OPTIONS " + url + " RTSP/1.0\r\nX: " + std::string(20000, 'a'), "RTSP/1.0 400",
         true},
        {"not a protocol", "HELLO THERE\r\n\r\n", "", true},
    };
    // The "endless header" request never ends its line, and "huge body" announces more data than
    // is ever sent. Both must get an answer and then a closed connection, not a wait for more
    // input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtspTestClient cl;
        ASSERT_TRUE(cl.Connect(cam.Port()));
        ASSERT_TRUE(cl.SendText(c.request));
        std::string reply;
        bool got = cl.ReadReply(&reply, 2000);
        if (*c.status) {
            ASSERT_TRUE(got);
            EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply;
        } else {
            EXPECT_FALSE(got);
        }
        if (c.closes) {
            EXPECT_TRUE(cl.WaitClosed(2000));
        } else {
            ASSERT_TRUE(cl.Exchange("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 3\r\n\r\n", &reply));
            EXPECT_NE(reply.find("200 OK"), std::string::npos) << "connection must stay usable";
        }
    }
    // The last line sent, "HELLO THERE", is expected as the final log entry, with method UNKNOWN.
    auto log = cam.ReadLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, "UNKNOWN");
    // And the simulator still serves a full session.
    LibraryStyleClient cl;
    ASSERT_TRUE(StartClient(cam, &cl));
    EXPECT_TRUE(cl.PlayTcp());
}

// ---------------------------------------------------------------------------------------------
// Many clients at once; one that stops reading holds up nobody and still gets whole frames.

TEST(CamsimLoad, ManyClientsAndAStalledOne) {
    // Large JPEG pictures (megabytes a second), so a client that stops reading soon fills every
    // buffer between it and the simulator.
    CamsimProcess cam({"--video", "jpeg", "--size", "1280x720"});
    // At 1280x720, JPEG pictures are large, so each RTP picture spans many interleaved frames.
    ASSERT_TRUE(cam.Running());
    // This client completes the handshake and then reads nothing until the eight other clients are
    // done.
    LibraryStyleClient stalled;
    stalled.url = cam.Url("1");
    ASSERT_TRUE(stalled.conn.Connect(cam.Port(), 2000, 4096));
    ASSERT_TRUE(stalled.PlayTcp());
    const auto stallStart = Clock::now();

    constexpr int kClients = 8;
    // Each slot starts at -1, so a thread whose handshake fails leaves -1 and fails the check
    // below.
    std::atomic<int> pictures[kClients];
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        pictures[i] = -1;
        // Each thread counts video picture ends and stops at 40, at a failed read, or after 8 s.
        threads.emplace_back([&, i] {
            LibraryStyleClient cl;
            if (!StartClient(cam, &cl) || !cl.PlayTcp()) return;
            int n = 0;
            const auto end = Clock::now() + std::chrono::seconds(8);
            while (n < 40 && Clock::now() < end) {
                uint8_t ch = 0;
                std::vector<uint8_t> data;
                if (!cl.conn.ReadFrame(&ch, &data, 2000)) break;
                RtpPacket p;
                if (ch == 0 && ParseRtp(data.data(), data.size(), &p) && p.marker) ++n;
            }
            pictures[i] = n;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_GE(pictures[i].load(), 40) << "client " << i;

    // Three seconds of stall (over 5 MB) overflow the simulator's queue for this client.
    std::this_thread::sleep_until(stallStart + std::chrono::seconds(3));
    // The stalled client's backlog holds only whole frames, with whole packets left out.
    ASSERT_TRUE(stalled.conn.Sock().SetRecvBuffer(1 << 20));
    // After the stall, reading goes on for 1.5 s. Every frame must be on channel 0 or 2 and parse
    // as RTP with the track's payload type: 26 for JPEG video, 8 for PCMA audio. Only video
    // sequence numbers are checked for gaps, modulo 2^16.
    int gaps = 0;
    uint16_t lastSeq = 0;
    bool first = true;
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < end) {
        uint8_t ch = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(stalled.conn.ReadFrame(&ch, &data, 2000));
        ASSERT_TRUE(ch == 0 || ch == 2) << int(ch);
        RtpPacket p;
        ASSERT_TRUE(ParseRtp(data.data(), data.size(), &p));
        ASSERT_EQ(p.payloadType, ch == 0 ? 26 : 8);
        if (ch != 0) continue;
        if (!first && static_cast<uint16_t>(p.seq - lastSeq) != 1) ++gaps;
        first = false;
        lastSeq = p.seq;
    }
    EXPECT_GT(gaps, 0) << "the lagging client should have lost packets";
    EXPECT_EQ(cam.Stop(), 0) << "SIGTERM with clients connected ends the simulator cleanly";
}

// ---------------------------------------------------------------------------------------------
// The bar code and the send log the window benchmark reads pictures back by.

// The index in the bar code of one row of a grey picture (20 equal cells: white, black, 16 bits,
// parity, its complement), or -1.
int ReadBarcode(const uint8_t* row, int w) {
    // Cell k spans pixels k·w/20 up to (k+1)·w/20, and only the middle half of each cell is
    // averaged. For w = 320, each cell is 16 pixels wide and the mean is taken over 8 of them. A
    // mean of 190 or more reads as 1 and 60 or less as 0; anything between makes the row
    // unreadable.
    int bits[20];
    for (int k = 0; k < 20; ++k) {
        const int a = k * w / 20, b = (k + 1) * w / 20;
        int sum = 0;
        for (int x = a + (b - a) / 4; x < b - (b - a) / 4; ++x) sum += row[x];
        const int mean = sum / ((b - a) - 2 * ((b - a) / 4));
        if (mean > 60 && mean < 190) return -1;
        bits[k] = mean >= 190 ? 1 : 0;
    }
    // Bits are read most significant first. For example, index 5 has two ones, so it needs parity
    // bit 0 and its complement 1.
    if (bits[0] != 1 || bits[1] != 0) return -1;
    int index = 0, ones = 0;
    for (int k = 2; k < 18; ++k) {
        index = index * 2 + bits[k];
        ones += bits[k];
    }
    return bits[18] == (ones & 1) && bits[19] != bits[18] ? index : -1;
}

struct SendLine {
    // One whitespace-separated triple per line of the send log. ns is compared below in
    // nanoseconds.
    long long index, ns;
    std::string session;
};

// Reads triples until extraction fails, so a missing or empty file gives an empty list.
std::vector<SendLine> ReadSendLog(const std::string& path) {
    std::vector<SendLine> lines;
    std::ifstream in(path);
    SendLine l;
    while (in >> l.index >> l.ns >> l.session) lines.push_back(l);
    return lines;
}

class CamsimBarcodeTest : public ::testing::TestWithParam<const char*> {};

// Two viewers, the second joining half a second later, both decode every picture's index in
// order from a key picture on; each picture they get is in the send log, and both sessions
// send the same picture at the same moment.
TEST_P(CamsimBarcodeTest, ViewersReadIndicesSentInStep) {
    // Runs once per ffmpeg transport.
    const std::string transport = GetParam();
    char dir[] = "/tmp/kavro_camsim_code_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string sendLog = std::string(dir) + "/sent";
    // The first viewer stays long enough to share pictures with the second whichever key
    // picture the second starts at.
    constexpr int kW = 320, kH = 240, kGop = 25, kLoop = 200;  // 8 s at 25 fps
    // The first viewer reads 75 pictures and the second, starting 500 ms later, reads 30.
    const int frames[2] = {75, 30};
    CamsimProcess cam({"--size", "320x240", "--audio", "none", "--barcode", "--send-log", sendLog});
    ASSERT_TRUE(cam.Running());
    // Each viewer decodes a fixed number of pictures to raw 8-bit grey on standard output, one
    // byte per pixel. "passthrough" keeps ffmpeg from duplicating or dropping pictures, so picture
    // f starts at byte f·kW·kH.
    auto argv = [&](int count) {
        return std::vector<std::string>{"ffmpeg",
                                        "-hide_banner",
                                        "-nostdin",
                                        "-loglevel",
                                        "error",
                                        "-rtsp_transport",
                                        transport,
                                        "-i",
                                        cam.Url("1"),
                                        "-frames:v",
                                        std::to_string(count),
                                        "-fps_mode",
                                        "passthrough",
                                        "-pix_fmt",
                                        "gray",
                                        "-f",
                                        "rawvideo",
                                        "-"};
    };
    ProgramResult results[2];
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        results[1] = RunProgram(argv(frames[1]), 25000);
    });
    results[0] = RunProgram(argv(frames[0]), 25000);
    late.join();
    // The simulator is stopped before the send log is read.
    EXPECT_EQ(cam.Stop(), 0);
    const std::vector<SendLine> sent = ReadSendLog(sendLog);
    std::remove(sendLog.c_str());
    rmdir(dir);

    std::set<long long> logged;
    for (const SendLine& l : sent) logged.insert(l.index);
    for (int v = 0; v < 2; ++v) {
        const ProgramResult& r = results[v];
        ASSERT_FALSE(r.timedOut) << r.err;
        ASSERT_EQ(r.out.size(), size_t(kW * kH * frames[v])) << r.err;
        std::vector<int> indices;
        for (int f = 0; f < frames[v]; ++f) {
            const auto* picture = reinterpret_cast<const uint8_t*>(r.out.data()) + f * kW * kH;
            // The code is read on rows 7 and 22 (kH/32 and 3·kH/32 with kH = 240), and both rows
            // must agree. The first index must be a multiple of kGop, and each later one must
            // follow the previous modulo kLoop, so 199 is followed by 0.
            const int a = ReadBarcode(picture + (kH / 32) * kW, kW);
            const int b = ReadBarcode(picture + (3 * kH / 32) * kW, kW);
            ASSERT_GE(a, 0) << "picture " << f;
            ASSERT_EQ(a, b) << "picture " << f;
            indices.push_back(a);
        }
        EXPECT_EQ(indices[0] % kGop, 0) << "a session starts with a key picture";
        for (size_t i = 1; i < indices.size(); ++i) EXPECT_EQ(indices[i], (indices[i - 1] + 1) % kLoop);
        for (int index : indices) EXPECT_EQ(logged.count(index), 1u) << "index " << index << " not logged";
    }
    // Per index, the times its sending ended, per session.
    std::map<std::string, std::map<long long, long long>> bySession;
    for (const SendLine& l : sent) bySession[l.session][l.index] = l.ns;
    ASSERT_EQ(bySession.size(), 2u);
    // "first" and "second" are in session-id order, not join order. The check is symmetric, so the
    // order does not matter.
    const auto& first = bySession.begin()->second;
    const auto& second = std::next(bySession.begin())->second;
    int common = 0;
    for (const auto& s : second) {
        auto f = first.find(s.first);
        if (f == first.end()) continue;
        ++common;
        // The two sessions must send a shared index within 20,000,000 ns, which is 20 ms.
        EXPECT_LT(std::llabs(f->second - s.second), 20000000LL) << "index " << s.first << " sent apart";
    }
    EXPECT_GE(common, 10);
}

INSTANTIATE_TEST_SUITE_P(Transports, CamsimBarcodeTest, ::testing::Values("udp", "tcp"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST(CamsimProcessHelper, BadArgumentsDoNotStart) {
    // An unknown video codec must keep the simulator from starting. Stop on a process that is not
    // running returns -1.
    CamsimProcess cam({"--video", "vp9"}, 5000);
    EXPECT_FALSE(cam.Running());
    EXPECT_EQ(cam.Stop(), -1);
}

}  // namespace
}  // namespace kavro::test
