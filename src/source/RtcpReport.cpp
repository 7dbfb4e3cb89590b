/*
 * Tracks the reception of one RTP stream under a mutex and turns it into a compound RTCP packet.
 * OnPacket reads the sequence number, time stamp and SSRC from each header, extends sequence
 * numbers across wraps and updates the RFC 3550 jitter estimate; a new SSRC restarts every count.
 * BuildReport takes the same lock and writes a receiver report, with one block once a packet was
 * seen, followed by an SDES CNAME chunk. It also moves the interval baseline, so each report's
 * fraction lost covers only the time since the previous report.
 */
#include "source/RtcpReport.h"

#include <cstring>

namespace kavro {

namespace {

// Big-endian, the byte order of every RTP and RTCP field.
void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t Get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void RtpReceptionStats::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    seen_ = false;
    haveTransit_ = false;
    cycles_ = received_ = expectedPrior_ = receivedPrior_ = jitter_ = 0;
}

void RtpReceptionStats::OnPacket(const uint8_t* packet, size_t length, uint32_t nowMs, uint32_t clockRate) {
    if (!packet || length < 12 || (packet[0] >> 6) != 2) return;
    const uint16_t seq = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    const uint32_t timestamp = Get32(packet + 4);
    const uint32_t ssrc = Get32(packet + 8);
    std::lock_guard<std::mutex> guard(lock_);
    // The first packet, or a change of SSRC, sets the base sequence number that the expected count
    // is measured from.
    if (!seen_ || ssrc != ssrc_) {
        // A new source starts the counts afresh.
        seen_ = true;
        ssrc_ = ssrc;
        baseSeq_ = seq;
        maxSeq_ = seq;
        cycles_ = received_ = expectedPrior_ = receivedPrior_ = jitter_ = 0;
        haveTransit_ = false;
    }
    // A delta below 0x8000 means seq is at or ahead of maxSeq_ modulo 2^16, for example maxSeq_
    // 65530 and seq 3 give delta 9 and count one wrap; late or reordered packets leave maxSeq_
    // alone but are still counted.
    const uint16_t delta = static_cast<uint16_t>(seq - maxSeq_);
    if (delta < 0x8000) {
        if (seq < maxSeq_) cycles_ += 65536;  // wrapped forward
        maxSeq_ = seq;
    }
    ++received_;
    // Interarrival jitter, RFC 3550 A.8.
    const uint32_t arrival = static_cast<uint32_t>(static_cast<uint64_t>(nowMs) * clockRate / 1000);
    const uint32_t transit = arrival - timestamp;
    if (haveTransit_) {
        int32_t d = static_cast<int32_t>(transit - lastTransit_);
        if (d < 0) d = -d;
        // jitter_ holds 16 times the estimate, so this adds |D| minus a rounded sixteenth of it,
        // which is J += (|D| - J) / 16 kept in integers.
        jitter_ += static_cast<uint32_t>(d) - ((jitter_ + 8) >> 4);
    }
    lastTransit_ = transit;
    haveTransit_ = true;
}

size_t RtpReceptionStats::BuildReport(uint32_t ourSsrc, const char* cname, uint8_t* out, size_t capacity) {
    // The SDES item length is a single byte, so the name is cut to 255 bytes.
    const size_t cnameLength = cname ? std::strlen(cname) < 255 ? std::strlen(cname) : 255 : 0;
    std::lock_guard<std::mutex> guard(lock_);
    // An 8-byte header, plus a 24-byte report block once a packet was seen.
    const size_t rrSize = 8 + (seen_ ? 24 : 0);
    // SDES: header, SSRC, CNAME item (type, length, text), end item, padded to 32 bits.
    const size_t sdesSize = (8 + 2 + cnameLength + 1 + 3) & ~size_t(3);
    if (!out || capacity < rrSize + sdesSize) return 0;
    // The zeroing supplies the SDES end item, the padding and the last-SR fields.
    std::memset(out, 0, rrSize + sdesSize);

    uint8_t* p = out;
    p[0] = static_cast<uint8_t>(0x80 | (seen_ ? 1 : 0));
    p[1] = 201;  // RR
    p[2] = 0;
    // The length counts 32-bit words minus one, so a 32-byte report gives 7.
    p[3] = static_cast<uint8_t>(rrSize / 4 - 1);
    Put32(p + 4, ourSsrc);
    if (seen_) {
        uint8_t* b = p + 8;
        const uint32_t extendedMax = cycles_ + maxSeq_;
        // Example: base 100 and extended maximum 65536 + 50 give 65487 expected.
        const uint32_t expected = extendedMax - baseSeq_ + 1;
        int64_t lost = static_cast<int64_t>(expected) - received_;
        // Cumulative lost is a signed 24-bit field; it goes negative when duplicates outnumber the
        // losses.
        if (lost > 0x7FFFFF) lost = 0x7FFFFF;
        if (lost < -0x800000) lost = -0x800000;
        const uint32_t expectedInterval = expected - expectedPrior_;
        const uint32_t receivedInterval = received_ - receivedPrior_;
        expectedPrior_ = expected;
        receivedPrior_ = received_;
        const int64_t lostInterval = static_cast<int64_t>(expectedInterval) - receivedInterval;
        // The fraction is in 256ths, for example 5 lost of 200 expected gives 6.
        const uint8_t fraction = expectedInterval == 0 || lostInterval <= 0
                                     ? 0
                                     : static_cast<uint8_t>((lostInterval << 8) / expectedInterval);
        Put32(b, ssrc_);
        Put32(b + 4, (uint32_t(fraction) << 24) | (static_cast<uint32_t>(lost) & 0xFFFFFF));
        Put32(b + 8, extendedMax);
        // Stored at 16 times its value, so it is shifted back down to RTP clock units.
        Put32(b + 12, jitter_ >> 4);
        // No sender report is read, so last-SR and its delay stay 0 (RFC 3550 6.4.1).
    }
    p += rrSize;
    // Version 2 with one SDES chunk.
    p[0] = 0x81;
    p[1] = 202;  // SDES
    p[2] = 0;
    p[3] = static_cast<uint8_t>(sdesSize / 4 - 1);
    Put32(p + 4, ourSsrc);
    p[8] = 1;  // CNAME
    p[9] = static_cast<uint8_t>(cnameLength);
    if (cnameLength) std::memcpy(p + 10, cname, cnameLength);
    return rrSize + sdesSize;
}

}  // namespace kavro
