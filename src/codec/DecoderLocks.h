#pragma once
#include <mutex>

namespace kavro {

// Serialise creation and destruction (not decoding) of decoders across all clients.
std::mutex& H264DecoderLock();
std::mutex& JpegDecoderLock();

}  // namespace kavro
