#include "codec/DecoderLocks.h"

namespace kavro {

std::mutex& H264DecoderLock() {
    static std::mutex m;
    return m;
}

std::mutex& JpegDecoderLock() {
    static std::mutex m;
    return m;
}

}  // namespace kavro
