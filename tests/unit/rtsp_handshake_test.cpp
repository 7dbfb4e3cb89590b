// The handshake unit against reply texts of real servers and cameras. Where a reply's shape comes
// from a published exchange, the source is named; addresses, nonces and lengths are our own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "source/RtspHandshake.h"

namespace kavro {
namespace {

using Step = RtspHandshake::Step;

// Every request line and Digest uri expected below is built from this URL, and it includes the
// explicit port and the path "/0".
constexpr char kUrl[] = "rtsp://10.1.2.3:554/0";

// Builds a server reply: status line, CSeq, then the caller's headers, each of which must already
// end in CRLF, then a blank line and the body. For example, Reply("200 OK", 2, kSession) gives
// "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 12345678;timeout=60\r\n\r\n".
std::string Reply(const std::string& status, int cseq, const std::string& headers = "",
                  const std::string& body = "") {
    std::string text = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    // The content headers are added only when there is a body, and the length is its byte count,
    // so the handshake can tell where the description ends.
    if (!body.empty())
        text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // The blank line is always written, so a reply without a body still ends its headers.
    return text + "\r\n" + body;
}

// Description as the bundled camera sends it: video first, trackID controls.
const std::string kCameraSdp =
    "v=0\r\no=- 1 1 IN IP4 10.1.2.3\r\ns=Live\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\n"
    "a=control:trackID=1\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n";

// A streaming server restreaming a camera, audio listed first with absolute controls below a
// Content-Base that ends in '/' (shape of the DESCRIBE reply in
// https://github.com/mpromonet/webrtc-streamer/issues/138, with the audio section moved first as
// VLC's server orders it).
const std::string kAudioFirstSdp =
    "v=0\r\no=- 1534930022996637 1534930022996637 IN IP4 10.1.2.3\r\ns=Media Presentation\r\nt=0 0\r\n"
    "a=control:rtsp://10.1.2.3:554/h264/ch1/main/av_stream/\r\n"
    "m=audio 0 RTP/AVP 0\r\nc=IN IP4 "
    "0.0.0.0\r\na=control:rtsp://10.1.2.3:554/h264/ch1/main/av_stream/trackID=2\r\n"
    "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:5000\r\na=recvonly\r\n"
    "a=control:rtsp://10.1.2.3:554/h264/ch1/main/av_stream/trackID=1\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=420029; packetization-mode=1; "
    "sprop-parameter-sets=Z00AH52oFAFum4CAgKAAAAMAIAAABlCA,aO48gA==\r\n";

// GStreamer's server: relative "stream=N" controls below "Content-Base: <url>/", G.726 on its
// default dynamic type, AAC on another.
const std::string kStreamSdp =
    "v=0\r\no=- 1188340656180883 1 IN IP4 127.0.0.1\r\ns=Session streamed with GStreamer\r\nt=0 0\r\n"
    "a=tool:GStreamer\r\na=type:broadcast\r\na=control:*\r\na=range:npt=now-\r\n"
    "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=control:stream=1\r\n"
    "m=audio 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 G726-32/8000\r\na=control:stream=2\r\n";

// The cases expect SessionId() "12345678" and a Session header of just that on later requests, so
// the handshake must drop the ";timeout=60" parameter.
const std::string kSession = "Session: 12345678;timeout=60\r\n";
// This Digest challenge has no qop, so the answer it draws takes the no-qop form. Its realm also
// appears in the auth failure lines.
const std::string kDigest = "WWW-Authenticate: Digest realm=\"IP Camera\", nonce=\"a1b2c3d4\"\r\n";

// One scripted round: the request the handshake must send next, and the reply fed back to it.
struct Exchange {
    std::string line;   // expected request line
    // An empty string goes to OnNoReply(true), never to OnReply, so no case can feed a zero-length
    // reply to OnReply.
    std::string reply;  // "" : no reply in time
};

// transport is the one asked for first. end and reason are expected after the last scripted reply,
// failure is checked only when end is kFailed, and check runs last.
struct Case {
    const char* name;
    RtspTransport transport;
    std::vector<Exchange> exchanges;
    Step end;
    int32_t reason;
    std::string failure;  // expected failure text, when failing
    // The vector holds every request text in the order sent, so r[0] is always the first DESCRIBE.
    std::function<void(const RtspHandshake&, const std::vector<std::string>&)> check;
};

// Drives the handshake the way a caller would. Start it, then for each exchange answer any port
// requests, require kSend, record Request(), compare its first line and feed the reply. The fixed
// credentials and cnonce make every Digest answer repeatable.
void RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    RtspHandshake::Settings settings;
    settings.url = kUrl;
    settings.user = "admin";
    settings.password = "12345";
    settings.transport = c.transport;
    RtspHandshake h(settings);
    // Set after construction but before Start, so each Digest answer with qop uses this fixed
    // client nonce.
    h.auth.cnonce = "0a4f113b";
    std::vector<std::string> requests;
    Step step = h.Start();
    for (const Exchange& e : c.exchanges) {
        while (step == Step::kNeedUdpPort) step = h.Continue(h.PendingVideo() ? 5000 : 5002);
        // Stops the case if the handshake has ended or wants something else while scripted
        // exchanges remain; the message names the request that was due.
        ASSERT_EQ(step, Step::kSend) << "before " << e.line;
        requests.push_back(h.Request());
        // Only the request line is compared here; the check lambdas look at the headers through
        // Header().
        EXPECT_EQ(h.Request().substr(0, h.Request().find("\r\n")), e.line);
        // The returned step decides the next round, so a wrong step shows up at the next ASSERT or
        // at the final EXPECT.
        step = e.reply.empty() ? h.OnNoReply(true) : h.OnReply(e.reply.data(), e.reply.size());
    }
    EXPECT_EQ(step, c.end);
    EXPECT_EQ(h.Reason(), c.reason);
    if (c.end == Step::kFailed) {
        EXPECT_EQ(h.FailureText(), c.failure);
        // The configured password must not appear in any failure text, even in auth failures.
        EXPECT_EQ(h.FailureText().find("12345"), std::string::npos) << "never the password";
    }
    if (c.check) c.check(h, requests);
}

std::string Header(const std::string& request, const std::string& name) {
    size_t p = request.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "<none>";
    // The offset skips CRLF, the name, the colon and the space. For "Session" that is 7 + 4 = 11
    // characters from the match.
    p += name.size() + 4;
    // Every header written by the handshake ends in CRLF, so the value runs to the next CRLF.
    return request.substr(p, request.find("\r\n", p) - p);
}

TEST(RtspHandshake, SuccessfulSessions) {
    // With the trailing '/', a Content-Base of ".../0/" plus a relative control such as trackID=1
    // gives ".../0/trackID=1", as in the first case.
    const std::string base = std::string(kUrl) + "/";
    const std::vector<Case> cases = {
        {"the bundled camera over UDP",
         RtspTransport::kUdp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("200 OK", 1, "Content-Base: " + base + "\r\n", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("200 OK", 2, kSession)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0", Reply("200 OK", 3, kSession)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 4, kSession)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake& h, const std::vector<std::string>& r) {
             // The first SETUP carries the client ports answered for video and no Session, because
             // no server has issued one yet.
             EXPECT_EQ(Header(r[1], "Transport"), "RTP/AVP;unicast;client_port=5000-5001");
             EXPECT_EQ(Header(r[1], "Session"), "<none>");
             EXPECT_EQ(Header(r[2], "Transport"), "RTP/AVP;unicast;client_port=5002-5003");
             // The second SETUP carries the id from the first SETUP's reply, without the timeout
             // parameter.
             EXPECT_EQ(Header(r[2], "Session"), "12345678");
             // Payload type 8 with rtpmap PCMA is reported as A-law.
             EXPECT_EQ(h.Tracks().audioCodec, KAVRO_AUDIO_ALAW);
             EXPECT_EQ(h.SessionId(), "12345678");
         }},
        {"audio listed first, absolute controls, session-level control",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("200 OK", 1, "Content-Base: rtsp://10.1.2.3:554/h264/ch1/main/av_stream/\r\n",
                 kAudioFirstSdp)},
          {"SETUP rtsp://10.1.2.3:554/h264/ch1/main/av_stream/trackID=1 RTSP/1.0",
           Reply("200 OK", 2,
                 "Session: 0cb1ad6e-3b41-4b38-9a8c-0d7b6c1f2e39\r\nTransport: "
                 "RTP/AVP/TCP;unicast;interleaved=0-1\r\n")},
          {"SETUP rtsp://10.1.2.3:554/h264/ch1/main/av_stream/trackID=2 RTSP/1.0",
           Reply("200 OK", 3,
                 "Session: 0cb1ad6e-3b41-4b38-9a8c-0d7b6c1f2e39\r\nTransport: "
                 "RTP/AVP/TCP;unicast;interleaved=2-3\r\n")},
          {"PLAY rtsp://10.1.2.3:554/h264/ch1/main/av_stream/ RTSP/1.0", Reply("200 OK", 4)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake& h, const std::vector<std::string>& r) {
             // Video is found although it is listed second, and its SETUP (trackID=1) still goes
             // out before the audio one.
             EXPECT_EQ(h.Tracks().videoFormat, KAVRO_VIDEO_H264);
             // Audio type 0 has no rtpmap line, yet is reported as mu-law.
             EXPECT_EQ(h.Tracks().audioCodec, KAVRO_AUDIO_ULAW);
             // An id with dashes is carried over byte for byte.
             EXPECT_EQ(Header(r[2], "Session"), "0cb1ad6e-3b41-4b38-9a8c-0d7b6c1f2e39");
             // The channel comes from interleaved=2-3 in the audio SETUP's reply, not from an
             // assumed 2 for the second track.
             EXPECT_EQ(h.AudioChannel(), 2);
         }},
        {"relative controls, AAC skipped, G.726 on type 96",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("200 OK", 1, "Server: GStreamer RTSP server\r\nContent-Base: " + base + "\r\n", kStreamSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/stream=0 RTSP/1.0",
           Reply("200 OK", 2,
                 "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1\r\nSession: "
                 "oZ2X0pIzLQYRxwT_;timeout=60\r\n")},
          {"SETUP rtsp://10.1.2.3:554/0/stream=2 RTSP/1.0",
           Reply("200 OK", 3, "Session: oZ2X0pIzLQYRxwT_\r\n")},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 4)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake& h, const std::vector<std::string>&) {
             // Type 96 is also the video's type, so the codec must come from this section's rtpmap
             // name. The expected value is KAVRO_AUDIO_G726_16 + 2.
             EXPECT_EQ(h.Tracks().audioCodec, KAVRO_AUDIO_G726_16 + 2);
             // The MPEG4-GENERIC section (stream=1) gets no SETUP in the script, and unplayedMedia
             // reports that a described track was left out.
             EXPECT_TRUE(h.Tracks().unplayedMedia);
             // The banner is taken from the Server header of the DESCRIBE reply.
             EXPECT_EQ(h.ServerBanner(), "GStreamer RTSP server");
         }},
        {"relative Content-Base",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("200 OK", 1, "Content-Base: /stream/main/\r\n",
                 "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:track1\r\n")},
          {"SETUP rtsp://10.1.2.3:554/stream/main/track1 RTSP/1.0", Reply("200 OK", 2, kSession)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 3, kSession)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         nullptr},
        {"Content-Location without Content-Base, no length on the PLAY reply",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("200 OK", 1, "Content-Location: /media/live.sdp/\r\n",
                 "v=0\r\nm=video 0 RTP/AVP 26\r\na=control:video\r\n")},
          {"SETUP rtsp://10.1.2.3:554/media/live.sdp/video RTSP/1.0", Reply("200 OK", 2, kSession)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n"}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake& h, const std::vector<std::string>&) {
             // Payload type 26 has no rtpmap line, yet is read as JPEG video. The PLAY reply above
             // has no Content-Length and still completes the session.
             EXPECT_EQ(h.Tracks().videoFormat, KAVRO_VIDEO_JPEG);
             // The description has no audio section, so no audio SETUP is sent.
             EXPECT_FALSE(h.Tracks().hasAudio);
         }},
        // The RFC 2069 answer the bundled camera expects, on every request after the challenge
        // (shape of the exchange in https://github.com/Ullaakut/cameradar/issues/199).
        {"Digest without qop",
         RtspTransport::kUdp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("401 Unauthorized", 1, kDigest)},
          {"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 2, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("200 OK", 3, kSession)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0", Reply("200 OK", 4, kSession)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 5, kSession)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake&, const std::vector<std::string>& r) {
             // The first DESCRIBE goes out without credentials; they are sent only after a
             // challenge.
             EXPECT_EQ(Header(r[0], "Authorization"), "<none>");
             // Every later request, SETUP and PLAY included, must begin its Digest answer with the
             // session URL as uri, not the track URL. Only this prefix is checked, never the
             // response hash.
             for (size_t i = 1; i < r.size(); ++i) {
                 EXPECT_EQ(Header(r[i], "Authorization")
                               .find("Digest username=\"admin\", realm=\"IP Camera\", "
                                     "nonce=\"a1b2c3d4\", uri=\"rtsp://10.1.2.3:554/0\", "
                                     "response=\""),
                           0u)
                     << r[i];
             }
         }},
        {"Digest with qop: nonce count rises, request URI hashed",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("401 Unauthorized", 1,
                 "WWW-Authenticate: Basic realm=\"IPC\"\r\nWWW-Authenticate: Digest realm=\"IPC\", "
                 "nonce=\"66bb9f0bf5ac93a909ac8e88877ae595\", qop=\"auth\"\r\n")},
          {"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 2, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("200 OK", 3, kSession)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0", Reply("200 OK", 4, kSession)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 5, kSession)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake&, const std::vector<std::string>& r) {
             // The Digest challenge wins over the Basic one listed before it. With qop the answer
             // carries qop=auth, and the nonce count starts at 00000001 on the first answered
             // request.
             EXPECT_NE(Header(r[1], "Authorization").find("qop=auth, nc=00000001"), std::string::npos);
             // With qop, uri is the request's own URL, unlike the no-qop case above.
             EXPECT_NE(Header(r[2], "Authorization").find("uri=\"rtsp://10.1.2.3:554/0/trackID=1\""),
                       std::string::npos);
             // r[4] is PLAY, the fourth request answered under this nonce, so the count has risen
             // to 00000004 in eight hex digits.
             EXPECT_NE(Header(r[4], "Authorization").find("nc=00000004"), std::string::npos);
         }},
        {"401 on SETUP with a stale nonce, then on PLAY with a new one",
         RtspTransport::kUdp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("401 Unauthorized", 1, kDigest)},
          {"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 2, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0",
           Reply("401 Unauthorized", 3,
                 "WWW-Authenticate: Digest realm=\"IP Camera\", nonce=\"e5f6\", stale=TRUE\r\n")},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("200 OK", 4, kSession)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0", Reply("200 OK", 5, kSession)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("401 Unauthorized", 6, "WWW-Authenticate: Digest realm=\"IP Camera\", nonce=\"0777\"\r\n")},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 7, kSession)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake&, const std::vector<std::string>& r) {
             // After a stale nonce, the same SETUP is sent again with the new nonce e5f6, without
             // starting over at DESCRIBE.
             EXPECT_NE(Header(r[3], "Authorization").find("nonce=\"e5f6\""), std::string::npos);
             // r[6] is the second PLAY, and it is rebuilt in full, Range header included.
             EXPECT_NE(r[6].find("Range: npt=0.000-\r\n"), std::string::npos)
                 << "the PLAY sent again is whole";
             // The PLAY challenge has no stale flag, yet its new nonce is answered rather than
             // treated as refused credentials.
             EXPECT_NE(Header(r[6], "Authorization").find("nonce=\"0777\""), std::string::npos);
         }},
        {"Basic only",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("401 Unauthorized", 1, "WWW-Authenticate: Basic realm=\"/\"\r\n")},
          {"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 2, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("200 OK", 3, kSession)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0", Reply("200 OK", 4, kSession)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 5, kSession)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake&, const std::vector<std::string>& r) {
             // r[4] is PLAY: with only Basic offered, every request after the challenge carries
             // this fixed token built from the settings' credentials.
             EXPECT_EQ(Header(r[4], "Authorization"), "Basic YWRtaW46MTIzNDU=");
         }},
        // A server that allows only TCP answers the UDP SETUP 461 with no session (shape of
        // https://github.com/scottlamb/retina/issues/103 the other way round).
        {"UDP refused before any session: TCP",
         RtspTransport::kUdp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 1, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("461 Unsupported Transport", 2)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("200 OK", 3, kSession)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0", Reply("200 OK", 4, kSession)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 5, kSession)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake& h, const std::vector<std::string>& r) {
             // After a 461 on UDP with no session, the transport switches to TCP and keeps it for
             // the rest of the session.
             EXPECT_EQ(h.Transport(), RtspTransport::kTcp);
             // r[2] is the first SETUP sent again, now asking for interleaved channels 0-1.
             EXPECT_EQ(Header(r[2], "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
             // The 461 carried no session, so the retried SETUP has none either.
             EXPECT_EQ(Header(r[2], "Session"), "<none>");
         }},
        // 461 that still carries a session (https://github.com/mpromonet/webrtc-streamer/issues/650):
        // that session is torn down before the set-up starts over.
        {"UDP refused with a session: TEARDOWN, then TCP",
         RtspTransport::kUdp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 1, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("200 OK", 2, "Session: 1825256676\r\n")},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0",
           Reply("461 Unsupported Transport", 3, "Server: gortsplib\r\nSession: 1825256676\r\n")},
          {"TEARDOWN rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 4)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("200 OK", 5, "Session: 99\r\n")},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0", Reply("200 OK", 6, "Session: 99\r\n")},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 7, "Session: 99\r\n")}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake& h, const std::vector<std::string>& r) {
             // r[3] is the TEARDOWN, which carries the session taken from the 461 reply.
             EXPECT_EQ(Header(r[3], "Session"), "1825256676");
             // r[4] restarts the set-up with no session, so the old id is dropped.
             EXPECT_EQ(Header(r[4], "Session"), "<none>");
             // The id from the new SETUPs replaces the torn-down one.
             EXPECT_EQ(h.SessionId(), "99");
         }},
        {"TCP refused: UDP",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("200 OK", 1, "Server: VLC/3.0.18\r\n", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("461 Client error", 2)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0",
           Reply(
               "200 OK", 3,
               kSession + "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=6970-6971\r\n")},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0", Reply("200 OK", 4, kSession)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 5, kSession)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake& h, const std::vector<std::string>& r) {
             // A 461 to the TCP SETUP moves the handshake to UDP, even though the reason phrase is
             // not the usual one.
             EXPECT_EQ(h.Transport(), RtspTransport::kUdp);
             // The UDP retry writes the profile as "RTP/AVP" with no "/UDP" and uses the video
             // port answered at the kNeedUdpPort step.
             EXPECT_EQ(Header(r[2], "Transport"), "RTP/AVP;unicast;client_port=5000-5001");
             // The server port is the first number of server_port=6970-6971.
             EXPECT_EQ(h.VideoServerPort(), 6970);
         }},
        {"UDP source and SSRC of each track",
         RtspTransport::kUdp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 1, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0",
           Reply("200 OK", 2,
                 kSession +
                     "Transport: RTP/AVP;unicast;client_port=5000-5001;source=10.1.2.9;server_port=6970-6971;"
                     "ssrc=0A1B2C3D\r\n")},
          // A value that is no SSRC is as good as none.
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0",
           Reply("200 OK", 3,
                 kSession +
                     "Transport: RTP/AVP;unicast;client_port=5002-5003;ssrc=XYZ;server_port=6972-6973\r\n")},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 4, kSession)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake& h, const std::vector<std::string>&) {
             // The ssrc value is read as hex, so 0A1B2C3D becomes 0x0A1B2C3D.
             uint32_t ssrc = 0;
             EXPECT_TRUE(h.VideoSsrc(&ssrc));
             EXPECT_EQ(0x0A1B2C3Du, ssrc);
             // The source parameter gives the address the video packets come from.
             EXPECT_EQ("10.1.2.9", h.VideoSource());
             EXPECT_EQ(6970, h.VideoServerPort());
             // ssrc=XYZ is not hex, so AudioSsrc reports none. This track has no source parameter,
             // so AudioSource is empty, and server_port after the bad ssrc is still read.
             EXPECT_FALSE(h.AudioSsrc(&ssrc));
             EXPECT_EQ("", h.AudioSource());
             EXPECT_EQ(6972, h.AudioServerPort());
         }},
        {"audio track refused: the picture still plays",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 1, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("200 OK", 2, kSession)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0", Reply("404 Not Found", 3)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 4, kSession)}},
         Step::kDone,
         KAVRO_ERR_NONE,
         "",
         [](const RtspHandshake& h, const std::vector<std::string>&) { EXPECT_FALSE(h.Tracks().hasAudio); }},
    };
    // Each case runs with its own handshake, settings and cnonce.
    for (const Case& c : cases) RunCase(c);
}

// Each case here ends in kFailed, with a reason code and a text of the form "METHOD url: detail".
TEST(RtspHandshake, FailuresKnowWhy) {
    // Answering the same nonce twice fails at once with the second 401. A challenge with nothing
    // to answer fails on the first reply and names the scheme. A nonce that keeps changing fails
    // on the fourth 401. A SETUP refused by both transports keeps the first track's URL in the
    // text.
    const std::vector<Case> cases = {
        // Same nonce again after the answer (https://github.com/Ullaakut/cameradar/issues/199).
        {"credentials refused",
         RtspTransport::kUdp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("401 Unauthorized", 1, kDigest)},
          {"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("401 Unauthorized", 2, kDigest)}},
         Step::kFailed,
         KAVRO_ERR_AUTH,
         "DESCRIBE rtsp://10.1.2.3:554/0: 401 Unauthorized (Digest realm \"IP Camera\")",
         nullptr},
        {"401 with nothing to answer",
         RtspTransport::kUdp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("401 Unauthorized", 1, "WWW-Authenticate: Negotiate\r\n")}},
         Step::kFailed,
         KAVRO_ERR_AUTH,
         "DESCRIBE rtsp://10.1.2.3:554/0: 401 Unauthorized (Negotiate)",
         nullptr},
        {"a server that keeps changing the nonce",
         RtspTransport::kUdp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("401 Unauthorized", 1, kDigest)},
          {"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("401 Unauthorized", 2, "WWW-Authenticate: Digest realm=\"r\", nonce=\"1\"\r\n")},
          {"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("401 Unauthorized", 3, "WWW-Authenticate: Digest realm=\"r\", nonce=\"2\"\r\n")},
          {"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("401 Unauthorized", 4, "WWW-Authenticate: Digest realm=\"r\", nonce=\"3\"\r\n")}},
         Step::kFailed,
         KAVRO_ERR_AUTH,
         "DESCRIBE rtsp://10.1.2.3:554/0: 401 Unauthorized (Digest realm \"r\")",
         nullptr},
        {"no such stream",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("404 Stream Not Found", 1)}},
         Step::kFailed,
         KAVRO_ERR_NOT_FOUND,
         "DESCRIBE rtsp://10.1.2.3:554/0: 404 Stream Not Found",
         nullptr},
        {"only VP8 video",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0",
           Reply("200 OK", 1, "",
                 "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=control:trackID=1\r\n")}},
         Step::kFailed,
         KAVRO_ERR_UNSUPPORTED,
         "DESCRIBE rtsp://10.1.2.3:554/0: no playable video track in the description",
         nullptr},
        {"both transports refused",
         RtspTransport::kUdp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 1, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("461 Unsupported Transport", 2)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("461 Unsupported Transport", 3)}},
         Step::kFailed,
         KAVRO_ERR_UNSUPPORTED,
         "SETUP rtsp://10.1.2.3:554/0/trackID=1: 461 Unsupported Transport",
         nullptr},
        {"PLAY refused",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 1, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0", Reply("200 OK", 2, kSession)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=2 RTSP/1.0", Reply("200 OK", 3, kSession)},
          {"PLAY rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("454 Session Not Found", 4)}},
         Step::kFailed,
         KAVRO_ERR_SERVER,
         "PLAY rtsp://10.1.2.3:554/0: 454 Session Not Found",
         nullptr},
        {"session identifier beyond any server's",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", Reply("200 OK", 1, "", kCameraSdp)},
          {"SETUP rtsp://10.1.2.3:554/0/trackID=1 RTSP/1.0",
           Reply("200 OK", 2, "Session: " + std::string(2000, 's') + "\r\n")}},
         Step::kFailed,
         KAVRO_ERR_PROTOCOL,
         "SETUP rtsp://10.1.2.3:554/0/trackID=1: session identifier too long",
         nullptr},
        {"an HTTP server on the port",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", "<html><body>Not here</body></html>"}},
         Step::kFailed,
         KAVRO_ERR_PROTOCOL,
         "DESCRIBE rtsp://10.1.2.3:554/0: not an RTSP reply (\"<html><body>Not here</body></html>\")",
         nullptr},
        {"no reply",
         RtspTransport::kTcp,
         {{"DESCRIBE rtsp://10.1.2.3:554/0 RTSP/1.0", ""}},
         Step::kFailed,
         KAVRO_ERR_TIMEOUT,
         "DESCRIBE rtsp://10.1.2.3:554/0: no reply in time",
         nullptr},
    };
    // Shares RunCase with the successful table, so a failure text holding the password fails here
    // as well.
    for (const Case& c : cases) RunCase(c);
}

// Reaches kDone by hand, then checks that the keep-alive and TEARDOWN requests keep the session
// and the credentials.
TEST(RtspHandshake, KeepAliveAnswersAChallengeAndTeardownJoinsTheSession) {
    RtspHandshake::Settings settings;
    settings.url = kUrl;
    settings.user = "admin";
    settings.password = "12345";
    settings.transport = RtspTransport::kTcp;
    RtspHandshake h(settings);
    // Start() already has the DESCRIBE ready to send, with no port request in between, because the
    // transport is TCP.
    ASSERT_EQ(h.Start(), Step::kSend);
    std::string r = Reply("200 OK", 1, "", kCameraSdp);
    ASSERT_EQ(h.OnReply(r.data(), r.size()), Step::kSend);
    r = Reply("200 OK", 2, kSession);
    // The same CSeq-2 reply is fed for both SETUPs and the PLAY, and the handshake accepts each
    // one in turn.
    ASSERT_EQ(h.OnReply(r.data(), r.size()), Step::kSend);
    ASSERT_EQ(h.OnReply(r.data(), r.size()), Step::kSend);
    // kDone comes only after the fourth reply, the one to PLAY.
    ASSERT_EQ(h.OnReply(r.data(), r.size()), Step::kDone);

    // CSeq 5 follows the four handshake requests. The keep-alive is an OPTIONS on the session URL
    // with the session id and a fixed User-Agent.
    EXPECT_EQ(h.KeepAliveRequest(),
              "OPTIONS rtsp://10.1.2.3:554/0 RTSP/1.0\r\nCSeq: 5\r\nSession: 12345678\r\n"
              "User-Agent: Tessaravine Client\r\n\r\n");
    // A camera that wants a login only after a while asks on the keep-alive.
    r = Reply("401 Unauthorized", 5, kDigest);
    // The 401 on the keep-alive is taken as a challenge, so the next keep-alive request answers
    // it.
    h.OnKeepAliveReply(r.data(), r.size());
    EXPECT_NE(h.KeepAliveRequest().find("Authorization: Digest username=\"admin\""), std::string::npos);
    // CSeq 7, not 6: the keep-alive request built at 552 took CSeq 6, so each request built moves
    // the sequence on. Only this prefix is fixed, so any Authorization header after it is not
    // checked.
    const std::string teardown =
        "TEARDOWN rtsp://10.1.2.3:554/0 RTSP/1.0\r\nCSeq: 7\r\nSession: 12345678\r\n";
    EXPECT_EQ(h.TeardownRequest().substr(0, teardown.size()), teardown);
}

// Valid %XX escapes are decoded in either case. A '%' that ends the text or is not followed by two
// hex digits is kept as is, and '+' is not turned into a space.
TEST(PercentDecode, Escapes) {
    EXPECT_EQ(PercentDecode("p%40ss%3a%2F"), "p@ss:/");
    EXPECT_EQ(PercentDecode("100%"), "100%");
    EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
    EXPECT_EQ(PercentDecode("a+b"), "a+b");
}

}  // namespace
}  // namespace kavro
