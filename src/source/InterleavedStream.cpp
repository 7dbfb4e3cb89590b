#include "source/InterleavedStream.h"

#include <string>

#include "client/ClientHandle.h"
#include "conduit/CIConduit.h"
#include "platform/Tick.h"
#include "source/RtspFailure.h"
#include "source/RtspSession.h"

namespace kavro {

int InterleavedStream::SessionBytes::Receive(void* buffer, size_t capacity) {
    return session->ReceiveRtsp(buffer, capacity);
}

InterleavedStream::InterleavedStream(ClientHandle* client, CIConduit* videoConduit, CIConduit* audioConduit,
                                     IRecord* record, uint32_t jpegChunkType)
    : client_(client),
      videoConduit_(videoConduit),
      audioConduit_(audioConduit),
      jpegChunkType_(jpegChunkType),
      sink_(client, videoConduit, audioConduit, record),
      video_(new RtpVideoDepacketizer()),
      audio_(new RtpAudioDepacketizer()) {}

InterleavedStream::~InterleavedStream() = default;

bool InterleavedStream::Prepare() { return video_->Prepare(); }

bool InterleavedStream::Run(RtspSession& session, const std::atomic<int32_t>& stop, bool keepAlive) {
    bytes_.session = &session;
    video_->BeginRun(sink_.VideoConfig(session, jpegChunkType_));
    // A stream without a usable audio codec still shows its video.
    const bool audioOk = audio_->BeginRun(sink_.AudioConfig(session));
    if (videoConduit_) videoConduit_->Reset();
    if (audioConduit_) audioConduit_->Reset();

    // The bytes behind the PLAY reply come first through the session (a server that sends its
    // cached pictures with the reply leaves more of them than the reader's buffer holds).
    reader_.Reset();
    replyText_.clear();

    // The channels the server assigned in its SETUP replies.
    const int videoChannel = session.VideoChannel();
    const int audioChannel = session.AudioChannel();
    const uint32_t keepAliveMs = session.KeepAliveIntervalMs();
    uint32_t lastKeepAlive = GetTick();
    uint32_t lastReport = lastKeepAlive;
    // Sound or server replies keep the connection busy, so its receive time-out never fires when
    // only the video stops; the last picture would then stay on screen as if it were live. No
    // video for as long as the time-out counts as a lost stream as well.
    const uint32_t videoStallMs = session.handshakeTimeoutMs;
    uint32_t lastVideo = lastKeepAlive;
    bool soundSinceVideo = false;
    for (;;) {
        size_t length = 0;
        int channel = reader_.Read(frame_, sizeof frame_, &length);
        if (stop) return false;
        if (channel < 0) {
            ReportReaderLoss(session);
            return true;
        }
        const uint32_t now = GetTick();
        if (channel == InterleavedReader::kOutside && reader_.OutsideWasText()) {
            // Replies to keep-alives arrive between the frames; a 401 among them is answered by
            // the next keep-alive.
            if (replyText_.size() + length <= kReplyTextMax)
                replyText_.append(reinterpret_cast<char*>(frame_), length);
            const size_t end = replyText_.find("\r\n\r\n");
            if (end != std::string::npos) {
                session.TakeReplyOutsideHandshake(replyText_.data(), end + 4);
                replyText_.clear();
            } else if (replyText_.size() + 1 > kReplyTextMax) {
                replyText_.clear();
            }
        } else if (channel == videoChannel) {
            session.videoStats.OnPacket(frame_, length, now, 90000);
            sink_.VideoPacket(*video_, frame_, length, now);
            lastVideo = now;
            soundSinceVideo = false;
        } else if (channel == audioChannel) {
            if (audioOk && session.tracks.hasAudio) {
                session.audioStats.OnPacket(frame_, length, now,
                                            session.tracks.audioClockRate > 0
                                                ? static_cast<uint32_t>(session.tracks.audioClockRate)
                                                : 8000);
                sink_.AudioPacket(*audio_, frame_, length, now);
            }
            soundSinceVideo = true;
        }
        if (GetTick() - lastVideo >= videoStallMs) {
            ReportFailure(client_, KAVRO_ERR_STREAM_LOST,
                          "no video for " + DescribeDuration(videoStallMs) + " (" +
                              (soundSinceVideo ? "sound" : "server replies") + " still arriving)");
            // The server still listens: free its session rather than leave it streaming to no one.
            session.RtspTeardownNoWait();
            return true;
        }
        // Some cameras stop sending to a client that never reports.
        if (now - lastReport >= RtspSession::kReceiverReportIntervalMs) {
            session.SendReceiverReports();
            lastReport = now;
        }
        // Servers without the camera's event channel need to hear from us to keep the session.
        if (keepAlive && GetTick() - lastKeepAlive >= keepAliveMs) {
            session.SendKeepAliveNoWait();
            lastKeepAlive = GetTick();
        }
    }
}

void InterleavedStream::ReportReaderLoss(const RtspSession& session) {
    std::string why;
    int32_t code = KAVRO_ERR_STREAM_LOST;
    switch (reader_.LastLoss()) {
        case InterleavedReader::Loss::kClosed:
            why = "connection closed by the server";
            break;
        case InterleavedReader::Loss::kReceiveError:
            if (ReasonOfSocketError(reader_.LossDetail()) == KAVRO_ERR_TIMEOUT) {
                why = "nothing received for " + DescribeDuration(session.handshakeTimeoutMs);
            } else {
                why = DescribeSocketError(reader_.LossDetail());
            }
            break;
        case InterleavedReader::Loss::kBadChannel:
            code = KAVRO_ERR_PROTOCOL;
            why = "interleaved frame on channel " + std::to_string(reader_.LossDetail()) + ", beyond 3";
            break;
        case InterleavedReader::Loss::kBadLength:
            code = KAVRO_ERR_PROTOCOL;
            why = "interleaved frame of impossible length " + std::to_string(reader_.LossDetail());
            break;
        case InterleavedReader::Loss::kNone:
            why = "connection lost";
            break;
    }
    ReportFailure(client_, code, std::string("stream lost: ") + why);
}

}  // namespace kavro
