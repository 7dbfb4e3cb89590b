#include "codec/H265Decoder.h"

#include <mutex>
#include <new>

#include "codec/StreamDecoder.h"

namespace kavro {

class H265Decoder : public StreamDecoder {};

H265Decoder* HiH265DecCreate(const H264DecCreateRecord* record) {
    if (!record) return nullptr;
    std::lock_guard<std::mutex> lock(StreamDecoder::CreationLock());
    auto* d = new (std::nothrow) H265Decoder();
    if (!d) return nullptr;
    if (!d->Open(StreamCodec::kH265)) {
        delete d;
        return nullptr;
    }
    return d;
}

int32_t HiH265DecFrame(H265Decoder* handle, const uint8_t* data, uint32_t length, uint64_t /*reserved*/,
                       DecodedPicture* out, uint32_t flags) {
    if (!handle) return kH264DecRecreate;
    return handle->Frame(data, length, out, (flags & kH264DecEndOfPicture) != 0);
}

void HiH265DecDestroy(H265Decoder* handle) {
    if (!handle) return;
    std::lock_guard<std::mutex> lock(StreamDecoder::CreationLock());
    delete handle;
}

}  // namespace kavro
