#include "source/MediaSink.h"

#include <algorithm>
#include <climits>

#include "client/ClientHandle.h"
#include "conduit/CIConduit.h"
#include "record/MediaChunk.h"
#include "source/IRecord.h"
#include "source/RtspSession.h"

namespace kavro {

namespace {
constexpr size_t kMaxWaitingSoundBytes = 4096;
}  // namespace

MediaSink::MediaSink(ClientHandle* client, CIConduit* videoConduit, CIConduit* audioConduit, IRecord* record)
    : client_(client), videoConduit_(videoConduit), audioConduit_(audioConduit), record_(record) {}

VideoStreamConfig MediaSink::VideoConfig(const RtspSession& session, uint32_t jpegChunkType) const {
    VideoStreamConfig c;
    c.payloadType = client_->videoPayloadType;
    c.parameterSets.assign(session.ParameterSets(), session.ParameterSets() + session.ParameterSetsLength());
    c.fps = client_->fps;
    c.jpegChunkType = jpegChunkType;
    return c;
}

AudioStreamConfig MediaSink::AudioConfig(const RtspSession& session) const {
    AudioStreamConfig c;
    c.codec = client_->audioCodec;
    c.bigEndianG726 = client_->audioBigEndian != 0;
    c.fmtp = session.tracks.audioFmtp;
    c.clockRate = session.tracks.audioClockRate;
    c.channels = session.tracks.audioChannels;
    return c;
}

bool MediaSink::Recording() const {
    return record_ && (record_->IsRecording() || record_->IsAlarmRecording());
}

void MediaSink::VideoPacket(RtpVideoDepacketizer& depacketizer, const uint8_t* packet, size_t length,
                            uint32_t now) {
    const size_t metered = depacketizer.Push(packet, length, now);
    if (metered > 0) client_->byteCount += static_cast<uint32_t>(metered);
    VideoFrame frame;
    while (depacketizer.Pull(&frame)) Video(frame);
}

bool MediaSink::AudioPacket(RtpAudioDepacketizer& depacketizer, uint8_t* packet, size_t length,
                            uint32_t now) {
    if (length >= 12) client_->lastAudioTick.store(now, std::memory_order_relaxed);
    size_t metered = 0;
    const bool taken = depacketizer.Push(packet, length, client_->audioOn != 0, &metered);
    // The meter stays at 0 for JPEG streams, as it always has: it counts beside coded video only.
    if (metered > 0 && client_->videoPayloadType != KAVRO_VIDEO_JPEG)
        client_->byteCount += static_cast<uint32_t>(metered);
    SoundFrame frame;
    while (depacketizer.Pull(&frame)) Sound(frame);
    return taken;
}

void MediaSink::Video(const VideoFrame& f) {
    // A whole picture is one frame of the conduit: the decoder gets it at once.
    if (f.length > static_cast<size_t>(INT32_MAX)) return;
    if (videoConduit_) videoConduit_->Write(f.data, static_cast<int>(f.length), 1);
    if (f.hasJitter) client_->jitterFrames = f.jitterFrames;
    if (!Recording()) return;
    if (f.payloadType == KAVRO_VIDEO_H264) {
        // One chunk per NAL unit or fragment, as they came: the writer indexes the SPS chunks.
        for (size_t i = 0; i < f.pieceCount; ++i) {
            const VideoPiece& p = f.pieces[i];
            record_->WriteChunk(H264Chunk(p.nalType, f.data + p.offset, static_cast<uint32_t>(p.length)));
        }
    } else if (f.payloadType == KAVRO_VIDEO_H265) {
        // Chunks hold at most kMaxChunkLength bytes: a larger access unit goes on in continuation
        // chunks, which replay joins back into one byte stream.
        size_t offset = 0;
        bool first = true;
        while (offset < f.length) {
            const size_t n = std::min<size_t>(f.length - offset, kMaxChunkLength);
            const uint32_t type = !first ? kChunkTypeH265More : f.key ? kChunkTypeH265Key : kChunkTypeH265;
            record_->WriteChunk(H264Chunk(type, f.data + offset, static_cast<uint32_t>(n)));
            offset += n;
            first = false;
        }
    } else {
        record_->WriteChunk(JpegChunk(f.jpegChunkType, f.data, static_cast<uint32_t>(f.length)));
    }
}

void MediaSink::Sound(const SoundFrame& f) {
    if (audioConduit_ && client_->audioOn && f.samples != nullptr) {
        const int bytes = static_cast<int>(f.sampleCount * 2);
        // Bounds the sound's lag. 256 ms rather than 64: servers that send 128 ms of sound in one
        // burst would otherwise lose most of every burst. An AAC unit may bring more than a G.711
        // packet: at least two of them are kept before dropping.
        const size_t bound =
            f.aac ? std::max(kMaxWaitingSoundBytes, 2 * static_cast<size_t>(bytes)) : kMaxWaitingSoundBytes;
        if (static_cast<size_t>(audioConduit_->GetDataSize()) > bound) audioConduit_->Reset();
        audioConduit_->Write(f.samples, bytes, 0);
    }
    if (Recording())
        record_->WriteChunk(AudioChunk(f.chunkType, f.rtpTimestamp, f.head,
                                       static_cast<uint32_t>(f.headLength), f.payload,
                                       static_cast<uint32_t>(f.payloadLength)));
}

}  // namespace kavro
