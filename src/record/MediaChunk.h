#pragma once
#include <cstdint>

#include "source/MediaChunkHeader.h"

namespace kavro {

struct ChunkPart {
    const void* data = nullptr;
    uint32_t length = 0;
};

// One chunk of media as a producer hands it to the recordings. The data may come in two
// parts (an audio chunk's voice frame header and its payload); they are stored back to back.
struct MediaChunk {
    uint32_t kind = kChunkKindVideo;
    // H.264: the NAL unit type; JPEG: kJpegChunkTypeUdp or kJpegChunkTypeTcp; audio: the codec code.
    uint32_t type = 0;
    bool jpegFrame = false;     // a whole JPEG frame: always starts a key picture
    uint32_t rtpTimestamp = 0;  // audio only, host order; video chunks carry the tick of the write
    ChunkPart parts[2];
};

inline MediaChunk H264Chunk(uint32_t nalType, const void* data, uint32_t length) {
    MediaChunk c;
    c.kind = kChunkKindVideo;
    c.type = nalType;
    c.parts[0] = {data, length};
    return c;
}

inline MediaChunk JpegChunk(uint32_t chunkType, const void* data, uint32_t length) {
    MediaChunk c;
    c.kind = kChunkKindVideo;
    c.type = chunkType;
    c.jpegFrame = true;
    c.parts[0] = {data, length};
    return c;
}

inline MediaChunk AudioChunk(uint32_t codec, uint32_t rtpTimestamp, const void* voiceHeader,
                             uint32_t headerLength, const void* payload, uint32_t payloadLength) {
    MediaChunk c;
    c.kind = kChunkKindAudio;
    c.type = codec;
    c.rtpTimestamp = rtpTimestamp;
    c.parts[0] = {voiceHeader, headerLength};
    c.parts[1] = {payload, payloadLength};
    return c;
}

}  // namespace kavro
