#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kavro {

// What arrived of one RTP stream, for the receiver reports of RFC 3550 (section 6.4.2 and
// appendix A.3) that some cameras wait for before they go on sending. Packets are counted on the
// receiving thread; reports are built on another.
class RtpReceptionStats {
public:
    static constexpr size_t kMaxReportSize = 64;

    // One RTP packet (header included) arrived; clockRate converts `nowMs` for the jitter.
    void OnPacket(const uint8_t* packet, size_t length, uint32_t nowMs, uint32_t clockRate);
    // A compound RTCP packet: a receiver report (with one block once a packet arrived) and an
    // SDES item with `cname`. Returns its size, 0 when it does not fit.
    size_t BuildReport(uint32_t ourSsrc, const char* cname, uint8_t* out, size_t capacity);
    void Reset();

private:
    std::mutex lock_;
    bool seen_ = false;
    uint32_t ssrc_ = 0;
    uint16_t maxSeq_ = 0;
    uint32_t cycles_ = 0;  // sequence wraps, times 65536
    uint32_t baseSeq_ = 0;
    uint32_t received_ = 0;
    uint32_t expectedPrior_ = 0;
    uint32_t receivedPrior_ = 0;
    uint32_t lastTransit_ = 0;
    uint32_t jitter_ = 0;  // times 16, as RFC 3550 A.8 keeps it
    bool haveTransit_ = false;
};

}  // namespace kavro
