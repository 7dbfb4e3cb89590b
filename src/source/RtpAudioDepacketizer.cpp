/*
 * Decodes one audio RTP stream and writes it to the client's conduit and recording. BeginRun
 * chooses the path from the client's codec. For AAC it parses the format from what SetFormat
 * stored, opens the AAC decoder and creates an AacDepacketizer that calls HandleAacUnit for each
 * unit; any other codec resets the voice decoder. HandlePacket then either feeds the AAC
 * depacketizer, or rewrites the packet's SSRC bytes into a voice frame header, decodes the frame
 * and hands on both its samples and its coded bytes. SetFormat has to come before BeginRun for AAC
 * to see this stream's format.
 */
#include "source/RtpAudioDepacketizer.h"

#include <algorithm>
#include <new>

#include "client/ClientHandle.h"
#include "codec/VoiceEngine.h"
#include "conduit/CIConduit.h"
#include "platform/Tick.h"
#include "source/ChunkWriter.h"
#include "source/IRecord.h"
#include "source/SdpParser.h"

namespace kavro {

namespace {
constexpr size_t kMaxWaitingSoundBytes = 4096;
}  // namespace

// The conduit is used without a null check; only the record may be null.
RtpAudioDepacketizer::RtpAudioDepacketizer(ClientHandle* client, CIConduit* conduit, IRecord* record)
    : client_(client), conduit_(conduit), record_(record) {}

void RtpAudioDepacketizer::SetFormat(const std::string& fmtp, int clockRate, int channels) {
    fmtp_ = fmtp;
    clockRate_ = clockRate;
    channels_ = channels;
}

bool RtpAudioDepacketizer::BeginRun() {
    // Drops the previous run's AAC depacketizer, so a non-AAC run takes the voice path in
    // HandlePacket.
    aac_.reset();
    const uint8_t codec = client_->audioCodec;
    if (codec == KAVRO_AUDIO_AAC || codec == KAVRO_AUDIO_AAC_LATM) return BeginAac();
    // Succeeds only when the decoder reset returns 0.
    return HI_VOICE_DecReset(&decoderState_, codec) == 0;
}

bool RtpAudioDepacketizer::BeginAac() {
    if (!ParseAacFormat(client_->audioCodec == KAVRO_AUDIO_AAC_LATM, fmtp_, clockRate_, channels_,
                        &aacFormat_))
        return false;
    if (!aacDecoder_.Open(aacFormat_.config.data(), aacFormat_.config.size())) return false;
    aac_.reset(new (std::nothrow) AacDepacketizer(
        aacFormat_, [this](const uint8_t* au, size_t length) { HandleAacUnit(au, length); }));
    if (!aac_) return false;
    // The recorded head is one length byte followed by the config.
    aacChunkHead_.assign(1, static_cast<uint8_t>(aacFormat_.config.size()));
    aacChunkHead_.insert(aacChunkHead_.end(), aacFormat_.config.begin(), aacFormat_.config.end());
    return true;
}

void RtpAudioDepacketizer::HandleAacUnit(const uint8_t* au, size_t length) {
    aacSamples_.clear();
    if (client_->audioOn && aacDecoder_.Decode(au, length, &aacSamples_) && !aacSamples_.empty()) {
        const int bytes = static_cast<int>(aacSamples_.size() * 2);
        // A unit may bring more than a G.711 packet: keep at least two of them before dropping.
        const size_t bound = std::max(kMaxWaitingSoundBytes, 2 * static_cast<size_t>(bytes));
        // Example: a unit decoding to 4096 bytes raises the bound to 8192, so the backlog is
        // cleared only once more than two such units wait.
        if (static_cast<size_t>(conduit_->GetDataSize()) > bound) conduit_->Reset();
        conduit_->Write(aacSamples_.data(), bytes, 0);
    }
    if (record_ && (record_->IsRecording() || record_->IsAlarmRecording()))
        WriteMediaChunk(
            *record_, client_,
            AudioChunk(kChunkTypeAac, timestamp_, aacChunkHead_.data(),
                       static_cast<uint32_t>(aacChunkHead_.size()), au, static_cast<uint32_t>(length)));
}

bool RtpAudioDepacketizer::HandlePacket(uint8_t* packet, size_t n) {
    if (n < 12) return false;
    // Stamped for every packet of header size or more, even one that is dropped below.
    client_->lastAudioTick.store(GetTick(), std::memory_order_relaxed);
    if (aac_) {
        // Set before the depacketizer runs, because HandleAacUnit is called from inside it and
        // records each unit under this packet's time stamp.
        timestamp_ = (static_cast<uint32_t>(packet[4]) << 24) | (static_cast<uint32_t>(packet[5]) << 16) |
                     (static_cast<uint32_t>(packet[6]) << 8) | packet[7];
        const size_t payload = aac_->HandlePacket(packet, n);
        // The meter stays at 0 for JPEG streams, as it always has: it counts beside coded video only.
        if (client_->videoPayloadType != KAVRO_VIDEO_JPEG)
            client_->byteCount += static_cast<uint32_t>(payload);
        // True only when the depacketizer reports payload bytes.
        return payload > 0;
    }
    size_t payload = n - 12;
    // The voice frame is built over the SSRC so that header and payload are contiguous.
    uint16_t words = static_cast<uint16_t>((payload / 2) > 0xFFFF ? 0xFFFF : payload / 2);
    const uint8_t codec = client_->audioCodec;
    // Repacked in place before decoding, so the decoder and the recording both see the repacked
    // bytes.
    if (client_->audioBigEndian && codec >= kVoiceModeG726_16 && codec <= kVoiceModeG726_40)
        VoiceRepackBigEndianG726(packet + 12, payload, codec - kVoiceModeG726_16 + 2);
    // The header is 0x00, 0x01, then the word count.
    packet[8] = 0x00;
    packet[9] = 0x01;
    packet[10] = static_cast<uint8_t>(words & 0xFF);
    packet[11] = static_cast<uint8_t>(words >> 8);
    uint32_t timestamp = (static_cast<uint32_t>(packet[4]) << 24) | (static_cast<uint32_t>(packet[5]) << 16) |
                         (static_cast<uint32_t>(packet[6]) << 8) | packet[7];
    uint16_t count = 0;
    // Decodes the 4-byte header and the payload as one frame of n - 8 bytes; a failure drops the
    // packet before anything reaches the conduit or the record.
    if (HI_VOICE_DecodeFrame(&decoderState_, packet + 8, n - 8, samples_,
                             sizeof samples_ / sizeof samples_[0], &count) != 0)
        return false;
    if (client_->audioOn) {
        // Bounds the sound's lag. 256 ms rather than 64: servers that send 128 ms of sound in one
        // burst would otherwise lose most of every burst.
        if (static_cast<size_t>(conduit_->GetDataSize()) > kMaxWaitingSoundBytes) conduit_->Reset();
        // 16-bit samples, so count samples make count * 2 bytes.
        conduit_->Write(samples_, count * 2, 0);
    }
    if (record_ && (record_->IsRecording() || record_->IsAlarmRecording()))
        WriteMediaChunk(*record_, client_,
                        AudioChunk(client_->audioCodec & 0xF, timestamp, packet + 8, 4, packet + 12,
                                   static_cast<uint32_t>(payload)));
    return true;
}

}  // namespace kavro
