#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavro {

// AAC access units to the system's sound format (8000 Hz, mono, signed 16-bit): libavcodec's
// "aac" decoder and libswresample. Streams of 8 to 48 kHz, mono or stereo.
class AacDecoder {
public:
    static constexpr int kOutputRate = 8000;

    AacDecoder();
    ~AacDecoder();
    AacDecoder(const AacDecoder&) = delete;
    AacDecoder& operator=(const AacDecoder&) = delete;

    // Opens the decoder for an AudioSpecificConfig. False when it cannot be used.
    bool Open(const uint8_t* config, size_t configLength);
    bool IsOpen() const;
    // Decodes one raw access unit and appends the resampled samples to `out`. False when the unit
    // was dropped (damaged data is dropped; the decoder goes on with the next one).
    bool Decode(const uint8_t* au, size_t length, std::vector<int16_t>* out);

private:
    static constexpr int kFailuresBeforeReopen = 8;
    class Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<uint8_t> config_;
    int failures_ = 0;
};

}  // namespace kavro
