#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "source/H265Depacketizer.h"

namespace kavro {

// What the video depacketizer needs from the stream description.
struct VideoStreamConfig {
    uint8_t payloadType = 0;  // KAVRO_VIDEO_H264, KAVRO_VIDEO_H265 or KAVRO_VIDEO_JPEG
    // Parameter sets from the description, as Annex B bytes (start code before each NAL unit).
    // H.264: written in front of an IDR picture when the stream itself sent no SPS since the last
    // one; H.265: in front of an IRAP access unit without its own SPS.
    std::vector<uint8_t> parameterSets;
    int32_t fps = 0;             // the nominal rate, for the key-picture jitter
    uint32_t jpegChunkType = 0;  // what a whole JPEG frame is recorded as
};

// An H.264 NAL unit (or the part of a fragmented one a packet brought) inside a picture's bytes:
// the recordings keep each one as a chunk of its own.
struct VideoPiece {
    uint32_t nalType = 0;
    size_t offset = 0;
    size_t length = 0;
};

// One complete picture: an H.264 or H.265 access unit in Annex B form, or a whole JPEG image.
struct VideoFrame {
    uint8_t payloadType = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
    uint32_t rtpTimestamp = 0;
    // H.264: holds an IDR slice; H.265: holds a VPS, an SPS or an IRAP picture; JPEG: always.
    bool key = false;
    // H.264 only: the NAL units as they were joined, to be recorded one chunk each.
    const VideoPiece* pieces = nullptr;
    size_t pieceCount = 0;
    uint32_t jpegChunkType = 0;
    // H.264: the IDR picture that ends here gave a new key-picture jitter (in half frames per
    // SPS).
    bool hasJitter = false;
    int32_t jitterFrames = 0;
};

// Turns the RTP packets of one video stream into whole pictures: H.264 (single NAL units, STAP-A,
// FU-A) and H.265 into Annex B access units, RTP/JPEG fragments into JPEG images with their
// headers rebuilt. Touches nothing outside itself: Push a packet, then Pull until it returns
// false; what was pulled stays valid until the next Push or BeginRun.
class RtpVideoDepacketizer {
public:
    static constexpr size_t kAssemblyCapacity = 0x100000;
    // Largest H.264 access unit joined; the rest of a larger one is dropped with it.
    static constexpr size_t kMaxAccessUnit = H265Depacketizer::kMaxAccessUnit;

    RtpVideoDepacketizer();
    ~RtpVideoDepacketizer();
    RtpVideoDepacketizer(const RtpVideoDepacketizer&) = delete;
    RtpVideoDepacketizer& operator=(const RtpVideoDepacketizer&) = delete;

    // Allocates the JPEG assembly buffer once; false when that fails.
    bool Prepare();
    // Starts a receiving run of a stream so described: forgets any picture in progress and resets
    // the key-picture timing.
    void BeginRun(const VideoStreamConfig& config);

    // One RTP packet (12-byte header included) and the tick it arrived at. Returns the payload
    // bytes the bit rate meter counts for it.
    size_t Push(const uint8_t* packet, size_t length, uint32_t arrivalMs);
    // The next picture the last Push completed.
    bool Pull(VideoFrame* frame);

private:
    struct Unit {
        size_t offset = 0;
        size_t length = 0;
        size_t firstPiece = 0;
        size_t pieceCount = 0;
        uint32_t timestamp = 0;
        bool key = false;
        bool hasJitter = false;
        int32_t jitterFrames = 0;
    };

    size_t PushH264(const uint8_t* packet, size_t length, uint32_t now);
    void PushJpeg(const uint8_t* packet, size_t length);
    // One NAL unit, whole; the start of a fragmented one goes through the same two halves.
    void HandleNal(const uint8_t* nal, size_t length, bool endOfFrame, uint32_t now);
    void HandleNalStart(uint32_t nalType, bool pictureEnd, uint32_t now);
    void HandleNalEnd(uint32_t nalType, bool pictureEnd, uint32_t now);
    void InjectParameterSets(uint32_t now);
    void SpsTiming(uint32_t now);
    void IdrTiming(uint32_t now);
    // Appends one NAL unit (or fragment) given in up to three parts to the open picture.
    void Append(uint32_t nalType, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen,
                const uint8_t* c, size_t clen);
    // Ends the open picture; an empty or damaged one is dropped.
    void EndPicture();
    // Room for `more` bytes after size_; false when it cannot be had.
    bool Room(size_t more);
    void DropOpenPicture();

    VideoStreamConfig config_;

    // Key-picture timing of the current run.
    uint32_t count_ = 10;
    uint32_t elapsed_ = 0;
    uint32_t spsTick_ = 0;
    int32_t interval_ = 40;
    // Set by IdrTiming for the picture being ended.
    bool hasJitter_ = false;
    int32_t jitter_ = 0;
    bool spsSinceIdr_ = false;
    bool ppsSinceIdr_ = false;
    bool insideIdr_ = false;
    // A picture begun without its end yet, and its RTP time stamp: servers that never set the
    // marker bit end a picture by starting the next one.
    bool pictureOpen_ = false;
    uint32_t pictureTimestamp_ = 0;

    // H.264: the pictures completed by the last Push, then the open one, back to back; each
    // picture's pieces likewise.
    std::unique_ptr<uint8_t[]> bytes_;  // grown as pictures need, never shrunk
    size_t size_ = 0;
    size_t capacity_ = 0;
    std::vector<VideoPiece> pieces_;
    Unit units_[2];
    size_t unitCount_ = 0;
    size_t openOffset_ = 0;      // where the open picture starts in bytes_
    size_t openFirstPiece_ = 0;  // and its first piece in pieces_
    bool openIdr_ = false;
    bool openDamaged_ = false;

    H265Depacketizer h265_;

    // JPEG frame being joined: headers are written once the first fragment is seen.
    std::unique_ptr<uint8_t[]> assembly_;
    size_t assemblyLength_ = 0;
    uint32_t expectedOffset_ = 0;
    bool assembling_ = false;
    bool jpegReady_ = false;

    size_t pulled_ = 0;
};

}  // namespace kavro
