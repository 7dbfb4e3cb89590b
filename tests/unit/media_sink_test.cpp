/*
 * Drives MediaSink through VideoPacket and AudioPacket with hand-built RTP packets. Each test then
 * checks where the output lands: the video or audio CBufferConduit, the client's counters, and the
 * record file written through the source's recorder. ReadChunks parses a finished record file
 * directly, from kRecordChunksOffset up to the index mark. The H.265 test instead reads the file
 * back with RecordFileReader, both with and without its trailer. Each test configures its
 * depacketizer before sending, starts recording before the first packet, and stops recording
 * before reading the file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/ClientHandle.h"
#include "codec/VoiceEngine.h"
#include "conduit/CBufferConduit.h"
#include "record/RecordFormat.h"
#include "record/RecordFileReader.h"
#include "source/CAVSource.h"
#include "source/MediaChunkHeader.h"
#include "source/MediaSink.h"
#include "support/temp_dir.h"

using namespace kavro;
using Bytes = std::vector<uint8_t>;

namespace {

class TestSource : public CAVSource {
public:
    int Init() override { return 1; }
    void Release() override {}
    int Run() override { return 0; }
    int Stop() override { return StopAndWait(); }
};

// Same fixed 12-byte layout as a plain RTP header, with the SSRC left at zero. The payload type
// defaults to 96 and the sequence number to 0.
Bytes Rtp(const Bytes& payload, bool marker, uint32_t timestamp = 0, uint8_t pt = 96, uint16_t seq = 0) {
    Bytes p(12, 0);
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes Body(size_t length, uint8_t seed) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    return b;
}

// One header byte ahead of the body, as an H.264 NAL unit has.
Bytes Nal(uint8_t header, size_t bodyLength, uint8_t seed) {
    Bytes n{header};
    const Bytes b = Body(bodyLength, seed);
    n.insert(n.end(), b.begin(), b.end());
    return n;
}

struct Chunk {
    MediaChunkHeader header;
    Bytes data;
};

// The chunks of a finished record file, walked from the fixed start of the chunk area.
std::vector<Chunk> ReadChunks(const std::string& path) {
    std::vector<Chunk> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    Bytes all;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + n);
    fclose(f);
    // Chunks begin at a fixed offset, so no index is needed to find the first one.
    size_t pos = kRecordChunksOffset;
    // Stops at the index mark, at a header that no longer fits, or at a chunk whose declared
    // length runs past the file. A cut-off file therefore yields only its complete chunks.
    while (pos + kMediaChunkHeaderSize <= all.size() &&
           memcmp(all.data() + pos, kIndexBeginMark, kIndexBeginMarkSize) != 0) {
        Chunk c;
        c.header = UnpackMediaChunkHeader(all.data() + pos);
        pos += kMediaChunkHeaderSize;
        if (pos + c.header.length > all.size()) break;
        c.data.assign(all.begin() + static_cast<long>(pos),
                      all.begin() + static_cast<long>(pos + c.header.length));
        pos += c.header.length;
        out.push_back(c);
    }
    return out;
}

Bytes ReadFrame(CBufferConduit& conduit) {
    Bytes f(0x200000);
    const int n = conduit.ReadFrame(f.data(), static_cast<int>(f.size()), nullptr, 100);
    // A failed read gives a negative n, which leaves an empty vector.
    f.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return f;
}

// The sink between a depacketizer and a client: conduits, counters and a recording.
class MediaSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's TempDir must have created a directory before the record path can point
        // into it.
        ASSERT_FALSE(dir.dir().empty());
        ASSERT_TRUE(video.Init(0x800000, 0, 8192, 1));
        ASSERT_TRUE(audio.Init(0x20000, 0, 8192, 0));
        client.fps = 25;
        client.videoWidth = 352;
        client.videoHeight = 288;
        source.client = &client;
        source.videoConduit = &video;
        source.audioConduit = &audio;
        path = dir.Path("clip.rec");
        snprintf(client.recordPath, sizeof client.recordPath, "%s", path.c_str());
    }
    VideoStreamConfig Config(uint8_t payloadType) {
        // Keeps client.videoPayloadType and the depacketizer's stream config on the same codec.
        client.videoPayloadType = payloadType;
        VideoStreamConfig c;
        c.payloadType = payloadType;
        c.fps = 25;
        c.jpegChunkType = kJpegChunkTypeUdp;
        return c;
    }

    kavro::test::TempDir dir{"kavro_sink"};
    ClientHandle client;
    CBufferConduit video, audio;
    TestSource source;
    // Declared after the client, the conduits and the source, so the pointers it receives refer to
    // members that are already constructed.
    MediaSink sink{&client, &video, &audio, &source};
    std::string path;
};

TEST_F(MediaSinkTest, H264PictureIsOneFrameAndOneChunkPerNalUnit) {
    RtpVideoDepacketizer d;
    ASSERT_TRUE(d.Prepare());
    d.BeginRun(Config(KAVRO_VIDEO_H264));
    ASSERT_EQ(1, source.StartRecord());
    // 0x67 and 0x68 are NRI 3 with types 7 (SPS) and 8 (PPS).
    const Bytes sps = Nal(0x67, 10, 1), pps = Nal(0x68, 4, 2), body0 = Body(300, 3), body1 = Body(120, 4);
    // 0x7C is an FU-A indicator (NRI 3, type 28). 0x85 sets the start bit with type 5, and 0x45
    // sets the end bit with type 5.
    const std::vector<Bytes> packets = {
        Rtp(sps, false),
        Rtp(pps, false),
        Rtp(Bytes{0x7C, 0x85}, false),  // an empty first fragment is filled below
        Rtp(Bytes{0x7C, 0x45}, true),
    };
    std::vector<Bytes> sent = packets;
    sent[2].insert(sent[2].end(), body0.begin(), body0.end());
    sent[3].insert(sent[3].end(), body1.begin(), body1.end());
    uint32_t now = 1000;
    for (size_t i = 0; i < sent.size(); ++i) {
        sink.VideoPacket(d, sent[i].data(), sent[i].size(), now);
        // The picture reaches the conduit with its last packet, not before.
        EXPECT_EQ(i == 3 ? 1 : 0, video.GetFrameCount()) << "after packet " << i;
        now += 40;
    }
    Bytes frame{0, 0, 1};
    frame.insert(frame.end(), sps.begin(), sps.end());
    frame.insert(frame.end(), {0, 0, 1});
    frame.insert(frame.end(), pps.begin(), pps.end());
    // The rebuilt IDR header takes 0x7C's NRI bits, 0x60, and type 5 from the FU header: 0x65.
    frame.insert(frame.end(), {0, 0, 1, 0x65});
    frame.insert(frame.end(), body0.begin(), body0.end());
    frame.insert(frame.end(), body1.begin(), body1.end());
    EXPECT_EQ(frame, ReadFrame(video));
    // The meter counts payload bytes without start codes: 11 + 5 + 302 + 122 = 440.
    EXPECT_EQ(sps.size() + pps.size() + 2 + body0.size() + 2 + body1.size(), client.byteCount.load());
    // SPS at 1000, end of the IDR at 1120: three frame times, six half frames.
    EXPECT_EQ(6, client.jitterFrames.load());
    EXPECT_EQ(1u, source.recorder.Normal().Index().size());  // the SPS chunk starts the key picture
    source.StopRecord();

    const std::vector<Chunk> chunks = ReadChunks(path);
    ASSERT_EQ(4u, chunks.size());
    // One chunk per NAL piece, typed by NAL type. The second IDR fragment's chunk holds only its
    // body, with no start code or header.
    const uint32_t types[] = {7, 8, 5, 5};
    const Bytes idrHead{0, 0, 1, 0x65};
    Bytes idrFirst = idrHead;
    idrFirst.insert(idrFirst.end(), body0.begin(), body0.end());
    // The SPS chunk is the first 3 + 11 bytes of the frame, and the PPS chunk the next 3 + 5.
    const Bytes datas[] = {Bytes(frame.begin(), frame.begin() + 3 + static_cast<long>(sps.size())),
                           Bytes(frame.begin() + 3 + static_cast<long>(sps.size()),
                                 frame.begin() + 6 + static_cast<long>(sps.size() + pps.size())),
                           idrFirst, body1};
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kChunkKindVideo, chunks[i].header.kind);
        EXPECT_EQ(types[i], chunks[i].header.type);
        EXPECT_EQ(352, chunks[i].header.width);
        EXPECT_EQ(288, chunks[i].header.height);
        EXPECT_EQ(datas[i], chunks[i].data);
    }
}

TEST_F(MediaSinkTest, H265AccessUnitOverOneChunkGoesOnInContinuationChunks) {
    RtpVideoDepacketizer d;
    ASSERT_TRUE(d.Prepare());
    d.BeginRun(Config(KAVRO_VIDEO_H265));
    client.videoWidth = 640;
    client.videoHeight = 360;
    ASSERT_EQ(1, source.StartRecord());
    // VPS, SPS, PPS in an aggregate; an IRAP picture larger than one chunk in fragments; a plain
    // picture.
    auto nal = [](uint8_t type, size_t length, uint8_t seed) {
        Bytes n{static_cast<uint8_t>(type << 1), 1};
        const Bytes b = Body(length, seed);
        n.insert(n.end(), b.begin(), b.end());
        return n;
    };
    const Bytes vps = nal(32, 20, 1), sps = nal(33, 30, 2), pps = nal(34, 6, 3), trail = nal(1, 400, 5);
    // kMaxChunkLength + 5000 body bytes push the key access unit past one chunk.
    const Bytes idr = nal(19, kMaxChunkLength + 5000, 9);
    uint16_t seq = 1;
    Bytes aggregate{48 << 1, 1};
    for (const Bytes* n : {&vps, &sps, &pps}) {
        aggregate.push_back(static_cast<uint8_t>(n->size() >> 8));
        aggregate.push_back(static_cast<uint8_t>(n->size()));
        aggregate.insert(aggregate.end(), n->begin(), n->end());
    }
    Bytes p = Rtp(aggregate, false, 0, 96, seq++);
    sink.VideoPacket(d, p.data(), p.size(), 0);
    // Bodies of up to 1400 bytes follow the two-byte header. The third byte carries the S bit on
    // the first piece, the E bit on the last, and type 19.
    for (size_t at = 2; at < idr.size(); at += 1400) {
        const size_t n = std::min<size_t>(1400, idr.size() - at);
        const bool last = at + n == idr.size();
        Bytes fu{static_cast<uint8_t>(49 << 1), 1,
                 static_cast<uint8_t>((at == 2 ? 0x80 : 0) | (last ? 0x40 : 0) | 19)};
        fu.insert(fu.end(), idr.begin() + static_cast<long>(at), idr.begin() + static_cast<long>(at + n));
        p = Rtp(fu, last, 0, 96, seq++);
        sink.VideoPacket(d, p.data(), p.size(), 0);
    }
    // 3600 ticks later, a new time stamp, with the marker closing this plain picture in the same
    // packet.
    p = Rtp(trail, true, 3600, 96, seq++);
    sink.VideoPacket(d, p.data(), p.size(), 0);
    Bytes key;
    for (const Bytes* n : {&vps, &sps, &pps, &idr}) {
        key.insert(key.end(), {0, 0, 0, 1});
        key.insert(key.end(), n->begin(), n->end());
    }
    Bytes tail{0, 0, 0, 1};
    tail.insert(tail.end(), trail.begin(), trail.end());
    ASSERT_EQ(2, video.GetFrameCount());
    EXPECT_EQ(key, ReadFrame(video));
    EXPECT_EQ(tail, ReadFrame(video));
    EXPECT_GT(client.byteCount.load(), idr.size());
    // The key picture alone is indexed.
    EXPECT_EQ(1u, source.recorder.Normal().Index().size());
    source.StopRecord();

    // Key chunk, its continuation, then the plain picture; replay joins them into the same stream.
    for (bool trailer : {true, false}) {
        SCOPED_TRACE(trailer ? "index from the trailer" : "index rebuilt by scanning");
        if (!trailer) {
            // Cut the trailer off, as a recording that was never stopped leaves it.
            RecordFileReader r;
            ASSERT_TRUE(r.Open(path.c_str()));
            // Removing the trailer forces the reader to rebuild its index by scanning the chunks.
            ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(r.ChunksEnd())));
        }
        RecordFileReader r;
        ASSERT_TRUE(r.Open(path.c_str()));
        EXPECT_EQ(trailer, r.IndexFromTrailer());
        EXPECT_EQ(KAVRO_VIDEO_H265, r.VideoPayloadType());
        ASSERT_EQ(1u, r.Index().size());
        EXPECT_EQ(RecordFileReader::kFirstChunk, r.Index()[0].offset);
        Bytes joined;
        std::vector<uint32_t> types;
        while (r.ReadChunk() == RecordFileReader::Read::kChunk) {
            types.push_back(r.Header().type());
            EXPECT_EQ(640, r.Header().width);
            joined.insert(joined.end(), r.Data(), r.Data() + r.DataSize());
        }
        EXPECT_EQ((std::vector<uint32_t>{kChunkTypeH265Key, kChunkTypeH265More, kChunkTypeH265}), types);
        Bytes expect = key;
        expect.insert(expect.end(), tail.begin(), tail.end());
        EXPECT_EQ(expect, joined);
    }
}

TEST_F(MediaSinkTest, JpegImageIsOneFrameAndOneKeyChunk) {
    RtpVideoDepacketizer d;
    ASSERT_TRUE(d.Prepare());
    d.BeginRun(Config(KAVRO_VIDEO_JPEG));
    ASSERT_EQ(1, source.StartRecord());
    // JPEG payload header: type-specific 0, fragment offset 0, type 1, Q 50, then width 44 and
    // height 36 in 8-pixel units (352 by 288). The scan data follows.
    Bytes payload{0, 0, 0, 0, 1, 50, 44, 36};
    const Bytes scan = Body(500, 7);
    payload.insert(payload.end(), scan.begin(), scan.end());
    // Payload type 26, with the marker bit, so this one packet is the whole image.
    const Bytes p = Rtp(payload, true, 0, 26);
    sink.VideoPacket(d, p.data(), p.size(), 0);
    const Bytes f = ReadFrame(video);
    // The frame holds more than the scan bytes alone, and the recorded chunk must equal it byte
    // for byte.
    ASSERT_GT(f.size(), scan.size());
    EXPECT_EQ(0u, client.byteCount.load()) << "the meter counts no JPEG";
    source.StopRecord();
    const std::vector<Chunk> chunks = ReadChunks(path);
    ASSERT_EQ(1u, chunks.size());
    EXPECT_EQ(kJpegChunkTypeUdp, chunks[0].header.type);
    EXPECT_EQ(f, chunks[0].data);
    EXPECT_EQ(1u, source.recorder.Normal().Index().size());
}

TEST_F(MediaSinkTest, SoundIsPlayedWhileOnAndAlwaysRecorded) {
    client.audioCodec = KAVRO_AUDIO_ALAW;
    RtpAudioDepacketizer d;
    AudioStreamConfig c;
    c.codec = KAVRO_AUDIO_ALAW;
    ASSERT_TRUE(d.BeginRun(c));
    ASSERT_EQ(1, source.StartRecord());
    const struct {
        size_t payload;
        int audioOn;
        int played;  // bytes expected in the conduit
    } cases[] = {{160, 1, 320}, {160, 0, 0}, {161, 1, 320}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        audio.Reset();
        client.audioOn = c.audioOn;
        Bytes payload(c.payload);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = VoiceLinearToAlaw(static_cast<int16_t>(i * 100));
        // Payload type 8 carries the A-law data.
        Bytes pkt = Rtp(payload, false, 0x01020304, 8);
        ASSERT_TRUE(sink.AudioPacket(d, pkt.data(), pkt.size(), 4242));
        EXPECT_EQ(4242u, client.lastAudioTick.load());
        EXPECT_EQ(c.played, audio.GetDataSize());
        if (c.played) {
            int16_t first[2];
            ASSERT_EQ(4, audio.Read(first, 4, nullptr, 10));
            EXPECT_EQ(VoiceAlawToLinear(payload[1]), first[1]);
        }
    }
    Bytes tiny(11, 0);
    // 11 bytes are short of an RTP header, so the packet is refused and lastAudioTick keeps its
    // earlier value.
    EXPECT_FALSE(sink.AudioPacket(d, tiny.data(), tiny.size(), 5000));
    EXPECT_EQ(4242u, client.lastAudioTick.load()) << "not a packet";
    EXPECT_EQ(0u, client.byteCount.load());
    source.StopRecord();
    const std::vector<Chunk> chunks = ReadChunks(path);
    // All three packets are recorded, including the one sent while audioOn was 0.
    ASSERT_EQ(3u, chunks.size());
    EXPECT_EQ(kChunkKindAudio, chunks[0].header.kind);
    EXPECT_EQ(1u, chunks[0].header.type);
    // 164 bytes are 4 bytes ahead of the 160 payload bytes.
    EXPECT_EQ(164u, chunks[0].data.size());
    EXPECT_EQ(0x01020304u, chunks[0].header.timestamp);
    EXPECT_EQ((Bytes{0x00, 0x01, 80, 0}), Bytes(chunks[0].data.begin(), chunks[0].data.begin() + 4));
    EXPECT_EQ(165u, chunks[2].data.size());  // an odd payload is recorded whole
    // Sound chunks add no index entries.
    EXPECT_EQ(0u, source.recorder.Normal().Index().size());
}

TEST_F(MediaSinkTest, AudioConduitKeepsABurstAndIsEmptiedWhenPlaybackFallsBehind) {
    client.audioCodec = KAVRO_AUDIO_ULAW;
    client.audioOn = 1;
    // A null source gives a sink that plays sound without recording it.
    MediaSink noRecord(&client, &video, &audio, nullptr);
    RtpAudioDepacketizer d;
    AudioStreamConfig c;
    c.codec = KAVRO_AUDIO_ULAW;
    ASSERT_TRUE(d.BeginRun(c));
    Bytes pkt;
    // Some servers send 128 ms of sound at once (six 160-byte packets and a 64-byte one): all
    // of it waits for the player.
    for (int i = 0; i < 7; ++i) {
        pkt = Rtp(Bytes(i < 6 ? 160 : 64, 0xFF), false, 0, 0);
        noRecord.AudioPacket(d, pkt.data(), pkt.size(), 0);
    }
    // 6 × 160 + 64 = 1024 μ-law bytes, doubled to 2048 bytes of samples, all kept.
    EXPECT_EQ(2048, audio.GetDataSize());
    // A backlog that keeps growing is dropped, so the sound never lags far behind.
    for (int i = 0; i < 20; ++i) {
        pkt = Rtp(Bytes(160, 0xFF), false, 0, 0);
        noRecord.AudioPacket(d, pkt.data(), pkt.size(), 0);
    }
    // Twenty more packets would add 6400 bytes, for 8448 in all. The bounds show the backlog was
    // cut to at most 4096 plus one packet's 320 bytes.
    EXPECT_LE(audio.GetDataSize(), 4096 + 320);
    EXPECT_LT(audio.GetDataSize(), 2048 + 20 * 320);
}

}  // namespace
