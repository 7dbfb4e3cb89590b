#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/JpegTables.h"
#include "codec/VoiceEngine.h"
#include "kavro.h"
#include "source/MediaChunkHeader.h"
#include "source/RtpAudioDepacketizer.h"
#include "source/RtpVideoDepacketizer.h"

using namespace kavro;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Rtp(const Bytes& payload, bool marker, uint32_t timestamp = 0, uint8_t pt = 96) {
    Bytes p(12, 0);
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
    p[4] = static_cast<uint8_t>(timestamp >> 24);
    p[5] = static_cast<uint8_t>(timestamp >> 16);
    p[6] = static_cast<uint8_t>(timestamp >> 8);
    p[7] = static_cast<uint8_t>(timestamp);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes Nal(uint8_t header, size_t bodyLength, uint8_t seed) {
    Bytes n{header};
    for (size_t i = 0; i < bodyLength; ++i) n.push_back(static_cast<uint8_t>(seed + i * 7 + 1));
    return n;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Start code and NAL unit, as a picture holds it.
Bytes Sc(const Bytes& nal) { return Cat({{0, 0, 1}, nal}); }

// An FU-A packet payload: indicator NRI 3, type 28.
Bytes Fu(uint8_t type, bool start, bool end, const Bytes& body) {
    return Cat({{0x7C, static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)}, body});
}

Bytes Stap(std::initializer_list<Bytes> nals) {
    Bytes b{0x78};
    for (const Bytes& n : nals) {
        b.push_back(static_cast<uint8_t>(n.size() >> 8));
        b.push_back(static_cast<uint8_t>(n.size()));
        b.insert(b.end(), n.begin(), n.end());
    }
    return b;
}

struct Piece {
    uint32_t type;
    Bytes data;
    bool operator==(const Piece& o) const { return type == o.type && data == o.data; }
};

struct Picture {
    Bytes data;
    uint32_t timestamp = 0;
    bool key = false;
    std::vector<Piece> pieces;
    bool hasJitter = false;
    int32_t jitter = 0;
    uint32_t jpegChunkType = 0;
};

// One receiving run of the video depacketizer: what each packet completed, copied out.
class VideoRun {
public:
    explicit VideoRun(uint8_t payloadType, Bytes sets = {}, int32_t fps = 25, uint32_t jpegChunkType = 0) {
        EXPECT_TRUE(d.Prepare());
        VideoStreamConfig c;
        c.payloadType = payloadType;
        c.parameterSets = std::move(sets);
        c.fps = fps;
        c.jpegChunkType = jpegChunkType;
        d.BeginRun(c);
    }
    // The pictures this packet completed.
    size_t Push(const Bytes& packet, uint32_t now = 0) {
        metered += d.Push(packet.data(), packet.size(), now);
        size_t n = 0;
        VideoFrame f;
        while (d.Pull(&f)) {
            Picture p;
            p.data.assign(f.data, f.data + f.length);
            p.timestamp = f.rtpTimestamp;
            p.key = f.key;
            for (size_t i = 0; i < f.pieceCount; ++i) {
                const VideoPiece& v = f.pieces[i];
                EXPECT_LE(v.offset + v.length, f.length);
                p.pieces.push_back({v.nalType, Bytes(f.data + v.offset, f.data + v.offset + v.length)});
            }
            p.hasJitter = f.hasJitter;
            p.jitter = f.jitterFrames;
            p.jpegChunkType = f.jpegChunkType;
            pictures.push_back(p);
            ++n;
        }
        return n;
    }

    RtpVideoDepacketizer d;
    std::vector<Picture> pictures;
    size_t metered = 0;
};

// A case: packets in, with how many pictures each completes, and the pictures out.
struct Script {
    const char* name;
    Bytes sets;
    std::vector<Bytes> packets;
    std::vector<size_t> completes;  // per packet
    std::vector<Picture> expected;  // data, timestamp, key and pieces are compared
};

void RunScript(const Script& s) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.packets.size(), s.completes.size());
    VideoRun run(KAVRO_VIDEO_H264, s.sets);
    for (size_t i = 0; i < s.packets.size(); ++i)
        EXPECT_EQ(s.completes[i], run.Push(s.packets[i])) << "packet " << i;
    ASSERT_EQ(s.expected.size(), run.pictures.size());
    for (size_t i = 0; i < s.expected.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const Picture& want = s.expected[i];
        const Picture& got = run.pictures[i];
        EXPECT_EQ(want.data, got.data);
        EXPECT_EQ(want.timestamp, got.timestamp);
        EXPECT_EQ(want.key, got.key);
        EXPECT_TRUE(want.pieces == got.pieces) << "pieces differ: " << got.pieces.size() << " got";
        // The pieces are the picture, back to back.
        Bytes joined;
        for (const Piece& p : got.pieces) joined.insert(joined.end(), p.data.begin(), p.data.end());
        EXPECT_EQ(got.data, joined);
    }
}

const Bytes kSps = Nal(0x67, 10, 1), kPps = Nal(0x68, 4, 2), kIdr = Nal(0x65, 200, 3);
const Bytes kSets{0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x68, 9};

TEST(H264Depacketizer, PicturesEndAtTheMarkerBit) {
    const Bytes b0 = Nal(0, 300, 1), b1 = Nal(0, 300, 2), b2 = Nal(0, 120, 3), b3 = Nal(0, 80, 4);
    const Bytes p = Nal(0x41, 50, 6);
    // Without the marker bit the sets and the IDR stay open; the next time stamp ends them.
    Script unmarked{"single units without the marker",
                    {},
                    {Rtp(kSps, false), Rtp(kPps, false), Rtp(kIdr, false), Rtp(p, true, 3600)},
                    {0, 0, 0, 2},
                    {}};
    unmarked.expected.push_back(
        {Cat({Sc(kSps), Sc(kPps), Sc(kIdr)}), 0, true, {{7, Sc(kSps)}, {8, Sc(kPps)}, {5, Sc(kIdr)}}});
    unmarked.expected.push_back({Sc(p), 3600, false, {{1, Sc(p)}}});

    // One IDR slice in three fragments: the header byte is rebuilt from indicator and FU header.
    Script fragmented{"fragmented IDR",
                      {},
                      {Rtp(Fu(5, true, false, b0), false), Rtp(Fu(5, false, false, b1), false),
                       Rtp(Fu(5, false, true, b2), true)},
                      {0, 0, 1},
                      {}};
    fragmented.expected.push_back(
        {Cat({{0, 0, 1, 0x65}, b0, b1, b2}), 0, true, {{5, Cat({{0, 0, 1, 0x65}, b0})}, {5, b1}, {5, b2}}});

    // Two slices of one picture, each in a start and an end fragment; the marker bit comes with
    // the last fragment of the second slice only. An IDR picture of a server that gives its
    // parameter sets in the description only gets them once, in front of its first slice.
    Script slices{"slices of a P picture",
                  {},
                  {Rtp(Fu(1, true, false, b0), false), Rtp(Fu(1, false, true, b1), false),
                   Rtp(Fu(1, true, false, b2), false), Rtp(Fu(1, false, true, b3), true)},
                  {0, 0, 0, 1},
                  {}};
    slices.expected.push_back(
        {Cat({{0, 0, 1, 0x61}, b0, b1, {0, 0, 1, 0x61}, b2, b3}),
         0,
         false,
         {{1, Cat({{0, 0, 1, 0x61}, b0})}, {1, b1}, {1, Cat({{0, 0, 1, 0x61}, b2})}, {1, b3}}});
    Script idrSlices = slices;
    idrSlices.name = "slices of an IDR picture, sets from the description";
    idrSlices.sets = kSets;
    idrSlices.packets = {Rtp(Fu(5, true, false, b0), false), Rtp(Fu(5, false, true, b1), false),
                         Rtp(Fu(5, true, false, b2), false), Rtp(Fu(5, false, true, b3), true)};
    idrSlices.expected = {{Cat({kSets, {0, 0, 1, 0x65}, b0, b1, {0, 0, 1, 0x65}, b2, b3}),
                           0,
                           true,
                           {{7, {0, 0, 1, 0x67, 1, 2, 3}},
                            {8, {0, 0, 1, 0x68, 9}},
                            {5, Cat({{0, 0, 1, 0x65}, b0})},
                            {5, b1},
                            {5, Cat({{0, 0, 1, 0x65}, b2})},
                            {5, b3}}}};

    // STAP-A with SPS and PPS, then a picture in one packet with the marker bit.
    Script aggregated{
        "aggregated sets, then a marked single unit",
        {},
        {Rtp(Stap({kSps, kPps}), false), Rtp(p, true)},
        {0, 1},
        {{Cat({Sc(kSps), Sc(kPps), Sc(p)}), 0, false, {{7, Sc(kSps)}, {8, Sc(kPps)}, {1, Sc(p)}}}}};
    // The marker bit on an aggregate ends the picture only at its last unit, and only if that
    // is a slice.
    Script markedStap{
        "marked STAP-A with a slice last",
        {},
        {Rtp(Stap({kSps, kPps, p}), true), Rtp(Stap({p, kSps}), true, 10), Rtp(p, true, 10)},
        {1, 0, 1},
        {{Cat({Sc(kSps), Sc(kPps), Sc(p)}), 0, false, {{7, Sc(kSps)}, {8, Sc(kPps)}, {1, Sc(p)}}},
         {Cat({Sc(p), Sc(kSps), Sc(p)}), 10, false, {{1, Sc(p)}, {7, Sc(kSps)}, {1, Sc(p)}}}}};
    // What carries nothing usable adds nothing to the picture: an aggregate whose size runs past
    // the packet stops at the bad entry, FU-B and datagrams of 13 bytes are passed over.
    Script dropped{"broken aggregate, FU-B and a too short datagram",
                   {},
                   {Rtp(Bytes{0x78, 0x10, 0x00, 0x41, 0x01}, false), Rtp(Nal(0x1D, 20, 7), false),
                    Rtp(Bytes{0x41}, true), Rtp(p, true)},
                   {0, 0, 0, 1},
                   {{Sc(p), 0, false, {{1, Sc(p)}}}}};
    // A SEI with the marker bit is no picture: only slices end one.
    const Bytes sei = Nal(0x06, 5, 3);
    Script sei1{"a marked SEI ends nothing",
                {},
                {Rtp(sei, true), Rtp(p, true)},
                {0, 1},
                {{Cat({Sc(sei), Sc(p)}), 0, false, {{6, Sc(sei)}, {1, Sc(p)}}}}};

    for (const Script* s :
         {&unmarked, &fragmented, &slices, &idrSlices, &aggregated, &markedStap, &dropped, &sei1})
        RunScript(*s);
}

TEST(H264Depacketizer, WithoutMarkerBitsTheNextTimeStampEndsThePicture) {
    // Three pictures, none with the marker bit: each ends when a packet of the next time stamp
    // arrives, parameter sets of the next picture included; the last stays open.
    for (bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "fragments" : "single units");
        Script s{"", {}, {}, {}, {}};
        for (uint32_t picture = 0; picture < 3; ++picture) {
            const uint32_t ts = 3600 * picture;
            Picture want;
            want.timestamp = ts;
            if (picture == 0) {
                for (const Bytes* n : {&kSps, &kPps}) {
                    s.packets.push_back(Rtp(*n, false, ts));
                    // Parameter sets end no picture.
                    s.completes.push_back(0);
                    want.data = Cat({want.data, Sc(*n)});
                    want.pieces.push_back({static_cast<uint32_t>((*n)[0] & 0x1F), Sc(*n)});
                }
            }
            const uint8_t type = picture == 0 ? 5 : 1;
            const Bytes slice =
                Nal(static_cast<uint8_t>(0x60 | type), 400, static_cast<uint8_t>(10 + picture));
            want.key = type == 5;
            want.data = Cat({want.data, Sc(slice)});
            const size_t ends = picture == 0 ? 0 : 1;
            if (!fragmented) {
                s.packets.push_back(Rtp(slice, false, ts));
                s.completes.push_back(ends);
                want.pieces.push_back({type, Sc(slice)});
            } else {
                const Bytes first(slice.begin() + 1, slice.begin() + 200),
                    second(slice.begin() + 200, slice.end());
                s.packets.push_back(Rtp(Fu(type, true, false, first), false, ts));
                s.packets.push_back(Rtp(Fu(type, false, true, second), false, ts));
                s.completes.push_back(ends);
                s.completes.push_back(0);
                want.pieces.push_back({type, Cat({{0, 0, 1, static_cast<uint8_t>(0x60 | type)}, first})});
                want.pieces.push_back({type, second});
            }
            if (picture < 2) s.expected.push_back(want);
        }
        RunScript(s);
    }
}

TEST(H264Depacketizer, OnePacketCanEndTwoPictures) {
    // An unmarked picture ended by the next time stamp, whose one packet ends its own picture.
    const Bytes a = Nal(0x41, 30, 1), b = Nal(0x41, 40, 2);
    VideoRun run(KAVRO_VIDEO_H264);
    EXPECT_EQ(0u, run.Push(Rtp(a, false, 0)));
    EXPECT_EQ(2u, run.Push(Rtp(b, true, 3600)));
    ASSERT_EQ(2u, run.pictures.size());
    EXPECT_EQ(Sc(a), run.pictures[0].data);
    EXPECT_EQ(Sc(b), run.pictures[1].data);
    // What was pulled is gone with the next packet; the open rest is kept.
    EXPECT_EQ(0u, run.Push(Rtp(kSps, false, 7200)));
    EXPECT_EQ(1u, run.Push(Rtp(a, true, 7200)));
    EXPECT_EQ(Cat({Sc(kSps), Sc(a)}), run.pictures[2].data);
}

TEST(H264Depacketizer, MeterCountsThePayloadOfEveryH264PacketOnly) {
    const struct {
        const char* name;
        Bytes packet;
        size_t metered;
    } kCases[] = {
        {"single unit", Rtp(kIdr, false), kIdr.size()},
        {"aggregate", Rtp(Stap({kSps, kPps}), false), 1 + 2 + kSps.size() + 2 + kPps.size()},
        {"FU-B, not used but counted", Rtp(Nal(0x1D, 20, 7), false), 21},
        {"13 bytes: neither used nor counted", Rtp(Bytes{0x41}, true), 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        VideoRun run(KAVRO_VIDEO_H264);
        run.Push(c.packet);
        EXPECT_EQ(c.metered, run.metered);
    }
}

TEST(H264Depacketizer, ParameterSetsOfTheDescription) {
    const Bytes inBandSps = Nal(0x67, 5, 9);
    const Bytes idr = Nal(0x65, 30, 8);
    const Bytes sets{0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 9};
    // The description's NAL units as the picture gets them: the trailing zero of a four-byte
    // start code stays with the unit before.
    const Bytes sps{0, 0, 1, 0x67, 1, 2, 3, 0}, pps{0, 0, 1, 0x68, 9};
    const struct {
        const char* name;
        Bytes sets;
        std::vector<Bytes> packets;
        size_t pictures;
        Bytes expected;  // the last picture
        size_t spsPieces;
    } kCases[] = {
        // Servers that carry them only in the description: both in front of the IDR.
        {"no sets in band", sets, {Rtp(idr, true)}, 1, Cat({sps, pps, Sc(idr)}), 1},
        // ... and again in front of the next IDR.
        {"the next IDR gets them again",
         sets,
         {Rtp(idr, true), Rtp(idr, true, 10)},
         2,
         Cat({sps, pps, Sc(idr)}),
         1},
        // With an SPS in band they are not added again.
        {"sets in band",
         sets,
         {Rtp(inBandSps, false), Rtp(kPps, false), Rtp(idr, true)},
         1,
         Cat({Sc(inBandSps), Sc(kPps), Sc(idr)}),
         1},
        // Servers that repeat the SPS in band but carry the PPS only in the description: the PPS
        // goes in front of the IDR, the stream's own SPS is not replaced by the description's.
        {"SPS in band, PPS from the description",
         sets,
         {Rtp(inBandSps, false), Rtp(idr, true)},
         1,
         Cat({Sc(inBandSps), pps, Sc(idr)}),
         1},
        // A description whose sets hold a picture (IDR) must not make each IDR ask for the sets
        // again: only SPS and PPS are put in front.
        {"an IDR alone among the sets", {0, 0, 0, 1, 0x65, 7, 7}, {Rtp(idr, true)}, 1, Sc(idr), 0},
        {"an IDR between the sets",
         {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 7, 0, 0, 0, 1, 0x68, 9},
         {Rtp(idr, true)},
         1,
         Cat({{0, 0, 1, 0x67, 1}, pps, Sc(idr)}),
         1},
        {"no sets at all", {}, {Rtp(idr, true)}, 1, Sc(idr), 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        VideoRun run(KAVRO_VIDEO_H264, c.sets);
        for (const Bytes& p : c.packets) run.Push(p);
        ASSERT_EQ(c.pictures, run.pictures.size());
        const Picture& last = run.pictures.back();
        EXPECT_EQ(c.expected, last.data);
        EXPECT_TRUE(last.key);
        // Each SPS is a piece of its own: the recordings index the key picture by it.
        EXPECT_EQ(c.spsPieces,
                  static_cast<size_t>(std::count_if(last.pieces.begin(), last.pieces.end(),
                                                    [](const Piece& p) { return p.type == 7; })));
    }
}

TEST(H264Depacketizer, KeyPictureJitterFromArrivalTimes) {
    // The time from an SPS to the end of its IDR picture, in half frames of the nominal rate
    // (25 fps: 40 ms), averaged over the SPS of the run so far.
    const Bytes idrHalf = Nal(0, 100, 1);
    const struct {
        const char* name;
        int32_t fps;
        uint32_t spsAt, endAt;
        bool hasJitter;
        int32_t jitter;
    } kCases[] = {
        {"80 ms at 25 fps", 25, 1000, 1080, true, 4},
        {"at once", 25, 1000, 1000, true, 0},
        {"100 ms at 10 fps", 10, 500, 600, true, 2},
        {"no nominal rate", 0, 1000, 1080, false, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        VideoRun run(KAVRO_VIDEO_H264, {}, c.fps);
        run.Push(Rtp(kSps, false), c.spsAt);
        run.Push(Rtp(Fu(5, true, false, idrHalf), false), c.spsAt);
        ASSERT_EQ(1u, run.Push(Rtp(Fu(5, false, true, idrHalf), true), c.endAt));
        EXPECT_EQ(c.hasJitter, run.pictures[0].hasJitter);
        EXPECT_EQ(c.jitter, run.pictures[0].jitter);
    }
    // A P picture gives none.
    VideoRun run(KAVRO_VIDEO_H264);
    ASSERT_EQ(1u, run.Push(Rtp(Nal(0x41, 10, 1), true), 50));
    EXPECT_FALSE(run.pictures[0].hasJitter);
}

TEST(H264Depacketizer, ANewRunForgetsTheOpenPicture) {
    VideoRun run(KAVRO_VIDEO_H264);
    run.Push(Rtp(kSps, false));
    run.Push(Rtp(Fu(1, true, false, Nal(0, 50, 1)), false));
    VideoStreamConfig c;
    c.payloadType = KAVRO_VIDEO_H264;
    run.d.BeginRun(c);
    const Bytes p = Nal(0x41, 10, 2);
    ASSERT_EQ(1u, run.Push(Rtp(p, true, 99)));
    EXPECT_EQ(Sc(p), run.pictures[0].data);
}

TEST(H264Depacketizer, AnOversizedPictureIsDroppedWhole) {
    VideoRun run(KAVRO_VIDEO_H264);
    const Bytes body = Nal(0, 60000, 1);
    size_t sent = 0;
    run.Push(Rtp(Fu(1, true, false, body), false));
    for (sent = body.size(); sent <= RtpVideoDepacketizer::kMaxAccessUnit; sent += body.size())
        run.Push(Rtp(Fu(1, false, false, body), false));
    EXPECT_EQ(0u, run.Push(Rtp(Fu(1, false, true, body), true)));
    // The stream goes on after it.
    const Bytes p = Nal(0x41, 10, 2);
    ASSERT_EQ(1u, run.Push(Rtp(p, true, 3600)));
    EXPECT_EQ(Sc(p), run.pictures[0].data);
}

Bytes JpegPacket(uint32_t offset, uint8_t type, uint8_t q, const Bytes& tables, const Bytes& data,
                 bool marker, uint32_t timestamp = 0) {
    Bytes payload{0,
                  static_cast<uint8_t>(offset >> 16),
                  static_cast<uint8_t>(offset >> 8),
                  static_cast<uint8_t>(offset),
                  type,
                  q,
                  44,
                  36};
    if (!tables.empty()) {
        payload.push_back(0);
        payload.push_back(0);
        payload.push_back(static_cast<uint8_t>(tables.size() >> 8));
        payload.push_back(static_cast<uint8_t>(tables.size()));
        payload.insert(payload.end(), tables.begin(), tables.end());
    }
    payload.insert(payload.end(), data.begin(), data.end());
    return Rtp(payload, marker, timestamp, 26);
}

size_t Find(const Bytes& b, std::initializer_list<uint8_t> marker) {
    Bytes m(marker);
    auto it = std::search(b.begin(), b.end(), m.begin(), m.end());
    return it == b.end() ? std::string::npos : static_cast<size_t>(it - b.begin());
}

TEST(JpegDepacketizer, FragmentsBecomeOneCompleteImage) {
    VideoRun run(KAVRO_VIDEO_JPEG, {}, 25, kJpegChunkTypeUdp);
    Bytes tables(128);
    for (size_t i = 0; i < 128; ++i) tables[i] = static_cast<uint8_t>(i + 1);
    Bytes scan[3] = {Nal(0x11, 299, 1), Nal(0x22, 299, 2), Nal(0x33, 99, 3)};
    uint32_t off = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i == 2 ? 1u : 0u,
                  run.Push(JpegPacket(off, 1, 255, i == 0 ? tables : Bytes{}, scan[i], i == 2, 7777)));
        off += static_cast<uint32_t>(scan[i].size());
    }
    ASSERT_EQ(1u, run.pictures.size());
    const Picture& p = run.pictures[0];
    const Bytes& f = p.data;
    EXPECT_TRUE(p.key);
    EXPECT_EQ(7777u, p.timestamp);
    EXPECT_EQ(kJpegChunkTypeUdp, p.jpegChunkType);
    ASSERT_GT(f.size(), 4u);
    EXPECT_EQ(0xFF, f[0]);
    EXPECT_EQ(0xD8, f[1]);
    EXPECT_EQ(0xD9, f.back());
    size_t dqt = Find(f, {0xFF, 0xDB, 0x00, 0x43, 0x00});
    ASSERT_NE(std::string::npos, dqt);
    EXPECT_EQ(Bytes(tables.begin(), tables.begin() + 64),
              Bytes(f.begin() + static_cast<long>(dqt + 5), f.begin() + static_cast<long>(dqt + 69)));
    size_t sof = Find(f, {0xFF, 0xC0});
    ASSERT_NE(std::string::npos, sof);
    EXPECT_EQ(288, (f[sof + 5] << 8) | f[sof + 6]);
    EXPECT_EQ(352, (f[sof + 7] << 8) | f[sof + 8]);
    EXPECT_EQ(0x22, f[sof + 11]);  // type 1: 4:2:0
    Bytes allScan;
    for (auto& s : scan) allScan.insert(allScan.end(), s.begin(), s.end());
    size_t sos = Find(f, {0xFF, 0xDA});
    ASSERT_NE(std::string::npos, sos);
    EXPECT_EQ(allScan, Bytes(f.begin() + static_cast<long>(sos + 14), f.end() - 2));
    EXPECT_EQ(0u, run.metered);
}

TEST(JpegDepacketizer, WithoutTablesGapsAndShortPackets) {
    VideoRun run(KAVRO_VIDEO_JPEG, {}, 25, kJpegChunkTypeTcp);
    // Q below 128: the standard tables scaled for Q, and nothing of the scan data skipped.
    Bytes scan = Nal(0x44, 150, 4);
    ASSERT_EQ(1u, run.Push(JpegPacket(0, 0, 50, {}, scan, true)));
    const Bytes& f = run.pictures[0].data;
    EXPECT_EQ(kJpegChunkTypeTcp, run.pictures[0].jpegChunkType);
    uint8_t expectTables[128];
    MakeRtpJpegQuantTables(50, expectTables);
    size_t dqt = Find(f, {0xFF, 0xDB, 0x00, 0x43, 0x01});
    ASSERT_NE(std::string::npos, dqt);
    EXPECT_EQ(0, memcmp(expectTables + 64, f.data() + dqt + 5, 64));
    size_t sos = Find(f, {0xFF, 0xDA});
    ASSERT_NE(std::string::npos, sos);
    EXPECT_EQ(scan, Bytes(f.begin() + static_cast<long>(sos + 14), f.end() - 2));

    const struct {
        const char* name;
        std::vector<Bytes> packets;
        size_t images;
    } kCases[] = {
        // A fragment that does not continue where the last one ended drops the frame.
        {"a gap",
         {JpegPacket(0, 0, 50, {}, Nal(1, 99, 1), false), JpegPacket(200, 0, 50, {}, Nal(2, 99, 2), true)},
         0},
        // A JPEG datagram of 19 bytes is ignored; a following complete frame still arrives.
        {"19 bytes, then a whole frame",
         {Rtp(Bytes(7, 0), true, 0, 26), JpegPacket(0, 0, 50, {}, Nal(3, 10, 3), true)},
         1},
        // A first fragment that claims more table bytes than it carries is dropped.
        {"table length past the packet",
         {[] {
             Bytes liar = JpegPacket(0, 1, 255, Bytes(128, 1), {}, true);
             liar[12 + 8 + 3] = 0xFF;  // announced table length 0x80FF
             return liar;
         }()},
         0},
        {"Q 0 without tables", {JpegPacket(0, 0, 0, {}, Nal(1, 20, 1), true)}, 0},
        {"an unknown type", {JpegPacket(0, 5, 50, {}, Nal(1, 20, 1), true)}, 0},
        {"no first fragment", {JpegPacket(100, 0, 50, {}, Nal(1, 20, 1), true)}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        VideoRun r(KAVRO_VIDEO_JPEG, {}, 25, kJpegChunkTypeTcp);
        for (const Bytes& p : c.packets) r.Push(p);
        EXPECT_EQ(c.images, r.pictures.size());
    }
}

// One receiving run of the audio depacketizer.
struct SoundOut {
    uint32_t timestamp;
    uint32_t chunkType;
    Bytes head, payload;
    std::vector<int16_t> samples;
    bool hasSamples;
};

std::vector<SoundOut> PullAll(RtpAudioDepacketizer& d) {
    std::vector<SoundOut> out;
    SoundFrame f;
    while (d.Pull(&f)) {
        out.push_back({f.rtpTimestamp, f.chunkType, Bytes(f.head, f.head + f.headLength),
                       Bytes(f.payload, f.payload + f.payloadLength),
                       std::vector<int16_t>(f.samples, f.samples + f.sampleCount), f.samples != nullptr});
    }
    return out;
}

AudioStreamConfig Voice(uint8_t codec, bool bigEndian = false) {
    AudioStreamConfig c;
    c.codec = codec;
    c.bigEndianG726 = bigEndian;
    return c;
}

TEST(AudioDepacketizer, VoiceFramesAreDecodedAndKeptForTheRecord) {
    RtpAudioDepacketizer d;
    ASSERT_TRUE(d.BeginRun(Voice(KAVRO_AUDIO_ALAW)));
    for (size_t length : {160, 161, 2}) {
        SCOPED_TRACE(length);
        Bytes payload(length);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = VoiceLinearToAlaw(static_cast<int16_t>(i * 100));
        for (bool wantSamples : {true, false}) {
            Bytes pkt = Rtp(payload, false, 0x01020304, 8);
            size_t metered = 99;
            ASSERT_TRUE(d.Push(pkt.data(), pkt.size(), wantSamples, &metered));
            EXPECT_EQ(0u, metered) << "the meter counts no G.711";
            // The voice frame header is written over the SSRC: its size is in 16-bit words.
            const Bytes header{0x00, 0x01, static_cast<uint8_t>(length / 2), 0};
            EXPECT_EQ(header, Bytes(pkt.begin() + 8, pkt.begin() + 12));
            const std::vector<SoundOut> out = PullAll(d);
            ASSERT_EQ(1u, out.size());
            EXPECT_EQ(0x01020304u, out[0].timestamp);
            EXPECT_EQ(1u, out[0].chunkType);
            EXPECT_EQ(header, out[0].head);
            EXPECT_EQ(payload, out[0].payload) << "an odd payload is kept whole";
            // G.711 is decoded whether or not the sound is on; an odd byte makes no sample.
            ASSERT_EQ(length / 2 * 2, out[0].samples.size());
            EXPECT_EQ(VoiceAlawToLinear(payload[1]), out[0].samples[1]);
        }
    }
    Bytes tiny(11, 0);
    size_t metered = 0;
    EXPECT_FALSE(d.Push(tiny.data(), tiny.size(), true, &metered));
    EXPECT_TRUE(PullAll(d).empty());
    EXPECT_FALSE(d.BeginRun(Voice(3))) << "not a codec of the voice engine";
}

// A stream described as AAL2-G726-32 sounds the same as its RFC 3551 twin.
TEST(AudioDepacketizer, BigEndianG726SoundsAsItsLittleEndianTwin) {
    Bytes little(80), big(80);
    for (size_t i = 0; i < little.size(); ++i) {
        const uint8_t first = static_cast<uint8_t>(i % 16), second = static_cast<uint8_t>((i * 5 + 1) % 16);
        little[i] = static_cast<uint8_t>(first | (second << 4));
        big[i] = static_cast<uint8_t>((first << 4) | second);
    }
    std::vector<std::vector<int16_t>> pcm;
    for (int bigEndian = 0; bigEndian < 2; ++bigEndian) {
        RtpAudioDepacketizer d;
        ASSERT_TRUE(d.BeginRun(Voice(kVoiceModeG726_32, bigEndian != 0)));
        Bytes pkt = Rtp(bigEndian ? big : little, false, 0, 0);
        size_t metered = 0;
        ASSERT_TRUE(d.Push(pkt.data(), pkt.size(), true, &metered));
        const std::vector<SoundOut> out = PullAll(d);
        ASSERT_EQ(1u, out.size());
        ASSERT_EQ(160u, out[0].samples.size());
        pcm.push_back(out[0].samples);
    }
    EXPECT_EQ(pcm[0], pcm[1]);
}

}  // namespace
