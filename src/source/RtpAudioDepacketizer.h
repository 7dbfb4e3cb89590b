#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/AacDecoder.h"
#include "codec/VoiceEngine.h"
#include "source/AacDepacketizer.h"

namespace kavro {

struct ClientHandle;
class CIConduit;
class IRecord;

// Per-packet audio handling shared by the UDP receiver thread and the interleaved TCP reader:
// decodes one G.711/G.726 RTP packet through the voice engine (AAC through AacDecoder), writes the
// PCM into the audio conduit while sound is on and records the coded frame. Does no I/O itself.
class RtpAudioDepacketizer {
public:
    RtpAudioDepacketizer(ClientHandle* client, CIConduit* conduit, IRecord* record);

    // The audio format's a=fmtp value, clock rate and channels from the description: AAC needs them.
    void SetFormat(const std::string& fmtp, int clockRate, int channels);
    // Resets the decoder for the client's audio codec; false when the codec is not supported.
    bool BeginRun();
    // One RTP packet (12-byte header included). The packet is rewritten in place: its bytes 8..11
    // become the voice frame header. Returns false when the packet was dropped.
    bool HandlePacket(uint8_t* packet, size_t length);

private:
    bool BeginAac();
    void HandleAacUnit(const uint8_t* au, size_t length);

    ClientHandle* client_;
    CIConduit* conduit_;
    IRecord* record_;
    VoiceState decoderState_ = {};
    // Room for the largest datagram at the lowest G.726 rate, so no frame is cut.
    int16_t samples_[kVoiceMaxPacketSamples] = {};

    std::string fmtp_;
    int clockRate_ = 0;
    int channels_ = 0;
    AacFormat aacFormat_;
    std::unique_ptr<AacDepacketizer> aac_;
    AacDecoder aacDecoder_;
    std::vector<int16_t> aacSamples_;
    std::vector<uint8_t> aacChunkHead_;  // config length and config, in front of each recorded unit
    uint32_t timestamp_ = 0;             // of the packet being handled
};

}  // namespace kavro
