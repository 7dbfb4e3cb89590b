#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "codec/DecodedPicture.h"

namespace kavro {

enum class StreamCodec { kH264, kH265 };

// Results of StreamDecoder::Frame; the H.264 and H.265 layers hand them out unchanged.
constexpr int32_t kStreamDecPicture = 0;
constexpr int32_t kStreamDecNeedInput = -1;
constexpr int32_t kStreamDecEnd = -2;
constexpr int32_t kStreamDecRecreate = -3;
constexpr int32_t kStreamDecAskAgain = 1;

// An Annex B byte stream decoder on libavcodec: one thread, low delay, pictures as 8-bit planar
// 4:2:0 (other layouts and depths are converted). Not thread-safe; one per stream.
class StreamDecoder {
public:
    StreamDecoder();
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // Serialises the creation and destruction of decoders process-wide.
    static std::mutex& CreationLock();

    bool Open(StreamCodec codec);
    // As Hi264DecFrame: pieces of any size in, one picture at a time out.
    int32_t Frame(const uint8_t* data, uint32_t length, DecodedPicture* out, bool endOfPicture);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavro
