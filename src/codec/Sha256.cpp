/*
 * Wraps libavutil's SHA context: built for 256-bit output, fed in slices, and reinitialised after
 * each digest so one object hashes message after message.
 */
#include "codec/Sha256.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace kavro {

void Sha256::Free::operator()(AVSHA* p) const { av_free(p); }

Sha256::Sha256() : context_(av_sha_alloc()) {
    if (context_) av_sha_init(context_.get(), 256);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t length) {
    if (!context_) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // av_sha_update takes an unsigned int length.
    while (length > 0) {
        // Slices of at most 2^30 bytes fit the unsigned int length; 3 GiB goes in as three calls.
        const size_t n = length > (1u << 30) ? (1u << 30) : length;
        av_sha_update(context_.get(), p, static_cast<unsigned int>(n));
        p += n;
        length -= n;
    }
}

bool Sha256::Final(uint8_t digest[32]) {
    if (!context_) return false;
    av_sha_final(context_.get(), digest);
    av_sha_init(context_.get(), 256);
    return true;
}

}  // namespace kavro
