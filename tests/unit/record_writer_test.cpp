/*
 * Exercises the recorder end to end: header and chunk-header packing, then recordings made through
 * a minimal CAVSource whose chunks go in by WriteChunk and come back out through Parse, a reader
 * that walks the file as a player would. RecordTest gives each test a fresh temporary directory
 * and a described client, and routes window messages to CountStops so tests can count the stop
 * notifications the host would see. TearDown stops both recordings before deleting the directory,
 * so every file is finished first. The full-disk test runs in a forked child with a file-size
 * limit and checks the result from the parent.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/Library.h"
#include "api/Notification.h"
#include "client/ClientHandle.h"
#include "platform/Tick.h"
#include "record/MediaChunk.h"
#include "record/RecordFileReader.h"
#include "record/RecordFormat.h"
#include "source/CAVSource.h"
#include "source/MediaChunkHeader.h"

using namespace kavro;

namespace {

using Bytes = std::vector<uint8_t>;

// A source that does nothing of its own: Run only idles until stopRequested, and Stop goes through
// StopAndWait, whose handling of open recordings StopAndWaitEndsActiveRecordingsOnly checks.
class TestSource : public CAVSource {
public:
    int Init() override { return 1; }
    void Release() override {}
    int Run() override {
        while (!stopRequested) SleepMs(1);
        return 0;
    }
    int Stop() override { return StopAndWait(); }
};

// Stops as the host learns of them (6/1 and 6/3): the recorder also stops a recording on its
// own (duration reached, disk full), so the count comes from what the host is told.
std::atomic<int> g_recordStops{0};
std::atomic<int> g_alarmRecordStops{0};
// Installed as the window poster; it counts only the two record-stop arguments, ignores every
// other message and reports each post as delivered.
bool CountStops(uint32_t, uint32_t, int32_t code, int32_t argument) {
    if (code == KAVRO_CODE_RECORD && argument == KAVRO_RECORD_STOPPED) ++g_recordStops;
    if (code == KAVRO_CODE_RECORD && argument == KAVRO_ALARM_RECORD_STOPPED) ++g_alarmRecordStops;
    return true;
}

// Returns an empty vector when the file cannot be opened, which lets tests check that a file was
// never created.
Bytes ReadAll(const std::string& path) {
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Byte i is seed + 13·i modulo 256, so chunks fed with different seeds differ, and the full-disk
// test can rebuild the expected content from a chunk's length and position alone.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

// The offset is that of the chunk's header, which is what an index entry points at.
struct ParsedChunk {
    uint64_t offset;
    MediaChunkHeader header;
    Bytes data;
};

// Reads a record file back the way a player would: magic, header, chunks up to the trailer
// that the count at its end locates, then the index.
struct ParsedRecord {
    bool ok = false;
    std::string error;
    RecordFileHeader header;
    std::vector<ParsedChunk> chunks;
    std::vector<RecordIndexEntry> index;
    Bytes reserved;  // the reserved bytes of each entry
};

// The layout it walks: the magic, the packed file header, chunks from kRecordChunksOffset, then
// BEGININDEX, 16-byte entries, a little-endian 32-bit count and ENDINDEX. Every failure returns
// the partly filled result with ok false and a reason.
ParsedRecord Parse(const Bytes& f) {
    ParsedRecord r;
    auto fail = [&](const std::string& e) {
        r.error = e;
        return r;
    };
    // The smallest valid file is the header plus an empty trailer; the empty-index test shows that
    // trailer as 22 bytes.
    if (f.size() < kRecordChunksOffset + kIndexTrailerFixedSize) return fail("file too short");
    if (memcmp(f.data(), "Tessaravine", 11) != 0) return fail("bad magic");
    r.header = UnpackRecordFileHeader(f.data() + 11);
    // Offsets 6 through 26 of the packed header must all be zero.
    for (size_t i = 6; i < 27; ++i) {
        if (f[11 + i] != 0) return fail("header byte " + std::to_string(i) + " not zero");
    }
    if (memcmp(f.data() + f.size() - 8, "ENDINDEX", 8) != 0) return fail("no ENDINDEX");
    // The count just before ENDINDEX fixes where the trailer begins: with the 22-byte fixed part,
    // a 200-byte file holding two entries has BEGININDEX at 200 − 22 − 32 = 146.
    uint32_t n = GetLe32(f.data() + f.size() - 12);
    uint64_t trailer = f.size() - kIndexTrailerFixedSize - uint64_t{16} * n;
    if (trailer < kRecordChunksOffset) return fail("count too large");
    if (memcmp(f.data() + trailer, "BEGININDEX", 10) != 0) return fail("no BEGININDEX where the count says");
    uint64_t pos = kRecordChunksOffset;
    // Chunks must fill the span up to the trailer exactly; a header or payload crossing into it
    // fails the parse.
    while (pos < trailer) {
        if (pos + kMediaChunkHeaderSize > trailer) return fail("chunk header runs into trailer");
        ParsedChunk c;
        c.offset = pos;
        c.header = UnpackMediaChunkHeader(f.data() + pos);
        pos += kMediaChunkHeaderSize;
        if (pos + c.header.length > trailer) return fail("chunk data runs into trailer");
        c.data.assign(f.begin() + static_cast<long>(pos),
                      f.begin() + static_cast<long>(pos + c.header.length));
        pos += c.header.length;
        r.chunks.push_back(std::move(c));
    }
    for (uint32_t i = 0; i < n; ++i) {
        // Entries start after the 10 bytes of BEGININDEX; the first 12 bytes of each are unpacked,
        // the last 4 are collected into reserved.
        const uint8_t* e = f.data() + trailer + 10 + 16 * i;
        r.index.push_back(UnpackIndexEntry(e));
        r.reserved.insert(r.reserved.end(), e + 12, e + 16);
    }
    r.ok = true;
    return r;
}

class RecordTest : public ::testing::Test {
protected:
    // The client values are read by the recorder when it writes headers; notifyWnd and notifier
    // are needed for stop notifications to reach the poster.
    void SetUp() override {
        char tmpl[] = "/tmp/kavro_rec_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        client.videoPayloadType = KAVRO_VIDEO_H264;
        client.audioCodec = KAVRO_AUDIO_G726_32;
        client.videoWidth = 0x10280;  // only the low half is stored
        client.videoHeight = 480;
        client.fps = 25;
        client.notifyWnd = 7;
        client.notifier = &LibraryNotifier();
        source.client = &client;
        g_recordStops = 0;
        g_alarmRecordStops = 0;
        // The previous poster is kept so TearDown can put it back.
        previousPoster = SetWindowPosterForTesting(&CountStops);
    }
    // Stopping both sides first finishes any file still open; a failing rm is reported as a test
    // failure.
    void TearDown() override {
        source.StopRecord();
        source.StopAlarmRecord();
        SetWindowPosterForTesting(previousPoster);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    // snprintf keeps at most 255 characters plus the terminator; StartRefusals writes the field
    // directly to get an unterminated path.
    void SetPath(char (&field)[256], const std::string& p) {
        snprintf(field, sizeof(field), "%s", p.c_str());
    }
    // A duration of 0 seconds means no limit, as the "no limit" case shows; the start tick is
    // taken just before starting.
    std::string StartNormal(const std::string& name, int seconds = 0) {
        std::string p = dir + "/" + name;
        SetPath(client.recordPath, p);
        client.recordStartTick = GetTick();
        client.recordDurationMs = seconds * 1000;
        EXPECT_EQ(1, source.StartRecord()) << p;
        return p;
    }
    std::string StartAlarm(const std::string& name, int seconds = 0) {
        std::string p = dir + "/" + name;
        SetPath(client.alarmRecordPath, p);
        client.alarmRecordStartTick = GetTick();
        client.alarmRecordDurationMs = seconds * 1000;
        EXPECT_EQ(1, source.StartAlarmRecord()) << p;
        return p;
    }
    void Feed(const MediaChunk& c) { source.WriteChunk(c); }

    std::string dir;
    ClientHandle client;
    TestSource source;
    WindowPoster previousPoster = nullptr;
};

}  // namespace

// Packs one header to a fixed byte image, then round-trips edge values of kind, type and length
// through pack and unpack.
TEST(MediaChunkHeaderFormat, PacksBitFieldsLittleEndian) {
    MediaChunkHeader h;
    h.kind = kChunkKindAudio;
    h.type = 6;
    h.length = 0x12345;
    h.width = 0x0280;
    h.height = 0x01E0;
    h.timestamp = 0xA1B2C3D4;
    uint8_t b[12];
    PackMediaChunkHeader(h, b);
    const uint8_t expect[12] = {0x19, 0x50, 0x34, 0x12, 0x80, 0x02, 0xE0, 0x01, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(0, memcmp(expect, b, 12));

    struct Case {
        uint32_t kind, type, length;
    } cases[] = {{0, 7, 0}, {0, 5, kMaxChunkLength}, {1, 1, 1}, {0, 10, 4096}, {1, 0x3FF, 0x80000}};
    for (const Case& c : cases) {
        MediaChunkHeader in;
        in.kind = c.kind;
        in.type = c.type;
        in.length = c.length;
        in.timestamp = c.length ^ 0x5555;
        PackMediaChunkHeader(in, b);
        EXPECT_EQ(0, b[0] & 2) << "bit 1 is always clear";
        MediaChunkHeader out = UnpackMediaChunkHeader(b);
        EXPECT_EQ(c.kind, out.kind);
        EXPECT_EQ(c.type, out.type);
        EXPECT_EQ(c.length, out.length);
        EXPECT_EQ(in.timestamp, out.timestamp);
    }
}

// The fps cases agree with taking the low 8 bits and storing 30 for 0 or anything above 30: 256
// becomes 0 and then 30, 257 becomes 1, −1 becomes 255 and then 30.
TEST(RecordFileFormat, HeaderAndFramesPerSecond) {
    struct {
        int32_t fps;
        uint8_t stored;
    } cases[] = {{0, 30}, {31, 30}, {25, 25}, {1, 1}, {30, 30}, {256, 30}, {257, 1}, {-1, 30}};
    for (auto& c : cases) EXPECT_EQ(c.stored, RecordFpsByte(c.fps)) << c.fps;

    RecordFileHeader h;
    h.videoPayloadType = KAVRO_VIDEO_JPEG;
    h.audioCodec = KAVRO_AUDIO_ULAW;
    h.width = 1280;
    h.height = 720;
    h.fps = 15;
    uint8_t b[28];
    // Prefilling with 0xCC makes any byte the packer leaves unwritten show up in the comparison.
    memset(b, 0xCC, sizeof(b));
    PackRecordFileHeader(h, b);
    const uint8_t expect[28] = {26, 2, 0x00, 0x05, 0xD0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0,
                                0,  0, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 15};
    EXPECT_EQ(0, memcmp(expect, b, 28));
}

TEST_F(RecordTest, H264RecordingReadsBackFieldByField) {
    std::string path = StartNormal("cam/1/clip.rec");  // folders are created on the way
    EXPECT_EQ(1, source.IsRecording());
    EXPECT_EQ(0, source.IsAlarmRecording());
    // Right after the start the file holds the magic and the file header and nothing else: 11 + 28
    // = 39 bytes.
    EXPECT_EQ(39u, source.recorder.Normal().Bytes());

    Bytes sps = Pattern(9, 1), pps = Pattern(5, 2), idr = Pattern(300, 3), slice = Pattern(40, 4);
    Bytes reserved23 = Pattern(6, 5), voice = {0x00, 0x01, 10, 0}, payload = Pattern(20, 6);
    // t0 and t1 bracket the writes; comparing unsigned differences from t0 stays correct if the
    // tick wraps in between.
    uint32_t t0 = GetTick();
    Feed(H264Chunk(7, sps.data(), 9));
    Feed(H264Chunk(8, pps.data(), 5));
    Feed(H264Chunk(5, idr.data(), 300));
    Feed(AudioChunk(6, 0xABCDEF01u, voice.data(), 4, payload.data(), 20));
    Feed(H264Chunk(1, slice.data(), 40));
    Feed(H264Chunk(23, reserved23.data(), 6));  // stored as type 7 but is no key picture
    Feed(H264Chunk(7, sps.data(), 9));
    uint32_t t1 = GetTick();
    // The index grows as key chunks are written: the two SPS chunks give two entries before the
    // stop.
    EXPECT_EQ(2u, source.recorder.Normal().Index().size());
    EXPECT_EQ(1, source.StopRecord());
    EXPECT_EQ(0, source.IsRecording());
    EXPECT_FALSE(source.recorder.Normal().IsOpen());

    Bytes file = ReadAll(path);
    ParsedRecord r = Parse(file);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(KAVRO_VIDEO_H264, r.header.videoPayloadType);
    EXPECT_EQ(KAVRO_AUDIO_G726_32, r.header.audioCodec);
    EXPECT_EQ(0x0280, r.header.width);
    EXPECT_EQ(480, r.header.height);
    EXPECT_EQ(25, r.header.fps);

    struct Expect {
        uint32_t kind, type;
        Bytes data;
    } expect[] = {{0, 7, sps},   {0, 8, pps},        {0, 5, idr}, {1, 6, {}},
                  {0, 1, slice}, {0, 7, reserved23}, {0, 7, sps}};
    // An audio chunk stores its voice part followed by its payload, 4 + 20 = 24 bytes under one
    // header.
    expect[3].data = voice;
    expect[3].data.insert(expect[3].data.end(), payload.begin(), payload.end());
    ASSERT_EQ(7u, r.chunks.size());
    for (size_t i = 0; i < 7; ++i) {
        const ParsedChunk& c = r.chunks[i];
        EXPECT_EQ(expect[i].kind, c.header.kind) << i;
        EXPECT_EQ(expect[i].type, c.header.type) << i;
        EXPECT_EQ(expect[i].data.size(), c.header.length) << i;
        EXPECT_EQ(expect[i].data, c.data) << i;
        if (c.header.kind == kChunkKindVideo) {
            EXPECT_EQ(0x0280, c.header.width) << i;
            EXPECT_EQ(480, c.header.height) << i;
            EXPECT_LE(c.header.timestamp - t0, t1 - t0) << "video time stamp is the tick of the write";
        } else {
            EXPECT_EQ(0xABCDEF01u, c.header.timestamp);
        }
    }
    ASSERT_EQ(2u, r.index.size());
    EXPECT_EQ(39u, r.index[0].offset);  // right behind the file header
    EXPECT_EQ(r.chunks[0].header.timestamp, r.index[0].timestamp);
    // The second entry points at the last SPS chunk and carries its time stamp.
    EXPECT_EQ(r.chunks[6].offset, r.index[1].offset);
    EXPECT_EQ(r.chunks[6].header.timestamp, r.index[1].timestamp);
    // Two entries with 4 reserved bytes each give 8 bytes, all zero.
    EXPECT_EQ(Bytes(8, 0), r.reserved);
    // The recorder's byte count covers the whole file, trailer included.
    EXPECT_EQ(file.size(), source.recorder.Normal().Bytes());
}

TEST_F(RecordTest, StopBeforeFirstKeyPictureWritesEmptyIndex) {
    std::string path = StartNormal("clip.rec");
    Bytes slice = Pattern(33, 9);
    Feed(H264Chunk(1, slice.data(), 33));
    source.StopRecord();
    Bytes file = ReadAll(path);
    // 39 bytes of header, 12 of chunk header, 33 of slice data and a 22-byte trailer with a count
    // of zero.
    ASSERT_EQ(39u + 12 + 33 + 22, file.size());
    const char tail[] = "BEGININDEX\0\0\0\0ENDINDEX";
    EXPECT_EQ(0, memcmp(tail, file.data() + 39 + 12 + 33, 22));
    ParsedRecord r = Parse(file);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.index.empty());
}

TEST_F(RecordTest, AlarmRecordingRunsBesideNormalWithItsOwnIndex) {
    client.videoPayloadType = KAVRO_VIDEO_JPEG;
    // An fps of 0 is stored as 30 in both files.
    client.fps = 0;
    std::string normal = StartNormal("n/clip.rec");
    Bytes f1 = Pattern(100, 1), f2 = Pattern(200, 2), f3 = Pattern(50, 3), voice = Pattern(8, 4);
    Feed(JpegChunk(kJpegChunkTypeUdp, f1.data(), 100));
    std::string alarm = StartAlarm("a/clip.rec");
    Feed(JpegChunk(kJpegChunkTypeUdp, f2.data(), 200));
    Feed(AudioChunk(1, 77, voice.data(), 8, nullptr, 0));
    Feed(JpegChunk(kJpegChunkTypeTcp, f3.data(), 50));
    EXPECT_EQ(1, source.StopAlarmRecord());
    EXPECT_EQ(1, source.IsRecording());
    Feed(JpegChunk(kJpegChunkTypeUdp, f1.data(), 100));
    EXPECT_EQ(1, source.StopRecord());

    ParsedRecord n = Parse(ReadAll(normal)), a = Parse(ReadAll(alarm));
    ASSERT_TRUE(n.ok) << n.error;
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(KAVRO_VIDEO_JPEG, n.header.videoPayloadType);
    EXPECT_EQ(30, n.header.fps);
    EXPECT_EQ(30, a.header.fps);
    // The normal file takes all five chunks (f1, f2, voice, f3, f1); the alarm file only the three
    // fed while it was open.
    ASSERT_EQ(5u, n.chunks.size());
    ASSERT_EQ(3u, a.chunks.size());
    EXPECT_EQ(f2, a.chunks[0].data);
    // A UDP JPEG frame is stored as type 10, a TCP one as type 7.
    EXPECT_EQ(10u, a.chunks[0].header.type);
    EXPECT_EQ(voice, a.chunks[1].data);
    EXPECT_EQ(7u, a.chunks[2].header.type);
    // Every JPEG frame is a key picture, in each file at its own offset.
    ASSERT_EQ(4u, n.index.size());
    ASSERT_EQ(2u, a.index.size());
    EXPECT_EQ(39u, a.index[0].offset);
    EXPECT_EQ(a.chunks[2].offset, a.index[1].offset);
    EXPECT_EQ(n.chunks[1].offset, n.index[1].offset);
    EXPECT_NE(n.index[1].offset, a.index[0].offset);
    // The same write carries the same time stamp into both files.
    EXPECT_EQ(n.chunks[1].header.timestamp, a.chunks[0].header.timestamp);
}

TEST_F(RecordTest, DurationLimitEndsRecordingAtNextVideoChunk) {
    struct Case {
        const char* name;
        int32_t durationMs;
        int32_t startOffsetMs;  // recordStartTick relative to now
        bool expires;
    } cases[] = {
        {"no limit", 0, -100000, false},
        {"within limit", 10000, -2000, false},
        {"past limit", 1000, -5000, true},
        {"start tick ahead", 1000, 5000, true},
    };
    Bytes video = Pattern(10, 1), audio = Pattern(12, 2);
    for (const Case& c : cases) {
        for (int alarmSide = 0; alarmSide < 2; ++alarmSide) {
            SCOPED_TRACE(std::string(c.name) + (alarmSide ? " (alarm)" : " (normal)"));
            std::string path = alarmSide ? StartAlarm("alarm.rec") : StartNormal("normal.rec");
            // Start tick and duration are overwritten after the start, so the limit is checked
            // against the client's fields when chunks arrive.
            uint32_t start = GetTick() + static_cast<uint32_t>(c.startOffsetMs);
            (alarmSide ? client.alarmRecordStartTick : client.recordStartTick) = start;
            (alarmSide ? client.alarmRecordDurationMs : client.recordDurationMs) = c.durationMs;
            auto active = [&] { return alarmSide ? source.IsAlarmRecording() : source.IsRecording(); };

            Feed(AudioChunk(1, 5, audio.data(), 12, nullptr, 0));  // audio never ends a recording
            EXPECT_EQ(1, active());
            Feed(H264Chunk(7, video.data(), 10));
            EXPECT_EQ(c.expires ? 0 : 1, active());
            // Read before the explicit stop of the running cases, so only a stop the recorder made
            // on its own is counted.
            int stops = alarmSide ? g_alarmRecordStops.load() : g_recordStops.load();
            if (!c.expires) (alarmSide ? source.StopAlarmRecord() : source.StopRecord());

            ParsedRecord r = Parse(ReadAll(path));
            ASSERT_TRUE(r.ok) << r.error;
            // When the limit has passed, the video chunk that ends the recording is not written:
            // only the audio chunk remains and there is no index entry.
            ASSERT_EQ(c.expires ? 1u : 2u, r.chunks.size());
            EXPECT_EQ(kChunkKindAudio, r.chunks[0].header.kind);
            EXPECT_EQ(c.expires ? 0u : 1u, r.index.size());
            EXPECT_EQ(c.expires ? 1 : 0, stops);
            g_recordStops = 0;
            g_alarmRecordStops = 0;
        }
    }
}

TEST_F(RecordTest, ExpiredSideStopsWhileTheOtherGoesOn) {
    std::string normal = StartNormal("normal.rec");
    std::string alarm = StartAlarm("alarm.rec", 1);
    // A 1-second alarm limit started 3 seconds ago: the first video chunk ends the alarm side
    // only, and the normal side keeps both chunks.
    client.alarmRecordStartTick = GetTick() - 3000;
    Bytes v = Pattern(10, 1);
    Feed(H264Chunk(1, v.data(), 10));
    EXPECT_EQ(1, source.IsRecording());
    EXPECT_EQ(0, source.IsAlarmRecording());
    Feed(H264Chunk(1, v.data(), 10));
    source.StopRecord();
    EXPECT_EQ(2u, Parse(ReadAll(normal)).chunks.size());
    ParsedRecord a = Parse(ReadAll(alarm));
    ASSERT_TRUE(a.ok) << a.error;
    // The alarm file is still finished with a valid trailer although no chunk reached it.
    EXPECT_TRUE(a.chunks.empty());
}

TEST_F(RecordTest, StartRefusals) {
    FILE* f = fopen((dir + "/file").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fclose(f);
    std::string tooLong = dir + "/" + std::string(300, 'x');
    struct Case {
        std::string path;
    } cases[] = {{""}, {"clip.rec"}, {dir + "/file/clip.rec"}, {dir + "/file/sub/clip.rec"}, {dir}};
    // Refused: an empty path, a relative one, a path under a regular file, one deeper below that
    // file, and the directory itself; nothing is left open.
    for (const Case& c : cases) {
        SetPath(client.recordPath, c.path);
        EXPECT_EQ(0, source.StartRecord()) << c.path;
        EXPECT_EQ(0, source.IsRecording()) << c.path;
        EXPECT_FALSE(source.recorder.Normal().IsOpen());
    }
    // A path filling the whole field has no terminator inside it: refused, nothing created.
    memset(client.recordPath, 'y', sizeof(client.recordPath));
    // The directory, a slash, then 'y' up to the end of all 256 bytes, so the field holds no
    // terminator.
    memcpy(client.recordPath, dir.c_str(), dir.size());
    client.recordPath[dir.size()] = '/';
    EXPECT_EQ(0, source.StartRecord());
    EXPECT_EQ(0, source.IsRecording());
    // Nothing may exist under the first 255 characters, the name a truncating reader would have
    // used.
    std::string cut(client.recordPath, 255);
    struct stat st;
    EXPECT_NE(0, stat(cut.c_str(), &st));

    // With no client both starts are refused.
    ClientHandle* saved = source.client;
    source.client = nullptr;
    EXPECT_EQ(0, source.StartRecord());
    EXPECT_EQ(0, source.StartAlarmRecord());
    source.client = saved;
}

// A second start returns 0 and leaves the first file open: the chunk goes into the first file, and
// the second path is never created.
TEST_F(RecordTest, SecondStartKeepsTheOpenFile) {
    std::string first = StartNormal("first.rec");
    SetPath(client.recordPath, dir + "/second.rec");
    EXPECT_EQ(0, source.StartRecord());
    Bytes v = Pattern(10, 1);
    Feed(H264Chunk(7, v.data(), 10));
    source.StopRecord();
    ParsedRecord r = Parse(ReadAll(first));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(1u, r.chunks.size());
    EXPECT_TRUE(ReadAll(dir + "/second.rec").empty());
}

// With nothing open, writes still report 1 but write no bytes, stops still succeed and no index
// entry appears.
TEST_F(RecordTest, NothingOpenMeansNothingWritten) {
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(1, source.WriteRecord(0, b, 4));
    EXPECT_EQ(1, source.WriteAlarmRecord(1, b, 4));
    EXPECT_EQ(0u, source.recorder.Normal().Bytes());
    EXPECT_EQ(0u, source.recorder.Alarm().Bytes());
    EXPECT_EQ(1, source.StopRecord());  // no file: still succeeds
    EXPECT_EQ(1, source.StopAlarmRecord());
    Feed(H264Chunk(7, b, 4));
    EXPECT_TRUE(source.recorder.Normal().Index().empty());
}

TEST_F(RecordTest, ChunkLengthLimit) {
    std::string path = StartNormal("big.rec");
    Bytes big(kMaxChunkLength + 1, 0x5A);
    Feed(H264Chunk(1, big.data(), kMaxChunkLength + 1));
    EXPECT_EQ(39u, source.recorder.Normal().Bytes());
    Feed(AudioChunk(1, 1, big.data(), 4, big.data(), kMaxChunkLength - 3));  // two parts over the limit
    EXPECT_EQ(39u, source.recorder.Normal().Bytes());
    // A chunk of exactly kMaxChunkLength is accepted and becomes the only chunk in the file.
    Feed(H264Chunk(1, big.data(), kMaxChunkLength));
    Feed(H264Chunk(1, nullptr, 10));  // no data behind a length: not recorded
    source.StopRecord();
    ParsedRecord r = Parse(ReadAll(path));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(1u, r.chunks.size());
    EXPECT_EQ(kMaxChunkLength, r.chunks[0].header.length);
}

// A start and stop with no recording open sends no stop notifications; a source stopped with one
// open ends it once and leaves its index.
TEST_F(RecordTest, StopAndWaitEndsActiveRecordingsOnly) {
    ASSERT_EQ(0, source.Start());
    EXPECT_EQ(0, source.Stop());
    EXPECT_FALSE(source.IsRunning());
    EXPECT_EQ(0, g_recordStops.load());
    EXPECT_EQ(0, g_alarmRecordStops.load());

    TestSource second;
    second.client = &client;
    SetPath(client.recordPath, dir + "/stop.rec");
    ASSERT_EQ(1, second.StartRecord());
    ASSERT_EQ(0, second.Start());
    Bytes v = Pattern(10, 1);
    second.WriteChunk(H264Chunk(7, v.data(), 10));
    EXPECT_EQ(0, second.Stop());
    EXPECT_EQ(1, g_recordStops.load());
    EXPECT_EQ(0, g_alarmRecordStops.load());
    ParsedRecord r = Parse(ReadAll(dir + "/stop.rec"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(1u, r.index.size());
}

// Letting the source go out of scope with both recordings open must still leave two complete files
// with their index.
TEST_F(RecordTest, DestroyedSourceLeavesCompleteFiles) {
    {
        TestSource s;
        s.client = &client;
        SetPath(client.recordPath, dir + "/n.rec");
        SetPath(client.alarmRecordPath, dir + "/a.rec");
        ASSERT_EQ(1, s.StartRecord());
        ASSERT_EQ(1, s.StartAlarmRecord());
        Bytes v = Pattern(10, 1);
        s.WriteChunk(H264Chunk(7, v.data(), 10));
    }
    for (const char* name : {"/n.rec", "/a.rec"}) {
        ParsedRecord r = Parse(ReadAll(dir + name));
        ASSERT_TRUE(r.ok) << name << ": " << r.error;
        EXPECT_EQ(1u, r.index.size()) << name;
    }
}

// A producer writes while the host starts and stops both recordings: every file must parse
// cleanly, with each index entry on the header of a key chunk.
TEST_F(RecordTest, StartStopWhileProducingKeepsFilesConsistent) {
    // Each round writes one key chunk, one other video chunk and one audio chunk whose time stamp
    // counts up.
    std::atomic<bool> done{false};
    std::thread producer([&] {
        Bytes key = Pattern(50, 1), other = Pattern(700, 2), voice = Pattern(24, 3);
        uint32_t n = 0;
        while (!done) {
            source.WriteChunk(H264Chunk(7, key.data(), 50));
            source.WriteChunk(H264Chunk(1, other.data(), 700));
            source.WriteChunk(AudioChunk(6, n++, voice.data(), 4, voice.data() + 4, 20));
            if (n % 16 == 0) std::this_thread::yield();
        }
    });
    std::vector<std::string> files;
    // The sleeps spread each start and stop across producer writes, so files open and close
    // between and during chunks.
    for (int i = 0; i < 20; ++i) {
        std::string n = dir + "/n" + std::to_string(i) + ".rec";
        std::string a = dir + "/a" + std::to_string(i) + ".rec";
        SetPath(client.recordPath, n);
        SetPath(client.alarmRecordPath, a);
        ASSERT_EQ(1, source.StartRecord());
        SleepMs(2);
        ASSERT_EQ(1, source.StartAlarmRecord());
        SleepMs(3);
        source.StopRecord();
        SleepMs(1);
        source.StopAlarmRecord();
        files.push_back(n);
        files.push_back(a);
    }
    done = true;
    producer.join();
    for (const std::string& p : files) {
        ParsedRecord r = Parse(ReadAll(p));
        ASSERT_TRUE(r.ok) << p << ": " << r.error;
        size_t keys = 0;
        for (const ParsedChunk& c : r.chunks) {
            if (c.header.kind == kChunkKindVideo && c.header.type == 7) ++keys;
        }
        // Equal counts show that no key chunk was left out of the index and no other chunk was
        // indexed.
        EXPECT_EQ(keys, r.index.size()) << p;
        // Offsets map to chunks so each entry can be checked to land on a chunk header.
        std::map<uint64_t, const ParsedChunk*> byOffset;
        for (const ParsedChunk& c : r.chunks) byOffset[c.offset] = &c;
        for (const RecordIndexEntry& e : r.index) {
            auto it = byOffset.find(e.offset);
            ASSERT_TRUE(it != byOffset.end()) << p << " entry at " << e.offset << " is no chunk header";
            EXPECT_EQ(7u, it->second->header.type) << p;
            EXPECT_EQ(it->second->header.timestamp, e.timestamp) << p;
        }
    }
}

namespace {

// A host that starts recording right after opening the client does so before the stream is
// described: the header must still carry the stream's values once media arrives.
TEST_F(RecordTest, HeaderTakesTheStreamValuesKnownAtTheFirstChunk) {
    // The stream is not yet described when both recordings start.
    client.videoPayloadType = KAVRO_VIDEO_NONE;
    client.audioCodec = KAVRO_AUDIO_NONE;
    client.videoWidth = 720;
    client.videoHeight = 576;
    const std::string normal = StartNormal("early.rec");
    const std::string alarm = StartAlarm("early-alarm.rec");
    client.videoPayloadType = KAVRO_VIDEO_H264;
    client.audioCodec = KAVRO_AUDIO_ALAW;
    client.videoWidth = 1280;
    client.videoHeight = 720;
    Bytes sps = Pattern(9, 1), idr = Pattern(100, 3);
    Feed(H264Chunk(7, sps.data(), 9));
    // Set after the first chunk, so it must not reach the header.
    client.videoWidth = 64;  // later changes no longer touch the header
    Feed(H264Chunk(5, idr.data(), 100));
    ASSERT_EQ(1, source.StopRecord());
    ASSERT_EQ(1, source.StopAlarmRecord());
    for (const std::string& path : {normal, alarm}) {
        SCOPED_TRACE(path);
        ParsedRecord r = Parse(ReadAll(path));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(KAVRO_VIDEO_H264, r.header.videoPayloadType);
        EXPECT_EQ(KAVRO_AUDIO_ALAW, r.header.audioCodec);
        EXPECT_EQ(1280, r.header.width);
        EXPECT_EQ(720, r.header.height);
        ASSERT_EQ(2u, r.chunks.size());
        EXPECT_EQ(sps, r.chunks[0].data);
        ASSERT_EQ(1u, r.index.size());
        // The first index entry at 39 shows the SPS chunk was the first written.
        EXPECT_EQ(39u, r.index[0].offset);
    }
}

}  // namespace

namespace {

// Window messages of a child process, for the full-disk test.
int32_t g_childRecordStops = 0;
// The child's own counter, checked there before it exits.
bool CountRecordStops(uint32_t, uint32_t, int32_t code, int32_t argument) {
    if (code == KAVRO_CODE_RECORD && argument == KAVRO_RECORD_STOPPED) ++g_childRecordStops;
    return true;
}

// Whole chunks from the first chunk offset up to `end`, or -1 when a chunk runs past it.
int WholeChunksUpTo(const Bytes& f, uint64_t end) {
    // Steps from header to header by each stored length; with 12-byte headers, two 100-byte chunks
    // end at 39 + 224 = 263, so an end of 263 gives 2 and an end of 200 gives −1.
    uint64_t pos = kRecordChunksOffset;
    int n = 0;
    while (pos < end) {
        if (pos + kMediaChunkHeaderSize > end) return -1;
        pos += kMediaChunkHeaderSize + UnpackMediaChunkHeader(f.data() + pos).length;
        if (pos > end) return -1;
        ++n;
    }
    return n;
}

}  // namespace

// A disk that fills up (a file-size limit in a child process stands in for it) ends the
// recording with 6/1 and leaves only whole chunks: with the index when the cut-off chunk left
// room for it, else without one, for the replay to find the key pictures by a scan.
TEST_F(RecordTest, AFullDiskEndsTheRecordingWithWholeChunks) {
    // The limit is small enough for both cases to reach it within the 1000 chunks the child feeds.
    constexpr rlim_t kLimit = 8192;
    const struct {
        const char* name;
        size_t lastChunk;  // size of the chunk fed once the file is past 5000 bytes
        bool trailer;
    } cases[] = {
        {"cut inside a large chunk: room for the index", 20000, true},
        {"cut inside a small chunk: no room for the index", 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + std::to_string(c.lastChunk) + ".rec";
        // Forking keeps the file-size limit and its failures out of the test process; the child
        // ends with _exit and reports through its exit code.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing
            // the child.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{kLimit, kLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
            // The child installs its own poster so it can count stops itself.
            SetWindowPosterForTesting(&CountRecordStops);
            client.notifyWnd = 7;
            client.notifier = &LibraryNotifier();
            StartNormal(std::to_string(c.lastChunk) + ".rec");
            // Chunks of 100 bytes (112 in the file) until the file passes 5000 bytes, then chunks
            // of the case's size; every fourth is type 7. In the first case 45 small chunks give
            // 39 + 45·112 = 5079 bytes, so the first 20000-byte chunk fails with 3113 bytes still
            // below the limit.
            for (int i = 0; i < 1000 && source.IsRecording(); ++i) {
                const size_t n = source.recorder.Normal().Bytes() > 5000 ? c.lastChunk : 100;
                const Bytes data = Pattern(n, static_cast<uint8_t>(i));
                Feed(H264Chunk(i % 4 == 0 ? 7 : 1, data.data(), static_cast<uint32_t>(n)));
            }
            if (source.IsRecording()) _exit(11);
            if (g_childRecordStops != 1) _exit(12);
            char reason[256];
            // The client's last error must be a file error whose text names the failed write.
            if (client.lastError.Get(reason, sizeof reason) != KAVRO_ERR_FILE ||
                std::string(reason).find("writing failed (file too large)") == std::string::npos)
                _exit(14);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(0, WEXITSTATUS(status))
            << "10: no limit, 11: still recording, 12: 6/1 count, 13: stop count, 14: reason";

        const Bytes f = ReadAll(path);
        ASSERT_GT(f.size(), kRecordChunksOffset);
        // No write may have left the file over the limit.
        EXPECT_LE(f.size(), kLimit);
        const ParsedRecord parsed = Parse(f);
        EXPECT_EQ(c.trailer, parsed.ok) << parsed.error;
        uint64_t chunksEnd = f.size();
        if (parsed.ok) {
            ASSERT_FALSE(parsed.chunks.empty());
            // With a trailer, the chunks end where the trailer starts: the 22-byte fixed part and
            // 16 bytes per entry before the end of the file.
            chunksEnd = f.size() - kIndexTrailerFixedSize - kIndexEntrySize * parsed.index.size();
            for (const RecordIndexEntry& e : parsed.index) {
                const auto it = std::find_if(parsed.chunks.begin(), parsed.chunks.end(),
                                             [&](const ParsedChunk& ch) { return ch.offset == e.offset; });
                ASSERT_NE(parsed.chunks.end(), it);
                EXPECT_EQ(7u, it->header.type);
            }
        } else {
            // Without a trailer the file must still end on a chunk boundary.
            EXPECT_GT(WholeChunksUpTo(f, f.size()), 0) << "the file ends inside a chunk";
        }
        // Every chunk holds what was fed, in order.
        uint64_t pos = kRecordChunksOffset;
        // Chunk i must hold Pattern(length, i), so no chunk was skipped or reordered before the
        // cut.
        for (int i = 0; pos < chunksEnd; ++i) {
            const MediaChunkHeader h = UnpackMediaChunkHeader(f.data() + pos);
            const Bytes want = Pattern(h.length, static_cast<uint8_t>(i));
            ASSERT_LE(pos + kMediaChunkHeaderSize + h.length, chunksEnd);
            ASSERT_TRUE(std::equal(want.begin(), want.end(),
                                   f.begin() + static_cast<long>(pos + kMediaChunkHeaderSize)))
                << "chunk " << i;
            pos += kMediaChunkHeaderSize + h.length;
        }
        // The reader must open both kinds of file, find key pictures even without a trailer, and
        // read to kEnd rather than stopping on an error.
        RecordFileReader reader;
        ASSERT_TRUE(reader.Open(path.c_str()));
        EXPECT_FALSE(reader.Index().empty());
        RecordFileReader::Read r;
        while ((r = reader.ReadChunk()) == RecordFileReader::Read::kChunk) {
        }
        EXPECT_EQ(RecordFileReader::Read::kEnd, r);
    }
}
