#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "source/H265Depacketizer.h"
#include "source/RtpVideoDepacketizer.h"
#include "source/SdpParser.h"

using namespace kavro;
using Bytes = std::vector<uint8_t>;

namespace {

// A NAL unit of the given type (layer 0, temporal id 1) with a body of `length` bytes.
Bytes Nal(uint8_t type, size_t length, uint8_t seed = 1) {
    Bytes n{static_cast<uint8_t>(type << 1), 1};
    for (size_t i = 0; i < length; ++i) n.push_back(static_cast<uint8_t>(seed + i * 7 + 1));
    return n;
}

Bytes AnnexB(std::initializer_list<const Bytes*> nals) {
    Bytes out;
    for (const Bytes* n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n->begin(), n->end());
    }
    return out;
}

struct Packet {
    uint16_t seq;
    uint32_t timestamp;
    bool marker;
    Bytes payload;
};

Bytes Rtp(const Packet& p) {
    Bytes b(12, 0);
    b[0] = 0x80;
    b[1] = static_cast<uint8_t>((p.marker ? 0x80 : 0) | 96);
    b[2] = static_cast<uint8_t>(p.seq >> 8);
    b[3] = static_cast<uint8_t>(p.seq);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(p.timestamp >> (24 - 8 * i));
    b.insert(b.end(), p.payload.begin(), p.payload.end());
    return b;
}

Bytes Aggregate(std::initializer_list<const Bytes*> nals) {
    Bytes b{48 << 1, 1};
    for (const Bytes* n : nals) {
        b.push_back(static_cast<uint8_t>(n->size() >> 8));
        b.push_back(static_cast<uint8_t>(n->size()));
        b.insert(b.end(), n->begin(), n->end());
    }
    return b;
}

// The fragments of `nal` in pieces of at most `piece` body bytes.
std::vector<Bytes> Fragments(const Bytes& nal, size_t piece) {
    std::vector<Bytes> out;
    const uint8_t type = (nal[0] >> 1) & 0x3F;
    for (size_t at = 2; at < nal.size(); at += piece) {
        const size_t n = std::min(piece, nal.size() - at);
        uint8_t fu = type;
        if (at == 2) fu |= 0x80;
        if (at + n == nal.size()) fu |= 0x40;
        Bytes b{static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1)), nal[1], fu};
        b.insert(b.end(), nal.begin() + static_cast<long>(at), nal.begin() + static_cast<long>(at + n));
        out.push_back(b);
    }
    return out;
}

struct Unit {
    Bytes data;
    bool key;
    uint32_t timestamp;
};

// Pushes one packet and pulls all it completed; returns the payload bytes Push took.
size_t PushPull(H265Depacketizer& d, const Bytes& packet, std::vector<Unit>* out) {
    const size_t taken = d.Push(packet.data(), packet.size());
    H265Depacketizer::AccessUnit u;
    while (d.Pull(&u)) out->push_back({Bytes(u.data, u.data + u.length), u.key, u.timestamp});
    return taken;
}

std::vector<Unit> Depacketize(const std::vector<Packet>& packets, const Bytes& sprop = {}) {
    std::vector<Unit> out;
    H265Depacketizer d;
    d.SetParameterSets(sprop.data(), sprop.size());
    for (const Packet& p : packets) PushPull(d, Rtp(p), &out);
    return out;
}

const Bytes kVps = Nal(32, 20, 1), kSps = Nal(33, 30, 2), kPps = Nal(34, 6, 3), kIdr = Nal(19, 3000, 4),
            kTrail = Nal(1, 400, 5), kTrail2 = Nal(1, 90, 6);

TEST(H265Depacketizer, AccessUnitsFromEachPacketKind) {
    const std::vector<Bytes> idrFu = Fragments(kIdr, 1000);
    ASSERT_EQ(3u, idrFu.size());
    const Bytes key = AnnexB({&kVps, &kSps, &kPps, &kIdr});
    const struct {
        const char* name;
        std::vector<Packet> packets;
        std::vector<Unit> expected;
        Bytes sprop;
    } kCases[] = {
        {"single NAL unit with the marker", {{1, 900, true, kTrail}}, {{AnnexB({&kTrail}), false, 900}}, {}},
        {"parameter sets aggregated, then the IRAP picture fragmented",
         {{1, 0, false, Aggregate({&kVps, &kSps, &kPps})},
          {2, 0, false, idrFu[0]},
          {3, 0, false, idrFu[1]},
          {4, 0, true, idrFu[2]}},
         {{key, true, 0}},
         {}},
        {"two slices in one picture, then a picture whose time stamp ends the one before",
         {{7, 10, false, kTrail}, {8, 10, false, kTrail2}, {9, 20, true, kTrail}},
         {{AnnexB({&kTrail, &kTrail2}), false, 10}, {AnnexB({&kTrail}), false, 20}},
         {}},
        {"a lost middle fragment drops the picture; the next one comes through",
         {{1, 0, false, Aggregate({&kVps, &kSps, &kPps})},
          {2, 0, false, idrFu[0]},
          {4, 0, true, idrFu[2]},
          {5, 3000, true, kTrail}},
         {{AnnexB({&kTrail}), false, 3000}},
         {}},
        {"a fragment without its start is dropped",
         {{2, 0, false, idrFu[1]}, {3, 0, true, idrFu[2]}, {4, 3000, true, kTrail2}},
         {{AnnexB({&kTrail2}), false, 3000}},
         {}},
        {"a picture with a lost first packet is dropped",
         {{1, 0, true, kTrail}, {3, 10, true, kTrail2}, {4, 20, true, kTrail}},
         {{AnnexB({&kTrail}), false, 0}, {AnnexB({&kTrail}), false, 20}},
         {}},
        {"a lost marker packet drops its picture, not the next",
         {{1, 0, false, kTrail}, {3, 10, true, kTrail2}},
         {{AnnexB({&kTrail2}), false, 10}},
         {}},
        {"a marker inside a fragmented unit drops it",
         {{1, 0, true, idrFu[0]}, {2, 10, true, kTrail}},
         {{AnnexB({&kTrail}), false, 10}},
         {}},
        {"start and end in one fragment are refused",
         {{1, 0, true, Bytes{49 << 1, 1, 0xC1, 9, 9}}, {2, 10, true, kTrail}},
         {{AnnexB({&kTrail}), false, 10}},
         {}},
        {"an aggregate whose size runs past the packet drops the picture",
         {{1, 0, true, Bytes{48 << 1, 1, 0, 40, 2, 1, 5}}, {2, 10, true, kTrail}},
         {{AnnexB({&kTrail}), false, 10}},
         {}},
        {"a NAL unit with the forbidden bit drops the picture",
         {{1, 0, true, Bytes{0x82, 1, 5, 5}}, {2, 10, true, kTrail}},
         {{AnnexB({&kTrail}), false, 10}},
         {}},
        {"sequence numbers wrap",
         {{65535, 0, true, kTrail}, {0, 10, true, kTrail2}},
         {{AnnexB({&kTrail}), false, 0}, {AnnexB({&kTrail2}), false, 10}},
         {}},
        {"sets of the description go before an IRAP picture without its own",
         {{1, 0, true, kIdr}, {2, 10, true, kTrail}},
         {{AnnexB({&kVps, &kSps, &kPps, &kIdr}), true, 0}, {AnnexB({&kTrail}), false, 10}},
         AnnexB({&kVps, &kSps, &kPps})},
        {"in-band sets are not doubled by those of the description",
         {{1, 0, true, Aggregate({&kVps, &kSps, &kPps, &kIdr})}},
         {{key, true, 0}},
         AnnexB({&kVps, &kSps, &kPps})},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<Unit> got = Depacketize(c.packets, c.sprop);
        ASSERT_EQ(c.expected.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.expected[i].data, got[i].data);
            EXPECT_EQ(c.expected[i].key, got[i].key);
            EXPECT_EQ(c.expected[i].timestamp, got[i].timestamp);
        }
    }
}

TEST(H265Depacketizer, RtpHeaderFieldsAndBounds) {
    std::vector<Unit> out;
    H265Depacketizer d;
    // Two CSRCs, a one-word header extension and three bytes of padding around the payload.
    Bytes b = Rtp({1, 0, true, kTrail});
    Bytes head(b.begin(), b.begin() + 12);
    head[0] = 0x80 | 0x20 | 0x10 | 2;
    head.insert(head.end(), 8, 0xEE);
    head.insert(head.end(), {0xBE, 0xDE, 0, 1, 1, 2, 3, 4});
    head.insert(head.end(), kTrail.begin(), kTrail.end());
    head.insert(head.end(), {0, 0, 3});
    EXPECT_EQ(kTrail.size(), PushPull(d, head, &out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(AnnexB({&kTrail}), out[0].data);

    // Headers that claim more than the packet holds are not read past its end.
    const Bytes bad[] = {
        {0x8F, 0xE0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1},                    // 15 CSRCs
        {0x90, 0xE0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0xFF, 0xFF},  // extension of 64k words
        {0xA0, 0xE0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 0x40},              // padding past the payload
        {0x40, 0xE0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 5},                 // RTP version 1
    };
    for (const Bytes& p : bad) EXPECT_EQ(0u, PushPull(d, p, &out));
    EXPECT_EQ(1u, out.size());

    // An access unit over the limit is dropped whole; the stream goes on after it.
    const Bytes big = Nal(1, H265Depacketizer::kMaxAccessUnit, 7);
    uint16_t seq = 10;
    for (const Bytes& f : Fragments(big, 1400)) PushPull(d, Rtp({seq++, 50, false, f}), &out);
    PushPull(d, Rtp({seq, 60, true, kTrail2}), &out);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(AnnexB({&kTrail2}), out[1].data);
}

TEST(H265Depacketizer, ParameterSetsOfTheDescription) {
    const struct {
        const char* name;
        const char* fmtp;
        size_t sets;  // NAL units expected, 0 for none
    } kCases[] = {
        {"all three", "96 sprop-vps=QAEMAf//;sprop-sps=QgEBAWAA;sprop-pps=RAHA8vA=", 3},
        {"order of the description does not matter", "96 sprop-pps=RAHA8vA=; sprop-vps=QAEMAf//", 2},
        {"several of one kind", "96 sprop-sps=QgEBAWAA,QgEBAWAB", 2},
        {"none", "96 profile-id=1", 0},
        {"a longer name is not taken for the key", "96 x-sprop-sps=QgEBAWAA", 0},
        {"a set shorter than a NAL header", "96 sprop-vps=QQ==", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        uint8_t out[256];
        const size_t n = SdpH265ParameterSets(c.fmtp, out, sizeof out);
        size_t starts = 0;
        for (size_t i = 0; i + 4 <= n; ++i)
            if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 0 && out[i + 3] == 1) ++starts;
        EXPECT_EQ(c.sets, starts);
        if (c.sets == 0) {
            EXPECT_EQ(0u, n);
        }
    }
    uint8_t small[8];
    EXPECT_EQ(0u, SdpH265ParameterSets("96 sprop-sps=QgEBAWAAQgEBAWAA", small, sizeof small));
    uint8_t out[64];
    ASSERT_EQ(10u, SdpH265ParameterSets("96 sprop-vps=QAEMAf//", out, sizeof out));
    const Bytes vps{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
    EXPECT_EQ(vps, Bytes(out, out + 10));
}

// Through the receivers' depacketizer: each access unit is one frame, the meter counts the
// payload, and the codec of the description decides how a packet is read.
struct VideoOut {
    std::vector<VideoFrame> frames;
    std::vector<Bytes> bytes;
    size_t metered = 0;
};

VideoOut PushAll(uint8_t payloadType, const std::vector<Packet>& packets) {
    RtpVideoDepacketizer d;
    VideoStreamConfig config;
    config.payloadType = payloadType;
    d.BeginRun(config);
    VideoOut out;
    for (const Packet& p : packets) {
        const Bytes b = Rtp(p);
        out.metered += d.Push(b.data(), b.size(), 0);
        VideoFrame f;
        while (d.Pull(&f)) {
            out.frames.push_back(f);
            out.bytes.emplace_back(f.data, f.data + f.length);
        }
    }
    return out;
}

TEST(H265Receive, AccessUnitsAreWholeFramesAndMetered) {
    // A key picture larger than one record chunk can hold, then a plain picture.
    const Bytes hugeIdr = Nal(19, 0xFFFFF + 5000, 9);
    std::vector<Packet> packets;
    uint16_t seq = 1;
    packets.push_back({seq++, 0, false, Aggregate({&kVps, &kSps, &kPps})});
    const std::vector<Bytes> frags = Fragments(hugeIdr, 1400);
    for (size_t i = 0; i < frags.size(); ++i) packets.push_back({seq++, 0, i + 1 == frags.size(), frags[i]});
    packets.push_back({seq++, 3600, true, kTrail});
    size_t payload = 0;
    for (const Packet& p : packets) payload += p.payload.size();

    const VideoOut out = PushAll(KAVRO_VIDEO_H265, packets);
    ASSERT_EQ(2u, out.frames.size());
    EXPECT_EQ(AnnexB({&kVps, &kSps, &kPps, &hugeIdr}), out.bytes[0]);
    EXPECT_TRUE(out.frames[0].key);
    EXPECT_EQ(0u, out.frames[0].rtpTimestamp);
    EXPECT_EQ(AnnexB({&kTrail}), out.bytes[1]);
    EXPECT_FALSE(out.frames[1].key);
    EXPECT_EQ(3600u, out.frames[1].rtpTimestamp);
    EXPECT_EQ(KAVRO_VIDEO_H265, out.frames[1].payloadType);
    EXPECT_EQ(payload, out.metered);
}

TEST(H265Receive, TheCodecOfTheDescriptionDecidesHowAPacketIsRead) {
    // The same payload reads as an H.265 slice or as an H.264 NAL unit of another type.
    Bytes h264{0, 0, 1};
    h264.insert(h264.end(), kTrail.begin(), kTrail.end());
    const struct {
        uint8_t payloadType;
        Bytes expected;
    } kCases[] = {{KAVRO_VIDEO_H265, AnnexB({&kTrail})}, {KAVRO_VIDEO_H264, h264}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(int(c.payloadType));
        const VideoOut out = PushAll(c.payloadType, {{1, 0, true, kTrail}});
        ASSERT_EQ(1u, out.frames.size());
        EXPECT_EQ(c.expected, out.bytes[0]);
        EXPECT_EQ(c.payloadType, out.frames[0].payloadType);
    }
}

}  // namespace
