/*
 * Runs the display loop end to end: H.264 streams from a test encoder, or JPEG frames, are written
 * into a CBufferConduit, and CAVDisplay decodes and shows them while the tests watch the counters
 * on ClientHandle and the snapshot files it writes. The fixture's Open sets up the conduit and
 * client and attaches the display, Start resets the decoder and starts the loop, and writes come
 * after that. TearDown stops the loop and requires the stop to take under a second. Saved
 * snapshots are decoded again with the MJPEG decoder and compared with the source pictures by
 * 16x16 block means or by PSNR.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "client/ClientHandle.h"
#include "codec/H264Decoder.h"
#include "codec/MjpegDecoder.h"
#include "conduit/CBufferConduit.h"
#include "display/CAVDisplay.h"
#include "platform/Tick.h"
#include "record/Snapshot.h"
#include "support/display_h264_stream.h"
#include "support/snapshot_replay_fixtures.h"
#include "support/wait_for.h"

namespace kavro {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Encode;
using test::Stream;

using test::WaitFor;

// A path that cannot be opened gives an empty vector, since the stream iterator then starts at
// end.
Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// True only if the file can be opened for reading.
bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// Largest difference between the 16x16 block means of a decoded JPEG file's luma and `luma`.
int MaxBlockMeanDiff(const Bytes& jpeg, const Bytes& luma, int width, int height) {
    MjpegDecCreateRecord rec = MakeMjpegDecCreateRecord(width, height);
    MjpegDecoder* dec = HiMJPEGDecCreate(&rec);
    // 1000 is far above any real block difference (at most 255), so a failed decoder fails every
    // `< 8` check.
    if (!dec) return 1000;
    DecodedPicture p;
    int worst = 1000;
    // A picture that does not decode, or decodes at another size, keeps the 1000 result.
    if (HiMJPEGDecFrame(dec, jpeg.data(), uint32_t(jpeg.size()), 0, &p, 0) == kMjpegDecPicture &&
        p.width == width && p.height == height) {
        worst = 0;
        // Only whole 16x16 blocks are compared; 176x144 and 352x288 both split into whole blocks.
        for (int by = 0; by + 16 <= height; by += 16)
            for (int bx = 0; bx + 16 <= width; bx += 16) {
                int a = 0, b = 0;
                for (int y = by; y < by + 16; ++y)
                    for (int x = bx; x < bx + 16; ++x) {
                        // The decoded plane is read through its stride, while `luma` is packed at
                        // exactly `width` bytes a row.
                        a += p.y[y * p.yStride + x];
                        b += luma[size_t(y) * width + x];
                    }
                // Each sum covers 256 pixels, so dividing the difference gives the difference of
                // means; for example, a - b = 2048 gives 8.
                worst = std::max(worst, std::abs(a - b) / 256);
            }
    }
    HiMJPEGDecDestroy(dec);
    return worst;
}

class DisplayLoop : public ::testing::Test {
protected:
    // Must run before Start, RequestSnapshot or any write. `frameMode` selects whether each Write
    // is kept as one frame; the replay tests pass false and write the whole stream at once.
    void Open(bool frameMode, uint8_t payloadType = 96) {
        // Reserves 8 << 20 = 8 MiB for the conduit.
        ASSERT_TRUE(conduit_.Init(8 << 20, 0, 0, frameMode ? 1 : 0));
        client_.videoConduit = &conduit_;
        client_.viewOn = 1;
        client_.videoWnd = 0;
        // Defaults to 96 for the H.264 tests; the JPEG test passes 26.
        client_.videoPayloadType = payloadType;
        client_.videoWidth = 176;
        client_.videoHeight = 144;
        client_.streamBitRate = 512;
        display_.Attach(&client_, nullptr);
    }
    void Start() {
        // ResetDecoder must report 1 and Start 0 before any data is written.
        ASSERT_EQ(display_.ResetDecoder(), 1);
        ASSERT_EQ(display_.Start(), 0);
    }
    // Writes units [from, to), clamped to the stream's length, with one Write each. A failing
    // ASSERT returns only from this helper, not from the test.
    void WriteUnits(const Stream& s, size_t from, size_t to) {
        for (size_t i = from; i < to && i < s.units.size(); ++i)
            ASSERT_TRUE(conduit_.Write(s.units[i].data(), int(s.units[i].size()), 1));
    }
    void TearDown() override {
        // Stops even when the test has already stopped. The unsigned tick difference stays right
        // across a tick wrap.
        const uint32_t start = GetTick();
        display_.StopAndWait();
        EXPECT_LT(GetTick() - start, 1000u) << "stop took too long";
    }
    // Frames drawn so far, once the count has stayed put for `quietMs`.
    uint32_t SettledFrameCount(uint32_t quietMs = 300) {
        uint32_t n = client_.frameCount;
        // Returns only after two reads `quietMs` apart agree, so it takes at least one `quietMs`
        // and keeps waiting while pictures are still arriving.
        for (;;) {
            SleepMs(quietMs);
            const uint32_t m = client_.frameCount;
            if (m == n) return n;
            n = m;
        }
    }

    ClientHandle client_;
    CBufferConduit conduit_;
    CAVDisplay display_;
    fixtures::TempDir dir_;
};

TEST_F(DisplayLoop, LiveH264ShowsEveryPictureAndClampsFps) {
    const Stream s = Encode(176, 144, 10, 5, 24, 0);
    if (s.units.empty()) GTEST_SKIP() << "no H.264 encoder";
    ASSERT_EQ(s.units.size(), 10u);
    Open(true);
    // A request of 0 and a request of 50 must both end up at 30, and both passes must show all ten
    // pictures.
    for (int32_t fps : {0, 50}) {
        SCOPED_TRACE(fps);
        client_.fps = fps;
        client_.jitterFrames = 4;
        client_.frameCount = 0;
        Start();
        WriteUnits(s, 0, s.units.size());
        // Each whole frame ends a picture, so the last one shows without waiting for another.
        EXPECT_TRUE(WaitFor([&] { return client_.frameCount >= 10; })) << client_.frameCount;
        EXPECT_EQ(SettledFrameCount(), 10u);
        EXPECT_EQ(client_.fps.load(), 30);
        // The loop is expected to reset the jitter allowance to 0 for this live frame stream.
        EXPECT_EQ(client_.jitterFrames.load(), 0);
        EXPECT_EQ(client_.decodedWidth.load(), 176);
        EXPECT_EQ(client_.decodedHeight.load(), 144);
        EXPECT_EQ(client_.firstFrameShown.load(), 1);
        EXPECT_EQ(client_.displayBusy.load(), 0);
        EXPECT_EQ(conduit_.GetFrameCount(), 0);
        // Stops and empties the conduit so that the next pass calls Start on a fresh loop and
        // queue.
        display_.StopAndWait();
        conduit_.Reset();
    }
}

TEST_F(DisplayLoop, ViewOffDrainsAndReleasesTheDecoderWhichComesBackWithTheNextKeyPicture) {
    // Key pictures at 0, 4 and 8; each carries its parameter sets.
    const Stream s = Encode(176, 144, 12, 4, 24, 0);
    if (s.units.empty()) GTEST_SKIP() << "no H.264 encoder";
    client_.fps = 25;
    Open(true);
    Start();
    WriteUnits(s, 0, 4);
    // Waits for three pictures, then lets the count settle to whatever the four units produce.
    ASSERT_TRUE(WaitFor([&] { return client_.frameCount >= 3; }));
    const uint32_t shown = SettledFrameCount();

    // With view off, the loop must still drain the conduit, but it must draw nothing and must not
    // stay busy.
    client_.viewOn = 0;
    WriteUnits(s, 4, 6);  // key picture 4 and picture 5 are dropped unseen
    // An empty conduit shows that the dropped units were read and thrown away, not left waiting.
    ASSERT_TRUE(WaitFor([&] { return conduit_.GetFrameCount() == 0 && conduit_.GetDataSize() == 0; }));
    EXPECT_EQ(SettledFrameCount(), shown);
    EXPECT_EQ(client_.displayBusy.load(), 0);

    // A decoder kept through the gap would go on with 6 and 7; a new one has nothing to go on.
    client_.viewOn = 1;
    WriteUnits(s, 6, 8);
    ASSERT_TRUE(WaitFor([&] { return conduit_.GetFrameCount() == 0 && conduit_.GetDataSize() == 0; }));
    // Pictures 6 and 7 depend on the dropped key picture 4, so a freshly created decoder must show
    // nothing for them.
    EXPECT_EQ(SettledFrameCount(), shown);

    WriteUnits(s, 8, 12);
    // Key picture 8 restarts decoding; at least three of units 8 to 11 must appear.
    EXPECT_TRUE(WaitFor([&] { return client_.frameCount >= shown + 3; })) << client_.frameCount;
}

TEST_F(DisplayLoop, LargePictureReadInPiecesDecodesAsOneAndFeedsTheSnapshot) {
    const Stream s = Encode(352, 288, 3, 10, 6, 24);
    if (s.units.empty()) GTEST_SKIP() << "no H.264 encoder";
    // More than 2 x 16384 bytes means the key picture reaches the loop in pieces, which must be
    // joined before decoding.
    ASSERT_GT(s.units[0].size(), 2u * 16384) << "key picture must need three reads or more";
    client_.fps = 25;
    Open(true);
    client_.videoWidth = 352;
    client_.videoHeight = 288;
    const std::string path = dir_.Path("shots/first.jpg");
    // A snapshot may be requested before Start, and the first shown picture serves it.
    ASSERT_EQ(display_.RequestSnapshot(path.c_str()), 1);
    Start();
    WriteUnits(s, 0, 3);
    ASSERT_TRUE(WaitFor([&] { return client_.frameCount >= 2; }));
    // Three units can give at most three pictures, so no piece of the key picture counts as a
    // picture of its own.
    EXPECT_LE(SettledFrameCount(), 3u);
    EXPECT_EQ(client_.decodedWidth.load(), 352);
    ASSERT_TRUE(WaitFor([&] { return FileExists(path); }));
    const Bytes jpeg = ReadAll(path);
    ASSERT_GT(jpeg.size(), 4u);
    // Every JPEG file begins with the bytes 0xFF 0xD8.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    // The whole key picture went in: every part of the saved picture matches its source.
    EXPECT_LT(MaxBlockMeanDiff(jpeg, s.luma[0], 352, 288), 8);
}

// Planes of a picture, copied out of a decoder's record.
struct Planes {
    int width = 0, height = 0;
    Bytes y, u, v;
};

// Copies only the visible pixels row by row, dropping stride padding, so that pictures from
// different decoders compare byte for byte.
Planes CopyPlanes(const DecodedPicture& p) {
    Planes out;
    out.width = p.width;
    out.height = p.height;
    for (int i = 0; i < p.height; ++i)
        out.y.insert(out.y.end(), p.y + i * p.yStride, p.y + i * p.yStride + p.width);
    // Chroma is half the width and half the height of luma; odd sizes round down.
    for (int i = 0; i < p.height / 2; ++i) {
        out.u.insert(out.u.end(), p.u + i * p.uvStride, p.u + i * p.uvStride + p.width / 2);
        out.v.insert(out.v.end(), p.v + i * p.uvStride, p.v + i * p.uvStride + p.width / 2);
    }
    return out;
}

// PSNR in dB over whole planes, from the mean squared error se / size. For example, a mean squared
// error of 65 gives about 30 dB, the threshold used below.
double Psnr(const Bytes& a, const Bytes& b) {
    // A size mismatch or an empty plane gives 0, which fails every `>= 30` check.
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // Identical planes would divide by zero, so they report 99 instead.
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

TEST_F(DisplayLoop, SnapshotOfAnH264PictureMatchesTheDecodedPicture) {
    const Stream s = Encode(352, 288, 2, 10, 20, 6);
    if (s.units.empty()) GTEST_SKIP() << "no H.264 encoder";
    // The reference: the first picture as the decoder gives it.
    H264DecCreateRecord rec = MakeH264DecCreateRecord(352, 288, 512);
    H264Decoder* dec = Hi264DecCreate(&rec);
    ASSERT_NE(nullptr, dec);
    DecodedPicture pic;
    Planes reference;
    int32_t r =
        Hi264DecFrame(dec, s.units[0].data(), uint32_t(s.units[0].size()), 0, &pic, kH264DecEndOfPicture);
    // The first call passes the end-of-picture flag; later calls with no input drain the decoder
    // until it asks for more input or a picture has been copied.
    while (r != kH264DecNeedInput && reference.y.empty()) {
        if (r == kH264DecPicture) reference = CopyPlanes(pic);
        r = Hi264DecFrame(dec, nullptr, 0, 0, &pic, 0);
    }
    Hi264DecDestroy(dec);
    // Fails if draining produced no picture, since `reference` would still be empty.
    ASSERT_EQ(352, reference.width);

    client_.fps = 25;
    Open(true);
    const std::string path = dir_.Path("psnr.jpg");
    ASSERT_EQ(display_.RequestSnapshot(path.c_str()), 1);
    Start();
    WriteUnits(s, 0, 2);
    // Waits for both the file and a shown picture before reading the snapshot.
    ASSERT_TRUE(WaitFor([&] { return FileExists(path) && client_.frameCount >= 1; }));
    SettledFrameCount();
    const Bytes jpeg = ReadAll(path);
    MjpegDecCreateRecord jrec = MakeMjpegDecCreateRecord(352, 288);
    MjpegDecoder* jdec = HiMJPEGDecCreate(&jrec);
    ASSERT_NE(nullptr, jdec);
    ASSERT_EQ(kMjpegDecPicture, HiMJPEGDecFrame(jdec, jpeg.data(), uint32_t(jpeg.size()), 0, &pic, 0));
    const Planes shot = CopyPlanes(pic);
    HiMJPEGDecDestroy(jdec);
    ASSERT_EQ(352, shot.width);
    ASSERT_EQ(288, shot.height);
    EXPECT_GE(Psnr(reference.y, shot.y), 30.0);
    EXPECT_GE(Psnr(reference.u, shot.u), 30.0);
    EXPECT_GE(Psnr(reference.v, shot.v), 30.0);
}

TEST_F(DisplayLoop, SnapshotRequestsThatCannotBeTakenAreRefused) {
    Open(true);
    // Null, empty, over-long and unreachable paths must all be refused at once with 0, not on the
    // later write.
    EXPECT_EQ(display_.RequestSnapshot(nullptr), 0);
    EXPECT_EQ(display_.RequestSnapshot(""), 0);
    const std::string tooLong = dir_.Path(std::string(300, 'a') + ".jpg");
    EXPECT_EQ(display_.RequestSnapshot(tooLong.c_str()), 0);
    // A plain file used as a directory makes `blocker/x.jpg` impossible to create.
    const std::string blocker = dir_.Path("file");
    ASSERT_TRUE(fixtures::WriteFile(blocker, {1}));
    EXPECT_EQ(display_.RequestSnapshot((blocker + "/x.jpg").c_str()), 0);
}

TEST_F(DisplayLoop, RotatedSnapshotIsThePictureTurned) {
    const Stream s = Encode(176, 144, 3, 10, 12, 0);
    if (s.units.empty()) GTEST_SKIP() << "no H.264 encoder";
    client_.fps = 25;
    client_.rotate180 = 1;
    Open(true);
    const std::string path = dir_.Path("turned.jpg");
    ASSERT_EQ(display_.RequestSnapshot(path.c_str()), 1);
    Start();
    WriteUnits(s, 0, 3);
    ASSERT_TRUE(WaitFor([&] { return FileExists(path) && client_.frameCount >= 1; }));
    // Reversing a packed plane is the same as turning it by 180 degrees: pixel (x, y) at y*w + x
    // lands at (h-1-y)*w + (w-1-x), which is size - 1 minus its index.
    Bytes turned(s.luma[0].rbegin(), s.luma[0].rend());
    SettledFrameCount();
    EXPECT_LT(MaxBlockMeanDiff(ReadAll(path), turned, 176, 144), 8);
}

// Pictures are predicted from earlier ones: turning a picture must not touch what the decoder keeps.
TEST_F(DisplayLoop, RotationLeavesLaterPicturesIntact) {
    const Stream s = Encode(176, 144, 5, 10, 12, 0);
    if (s.units.empty()) GTEST_SKIP() << "no H.264 encoder";
    client_.fps = 25;
    client_.rotate180 = 1;
    Open(true);
    Start();
    WriteUnits(s, 0, 4);
    ASSERT_TRUE(WaitFor([&] { return client_.frameCount >= 4; }));
    // The request comes after four pictures, so picture five serves it. Picture five is predicted
    // from pictures that were turned before being shown, and it only matches its source if the
    // turning did not change what the decoder keeps.
    const std::string path = dir_.Path("fifth.jpg");
    ASSERT_EQ(display_.RequestSnapshot(path.c_str()), 1);
    WriteUnits(s, 4, 5);
    ASSERT_TRUE(WaitFor([&] { return FileExists(path) && client_.frameCount >= 5; }));
    SettledFrameCount();
    Bytes turned(s.luma[4].rbegin(), s.luma[4].rend());
    EXPECT_LT(MaxBlockMeanDiff(ReadAll(path), turned, 176, 144), 8);
}

class DisplayReplay : public DisplayLoop {
protected:
    void OpenReplay() {
        // Stream mode: the whole file is written in one go, and the loop splits it itself.
        Open(false);
        client_.isFile = 1;
        client_.fps = 25;
        client_.pacing.fps = 0;  // as fast as decoding goes
    }
};

TEST_F(DisplayReplay, StepShowsExactlyOnePictureAndPausedSnapshotIsServed) {
    const Stream s = Encode(176, 144, 10, 5, 20, 16);
    if (s.units.empty()) GTEST_SKIP() << "no H.264 encoder";
    OpenReplay();
    // Pause mode 2 shows one picture, then shows one more each time `replayStep` is set, and
    // clears the flag itself.
    client_.replayPause = 2;
    Start();
    const Bytes all = s.All();
    ASSERT_TRUE(conduit_.Write(all.data(), int(all.size()), 0));
    ASSERT_TRUE(WaitFor([&] { return client_.frameCount >= 1; }));
    EXPECT_EQ(SettledFrameCount(), 1u);
    for (uint32_t step = 2; step <= 4; ++step) {
        client_.replayStep = 1;
        ASSERT_TRUE(WaitFor([&] { return client_.frameCount >= step; }));
        EXPECT_EQ(SettledFrameCount(), step);
        EXPECT_EQ(client_.replayStep.load(), 0);
    }

    const std::string path = dir_.Path("paused.jpg");
    ASSERT_EQ(display_.RequestSnapshot(path.c_str()), 1);
    // While paused, the snapshot is served from the picture on screen (the fourth, `luma[3]`)
    // without advancing the count.
    EXPECT_TRUE(WaitFor([&] { return FileExists(path); }, 2000));
    EXPECT_EQ(client_.frameCount.load(), 4u);
    EXPECT_LT(MaxBlockMeanDiff(ReadAll(path), s.luma[3], 176, 144), 8);

    // Clearing the pause lets the rest of the stream play on from where it stopped.
    client_.replayPause = 0;
    EXPECT_TRUE(WaitFor([&] { return client_.frameCount >= 9; })) << client_.frameCount;
}

TEST_F(DisplayReplay, PauseHoldsUntilPlayAgain) {
    const Stream s = Encode(176, 144, 6, 5, 20, 16);
    if (s.units.empty()) GTEST_SKIP() << "no H.264 encoder";
    OpenReplay();
    client_.replayPause = 1;
    Start();
    const Bytes all = s.All();
    ASSERT_TRUE(conduit_.Write(all.data(), int(all.size()), 0));
    ASSERT_TRUE(WaitFor([&] { return client_.frameCount >= 1; }));
    EXPECT_EQ(SettledFrameCount(), 1u);
    client_.replayPause = 0;
    EXPECT_TRUE(WaitFor([&] { return client_.frameCount >= 5; })) << client_.frameCount;
}

TEST_F(DisplayReplay, StopIsPromptWhilePausedOrInALongPacingWait) {
    const Stream s = Encode(176, 144, 4, 5, 20, 16);
    if (s.units.empty()) GTEST_SKIP() << "no H.264 encoder";
    // Pause mode 1, pause mode 2, and a pacing wait: at fps 1 and speed -4, each picture is due
    // 1000 ms x 16 after the previous one.
    const struct {
        int32_t pause, fps, speed;
    } cases[] = {{1, 0, 0}, {2, 0, 0}, {0, 1, -4}};  // the last waits 16 s per picture
    OpenReplay();
    for (const auto& c : cases) {
        // Labels each case as 100, 200 and -4.
        SCOPED_TRACE(c.pause * 100 + c.speed);
        client_.replayPause = c.pause;
        client_.replaySpeed = c.speed;
        client_.pacing.fps = c.fps;
        client_.frameCount = 0;
        Start();
        const Bytes all = s.All();
        ASSERT_TRUE(conduit_.Write(all.data(), int(all.size()), 0));
        ASSERT_TRUE(WaitFor([&] { return client_.frameCount >= 1; }));
        // Gives the loop time to enter its pause or pacing wait before the stop.
        SleepMs(50);
        const uint32_t start = GetTick();
        display_.StopAndWait();
        EXPECT_LT(GetTick() - start, 1000u);
        EXPECT_FALSE(display_.IsRunning());
        conduit_.Reset();
    }
}

TEST_F(DisplayLoop, JpegFramesAreShownSnapshotsAreTheFrameAndBadFramesAreDropped) {
    // A JPEG frame made with the snapshot encoder from a synthetic picture.
    Bytes y(176 * 144), u(88 * 72, 90), v(88 * 72, 160);
    // A horizontal luma ramp from 40 to 215 with flat chroma, so that a bad decode would show up
    // as a clear mismatch.
    for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i % 176 + 40);
    DecodedPicture pic;
    pic.y = y.data();
    pic.u = u.data();
    pic.v = v.data();
    pic.width = 176;
    pic.height = 144;
    pic.yStride = 176;
    pic.uvStride = 88;
    const std::string source = dir_.Path("source.jpg");
    // The snapshot writer itself builds the JPEG frame fed to the loop.
    ASSERT_TRUE(TakeSnapshot(source.c_str(), pic));
    const Bytes frame = ReadAll(source);
    ASSERT_GT(frame.size(), 100u);

    client_.fps = 50;
    Open(true, 26);
    Start();
    // The first 100 bytes hold headers but no picture, so this frame must be dropped without
    // serving the snapshot.
    const Bytes garbage(frame.begin(), frame.begin() + 100);  // headers only
    const std::string path = dir_.Path("jpeg/shot.jpg");
    ASSERT_EQ(display_.RequestSnapshot(path.c_str()), 1);
    ASSERT_TRUE(conduit_.Write(garbage.data(), int(garbage.size()), 1));
    ASSERT_TRUE(WaitFor([&] { return conduit_.GetFrameCount() == 0; }));
    SleepMs(100);
    EXPECT_FALSE(FileExists(path)) << "a frame that does not decode served the snapshot";

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(conduit_.Write(frame.data(), int(frame.size()), 1));
    ASSERT_TRUE(WaitFor([&] { return FileExists(path) && conduit_.GetFrameCount() == 0; }));
    SleepMs(100);
    // The snapshot is the received JPEG frame byte for byte, not a picture encoded again.
    EXPECT_EQ(ReadAll(path), frame);
    // Unlike H.264, a JPEG stream keeps the requested 50 fps rather than being clamped to 30.
    EXPECT_EQ(client_.pacing.fps.load(), 50);  // taken as it is
    EXPECT_EQ(client_.fps.load(), 50);
    EXPECT_EQ(client_.frameCount.load(), 0u);  // JPEG pictures are not counted
    EXPECT_EQ(client_.displayBusy.load(), 0);
}

}  // namespace
}  // namespace kavro
