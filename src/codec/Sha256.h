#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

struct AVSHA;

namespace kavro {

// SHA-256 (FIPS 180-4), fed incrementally; FFmpeg's implementation.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, size_t length);
    // Writes the digest and starts over; false (nothing written) when no context could be allocated.
    bool Final(uint8_t digest[32]);

private:
    struct Free {
        void operator()(AVSHA* p) const;
    };
    std::unique_ptr<AVSHA, Free> context_;
};

}  // namespace kavro
