#include "source/RtpAudioDepacketizer.h"

#include <new>

#include "kavro.h"
#include "source/MediaChunkHeader.h"

namespace kavro {

RtpAudioDepacketizer::RtpAudioDepacketizer() = default;

bool RtpAudioDepacketizer::BeginRun(const AudioStreamConfig& config) {
    config_ = config;
    aac_.reset();
    voiceReady_ = false;
    if (config_.codec == KAVRO_AUDIO_AAC || config_.codec == KAVRO_AUDIO_AAC_LATM) return BeginAac();
    return HI_VOICE_DecReset(&decoderState_, config_.codec) == 0;
}

bool RtpAudioDepacketizer::BeginAac() {
    if (!ParseAacFormat(config_.codec == KAVRO_AUDIO_AAC_LATM, config_.fmtp, config_.clockRate,
                        config_.channels, &aacFormat_))
        return false;
    if (!aacDecoder_.Open(aacFormat_.config.data(), aacFormat_.config.size())) return false;
    aac_.reset(new (std::nothrow) AacDepacketizer(aacFormat_));
    if (!aac_) return false;
    aacChunkHead_.assign(1, static_cast<uint8_t>(aacFormat_.config.size()));
    aacChunkHead_.insert(aacChunkHead_.end(), aacFormat_.config.begin(), aacFormat_.config.end());
    return true;
}

bool RtpAudioDepacketizer::Push(uint8_t* packet, size_t n, bool wantSamples, size_t* meteredBytes) {
    *meteredBytes = 0;
    voiceReady_ = false;
    wantSamples_ = wantSamples;
    if (n < 12) return false;
    const uint32_t timestamp = (static_cast<uint32_t>(packet[4]) << 24) |
                               (static_cast<uint32_t>(packet[5]) << 16) |
                               (static_cast<uint32_t>(packet[6]) << 8) | packet[7];
    if (aac_) {
        timestamp_ = timestamp;
        const size_t payload = aac_->Push(packet, n);
        *meteredBytes = payload;
        return payload > 0;
    }
    size_t payload = n - 12;
    // The voice frame is built over the SSRC so that header and payload are contiguous.
    uint16_t words = static_cast<uint16_t>((payload / 2) > 0xFFFF ? 0xFFFF : payload / 2);
    const uint8_t codec = config_.codec;
    if (config_.bigEndianG726 && codec >= kVoiceModeG726_16 && codec <= kVoiceModeG726_40)
        VoiceRepackBigEndianG726(packet + 12, payload, codec - kVoiceModeG726_16 + 2);
    packet[8] = 0x00;
    packet[9] = 0x01;
    packet[10] = static_cast<uint8_t>(words & 0xFF);
    packet[11] = static_cast<uint8_t>(words >> 8);
    uint16_t count = 0;
    if (HI_VOICE_DecodeFrame(&decoderState_, packet + 8, n - 8, samples_,
                             sizeof samples_ / sizeof samples_[0], &count) != 0)
        return false;
    voiceFrame_ = SoundFrame();
    voiceFrame_.rtpTimestamp = timestamp;
    voiceFrame_.chunkType = codec & 0xF;
    voiceFrame_.head = packet + 8;
    voiceFrame_.headLength = 4;
    voiceFrame_.payload = packet + 12;
    voiceFrame_.payloadLength = payload;
    voiceFrame_.samples = samples_;
    voiceFrame_.sampleCount = count;
    voiceReady_ = true;
    return true;
}

bool RtpAudioDepacketizer::Pull(SoundFrame* frame) {
    if (voiceReady_) {
        voiceReady_ = false;
        *frame = voiceFrame_;
        return true;
    }
    const uint8_t* au = nullptr;
    size_t length = 0;
    if (!aac_ || !aac_->Pull(&au, &length)) return false;
    *frame = SoundFrame();
    frame->rtpTimestamp = timestamp_;
    frame->chunkType = kChunkTypeAac;
    frame->aac = true;
    frame->head = aacChunkHead_.data();
    frame->headLength = aacChunkHead_.size();
    frame->payload = au;
    frame->payloadLength = length;
    aacSamples_.clear();
    if (wantSamples_ && aacDecoder_.Decode(au, length, &aacSamples_) && !aacSamples_.empty()) {
        frame->samples = aacSamples_.data();
        frame->sampleCount = aacSamples_.size();
    }
    return true;
}

}  // namespace kavro
