#pragma once
#include <cstddef>
#include <cstdint>

#include "source/RtpAudioDepacketizer.h"
#include "source/RtpVideoDepacketizer.h"

namespace kavro {

struct ClientHandle;
class CIConduit;
class IRecord;
class RtspSession;

// Every receive buffer holds the largest packet its transport can bring, so that none is ever cut:
// a datagram longer than the buffer is cut without a word from the receive call, and the
// depacketizer would take the cut one for whole (an AAC packet of several units, a slice sent
// unfragmented). Over UDP that is any datagram (an IP packet holds at most 65535 bytes); over
// interleaved TCP every frame InterleavedReader accepts (InterleavedStream::kFrameSize).
constexpr size_t kUdpPacketRoom = 65536;

// Where the pictures and sound frames of a source go: the client's conduits, its counters and the
// recordings. Every receive loop, over UDP or interleaved TCP, hands its packets through here, so
// that the depacketizers stay free of all of it.
class MediaSink {
public:
    // Any of the conduits and the record may be null: that part is then skipped.
    MediaSink(ClientHandle* client, CIConduit* videoConduit, CIConduit* audioConduit, IRecord* record);

    // The stream description as the depacketizers need it, from the session and the client.
    VideoStreamConfig VideoConfig(const RtspSession& session, uint32_t jpegChunkType) const;
    AudioStreamConfig AudioConfig(const RtspSession& session) const;

    // One received packet: pushed into the depacketizer, and all it completes handed on.
    void VideoPacket(RtpVideoDepacketizer& depacketizer, const uint8_t* packet, size_t length, uint32_t now);
    bool AudioPacket(RtpAudioDepacketizer& depacketizer, uint8_t* packet, size_t length, uint32_t now);

    void Video(const VideoFrame& frame);
    void Sound(const SoundFrame& frame);

private:
    bool Recording() const;

    ClientHandle* client_;
    CIConduit* videoConduit_;
    CIConduit* audioConduit_;
    IRecord* record_;
};

}  // namespace kavro
