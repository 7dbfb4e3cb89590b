#pragma once
#include <cstdint>

#include "codec/DecodedPicture.h"

struct SwsContext;

namespace kavro {

// Packed pixel layouts a window's visual takes, little-endian.
enum class PackedPixels : int32_t {
    kBGR0,    // bytes B G R x
    kBGR24,   // bytes B G R
    kRGB565,  // 16-bit word, red in bits 11-15
    kRGB555,  // 16-bit word, red in bits 10-14, bit 15 zero
};

int32_t PackedBytesPerPixel(PackedPixels format);

// Converts a decoded 4:2:0 picture (BT.601, limited range) into packed pixels at another size in
// one pass, with the scaler's processor-specific routines; also rescales packed pixels of one
// layout. Keeps its scaling set-up between calls, so a steady stream of pictures of one size
// into one destination size allocates nothing. One scaler is used by one thread at a time.
class PictureScaler {
public:
    PictureScaler() = default;
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    // Writes `height` rows of `width` pixels, `pitch` bytes apart, from dst; with flip, picture
    // row 0 goes to the last of those rows. false, writing nothing, for a null plane or
    // destination, a size outside 1..8192 on either side, or a pitch too small for a row.
    bool Scale(const DecodedPicture& picture, PackedPixels format, uint8_t* dst, int32_t pitch, int32_t width,
               int32_t height, bool flip);

    // Packed pixels of `format` from one size to another (a picture shown again in a resized window).
    bool Rescale(PackedPixels format, const uint8_t* src, int32_t srcPitch, int32_t srcWidth,
                 int32_t srcHeight, uint8_t* dst, int32_t pitch, int32_t width, int32_t height);

    static constexpr int32_t kMaxSide = 8192;

private:
    SwsContext* picture_ = nullptr;
    SwsContext* packed_ = nullptr;
};

}  // namespace kavro
