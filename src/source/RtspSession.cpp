/*
 * Runs one RTSP connection for a client handle: it opens the TCP control socket and the UDP media
 * sockets, resolves and connects to the server, then drives RtspHandshake by sending each request
 * the handshake writes and feeding back each reply that ReadReply cuts out of the byte stream.
 * Once the handshake succeeds, it copies the negotiated tracks, channels, ports, SSRCs and session
 * into its own fields for the stream readers, and later sends keep-alives, TEARDOWN and RTCP
 * receiver reports. Opening, closing and shutting down sockets and sending requests take
 * sessionLock. Bytes read past a reply are kept in leftover_, and ReceiveRtsp hands them out
 * before it reads the socket again. RtspConnect expects OpenSockets to have run first, and the
 * session requests need the handshake it creates.
 */
#include "source/RtspSession.h"

#include <errno.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "client/ClientHandle.h"
#include "platform/Log.h"
#include "platform/Tick.h"
#include "source/H265Depacketizer.h"
#include "source/RtspFailure.h"
#include "source/RtspReply.h"

namespace kavro {

RtspSession::RtspSession(ClientHandle* owner, int connectTimeout)
    : client(owner), connectTimeoutSec(connectTimeout) {
    sessionLock.Init();
}

RtspSession::~RtspSession() { CloseSockets(); }

// A transportOverride of 0 or more wins over the handle's setting; with no handle the result is 0,
// which RtspConnect treats as UDP.
int RtspSession::Transport() const {
    if (transportOverride >= 0) return transportOverride;
    return client ? client->transport : 0;
}

// Transport 0 opens the control socket and both UDP media sockets, while 1 opens only the control
// socket because media then arrives interleaved on it; any other value, or no handle, fails. On
// failure every socket is closed, so no partial set stays open. leftoverLength_ is cleared so that
// bytes of an earlier connection are not read as the start of the next reply.
int RtspSession::OpenSockets() {
    CloseSockets();
    JMutexAutoLock lock(sessionLock);
    leftoverLength_ = 0;
    bool ok = false;
    if (client && Transport() == 0) {
        ok = rtspSocket.OpenTcp() && videoSocket.OpenUdp() && audioSocket.OpenUdp();
    } else if (client && Transport() == 1) {
        ok = rtspSocket.OpenTcp();
    }
    if (!ok) {
        videoSocket.Close();
        audioSocket.Close();
        rtspSocket.Close();
        return 0;
    }
    return 1;
}

void RtspSession::CloseSockets() {
    {
        JMutexAutoLock lock(sessionLock);
        videoSocket.Close();
        audioSocket.Close();
        videoRtcpSocket.Close();
        audioRtcpSocket.Close();
    }
    JMutexAutoLock lock(sessionLock);
    rtspSocket.Close();
}

void RtspSession::CloseMediaSockets() {
    JMutexAutoLock lock(sessionLock);
    videoSocket.Close();
    audioSocket.Close();
    videoRtcpSocket.Close();
    audioRtcpSocket.Close();
}

void RtspSession::ShutdownSockets() {
    ShutdownMediaSockets();
    JMutexAutoLock lock(sessionLock);
    rtspSocket.Shutdown();
}

void RtspSession::ShutdownMediaSockets() {
    JMutexAutoLock lock(sessionLock);
    videoSocket.Shutdown();
    audioSocket.Shutdown();
    videoRtcpSocket.Shutdown();
    audioRtcpSocket.Shutdown();
}

// The send time-out is set first; if that fails, the receive time-out is left untouched. The
// result is 1 only when both are set.
int RtspSession::SetSocketTimeouts(uint32_t receiveMs, uint32_t sendMs) {
    JMutexAutoLock lock(sessionLock);
    if (!rtspSocket.IsOpen()) return 0;
    if (!rtspSocket.SetSendTimeout(sendMs)) return 0;
    return rtspSocket.SetRecvTimeout(receiveMs) ? 1 : 0;
}

// The callers in this file hold sessionLock around it. It succeeds only when SendAll reports the
// whole request as written.
int RtspSession::SendLocked(const std::string& request) {
    if (!rtspSocket.IsOpen()) return 0;
    return rtspSocket.SendAll(request.data(), request.size()) == static_cast<int>(request.size()) ? 1 : 0;
}

// reply_ starts with the bytes left over from the previous read, cut to capacity, and Recv appends
// to it until MeasureRtspReply reports a complete reply. Any bytes past the reply go back to
// leftover_ for the next reply or the stream. capacity is kReplySize - 1, which leaves room for
// the zero written after the reply. The result is the reply length, whatever has arrived when the
// server closes (0 if nothing), or -1 with readError_ set.
int RtspSession::ReadReply() {
    const size_t capacity = kReplySize - 1;
    size_t have = leftoverLength_ < capacity ? leftoverLength_ : capacity;
    std::memcpy(reply_, leftover_, have);
    leftoverLength_ = 0;
    replyLength_ = 0;
    reply_[0] = '\0';
    const uint32_t start = GetTick();
    size_t drain = 0;
    replyExtent_ = RtspReplyExtent{};
    for (;;) {
        const RtspReplyExtent extent = MeasureRtspReply(reply_, have, capacity);
        if (extent.complete) {
            replyExtent_ = extent;
            leftoverLength_ = have - extent.length;
            std::memcpy(leftover_, reply_ + extent.length, leftoverLength_);
            have = extent.length;
            drain = extent.drain;
            break;
        }
        // The deadline covers the whole reply rather than each receive, and the unsigned tick
        // difference stays correct when the tick counter wraps.
        if (GetTick() - start > handshakeTimeoutMs) {
            readError_ = ETIMEDOUT;
            return -1;
        }
        int n = rtspSocket.Recv(reply_ + have, capacity - have);
        if (n < 0) {
            readError_ = errno;
            return -1;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    reply_[have] = '\0';
    replyLength_ = have;
    uint8_t scratch[1024];
    // The unread rest of an oversized body is read into scratch and discarded so that the next
    // reply starts in step. A deadline, a close or an error simply stops the draining; the read
    // still succeeds.
    while (drain > 0 && GetTick() - start <= handshakeTimeoutMs) {
        int n = rtspSocket.Recv(scratch, drain < sizeof scratch ? drain : sizeof scratch);
        if (n <= 0) break;
        drain -= static_cast<size_t>(n);
    }
    return static_cast<int>(have);
}

// Records the reason and a printable copy of the line, and reports it to the host unless the stop
// flag is set. It always returns 0, so int callers can return it directly, and RunHandshake
// returns it as false.
int RtspSession::Fail(int32_t code, const std::string& line) {
    failureReason_ = code;
    failureText_ = line;
    // Track URLs come from the server's description: nothing of it may reach a log unprintable.
    for (char& c : failureText_) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
    if (!(stopFlag && stopFlag->load())) ReportFailure(client, code, failureText_);
    return 0;
}

// Lowercases the banner and gives false when any listed name appears anywhere in it, so an empty
// banner (no Server header seen) gives true.
bool RtspSession::MaySpeakCameraProtocol() const {
    // Servers that announce themselves as something else; a camera sends its own banner or none.
    static const char* const kOthers[] = {
        "gstreamer", "vlc", "live555", "wowza", "lavf", "mediamtx", "rtsp-simple-server", "gortsplib",
        "happytime", "darwin", "helix", "nginx",
        // Firmware of other camera families, which answer the line protocol's port with garbage.
        "hiipcam", "hikvision", "dahua"};
    std::string banner = serverBanner_;
    for (char& c : banner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* other : kOthers) {
        if (banner.find(other) != std::string::npos) return false;
    }
    return true;
}

// Acts on each Step the handshake returns until kDone or kFailed. Every local error is first
// passed to the handshake through OnNoReply or Continue(0), and only then recorded through Fail.
bool RtspSession::RunHandshake() {
    const bool udp = Transport() == 0;
    RtspHandshake::Step step = handshake_->Start();
    for (;;) {
        switch (step) {
            case RtspHandshake::Step::kSend: {
                const std::string& request = handshake_->Request();
                const std::string requestLine = request.substr(0, request.find(" RTSP/1.0"));
                const uint32_t handle = client ? client->self : 0;
                LogFormat(kLogDebug, handle, "%s (CSeq %d)", requestLine.c_str(),
                          static_cast<int>(static_cast<uint16_t>(handshake_->cseq - 1)));
                const std::string what = requestLine + ": ";
                int sent;
                // errno is cleared so that a send failing without setting it is reported as
                // refused, not with a stale error.
                errno = 0;
                {
                    JMutexAutoLock lock(sessionLock);
                    sent = SendLocked(request);
                }
                if (!sent) {
                    const int error = errno;
                    handshake_->OnNoReply(false);
                    return Fail(error == 0 ? KAVRO_ERR_REFUSED : ReasonOfSocketError(error),
                                what + "sending failed: " + DescribeSocketError(error));
                }
                readError_ = 0;
                const int n = ReadReply();
                if (n < 0) {
                    const bool timedOut = ReasonOfSocketError(readError_) == KAVRO_ERR_TIMEOUT;
                    handshake_->OnNoReply(timedOut);
                    if (timedOut)
                        return Fail(KAVRO_ERR_TIMEOUT,
                                    what + "no reply within " + DescribeDuration(handshakeTimeoutMs));
                    return Fail(ReasonOfSocketError(readError_), what + DescribeSocketError(readError_));
                }
                if (n == 0) {
                    handshake_->OnNoReply(false);
                    return Fail(KAVRO_ERR_REFUSED, what + "connection closed by the server without a reply");
                }
                if (replyExtent_.headersCut || replyExtent_.lengthUnreadable) {
                    // Whatever came after it on the connection would be read as the next reply.
                    handshake_->OnNoReply(false);
                    return Fail(
                        KAVRO_ERR_PROTOCOL,
                        what + (replyExtent_.headersCut
                                    ? "reply headers do not end within " + std::to_string(kReplySize - 1) +
                                          " bytes"
                                    : std::string("reply with a Content-Length that is not a number")));
                }
                // The status is parsed here only for the debug log; the handshake reads the reply
                // itself.
                if (LogWanted(kLogDebug)) {
                    const RtspStatus status = ParseRtspStatus(reply_, replyLength_);
                    LogFormat(kLogDebug, handle, "reply: %d %s", status.code, status.reason.c_str());
                }
                step = handshake_->OnReply(reply_, replyLength_);
                break;
            }
            case RtspHandshake::Step::kNeedUdpPort: {
                const bool video = handshake_->PendingVideo();
                Socket& socket = video ? videoSocket : audioSocket;
                uint16_t* port = video ? &videoClientPort : &audioClientPort;
                // A TCP client that falls back to UDP has no media sockets yet.
                bool open = socket.IsOpen();
                if (!open && !udp) {
                    JMutexAutoLock lock(sessionLock);
                    open = socket.OpenUdp(serverAddress_.Family());
                }
                // Binding tries firstVideoPort or firstAudioPort and then every second port above
                // it. Continue(0) tells the handshake that no port could be bound.
                if (!open || !PrepareMediaSocket(socket, video ? kVideoReceiveBuffer : kAudioReceiveBuffer,
                                                 video ? firstVideoPort : firstAudioPort, port)) {
                    handshake_->Continue(0);
                    return Fail(KAVRO_ERR_LOCAL, std::string("no free UDP port for ") +
                                                     (video ? "video" : "sound") + " from " +
                                                     std::to_string(video ? firstVideoPort : firstAudioPort) +
                                                     " up");
                }
                step = handshake_->Continue(*port);
                break;
            }
            case RtspHandshake::Step::kDone:
                return true;
            // A handshake reason of KAVRO_ERR_NONE is recorded as KAVRO_ERR_LOCAL, so a failure is
            // never reported as no error.
            case RtspHandshake::Step::kFailed:
                // The handshake's own reason and line, recorded for the host.
                return Fail(handshake_->Reason() == KAVRO_ERR_NONE ? KAVRO_ERR_LOCAL : handshake_->Reason(),
                            handshake_->FailureText());
        }
    }
}

// Tries firstPort, firstPort + 2 and so on, e.g. 5000, 5002 and upwards, until a bind succeeds.
// port is 32-bit, so the loop ends after the last port below 65536 instead of wrapping to 0. A
// stop request or a socket closed meanwhile ends the search with 0. A failed receive time-out
// aborts; the granted buffer size is not checked.
int RtspSession::PrepareMediaSocket(Socket& socket, int receiveBuffer, uint16_t firstPort,
                                    uint16_t* boundPort) {
    if (!socket.SetRecvTimeout(kMediaReceiveTimeoutMs)) return 0;
    socket.SetRecvBuffer(receiveBuffer);  // the kernel may grant less
    for (uint32_t port = firstPort; port <= 0xFFFF; port += 2) {
        if (stopFlag && stopFlag->load()) return 0;
        if (!socket.IsOpen()) return 0;
        if (socket.Bind(static_cast<uint16_t>(port))) {
            *boundPort = static_cast<uint16_t>(port);
            return 1;
        }
    }
    return 0;
}

int RtspSession::RtspConnect() {
    if (!client) return 0;
    failureReason_ = 0;
    failureText_.clear();
    serverBanner_.clear();
    {
        JMutexAutoLock lock(sessionLock);
        sessionTimeoutSec = kDefaultSessionTimeoutSec;
        sessionId[0] = '\0';
        // Handles filled in without the address parser have only host and address.
        const char* path = client->urlPath[0] ? client->urlPath : client->address;
        const char* host = client->urlHost[0] ? client->urlHost : client->host;
        int n = client->fullUrl ? std::snprintf(url, sizeof url, "rtsp://%s", path)
                                : std::snprintf(url, sizeof url, "rtsp://%s:%u/%u", host,
                                                static_cast<unsigned>(client->port),
                                                static_cast<unsigned>(client->channel));
        // snprintf returns the length it needed, so a value of sizeof url or more means the URL
        // was cut; it is then rejected rather than sent cut.
        if (n < 0 || static_cast<size_t>(n) >= sizeof url) {
            return Fail(KAVRO_ERR_ADDRESS, "address too long for an RTSP URL");
        }
        RtspHandshake::Settings settings;
        settings.url = url;
        // The record's credentials first; those of the address when the record has none.
        const bool fromRecord = client->userName[0] != '\0' || client->password[0] != '\0';
        settings.user = fromRecord ? client->userName : client->urlUser;
        settings.password = fromRecord ? client->password : client->urlPassword;
        settings.transport = Transport() == 0 ? RtspTransport::kUdp : RtspTransport::kTcp;
        handshake_.reset(new RtspHandshake(settings));
    }
    // Cleared before the first step that can fail, so a failed connect does not leave the previous
    // connection's tracks or ports behind.
    tracks = SdpTracks();
    parameterSetsLength_ = 0;
    videoClientPort = 0;
    audioClientPort = 0;

    NetAddress address;
    std::string why;
    if (!ResolveAddress(client->host, client->port, &address, &why))
        return Fail(KAVRO_ERR_RESOLVE, std::string("resolve ") + client->host + ": " + why);
    if (address.Family() != rtspSocket.Family()) {
        // An IPv6 camera: the sockets opened for IPv4 are opened again for its family.
        JMutexAutoLock lock(sessionLock);
        // Media sockets are reopened only if they are already open, so a TCP session still has
        // none.
        if (!rtspSocket.OpenTcp(address.Family()) ||
            (videoSocket.IsOpen() && !videoSocket.OpenUdp(address.Family())) ||
            (audioSocket.IsOpen() && !audioSocket.OpenUdp(address.Family())))
            return Fail(KAVRO_ERR_LOCAL, "cannot open an IPv6 socket: " + DescribeSocketError(errno));
    }
    if (!SetSocketTimeouts(handshakeTimeoutMs, handshakeTimeoutMs))
        return Fail(KAVRO_ERR_LOCAL, "socket time-outs: " + DescribeSocketError(errno));
    // A connect time-out of 0 or less becomes 1 second; 5 seconds gives 5000 ms.
    uint32_t connectMs = static_cast<uint32_t>(connectTimeoutSec > 0 ? connectTimeoutSec : 1) * 1000u;
    serverAddress_ = address;
    const std::string endpoint =
        std::string(client->urlHost[0] ? client->urlHost : client->host) + ":" + std::to_string(client->port);
    LogFormat(kLogInfo, client->self, "connecting to %s", endpoint.c_str());
    int connectError = 0;
    if (!rtspSocket.Connect(address, connectMs, &connectError)) {
        if (ReasonOfSocketError(connectError) == KAVRO_ERR_TIMEOUT)
            return Fail(KAVRO_ERR_TIMEOUT,
                        "connect " + endpoint + ": no answer within " + DescribeDuration(connectMs));
        return Fail(ReasonOfSocketError(connectError),
                    "connect " + endpoint + ": " + DescribeSocketError(connectError));
    }

    const bool ok = RunHandshake();
    // The banner is kept even when the handshake fails, so the server's identity can still be
    // checked after a failed attempt.
    serverBanner_ = handshake_->ServerBanner();
    if (!ok) return 0;

    const RtspHandshake& h = *handshake_;
    tracks = h.Tracks();
    // Taken from the handshake rather than from Transport(), because a 461 reply may have switched
    // between UDP and TCP.
    activeTransport_ = h.Transport() == RtspTransport::kUdp ? 0 : 1;
    videoChannel_ = h.VideoChannel();
    audioChannel_ = h.AudioChannel();
    videoServerPort_ = h.VideoServerPort();
    audioServerPort_ = h.AudioServerPort();
    videoStats.Reset();
    audioStats.Reset();
    for (int track = 0; track < 2; ++track) {
        MediaOrigin& origin = track == 0 ? videoOrigin : audioOrigin;
        origin = MediaOrigin();
        origin.server = serverAddress_;
        // A name there would need a look-up the camera cannot have meant: only literals count.
        ParseNumericAddress((track == 0 ? h.VideoSource() : h.AudioSource()).c_str(), &origin.source);
        origin.serverPort = track == 0 ? videoServerPort_ : audioServerPort_;
        origin.hasSsrc = track == 0 ? h.VideoSsrc(&origin.ssrc) : h.AudioSsrc(&origin.ssrc);
    }
    // Chosen once per session object and kept across reconnects. OR-ing in 1 makes it odd and so
    // never 0, which means it is not drawn again. Audio reports use this value plus 1.
    if (ourSsrc_ == 0) {
        std::random_device device;
        ourSsrc_ = device() | 1u;
    }
    {
        JMutexAutoLock lock(sessionLock);
        // Cut to fit sessionId if it is longer.
        std::snprintf(sessionId, sizeof sessionId, "%s", h.SessionId().c_str());
        sessionTimeoutSec = h.SessionTimeoutSec();
    }
    // The fmtp parameter sets are read with the H.265 reader for H.265 video and with
    // SdpParameterSets for any other format.
    parameterSetsLength_ =
        tracks.videoFormat == KAVRO_VIDEO_H265
            ? SdpH265ParameterSets(tracks.videoFmtp.c_str(), parameterSets_, sizeof parameterSets_)
            : SdpParameterSets(tracks.videoFmtp.c_str(), parameterSets_, sizeof parameterSets_);
    LogFormat(kLogInfo, client->self, "playing %s over %s", url, activeTransport_ == 0 ? "UDP" : "TCP");
    if (tracks.unplayedMedia)
        LogMessage(kLogInfo, client->self, "a track the library cannot play was left out");
    return 1;
}

// Picture size, frame rate and bit rate come from SdpServerBanner, tried first on the last reply
// read and then on a Server line rebuilt from the stored banner. If neither yields them, the known
// values stay.
StreamInfo RtspSession::DescribedStream(const StreamInfo& known) const {
    StreamInfo stream = known;
    int32_t width, height, fps, bitRate;
    if (SdpServerBanner(reply_, &width, &height, &fps, &bitRate) ||
        SdpServerBanner(("\r\nServer: " + serverBanner_ + "\r\n").c_str(), &width, &height, &fps, &bitRate)) {
        stream.videoWidth = width;
        stream.videoHeight = height;
        stream.fps = fps;
        stream.streamBitRate = bitRate;
    }
    stream.videoPayloadType = tracks.videoFormat;
    if (tracks.hasAudio) {
        stream.audioCodec = tracks.audioCodec;
        stream.audioBigEndian = tracks.audioBigEndian ? 1 : 0;
    }
    return stream;
}

// The lock is held across both the send and the read of the reply. The result is 1 only when the
// reply parses and has status 200.
int RtspSession::RtspTeardown() {
    JMutexAutoLock lock(sessionLock);
    if (!rtspSocket.IsOpen() || !handshake_) return 0;
    if (!SendLocked(handshake_->TeardownRequest())) return 0;
    if (ReadReply() < 0) return 0;
    RtspReply reply;
    return ParseRtspReply(reply_, replyLength_, &reply) && reply.status == 200 ? 1 : 0;
}

int RtspSession::RtspTeardownNoWait() {
    JMutexAutoLock lock(sessionLock);
    if (!rtspSocket.IsOpen() || !handshake_) return 0;
    return SendLocked(handshake_->TeardownRequest());
}

int RtspSession::SendKeepAliveNoWait() {
    JMutexAutoLock lock(sessionLock);
    if (!rtspSocket.IsOpen() || !handshake_) return 0;
    return SendLocked(handshake_->KeepAliveRequest());
}

// The reply is read without the lock, and only a reply with bytes is passed on. The result is 1
// once the request was sent, even if no reply arrives.
int RtspSession::SendKeepAlive() {
    if (!SendKeepAliveNoWait()) return 0;
    // A 401 is answered by the next keep-alive, with the challenge it brought.
    if (ReadReply() > 0) {
        JMutexAutoLock lock(sessionLock);
        handshake_->OnKeepAliveReply(reply_, replyLength_);
    }
    return 1;
}

// Each report is built after 4 spare bytes, which hold the interleaved header over TCP: '$', the
// RTCP channel (RTP channel + 1) and a 16-bit big-endian length. Video on channel 0 with a 52-byte
// report is sent as 0x24 0x01 0x00 0x34 followed by the report. Over UDP, a separate socket bound
// to the client RTP port + 1 sends to the server RTP port + 1. The audio report is skipped when
// there is no audio track, and a track with nothing to report is skipped too.
int RtspSession::SendReceiverReports() {
    const char kCname[] = "kavro";
    int sent = 0;
    for (int track = 0; track < 2; ++track) {
        if (track == 1 && !tracks.hasAudio) break;
        RtpReceptionStats& stats = track == 0 ? videoStats : audioStats;
        uint8_t report[4 + RtpReceptionStats::kMaxReportSize];
        const size_t n = stats.BuildReport(ourSsrc_ + static_cast<uint32_t>(track), kCname, report + 4,
                                           RtpReceptionStats::kMaxReportSize);
        if (n == 0) continue;
        JMutexAutoLock lock(sessionLock);
        if (activeTransport_ == 1) {
            // A closed control socket ends reporting for both tracks.
            if (!rtspSocket.IsOpen()) break;
            report[0] = '$';
            report[1] = static_cast<uint8_t>((track == 0 ? videoChannel_ : audioChannel_) + 1);
            report[2] = static_cast<uint8_t>(n >> 8);
            report[3] = static_cast<uint8_t>(n);
            if (rtspSocket.SendAll(report, n + 4) == static_cast<int>(n + 4)) ++sent;
            continue;
        }
        const uint16_t serverPort = track == 0 ? videoServerPort_ : audioServerPort_;
        const uint16_t clientPort = track == 0 ? videoClientPort : audioClientPort;
        Socket& rtcp = track == 0 ? videoRtcpSocket : audioRtcpSocket;
        // Without both ports known from SETUP there is nowhere to send the UDP report.
        if (serverPort == 0 || clientPort == 0) continue;
        // Its own socket on the port above the RTP one, so an ICMP error cannot reach the receiver.
        if (!rtcp.IsOpen() && rtcp.OpenUdp(serverAddress_.Family()))
            rtcp.Bind(static_cast<uint16_t>(clientPort + 1));
        NetAddress to = serverAddress_;
        to.SetPort(static_cast<uint16_t>(serverPort + 1));
        if (rtcp.IsOpen() && rtcp.SendTo(report + 4, n, to) == static_cast<int>(n)) ++sent;
    }
    return sent > 0 ? 1 : 0;
}

void RtspSession::TakeReplyOutsideHandshake(const char* text, size_t length) {
    JMutexAutoLock lock(sessionLock);
    if (handshake_) handshake_->OnKeepAliveReply(text, length);
}

// Half the session time-out, with at least 1 second: 60 gives 30000 ms, and 1 or less gives 1000
// ms.
uint32_t RtspSession::KeepAliveIntervalMs() const {
    int seconds = sessionTimeoutSec > 1 ? sessionTimeoutSec / 2 : 1;
    return static_cast<uint32_t>(seconds) * 1000u;
}

// Copies from the front and moves the rest forward, so the bytes keep their order: with 300 left
// and capacity 100, it returns 100 and leaves 200.
size_t RtspSession::TakeLeftover(void* buffer, size_t capacity) {
    size_t n = leftoverLength_ < capacity ? leftoverLength_ : capacity;
    std::memcpy(buffer, leftover_, n);
    std::memmove(leftover_, leftover_ + n, leftoverLength_ - n);
    leftoverLength_ -= n;
    return n;
}

// Leftover bytes are handed out before the socket is read, and never in the same call as fresh
// bytes, so a frame that arrived with the last reply comes first.
int RtspSession::ReceiveRtsp(void* buffer, size_t capacity) {
    if (leftoverLength_ > 0) return static_cast<int>(TakeLeftover(buffer, capacity));
    return rtspSocket.Recv(buffer, capacity);
}

}  // namespace kavro
