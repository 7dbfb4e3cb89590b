#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/ClientHandle.h"
#include "platform/JMutex.h"
#include "platform/Socket.h"
#include "source/MediaGate.h"
#include "source/RtcpReport.h"
#include "source/RtspHandshake.h"
#include "source/RtspReply.h"
#include "source/SdpParser.h"

namespace kavro {

struct ClientHandle;

// RTSP/1.0 client state of one live source: its sockets, the Digest credentials learnt from
// the camera and the session identifier.
class RtspSession {
public:
    static constexpr size_t kReplySize = 16384;
    static constexpr size_t kUrlSize = 1024;
    static constexpr size_t kParameterSetsSize = 512;
    static constexpr int kVideoReceiveBuffer = 2 * 1024 * 1024;
    static constexpr int kAudioReceiveBuffer = 256 * 1024;
    static constexpr uint32_t kMediaReceiveTimeoutMs = 10000;
    static constexpr int kDefaultSessionTimeoutSec = 60;

    explicit RtspSession(ClientHandle* client, int connectTimeoutSec = 5);
    ~RtspSession();
    RtspSession(const RtspSession&) = delete;
    RtspSession& operator=(const RtspSession&) = delete;

    // Creates the TCP socket and, for RTP over UDP, the two media sockets (after closing any
    // left from an earlier attempt). 1 on success, 0 when a socket cannot be created or the
    // transport is unknown.
    int OpenSockets();
    // Closing belongs to the thread that runs the session, once every thread that receives on
    // the sockets has been joined; until then the descriptor numbers must not be reused.
    void CloseSockets();
    void CloseMediaSockets();
    // Wake whoever waits on the sockets (from any thread); they stay open until closed as above.
    void ShutdownSockets();
    void ShutdownMediaSockets();
    // Send and receive time-outs of the RTSP connection; 0 without socket or on failure.
    int SetSocketTimeouts(uint32_t receiveMs, uint32_t sendMs);

    // The whole handshake: connect, DESCRIBE (again with the credentials after a 401), SETUP
    // of the video and (when described and playable) the audio track, PLAY. 1 when PLAY is
    // answered 2xx; on failure FailureReason() and FailureText() tell why.
    int RtspConnect();
    // The stream as the handshake just made describes it: `known` with the picture size, frame rate
    // and bit rate replaced when the camera states them, and the video payload type and (with a
    // sound track) the sound codec from the session description. The source keeps it in its client.
    StreamInfo DescribedStream(const StreamInfo& known) const;
    int32_t FailureReason() const { return failureReason_; }
    const std::string& FailureText() const { return failureText_; }
    // The transport the handshake ended with (a 461 may have switched it): 0 UDP, 1 TCP.
    int ActiveTransport() const { return activeTransport_; }
    // Interleaved channels of video and audio RTP (TCP).
    int VideoChannel() const { return videoChannel_; }
    int AudioChannel() const { return audioChannel_; }
    // -1: the client's transport; 0 or 1: this one (a source that falls back sets it).
    int transportOverride = -1;
    int Transport() const;
    // false when the server showed it is not the camera (its Server banner names another kind
    // of server), so the camera's own line protocol would only be noise to it.
    bool MaySpeakCameraProtocol() const;
    // TEARDOWN, waiting for the reply: 1 when it holds "200 OK".
    int RtspTeardown();
    // TEARDOWN without reading the reply (the interleaved reader swallows it): 1 when sent.
    int RtspTeardownNoWait();
    // OPTIONS with the session identifier, keeping the session alive on the server. The first
    // reads and ignores the reply (UDP transport); the second only sends (TCP transport, where
    // the interleaved reader swallows the reply). 1 when sent.
    int SendKeepAlive();
    int SendKeepAliveNoWait();
    // How often to send the keep-alive: half the server's session time-out.
    uint32_t KeepAliveIntervalMs() const;
    // A reply read by someone else (the interleaved reader) to a request of the running session.
    void TakeReplyOutsideHandshake(const char* text, size_t length);

    // RTCP receiver reports of both tracks: over TCP on the odd interleaved channels, over UDP from
    // the RTCP ports to the server's (when it named them). 1 when at least one was sent.
    static constexpr uint32_t kReceiverReportIntervalMs = 5000;
    int SendReceiverReports();
    RtpReceptionStats videoStats;
    RtpReceptionStats audioStats;

    // Who may send each track over UDP (set by a successful handshake), and the gates the
    // receivers hold every datagram against.
    MediaOrigin videoOrigin;
    MediaOrigin audioOrigin;
    MediaGate videoGate;
    MediaGate audioGate;

    // Bytes that followed the last reply on the RTSP connection (over TCP: the first
    // interleaved frames). Copies at most capacity of them into buffer, drops them from the
    // session and returns the count.
    size_t TakeLeftover(void* buffer, size_t capacity);
    // Receive on the RTSP connection that first hands out the bytes TakeLeftover would give.
    int ReceiveRtsp(void* buffer, size_t capacity);

    // Parameter sets of the described H.264 stream as Annex B bytes (00 00 00 01 SPS
    // 00 00 00 01 PPS); length 0 when the description carries none.
    const uint8_t* ParameterSets() const { return parameterSets_; }
    size_t ParameterSetsLength() const { return parameterSetsLength_; }

    // Read by the event channel (ALIVE message): zero-terminated, empty before the first SETUP.
    char sessionId[RtspHandshake::kMaxSessionId + 1] = {};
    ClientHandle* client;
    Socket rtspSocket;
    Socket videoSocket;
    uint16_t videoClientPort = 0;
    Socket audioSocket;
    uint16_t audioClientPort = 0;
    Socket videoRtcpSocket;
    Socket audioRtcpSocket;
    char url[kUrlSize] = {};
    SdpTracks tracks;  // hasAudio false: no audio track was set up
    int sessionTimeoutSec = kDefaultSessionTimeoutSec;
    JMutex sessionLock;

    // Settings of the owner.
    int connectTimeoutSec;
    uint32_t handshakeTimeoutMs = 5000;  // per receive and send, and for one whole reply
    uint16_t firstVideoPort = 1600;
    uint16_t firstAudioPort = 1800;
    // The owner's stop flag: a set flag ends the local port search.
    const std::atomic<int>* stopFlag = nullptr;

    // Text of the last reply (zero-terminated).
    const char* Reply() const { return reply_; }
    // The handshake of the current connection (nullptr before the first); for tests.
    const RtspHandshake* Handshake() const { return handshake_.get(); }

    // Records why the handshake failed (FailureReason and KAVRO_ClientGetLastError) unless a stop
    // caused it; returns 0. Every failure of RtspConnect goes through here.
    int Fail(int32_t code, const std::string& line);

private:
    int SendLocked(const std::string& request);
    int ReadReply();
    int PrepareMediaSocket(Socket& socket, int receiveBuffer, uint16_t firstPort, uint16_t* boundPort);
    bool RunHandshake();

    // The handshake of the current connection; also writes the session's later requests.
    std::unique_ptr<RtspHandshake> handshake_;
    int32_t failureReason_ = 0;
    std::string failureText_;
    int activeTransport_ = 0;
    int videoChannel_ = 0;
    uint16_t videoServerPort_ = 0;
    uint16_t audioServerPort_ = 0;
    NetAddress serverAddress_;
    uint32_t ourSsrc_ = 0;
    int audioChannel_ = 2;
    std::string serverBanner_;
    char reply_[kReplySize] = {};
    size_t replyLength_ = 0;
    RtspReplyExtent replyExtent_;  // how the last reply ReadReply returned was measured
    int readError_ = 0;            // errno of the last failed ReadReply (ETIMEDOUT for its own time limit)
    uint8_t leftover_[kReplySize] = {};
    size_t leftoverLength_ = 0;
    uint8_t parameterSets_[kParameterSetsSize] = {};
    size_t parameterSetsLength_ = 0;
};

}  // namespace kavro
