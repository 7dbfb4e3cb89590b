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

// What the audio depacketizer needs from the stream description.
struct AudioStreamConfig {
    uint8_t codec = 0;           // KAVRO_AUDIO_*
    bool bigEndianG726 = false;  // G.726 packed first sample in the high bits
    std::string fmtp;            // the audio format's a=fmtp value: AAC needs it
    int clockRate = 0;
    int channels = 0;
};

// One frame of sound: the coded frame as it is recorded and, when asked for, its samples.
struct SoundFrame {
    uint32_t rtpTimestamp = 0;
    uint32_t chunkType = 0;  // the codec code of the record chunk, or kChunkTypeAac
    bool aac = false;
    // The recorded bytes, in two parts: the voice frame header (AAC: the config length and
    // config) and the coded payload.
    const uint8_t* head = nullptr;
    size_t headLength = 0;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    const int16_t* samples = nullptr;  // 16-bit PCM, none when not asked for or not decodable
    size_t sampleCount = 0;
};

// Turns the RTP packets of one audio stream into sound frames: G.711/G.726 decoded through the
// voice engine, AAC taken apart by AacDepacketizer and decoded by AacDecoder. Touches nothing
// outside itself: Push a packet, then Pull until it returns false; what was pulled stays valid
// until the next Push.
class RtpAudioDepacketizer {
public:
    RtpAudioDepacketizer();

    // Resets the decoder for the stream's codec; false when the codec is not supported.
    bool BeginRun(const AudioStreamConfig& config);
    // One RTP packet (12-byte header included). G.711/G.726 packets are rewritten in place: their
    // bytes 8..11 become the voice frame header. `wantSamples` asks for AAC to be decoded (the
    // sound is on); G.711/G.726 are decoded anyway, since a frame the decoder refuses is not
    // recorded either. Returns false when the packet was dropped; `meteredBytes` receives the
    // payload bytes the bit rate meter counts.
    bool Push(uint8_t* packet, size_t length, bool wantSamples, size_t* meteredBytes);
    bool Pull(SoundFrame* frame);

private:
    bool BeginAac();

    AudioStreamConfig config_;
    VoiceState decoderState_ = {};
    // Room for the largest datagram at the lowest G.726 rate, so no frame is cut.
    int16_t samples_[kVoiceMaxPacketSamples] = {};
    SoundFrame voiceFrame_;  // the G.711/G.726 frame of the last Push
    bool voiceReady_ = false;

    AacFormat aacFormat_;
    std::unique_ptr<AacDepacketizer> aac_;
    AacDecoder aacDecoder_;
    std::vector<int16_t> aacSamples_;
    std::vector<uint8_t> aacChunkHead_;  // config length and config, in front of each recorded unit
    uint32_t timestamp_ = 0;             // of the packet last pushed
    bool wantSamples_ = false;
};

}  // namespace kavro
