/*
 * Runs the client side of an RTSP handshake: DESCRIBE, SETUP of the video track, SETUP of audio
 * when the description has one, then PLAY. The class only builds request text and reads replies.
 * When a Step says kSend, the caller sends request_ and passes the reply to OnReply; after
 * kNeedUdpPort it supplies a port through Continue; and it reports a lost or silent connection
 * through OnNoReply. state_ names the reply being waited for. Every request goes through Format,
 * which stores what Resend needs to repeat it after a 401. KeepAliveRequest and TeardownRequest
 * later reuse the session id and the CSeq counter.
 */
#include "source/RtspHandshake.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "source/RtspFailure.h"

namespace kavro {

namespace {

constexpr char kUserAgent[] = "User-Agent: Tessaravine Client\r\n";
// Enough of a reply to describe it; descriptions are not needed for that.
constexpr size_t kMaxRawReply = 4096;

// "interleaved=2-3" or "server_port=5000-5001": the first number of the parameter, or -1.
long TransportNumber(const std::string& transport, const char* name) {
    const size_t length = std::strlen(name);
    for (size_t p = transport.find(name); p != std::string::npos; p = transport.find(name, p + 1)) {
        if (p > 0 && transport[p - 1] != ';' && transport[p - 1] != ' ') continue;
        // At the end of the text the compared part is empty, so the match is skipped.
        if (transport.compare(p + length, 1, "=") != 0) continue;
        const char* digits = transport.c_str() + p + length + 1;
        char* end = nullptr;
        long v = std::strtol(digits, &end, 10);
        if (end == digits || v < 0 || v > 65535) return -1;
        return v;
    }
    return -1;
}

// Declared ahead so that ParseSsrc can use it before it is defined.
int HexValue(char c);

// "source=10.0.0.5" or "ssrc=1A2B3C4D": the value of the parameter up to the next ';', or "".
std::string TransportValue(const std::string& transport, const char* name) {
    const size_t length = std::strlen(name);
    for (size_t p = transport.find(name); p != std::string::npos; p = transport.find(name, p + 1)) {
        if (p > 0 && transport[p - 1] != ';' && transport[p - 1] != ' ') continue;
        if (transport.compare(p + length, 1, "=") != 0) continue;
        const size_t begin = p + length + 1;
        const size_t end = transport.find(';', begin);
        std::string value =
            transport.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        return value;
    }
    return std::string();
}

// An SSRC of up to eight hex digits; false for anything else.
bool ParseSsrc(const std::string& text, uint32_t* out) {
    // Empty text or more than eight digits is refused, so the value always fits 32 bits:
    // "1A2B3C4D" gives 0x1A2B3C4D.
    if (text.empty() || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int d = HexValue(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' without two hex digits after it is kept as it stands: "a%2" stays "a%2", and "%41"
        // becomes 'A'.
        if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

RtspHandshake::RtspHandshake(Settings settings) : settings_(std::move(settings)) {
    auth.SetCredentials(settings_.user, settings_.password);
    // The aggregate is the requested URL until the description names one of its own.
    aggregateUrl_ = settings_.url;
}

RtspHandshake::Step RtspHandshake::Start() {
    state_ = State::kDescribe;
    return SendDescribe();
}

void RtspHandshake::Format(const char* method, const std::string& url, const std::string& transportLine,
                           bool withSession, bool play) {
    method_ = method;
    requestUrl_ = url;
    transportLine_ = transportLine;
    withSession_ = withSession;
    // cseq goes up after each request is built, so a resend carries a new number too.
    request_ = method_ + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (method_ == "DESCRIBE") request_ += "Accept: application/sdp\r\n";
    if (withSession) request_ += "Session: " + sessionId_ + "\r\n";
    request_ += transportLine;
    // Adds whatever authorization the authenticator produces for this method and URL; after a
    // challenge, Resend rebuilds the request to pick it up.
    request_ += auth.Header(method_, url, settings_.url);
    // Only PLAY asks for the range from the start.
    if (play) request_ += "Range: npt=0.000-\r\n";
    request_ += kUserAgent;
    request_ += "\r\n";
    ++cseq;
}

RtspHandshake::Step RtspHandshake::SendDescribe() {
    authRetries_ = 0;
    Format("DESCRIBE", settings_.url, "", false, false);
    return Step::kSend;
}

std::string RtspHandshake::TransportLine(bool video) const {
    char line[96];
    if (settings_.transport == RtspTransport::kUdp) {
        const int port = video ? settings_.videoPort : settings_.audioPort;
        // RTP on `port`, RTCP on the next one: video port 5000 gives "client_port=5000-5001". Over
        // TCP the channels are fixed: 0-1 for video, 2-3 for audio.
        std::snprintf(line, sizeof line, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n", port, port + 1);
    } else {
        std::snprintf(line, sizeof line, "Transport: RTP/AVP/TCP;unicast;interleaved=%s\r\n",
                      video ? "0-1" : "2-3");
    }
    return line;
}

RtspHandshake::Step RtspHandshake::SendSetup(bool video) {
    state_ = video ? State::kSetupVideo : State::kSetupAudio;
    authRetries_ = 0;
    // state_ is already set, so Continue knows which track the port is for.
    if (settings_.transport == RtspTransport::kUdp &&
        (video ? settings_.videoPort : settings_.audioPort) == 0)
        return Step::kNeedUdpPort;
    // The first SETUP creates the session; later ones join it.
    Format("SETUP", video ? tracks_.videoUrl : tracks_.audioUrl, TransportLine(video), !video, false);
    return Step::kSend;
}

RtspHandshake::Step RtspHandshake::Continue(uint16_t port) {
    if (state_ != State::kSetupVideo && state_ != State::kSetupAudio)
        return Fail(KAVRO_ERR_PROTOCOL, "out of order");
    const bool video = state_ == State::kSetupVideo;
    // Port 0 fails the handshake with KAVRO_ERR_NONE and text naming the track.
    if (port == 0) {
        state_ = State::kFailed;
        reason_ = KAVRO_ERR_NONE;  // a local failure: the caller knows its reason
        failureText_ = "no local UDP port for the " + std::string(video ? "video" : "audio") + " track";
        return Step::kFailed;
    }
    (video ? settings_.videoPort : settings_.audioPort) = port;
    return SendSetup(video);
}

RtspHandshake::Step RtspHandshake::SendPlay() {
    state_ = State::kPlay;
    authRetries_ = 0;
    Format("PLAY", aggregateUrl_, "", true, true);
    return Step::kSend;
}

RtspHandshake::Step RtspHandshake::Resend() {
    Format(method_.c_str(), requestUrl_, transportLine_, withSession_, method_ == "PLAY");
    return Step::kSend;
}

void RtspHandshake::SetFailureText(const std::string& line) {
    // The text is cut to 400 characters before unprintable bytes are replaced.
    failureText_ = line.size() > 400 ? line.substr(0, 400) : line;
    // Track URLs and the server's words end up in the host's log: no control characters from a
    // hostile description or reply.
    for (char& c : failureText_) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
}

RtspHandshake::Step RtspHandshake::Fail(int32_t reason, const std::string& why) {
    state_ = State::kFailed;
    reason_ = reason;
    SetFailureText(method_ + " " + requestUrl_ + ": " + why);
    return Step::kFailed;
}

RtspHandshake::Step RtspHandshake::FailStatus() {
    state_ = State::kFailed;
    reason_ = reply_.status == 0 ? KAVRO_ERR_PROTOCOL : ReasonOfStatus(reply_.status);
    std::string line =
        StatusFailureLine(method_.c_str(), requestUrl_.c_str(), rawReply_.data(), rawReply_.size());
    // Adds a hint when the server wanted authentication and no user name was given.
    if (reply_.status == 401 && settings_.user.empty()) line += "; no user name was given";
    SetFailureText(line);
    return Step::kFailed;
}

RtspHandshake::Step RtspHandshake::OnNoReply(bool timedOut) {
    return Fail(timedOut ? KAVRO_ERR_TIMEOUT : KAVRO_ERR_PROTOCOL,
                timedOut ? "no reply in time" : "connection closed");
}

bool RtspHandshake::TakeSession() {
    const std::string* value = reply_.Header("Session");
    // A reply without a Session header keeps the id already held.
    if (!value) return true;
    std::string id;
    int timeout = kDefaultSessionTimeoutSec;
    if (!ParseSessionValue(*value, kMaxSessionId, kDefaultSessionTimeoutSec, &id, &timeout)) return false;
    sessionId_ = id;
    sessionTimeoutSec_ = timeout;
    return true;
}

void RtspHandshake::TakeTransport(bool video) {
    const std::string* transport = reply_.Header("Transport");
    if (!transport) return;
    if (settings_.transport == RtspTransport::kTcp) {
        // An interleaved channel outside 0..255 leaves the channel held before.
        const long channel = TransportNumber(*transport, "interleaved");
        if (channel >= 0 && channel <= 255)
            (video ? videoChannel_ : audioChannel_) = static_cast<int>(channel);
    } else {
        const long port = TransportNumber(*transport, "server_port");
        if (port > 0) (video ? videoServerPort_ : audioServerPort_) = static_cast<uint16_t>(port);
        (video ? videoSource_ : audioSource_) = TransportValue(*transport, "source");
    }
    // The SSRC flag is set again on each SETUP reply, so a missing or malformed ssrc clears it.
    uint32_t ssrc = 0;
    const bool hasSsrc = ParseSsrc(TransportValue(*transport, "ssrc"), &ssrc);
    (video ? videoHasSsrc_ : audioHasSsrc_) = hasSsrc;
    (video ? videoSsrc_ : audioSsrc_) = ssrc;
}

RtspHandshake::Step RtspHandshake::SwitchTransport() {
    // switched_ allows one switch per handshake. The session is dropped and setup restarts with
    // video, so audio is set up again as well.
    switched_ = true;
    settings_.transport =
        settings_.transport == RtspTransport::kUdp ? RtspTransport::kTcp : RtspTransport::kUdp;
    sessionId_.clear();
    return SendSetup(true);
}

RtspHandshake::Step RtspHandshake::NextAfterVideo() {
    return tracks_.hasAudio ? SendSetup(false) : SendPlay();
}

RtspHandshake::Step RtspHandshake::OnReply(const char* text, size_t length) {
    // Once done or failed, replies are ignored and the final step is returned again.
    if (state_ == State::kIdle || state_ == State::kDone || state_ == State::kFailed)
        return state_ == State::kDone ? Step::kDone : Step::kFailed;
    // Saved before parsing, so FailStatus can quote even a reply that does not parse.
    rawReply_.assign(text, length < kMaxRawReply ? length : kMaxRawReply);
    if (!ParseRtspReply(text, length, &reply_)) return FailStatus();
    if (serverBanner_.empty()) {
        if (const std::string* server = reply_.Header("Server")) serverBanner_ = *server;
    }
    // Whatever the TEARDOWN reply says, the switch goes ahead.
    if (state_ == State::kTeardownForSwitch) return SwitchTransport();

    if (reply_.status == 401) {
        // authRetries_ is reset by each SendDescribe, SendSetup and SendPlay, so the limit applies
        // to each step on its own.
        if (++authRetries_ > kMaxAuthRetries || !auth.OnChallenge(reply_.All("WWW-Authenticate")))
            return FailStatus();
        return Resend();
    }
    const bool setup = state_ == State::kSetupVideo || state_ == State::kSetupAudio;
    // 461 is Unsupported Transport.
    if (setup && reply_.status == 461 && settings_.allowFallback && !switched_) {
        // The server does not offer this transport: set the session up again over the other.
        if (sessionId_.empty()) return SwitchTransport();
        state_ = State::kTeardownForSwitch;
        Format("TEARDOWN", aggregateUrl_, "", true, false);
        return Step::kSend;
    }
    if (reply_.status < 200 || reply_.status > 299) {
        // A refused audio track leaves the picture.
        if (state_ == State::kSetupAudio && reply_.status != 461) {
            tracks_.hasAudio = false;
            return SendPlay();
        }
        return FailStatus();
    }

    switch (state_) {
        case State::kDescribe: {
            description_ = reply_.body;
            std::string base = settings_.url;
            // Either header may itself be relative to the request.
            if (const std::string* b = reply_.Header("Content-Base")) {
                if (!b->empty()) base = ResolveControl(*b, settings_.url);
            } else if (const std::string* l = reply_.Header("Content-Location")) {
                if (!l->empty()) base = ResolveControl(*l, settings_.url);
            }
            if (!SdpFindTracks(description_.c_str(), base.c_str(), &tracks_))
                return Fail(KAVRO_ERR_UNSUPPORTED, "no playable video track in the description");
            // A session-level control that is a URL of its own names the aggregate.
            if (tracks_.sessionControl.find("://") != std::string::npos)
                aggregateUrl_ = tracks_.sessionControl;
            return SendSetup(true);
        }
        case State::kSetupVideo:
            if (!TakeSession()) return Fail(KAVRO_ERR_PROTOCOL, "session identifier too long");
            TakeTransport(true);
            return NextAfterVideo();
        case State::kSetupAudio:
            if (!TakeSession()) return Fail(KAVRO_ERR_PROTOCOL, "session identifier too long");
            TakeTransport(false);
            return SendPlay();
        case State::kPlay:
            state_ = State::kDone;
            return Step::kDone;
        default:
            return Fail(KAVRO_ERR_PROTOCOL, "out of order");
    }
}

const std::string& RtspHandshake::KeepAliveRequest() {
    // Overwrites method_ and requestUrl_, so a later Resend repeats this OPTIONS.
    Format("OPTIONS", settings_.url, "", !sessionId_.empty(), false);
    return request_;
}

const std::string& RtspHandshake::TeardownRequest() {
    Format("TEARDOWN", aggregateUrl_, "", true, false);
    return request_;
}

void RtspHandshake::OnKeepAliveReply(const char* text, size_t length) {
    RtspReply reply;
    // Only a 401 is acted on: its challenges update the authenticator for the next request built;
    // any other reply is ignored.
    if (!ParseRtspReply(text, length, &reply) || reply.status != 401) return;
    auth.OnChallenge(reply.All("WWW-Authenticate"));
}

}  // namespace kavro
