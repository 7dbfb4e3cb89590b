#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "source/RtcpReport.h"

namespace kavro {
namespace {

std::vector<uint8_t> Rtp(uint16_t seq, uint32_t timestamp, uint32_t ssrc = 0x11223344) {
    return {0x80,
            96,
            static_cast<uint8_t>(seq >> 8),
            static_cast<uint8_t>(seq),
            static_cast<uint8_t>(timestamp >> 24),
            static_cast<uint8_t>(timestamp >> 16),
            static_cast<uint8_t>(timestamp >> 8),
            static_cast<uint8_t>(timestamp),
            static_cast<uint8_t>(ssrc >> 24),
            static_cast<uint8_t>(ssrc >> 16),
            static_cast<uint8_t>(ssrc >> 8),
            static_cast<uint8_t>(ssrc)};
}

uint32_t Get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Receiver reports per RFC 3550 6.4.2 and A.3: counts of loss and the extended highest sequence.
TEST(RtcpReport, ReceptionBlocks) {
    const struct {
        const char* name;
        std::vector<uint16_t> seqs;
        uint32_t lost;
        uint8_t fraction;
        uint32_t extendedMax;
    } kCases[] = {
        {"in order", {10, 11, 12, 13}, 0, 0, 13},
        {"one in four lost", {10, 11, 13, 14}, 1, 256 / 5, 14},
        {"reordered, nothing lost", {10, 12, 11, 13}, 0, 0, 13},
        {"sequence wraps", {65534, 65535, 0, 1}, 0, 0, 65536 + 1},
        // RFC 3550 6.4.1: duplicates make the cumulative count negative (-1 in 24 bits).
        {"duplicates count as received", {5, 5, 6}, 0xFFFFFF, 0, 6},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RtpReceptionStats stats;
        uint32_t t = 0;
        for (uint16_t seq : c.seqs) {
            const auto p = Rtp(seq, t * 3600);
            stats.OnPacket(p.data(), p.size(), t * 40, 90000);
            ++t;
        }
        uint8_t out[RtpReceptionStats::kMaxReportSize];
        const size_t n = stats.BuildReport(0xAABBCCDD, "kavro", out, sizeof out);
        ASSERT_EQ(n, 32u + 16u);
        EXPECT_EQ(out[0], 0x81);  // version 2, one block
        EXPECT_EQ(out[1], 201);
        EXPECT_EQ(out[3], 7);  // length in words minus one
        EXPECT_EQ(Get32(out + 4), 0xAABBCCDDu);
        EXPECT_EQ(Get32(out + 8), 0x11223344u);
        EXPECT_EQ(out[12], c.fraction);
        EXPECT_EQ(Get32(out + 12) & 0xFFFFFF, c.lost);
        EXPECT_EQ(Get32(out + 16), c.extendedMax);
        EXPECT_EQ(Get32(out + 20), 0u) << "packets sent at their own pace have no jitter";
        // SDES with the CNAME, padded to whole words.
        EXPECT_EQ(out[32], 0x81);
        EXPECT_EQ(out[33], 202);
        EXPECT_EQ(out[40], 1);
        EXPECT_EQ(out[41], 5);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 42), 5), "kavro");
    }
}

TEST(RtcpReport, EmptyReportBeforeAnyPacketAndBounds) {
    RtpReceptionStats stats;
    uint8_t out[RtpReceptionStats::kMaxReportSize];
    ASSERT_EQ(stats.BuildReport(1, "kavro", out, sizeof out), 8u + 16u);
    EXPECT_EQ(out[0], 0x80);  // no report block yet
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(stats.BuildReport(1, "kavro", out, 20), 0u) << "too small a buffer gets nothing";
    // Arrival out of step with the timestamps shows as jitter; the loss fraction is per interval.
    const auto a = Rtp(1, 0), b = Rtp(2, 3600), c = Rtp(4, 7200);
    stats.OnPacket(a.data(), a.size(), 0, 90000);
    stats.OnPacket(b.data(), b.size(), 100, 90000);
    stats.OnPacket(c.data(), c.size(), 120, 90000);
    ASSERT_EQ(stats.BuildReport(1, "", out, sizeof out), 32u + 12u);
    EXPECT_GT(Get32(out + 20), 0u);
    EXPECT_GT(out[12], 0);
    ASSERT_GT(stats.BuildReport(1, "", out, sizeof out), 0u);
    EXPECT_EQ(out[12], 0) << "nothing lost since the last report";
    EXPECT_EQ(Get32(out + 12) & 0xFFFFFF, 1u) << "the cumulative count stays";
    const std::vector<uint8_t> notRtp = {0x00, 96, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1};
    stats.OnPacket(notRtp.data(), notRtp.size(), 200, 90000);
    ASSERT_GT(stats.BuildReport(1, "", out, sizeof out), 0u);
    EXPECT_EQ(Get32(out + 8), 0x11223344u) << "a packet of another version is not counted";
}

}  // namespace
}  // namespace kavro
