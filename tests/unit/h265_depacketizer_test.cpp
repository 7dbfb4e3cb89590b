/*
 * Feeds hand-built RTP packets carrying H.265 NAL units through H265Depacketizer and checks the
 * access units it emits. It then sends the same kind of stream through RtpVideoDepacketizer into a
 * CBufferConduit and a record file. The helpers build bottom-up: Nal makes a unit, AnnexB joins
 * units behind four-byte start codes as the expected output, Aggregate and Fragments wrap units in
 * type 48 and type 49 payloads, and Rtp adds a 12-byte header. Depacketize collects every emitted
 * unit through the callback, so one table of packet lists and expected units drives most cases.
 * The fixture tests rely on SetUp wiring the client, conduit and record path into the source, and
 * on StartRecord running before the first packet.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/ClientHandle.h"
#include "conduit/CBufferConduit.h"
#include "record/RecordFile.h"
#include "record/RecordFileReader.h"
#include "source/CAVSource.h"
#include "source/H265Depacketizer.h"
#include "source/MediaChunkHeader.h"
#include "source/RtpVideoDepacketizer.h"
#include "source/SdpParser.h"

using namespace kavro;
using Bytes = std::vector<uint8_t>;

namespace {

// A NAL unit of the given type (layer 0, temporal id 1) with a body of `length` bytes.
Bytes Nal(uint8_t type, size_t length, uint8_t seed = 1) {
    // The first header byte holds the type shifted left by one, so the forbidden bit and the top
    // layer-id bit are zero. The second byte, 1, gives layer 0 and temporal id plus one equal to
    // 1. For type 19 the header is 0x26, 0x01.
    Bytes n{static_cast<uint8_t>(type << 1), 1};
    // Body bytes follow a pattern from the seed, so units of equal length but different seeds
    // still differ. Each value wraps modulo 256.
    for (size_t i = 0; i < length; ++i) n.push_back(static_cast<uint8_t>(seed + i * 7 + 1));
    return n;
}

// Each unit is preceded by 00 00 00 01, in the order given, matching what the depacketizer emits.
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

// Fixed header: 0x80 is version 2 with no padding, extension or CSRCs. Payload type 96 shares byte
// 1 with the marker bit. Sequence number and time stamp are big-endian, and the SSRC stays zero.
Bytes Rtp(const Packet& p) {
    Bytes b(12, 0);
    b[0] = 0x80;
    b[1] = static_cast<uint8_t>((p.marker ? 0x80 : 0) | 96);
    b[2] = static_cast<uint8_t>(p.seq >> 8);
    b[3] = static_cast<uint8_t>(p.seq);
    // i = 0 takes bits 31..24, so time stamp 3600 (0x00000E10) is written as 00 00 0E 10.
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(p.timestamp >> (24 - 8 * i));
    b.insert(b.end(), p.payload.begin(), p.payload.end());
    return b;
}

// Aggregation payload: header 0x60, 0x01 (type 48), then each unit as a 16-bit big-endian size
// followed by its bytes.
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
    // The original type moves into the low six bits of the FU header, so the unit's own two-byte
    // header is never copied into a fragment.
    const uint8_t type = (nal[0] >> 1) & 0x3F;
    // Starts after the two-byte NAL header. kIdr has 3002 bytes, so pieces of 1000 give bodies of
    // 1000, 1000 and 1000 bytes, which is the count asserted by the first test.
    for (size_t at = 2; at < nal.size(); at += piece) {
        const size_t n = std::min(piece, nal.size() - at);
        uint8_t fu = type;
        // The S bit 0x80 goes on the first piece and the E bit 0x40 on the last. A body that fits
        // in one piece would carry both bits.
        if (at == 2) fu |= 0x80;
        if (at + n == nal.size()) fu |= 0x40;
        // The mask 0x81 keeps the unit's forbidden bit and top layer bit, and type 49 replaces its
        // type. The second header byte is copied unchanged.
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

// A fresh depacketizer per call keeps state from one table case out of the next. The callback
// copies each unit's bytes into the result vector.
std::vector<Unit> Depacketize(const std::vector<Packet>& packets, const Bytes& sprop = {}) {
    std::vector<Unit> out;
    H265Depacketizer d([&](const H265Depacketizer::AccessUnit& u) {
        out.push_back({Bytes(u.data, u.data + u.length), u.key, u.timestamp});
    });
    // The description's sets are given before any packet, so the IRAP cases can check that they
    // are put in front. Cases without sets pass length 0.
    d.SetParameterSets(sprop.data(), sprop.size());
    for (const Packet& p : packets) {
        Bytes b = Rtp(p);
        d.HandlePacket(b.data(), b.size());
    }
    return out;
}

// Types 32, 33 and 34 are the VPS, SPS and PPS, 19 an IDR and 1 a trailing picture. Distinct seeds
// keep the bodies apart.
const Bytes kVps = Nal(32, 20, 1), kSps = Nal(33, 30, 2), kPps = Nal(34, 6, 3), kIdr = Nal(19, 3000, 4),
            kTrail = Nal(1, 400, 5), kTrail2 = Nal(1, 90, 6);

TEST(H265Depacketizer, AccessUnitsFromEachPacketKind) {
    // The lost-fragment cases index these three fragments directly.
    const std::vector<Bytes> idrFu = Fragments(kIdr, 1000);
    ASSERT_EQ(3u, idrFu.size());
    // This is the key unit expected whenever the parameter sets come in-band ahead of the IDR.
    const Bytes key = AnnexB({&kVps, &kSps, &kPps, &kIdr});
    // Pictures end on the marker bit or on a change of time stamp. A sequence gap, a bad fragment
    // or a malformed payload drops the picture being built. For example, in the lost-first-packet
    // case, seq 3 follows seq 1, so its picture at time 10 is missing while time 20 still comes
    // through. Similarly, 65535 followed by 0 counts as consecutive.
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
        // ASSERT_EQ ends the whole test on a count mismatch, so the loop below never indexes past
        // got.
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
    H265Depacketizer d([&](const H265Depacketizer::AccessUnit& u) {
        out.push_back({Bytes(u.data, u.data + u.length), u.key, u.timestamp});
    });
    // Two CSRCs, a one-word header extension and three bytes of padding around the payload.
    Bytes b = Rtp({1, 0, true, kTrail});
    Bytes head(b.begin(), b.begin() + 12);
    // Sets version 2, padding, extension and a CSRC count of 2. The 12 fixed bytes are then
    // followed by 8 CSRC bytes, a 4-byte extension header whose length word 1 adds 4 more bytes,
    // the NAL unit, and padding whose last byte 3 counts itself and the two zeros before it.
    head[0] = 0x80 | 0x20 | 0x10 | 2;
    head.insert(head.end(), 8, 0xEE);
    head.insert(head.end(), {0xBE, 0xDE, 0, 1, 1, 2, 3, 4});
    head.insert(head.end(), kTrail.begin(), kTrail.end());
    head.insert(head.end(), {0, 0, 3});
    // The return value is the payload left after stripping header, CSRCs, extension and padding:
    // kTrail's 402 bytes.
    EXPECT_EQ(kTrail.size(), d.HandlePacket(head.data(), head.size()));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(AnnexB({&kTrail}), out[0].data);

    // Headers that claim more than the packet holds are not read past its end.
    const Bytes bad[] = {
        {0x8F, 0xE0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1},                    // 15 CSRCs
        {0x90, 0xE0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0xFF, 0xFF},  // extension of 64k words
        {0xA0, 0xE0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 0x40},              // padding past the payload
        {0x40, 0xE0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 5},                 // RTP version 1
    };
    for (const Bytes& p : bad) EXPECT_EQ(0u, d.HandlePacket(p.data(), p.size()));
    EXPECT_EQ(1u, out.size());

    // An access unit over the limit is dropped whole; the stream goes on after it.
    const Bytes big = Nal(1, H265Depacketizer::kMaxAccessUnit, 7);
    uint16_t seq = 10;
    // No fragment carries the marker, so this picture ends only when the next packet's time stamp
    // changes from 50 to 60.
    for (const Bytes& f : Fragments(big, 1400)) {
        Bytes p = Rtp({seq++, 50, false, f});
        d.HandlePacket(p.data(), p.size());
    }
    Bytes last = Rtp({seq, 60, true, kTrail2});
    d.HandlePacket(last.data(), last.size());
    // Only the small picture that follows the oversized one was added.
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
    // The number of four-byte start codes in the output counts the sets written. A case expecting
    // none must also write nothing at all.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        uint8_t out[256];
        const size_t n = SdpH265ParameterSets(c.fmtp, out, sizeof out);
        size_t starts = 0;
        // i + 4 <= n keeps the four-byte compare inside the bytes actually written.
        for (size_t i = 0; i + 4 <= n; ++i)
            if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 0 && out[i + 3] == 1) ++starts;
        EXPECT_EQ(c.sets, starts);
        if (c.sets == 0) {
            EXPECT_EQ(0u, n);
        }
    }
    uint8_t small[8];
    // A set that cannot fit with its start code into 8 bytes yields 0 rather than a partial write.
    EXPECT_EQ(0u, SdpH265ParameterSets("96 sprop-sps=QgEBAWAAQgEBAWAA", small, sizeof small));
    uint8_t out[64];
    // 10 bytes are a 4-byte start code plus the six bytes of the set, checked byte for byte below.
    ASSERT_EQ(10u, SdpH265ParameterSets("96 sprop-vps=QAEMAf//", out, sizeof out));
    const Bytes vps{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
    EXPECT_EQ(vps, Bytes(out, out + 10));
}

// Init reports success and Run does nothing, so the tests use only the source's record and conduit
// members.
class TestSource : public CAVSource {
public:
    int Init() override { return 1; }
    void Release() override {}
    int Run() override { return 0; }
    int Stop() override { return StopAndWait(); }
};

// Through the receivers' depacketizer: conduit frames, the meter, record chunks and their index.
class H265ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The conduit is initialised before the source points at it. The payload type and size set
        // below later show up in the record chunk headers, for example width 640.
        ASSERT_TRUE(video.Init(0x800000, 0, 8192, 1));
        client.videoPayloadType = KAVRO_VIDEO_H265;
        client.fps = 25;
        client.videoWidth = 640;
        client.videoHeight = 360;
        source.client = &client;
        source.videoConduit = &video;
        // mkdtemp fills in the XXXXXX in place, so tmpl names the created directory. TearDown
        // removes the clip first and then the emptied directory.
        char tmpl[] = "/tmp/kavro-h265-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/clip.rec";
        snprintf(client.recordPath, sizeof client.recordPath, "%s", path.c_str());
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    void Send(RtpVideoDepacketizer& d, const Packet& p) {
        Bytes b = Rtp(p);
        d.HandlePacket(b.data(), b.size());
    }

    ClientHandle client;
    CBufferConduit video;
    TestSource source;
    std::string dir, path;
};

TEST_F(H265ReceiveTest, AccessUnitsAreFramesAndKeyChunksAreIndexed) {
    RtpVideoDepacketizer d(&client, &video, &source, RtpVideoDepacketizer::kJpegTypeUdp);
    ASSERT_TRUE(d.Prepare());
    // Prepare and BeginRun come before any packet. StartRecord comes before the first packet so
    // that the key picture is recorded.
    d.BeginRun();
    ASSERT_EQ(1, source.StartRecord());
    // A key picture larger than one chunk can hold, then a plain picture.
    const Bytes hugeIdr = Nal(19, kMaxChunkLength + 5000, 9);
    uint16_t seq = 1;
    Send(d, {seq++, 0, false, Aggregate({&kVps, &kSps, &kPps})});
    const std::vector<Bytes> frags = Fragments(hugeIdr, 1400);
    for (size_t i = 0; i < frags.size(); ++i) Send(d, {seq++, 0, i + 1 == frags.size(), frags[i]});
    // 3600 ticks is one frame at a 90 kHz clock and 25 fps.
    Send(d, {seq++, 3600, true, kTrail});
    const Bytes key = AnnexB({&kVps, &kSps, &kPps, &hugeIdr});

    ASSERT_EQ(2, video.GetFrameCount());
    Bytes frame(0x200000);
    int n = video.ReadFrame(frame.data(), static_cast<int>(frame.size()), nullptr, 100);
    // A failed read gives a negative n, which is treated as an empty frame so the comparison fails
    // instead of slicing out of range.
    EXPECT_EQ(key, Bytes(frame.begin(), frame.begin() + (n > 0 ? n : 0)));
    n = video.ReadFrame(frame.data(), static_cast<int>(frame.size()), nullptr, 100);
    EXPECT_EQ(AnnexB({&kTrail}), Bytes(frame.begin(), frame.begin() + (n > 0 ? n : 0)));
    EXPECT_GT(client.byteCount.load(), hugeIdr.size());
    // Only the key picture adds an index entry; its continuation and the plain picture add none.
    EXPECT_EQ(1u, source.recordIndex.size());
    source.StopRecord();

    // Key chunk, its continuation, then the plain picture; replay joins them into the same stream.
    for (bool trailer : {true, false}) {
        SCOPED_TRACE(trailer ? "index from the trailer" : "index rebuilt by scanning");
        if (!trailer) {
            // Cut the trailer off, as a recording that was never stopped leaves it.
            RecordFileReader r;
            ASSERT_TRUE(r.Open(path.c_str()));
            // Truncating at the end of the chunk area removes the index trailer, so the next
            // reader must rebuild its index by scanning the chunks.
            ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(r.ChunksEnd())));
        }
        RecordFileReader r;
        ASSERT_TRUE(r.Open(path.c_str()));
        EXPECT_EQ(trailer, r.IndexFromTrailer());
        EXPECT_EQ(KAVRO_VIDEO_H265, r.VideoPayloadType());
        ASSERT_EQ(1u, r.Index().size());
        // The single entry points at the first chunk, the key chunk.
        EXPECT_EQ(RecordFileReader::kFirstChunk, r.Index()[0].offset);
        Bytes joined;
        std::vector<uint32_t> types;
        while (r.ReadChunk() == RecordFileReader::Read::kChunk) {
            types.push_back(r.Header().type());
            EXPECT_EQ(640, r.Header().width);
            joined.insert(joined.end(), r.Data(), r.Data() + r.DataSize());
        }
        // The key unit is split into a key chunk and a continuation chunk, and the plain picture
        // fits in a single chunk.
        EXPECT_EQ((std::vector<uint32_t>{kChunkTypeH265Key, kChunkTypeH265More, kChunkTypeH265}), types);
        Bytes expect = key;
        const Bytes tail = AnnexB({&kTrail});
        expect.insert(expect.end(), tail.begin(), tail.end());
        EXPECT_EQ(expect, joined);
    }
}

TEST_F(H265ReceiveTest, PacketsOfAnotherCodecAreNotTakenForH265) {
    // The same payload handed to the H.264 path reads as other NAL unit types: the codec of the
    // description decides, not the packet.
    RtpVideoDepacketizer d(&client, &video, &source, RtpVideoDepacketizer::kJpegTypeUdp);
    ASSERT_TRUE(d.Prepare());
    d.BeginRun();
    Send(d, {1, 0, true, kTrail});
    EXPECT_EQ(1, video.GetFrameCount());
    // One frame holds a four-byte start code plus the unit exactly as it was sent.
    EXPECT_EQ(static_cast<int>(4 + kTrail.size()), video.GetDataSize());
}

}  // namespace
