#include "codec/H264Decoder.h"

#include <mutex>
#include <new>

#include "codec/StreamDecoder.h"

namespace kavro {

class H264Decoder : public StreamDecoder {};

static_assert(kH264DecPicture == kStreamDecPicture && kH264DecNeedInput == kStreamDecNeedInput &&
                  kH264DecEnd == kStreamDecEnd && kH264DecRecreate == kStreamDecRecreate &&
                  kH264DecAskAgain == kStreamDecAskAgain,
              "the H.264 layer hands the stream decoder's results out unchanged");

H264DecCreateRecord MakeH264DecCreateRecord(int32_t videoWidth, int32_t videoHeight, int32_t streamBitRate) {
    H264DecCreateRecord r{};
    r.widthMb = static_cast<uint32_t>(videoWidth / 16 + 1);
    r.heightMb = static_cast<uint32_t>(videoHeight / 16 + 1);
    int32_t b = streamBitRate;
    if (b <= 32)
        r.frameCount = 16;
    else if (b <= 128)
        r.frameCount = 8;
    else if (b <= 255)
        r.frameCount = 2;
    else if (b <= 1024)
        r.frameCount = 4;
    else
        r.frameCount = 2;
    return r;
}

H264Decoder* Hi264DecCreate(const H264DecCreateRecord* record) {
    // The record's size is only a hint: streams larger than announced still decode.
    if (!record) return nullptr;
    std::lock_guard<std::mutex> lock(StreamDecoder::CreationLock());
    auto* d = new (std::nothrow) H264Decoder();
    if (!d) return nullptr;
    if (!d->Open(StreamCodec::kH264)) {
        delete d;
        return nullptr;
    }
    return d;
}

int32_t Hi264DecFrame(H264Decoder* handle, const uint8_t* data, uint32_t length, uint64_t /*reserved*/,
                      DecodedPicture* out, uint32_t flags) {
    if (!handle) return kH264DecRecreate;
    return handle->Frame(data, length, out, (flags & kH264DecEndOfPicture) != 0);
}

void Hi264DecDestroy(H264Decoder* handle) {
    if (!handle) return;
    std::lock_guard<std::mutex> lock(StreamDecoder::CreationLock());
    delete handle;
}

}  // namespace kavro
