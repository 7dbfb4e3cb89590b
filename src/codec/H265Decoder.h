#pragma once
#include <cstdint>

#include "codec/DecodedPicture.h"
#include "codec/H264Decoder.h"

namespace kavro {

// The H.265 twin of the H.264 layer: the same creation record, flags and result codes
// (kH264Dec*). Main and Main 10 streams; 10-bit pictures are handed out as 8-bit 4:2:0.
class H265Decoder;  // opaque

// A handle, or null. Creation and destruction are serialised process-wide with the H.264 layer's.
H265Decoder* HiH265DecCreate(const H264DecCreateRecord* record);

// As Hi264DecFrame, for an H.265 Annex B byte stream.
int32_t HiH265DecFrame(H265Decoder* handle, const uint8_t* data, uint32_t length, uint64_t reserved,
                       DecodedPicture* out, uint32_t flags);

// Releases the handle and everything it holds; null is ignored.
void HiH265DecDestroy(H265Decoder* handle);

}  // namespace kavro
