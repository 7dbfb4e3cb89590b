#pragma once
#include <cstdint>
#include <string>

#include "kavro.h"
#include "source/Digest.h"
#include "source/RtspReply.h"
#include "source/SdpParser.h"

namespace kavro {

enum class RtspTransport { kUdp, kTcp };

// The RTSP handshake of one connection as a pure unit: it writes each request, reads each reply
// and decides what comes next, without doing any I/O itself. DESCRIBE (answered again after a
// 401), SETUP of the video and the audio track, PLAY; a 401 on any request is answered with the
// strongest scheme offered; a 461 to a SETUP switches between RTP over UDP and interleaved TCP
// once. After PLAY it still writes the keep-alive and TEARDOWN requests of the session.
class RtspHandshake {
public:
    static constexpr size_t kMaxSessionId = 1024;
    static constexpr int kDefaultSessionTimeoutSec = 60;
    static constexpr int kMaxAuthRetries = 3;  // 401s answered for one request

    struct Settings {
        std::string url;  // presentation URL: DESCRIBE, PLAY, TEARDOWN and keep-alive go to it
        std::string user;
        std::string password;
        RtspTransport transport = RtspTransport::kUdp;
        bool allowFallback = true;
        uint16_t videoPort = 0;  // first of the UDP client port pairs
        uint16_t audioPort = 0;
    };

    enum class Step {
        kSend,         // send Request(), then pass the reply to OnReply
        kNeedUdpPort,  // bind a UDP port pair for the track PendingVideo() tells, then Continue(port)
        kDone,         // PLAY was answered 200
        kFailed,       // see Reason() (KAVRO_ERR_*) and FailureText()
    };

    explicit RtspHandshake(Settings settings);

    Step Start();
    Step OnReply(const char* text, size_t length);
    // After kNeedUdpPort, with the first port of the bound pair (0: none could be bound).
    Step Continue(uint16_t port);
    bool PendingVideo() const { return state_ == State::kSetupVideo; }
    // A reply that did not come in time, or a connection that closed.
    Step OnNoReply(bool timedOut);

    const std::string& Request() const { return request_; }
    RtspTransport Transport() const { return settings_.transport; }
    int32_t Reason() const { return reason_; }
    // One line about the failure, e.g. "DESCRIBE rtsp://h/0: 401 Unauthorized (Digest realm "x")".
    const std::string& FailureText() const { return failureText_; }

    // What the handshake learnt.
    const SdpTracks& Tracks() const { return tracks_; }
    const std::string& SessionId() const { return sessionId_; }
    int SessionTimeoutSec() const { return sessionTimeoutSec_; }
    const RtspReply& LastReply() const { return reply_; }
    const std::string& Description() const { return description_; }
    int VideoChannel() const { return videoChannel_; }  // interleaved RTP channel (RTCP: +1)
    int AudioChannel() const { return audioChannel_; }
    uint16_t VideoServerPort() const { return videoServerPort_; }  // server's RTP port over UDP
    uint16_t AudioServerPort() const { return audioServerPort_; }
    // The SETUP reply's source= (UDP; "" when not given) and ssrc= of each track.
    const std::string& VideoSource() const { return videoSource_; }
    const std::string& AudioSource() const { return audioSource_; }
    bool VideoSsrc(uint32_t* ssrc) const {
        *ssrc = videoSsrc_;
        return videoHasSsrc_;
    }
    bool AudioSsrc(uint32_t* ssrc) const {
        *ssrc = audioSsrc_;
        return audioHasSsrc_;
    }
    // The Server header of the first reply that had one.
    const std::string& ServerBanner() const { return serverBanner_; }

    // Requests of the running session.
    const std::string& KeepAliveRequest();
    const std::string& TeardownRequest();
    // The reply to a keep-alive: a 401 is taken as the challenge the next requests answer.
    void OnKeepAliveReply(const char* text, size_t length);

    uint16_t cseq = 1;
    RtspAuthenticator auth;

private:
    enum class State {
        kIdle,
        kDescribe,
        kSetupVideo,
        kSetupAudio,
        kPlay,
        kTeardownForSwitch,
        kDone,
        kFailed
    };

    Step SendDescribe();
    Step SendSetup(bool video);
    Step SendPlay();
    Step Resend();
    Step Fail(int32_t reason, const std::string& why);
    Step FailStatus();
    void SetFailureText(const std::string& line);
    Step SwitchTransport();
    Step NextAfterVideo();
    void Format(const char* method, const std::string& url, const std::string& transportLine,
                bool withSession, bool play);
    bool TakeSession();
    void TakeTransport(bool video);
    std::string TransportLine(bool video) const;

    Settings settings_;
    State state_ = State::kIdle;
    std::string request_;
    std::string method_;
    std::string requestUrl_;
    std::string transportLine_;
    bool withSession_ = false;
    int authRetries_ = 0;
    bool switched_ = false;
    std::string aggregateUrl_;
    RtspReply reply_;
    std::string description_;
    SdpTracks tracks_;
    std::string sessionId_;
    int sessionTimeoutSec_ = kDefaultSessionTimeoutSec;
    std::string serverBanner_;
    int videoChannel_ = 0;
    int audioChannel_ = 2;
    uint16_t videoServerPort_ = 0;
    uint16_t audioServerPort_ = 0;
    std::string videoSource_;
    std::string audioSource_;
    bool videoHasSsrc_ = false;
    bool audioHasSsrc_ = false;
    uint32_t videoSsrc_ = 0;
    uint32_t audioSsrc_ = 0;
    int32_t reason_ = KAVRO_ERR_NONE;
    std::string rawReply_;  // the last reply's text, for the failure line
    std::string failureText_;
};

// Percent-decodes a URL component ("%40" -> "@"); malformed escapes stay as they are.
std::string PercentDecode(const std::string& s);

}  // namespace kavro
