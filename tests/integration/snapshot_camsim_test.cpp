// Snapshots of live streams through the C interface, from the simulator and from GStreamer's
// server: an H.264 or H.265 picture is encoded to a JPEG file that decodes at the picture's size;
// a JPEG stream's snapshot is a received frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavro.h"
#include "support/camsim_process.h"
#include "support/e2e_gst_server.h"
#include "support/snapshot_replay_fixtures.h"
#include "support/source_live_client.h"

namespace {

using kavro::test::CamsimProcess;

// Reads the file in 64 KiB blocks; a file that cannot be opened yields an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

struct Luma {
    int width = 0, height = 0;
    double mean = 0, stddev = 0;
};

// Decodes one JPEG with the MJPEG decoder. The null packet after the data flushes the decoder, so
// its single frame can be received. Mean and standard deviation come from plane 0 only, and on
// failure *out is left as it was.
bool DecodeJpegLuma(const std::vector<uint8_t>& data, Luma* out) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!codec || data.empty()) return false;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = ctx && pkt && frame && avcodec_open2(ctx, codec, nullptr) == 0 &&
              av_new_packet(pkt, static_cast<int>(data.size())) == 0;
    if (ok) {
        memcpy(pkt->data, data.data(), data.size());
        ok = avcodec_send_packet(ctx, pkt) == 0 && avcodec_send_packet(ctx, nullptr) == 0 &&
             avcodec_receive_frame(ctx, frame) == 0;
    }
    if (ok) {
        out->width = frame->width;
        out->height = frame->height;
        double sum = 0, sq = 0;
        for (int i = 0; i < frame->height; ++i)
            for (int j = 0; j < frame->width; ++j) {
                // Rows are addressed by linesize, so any padding past the picture's width is
                // skipped.
                double v = frame->data[0][static_cast<ptrdiff_t>(i) * frame->linesize[0] + j];
                sum += v;
                sq += v * v;
            }
        // For example, 352 × 288 gives 101376 pixels.
        double n = static_cast<double>(frame->width) * frame->height;
        out->mean = sum / n;
        // The variance is E[v²] − mean², clamped at 0 so that rounding cannot produce the square
        // root of a negative number.
        out->stddev = std::sqrt(std::max(0.0, sq / n - out->mean * out->mean));
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return ok;
}

struct Case {
    const char* video;
    uint16_t transport;
    bool gstreamer = false;  // GStreamer's server (320 x 240) instead of the simulator (352 x 288)
};

class SnapshotCamsim : public ::testing::TestWithParam<Case> {
protected:
    // Each test starts the library and cleans it up on its own.
    void SetUp() override { ASSERT_EQ(1, KAVRO_Startup(0, 0, nullptr, 0)); }
    void TearDown() override { KAVRO_Cleanup(); }
};

TEST_P(SnapshotCamsim, CapturePictureWritesADecodableJpeg) {
    const Case c = GetParam();
    std::unique_ptr<CamsimProcess> sim;
    std::unique_ptr<kavro::test::GstRtspServerProcess> gst;
    // The braces zero every field left unset below.
    KAVRO_CLIENT_RECORD rec{};
    rec.transport = c.transport;
    rec.viewOn = 1;
    rec.channel = 1;
    if (c.gstreamer) {
        kavro::test::GstServerOptions o;
        o.video = c.video;
        gst = std::make_unique<kavro::test::GstRtspServerProcess>(o);
        if (!gst->SkipReason().empty()) GTEST_SKIP() << gst->SkipReason();
        ASSERT_TRUE(gst->Error().empty()) << gst->Error();
        snprintf(rec.address, sizeof rec.address, "127.0.0.1:%u/live", gst->Port());
    } else {
        sim =
            std::make_unique<CamsimProcess>(std::vector<std::string>{"--video", c.video, "--audio", "none"});
        ASSERT_TRUE(sim->Running());
        snprintf(rec.address, sizeof rec.address, "127.0.0.1:%u", sim->Port());
    }
    KAVRO_HANDLE h = KAVRO_ClientStart(&rec);
    ASSERT_NE(0u, h);
    // Up to 15 s is allowed for the client to reach state 0.
    ASSERT_TRUE(kavro::test::WaitUntil([&] { return KAVRO_GetClientState(h) == 0; }, 15000));

    kavro::fixtures::TempDir dir;
    // The capture must create the "shots" folder; the refusal loop below then uses that folder as
    // a non-regular target.
    const std::string path = dir.Path("shots/one.jpg");  // the folder does not exist yet
    std::vector<uint8_t> jpeg;
    // A request is served with the next picture shown; ask again until one lands.
    bool written = kavro::test::WaitUntil(
        [&] {
            // Every attempt issues a new request, waits up to 1 s for a non-empty file, and
            // accepts the result only if more than 4 bytes arrived. The whole retry loop is
            // bounded at 15 s.
            if (KAVRO_ClientCapturePicture(h, path.c_str()) != 1) return false;
            kavro::test::WaitUntil(
                [&] {
                    struct stat st {};
                    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
                },
                1000);
            jpeg = ReadFile(path);
            return jpeg.size() > 4;
        },
        15000);
    // What is not a regular file is refused with its reason and left as it was.
    ASSERT_EQ(0, mkfifo(dir.Path("pipe").c_str(), 0600));
    for (const std::string& other : {dir.Path("pipe"), dir.Path("shots")}) {
        SCOPED_TRACE(other);
        struct stat before {};
        // lstat is used so that a link is not followed; inode and mode are compared before and
        // after to show the target untouched.
        ASSERT_EQ(0, lstat(other.c_str(), &before));
        EXPECT_EQ(0, KAVRO_ClientCapturePicture(h, other.c_str()));
        char reason[256] = {};
        EXPECT_EQ(KAVRO_ERR_FILE, KAVRO_ClientGetLastError(h, reason, sizeof reason));
        EXPECT_EQ("snapshot " + other + ": exists and is not a regular file; left as it is",
                  std::string(reason));
        struct stat after {};
        ASSERT_EQ(0, lstat(other.c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
    }
    // The client is stopped before written is asserted, so a failed capture still stops it.
    EXPECT_EQ(1, KAVRO_ClientStop(h));
    ASSERT_TRUE(written);
    // FF D8 is the JPEG start-of-image marker.
    EXPECT_EQ(0xFF, jpeg[0]);
    EXPECT_EQ(0xD8, jpeg[1]);
    Luma luma;
    ASSERT_TRUE(DecodeJpegLuma(jpeg, &luma));
    EXPECT_EQ(c.gstreamer ? 320 : 352, luma.width);
    EXPECT_EQ(c.gstreamer ? 240 : 288, luma.height);
    EXPECT_GT(luma.stddev, 5.0) << "the moving test pattern is not a flat picture";
    // After ClientStop the handle is refused, just as handle 0 is below.
    EXPECT_EQ(0, KAVRO_ClientCapturePicture(h, path.c_str())) << "closed handle";
    EXPECT_EQ(0, KAVRO_ClientCapturePicture(0, path.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Streams, SnapshotCamsim,
                         ::testing::Values(Case{"h264", 0}, Case{"h264", 1}, Case{"jpeg", 0}, Case{"h265", 0},
                                           Case{"h265", 1}, Case{"h265-10", 1}, Case{"h265", 0, true},
                                           Case{"h265", 1, true}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             // '-' becomes '_' because test names allow only letters, digits and
                             // underscores; for example, "h265-10" on TCP becomes h265_10_tcp.
                             std::string name = std::string(i.param.gstreamer ? "gst_" : "") + i.param.video;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name + (i.param.transport ? "_tcp" : "_udp");
                         });

}  // namespace
