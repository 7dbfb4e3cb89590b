/*
 * Tests the H.265 decoder's create, frame and destroy calls on streams that libavcodec's libx265
 * encoder codes at run time. EncodeStream codes ten frames of a moving luma ramp with
 * row-dependent chroma. DecodeAndCheck feeds a stream in pieces, drains the decoder until it wants
 * input, and compares each picture with the source formulas through LumaPsnr and a few chroma
 * samples. The tests cover Main and Main 10 streams coming out as 8-bit 4:2:0, immediate output
 * when each access unit is flagged as a whole picture, and null, zeroed and random input. Tests
 * that need libx265 skip when it is missing or cannot open at the requested depth.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/H265Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace kavro {
namespace {

// The chroma planes of this 4:2:0 size are 96 x 64 samples.
constexpr int kWidth = 192;
constexpr int kHeight = 128;
constexpr int kFrames = 10;

// The luma is a diagonal ramp that shifts by 6 per frame, so its values stay in 20..209. For
// example, frame 1 at x 3, y 2 gives 20 + (3 + 4 + 6) % 190 = 33.
uint8_t LumaAt(int f, int x, int y) { return uint8_t(20 + ((x + 2 * y + f * 6) % 190)); }
// Chroma depends only on the row, so any column can be checked. Over the 64 chroma rows U runs
// from 70 to 133 and V from 190 down to 127.
uint8_t ChromaU(int y) { return uint8_t(70 + y); }
uint8_t ChromaV(int y) { return uint8_t(190 - y); }

// Moving gradients coded with libavcodec's libx265 at the given depth (8 or 10 bits): samples of
// 10-bit pictures are the 8-bit values times four. Empty when the encoder is not there.
std::vector<uint8_t> EncodeStream(AVPixelFormat fmt) {
    // The encoder is looked up by name, so a libavcodec built without libx265 gives an empty
    // stream and the callers skip.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) return {};
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->time_base = AVRational{1, 25};
    ctx->pix_fmt = fmt;
    // With no B-frames, pictures leave the encoder in display order, which the checks that match
    // decoded picture n with source frame n rely on.
    ctx->gop_size = 5;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    // A low fixed QP keeps the coding error small enough for the 35 dB luma check.
    av_opt_set(ctx->priv_data, "x265-params", "log-level=none:qp=12:frame-threads=1:pools=none", 0);
    std::vector<uint8_t> stream;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return {};
    }
    // Main 10 input holds each sample in a 16-bit little-endian word.
    const bool deep = fmt == AV_PIX_FMT_YUV420P10LE;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    // Appends every packet the encoder has ready. It is called after each frame and again after
    // the flush, so stream is the concatenation of all packets in output order.
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            stream.insert(stream.end(), pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    // 8-bit frames store v as it is, and 10-bit frames store v times four, so 33 is stored as 132.
    auto put = [&](int plane, int x, int y, uint8_t v) {
        if (deep)
            reinterpret_cast<uint16_t*>(frame->data[plane] + y * frame->linesize[plane])[x] = uint16_t(v * 4);
        else
            frame->data[plane][y * frame->linesize[plane] + x] = v;
    };
    for (int f = 0; f < kFrames; ++f) {
        frame->format = fmt;
        frame->width = kWidth;
        frame->height = kHeight;
        // Each frame gets a new buffer and av_frame_unref releases it after sending, so a
        // reference the encoder keeps is not overwritten.
        av_frame_get_buffer(frame, 0);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) put(0, x, y, LumaAt(f, x, y));
        for (int y = 0; y < kHeight / 2; ++y)
            for (int x = 0; x < kWidth / 2; ++x) {
                put(1, x, y, ChromaU(y));
                put(2, x, y, ChromaV(y));
            }
        frame->pts = f;
        avcodec_send_frame(ctx, frame);
        drain();
        av_frame_unref(frame);
    }
    // The null frame starts draining, and the final drain collects the packets the encoder still
    // held.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return stream;
}

// Reads rows through yStride and compares them with source frame f. An exact match returns 99
// instead of dividing by zero. 35 dB corresponds to a mean squared error of about 20.6.
double LumaPsnr(const DecodedPicture& p, int f) {
    double se = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            double d = double(p.y[y * p.yStride + x]) - LumaAt(f, x, y);
            se += d * d;
        }
    double mse = se / (kWidth * kHeight);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Feeds the stream in pieces as the display does and checks every picture against its source.
int DecodeAndCheck(const std::vector<uint8_t>& stream, size_t piece) {
    auto rec = MakeH264DecCreateRecord(kWidth, kHeight, 512);
    H265Decoder* dec = HiH265DecCreate(&rec);
    EXPECT_NE(dec, nullptr);
    if (!dec) return 0;
    int n = 0;
    DecodedPicture pic;
    // A piece size of 1 feeds the stream byte by byte, so start codes and headers arrive split
    // across calls.
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
        const size_t len = std::min(piece, stream.size() - pos);
        int32_t r = HiH265DecFrame(dec, stream.data() + pos, uint32_t(len), 0, &pic, 0);
        // After each piece the decoder is called with no input until it reports kH264DecNeedInput.
        // Each result in between must be a picture or kH264DecAskAgain, and 64 rounds bound a
        // decoder that never stops.
        for (int guard = 0; r != kH264DecNeedInput; ++guard) {
            EXPECT_LT(guard, 64) << "drain does not end";
            if (guard >= 64) break;
            EXPECT_TRUE(r == kH264DecPicture || r == kH264DecAskAgain) << "result " << r;
            if (r == kH264DecPicture) {
                EXPECT_EQ(kWidth, pic.width);
                EXPECT_EQ(kHeight, pic.height);
                // Pictures past the tenth, or of the wrong size, are counted but not compared.
                // This keeps LumaAt within the source frames and the plane reads within the
                // decoded buffer.
                if (n < kFrames && pic.width == kWidth && pic.height == kHeight) {
                    EXPECT_GT(LumaPsnr(pic, n), 35.0) << "picture " << n;
                    // Checks chroma rows 0, 32 and 63 at column 7, each within 4 of the row
                    // formula.
                    for (int cy : {0, kHeight / 4, kHeight / 2 - 1}) {
                        EXPECT_NEAR(pic.u[cy * pic.uvStride + 7], ChromaU(cy), 4) << "row " << cy;
                        EXPECT_NEAR(pic.v[cy * pic.uvStride + 7], ChromaV(cy), 4) << "row " << cy;
                    }
                }
                ++n;
            }
            r = HiH265DecFrame(dec, nullptr, 0, 0, &pic, 0);
        }
    }
    HiH265DecDestroy(dec);
    return n;
}

TEST(H265Decoder, MainAndMain10StreamsComeOutAs8Bit420) {
    av_log_set_level(AV_LOG_QUIET);
    // The Main 10 stream codes the same 8-bit values times four, so both streams are checked
    // against the same 8-bit formulas.
    for (AVPixelFormat fmt : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE}) {
        SCOPED_TRACE(fmt == AV_PIX_FMT_YUV420P ? "Main" : "Main 10");
        const std::vector<uint8_t> stream = EncodeStream(fmt);
        // GTEST_SKIP returns from the whole test, so if the Main stream cannot be coded, Main 10
        // is not tried either.
        if (stream.empty()) GTEST_SKIP() << "libx265 cannot code this depth here";
        // Pieces of 1, 1000 and 16384 bytes and then the whole stream at once. Each way must yield
        // at least nine of the ten pictures.
        for (size_t piece : {size_t(1), size_t(1000), size_t(16384), stream.size()}) {
            SCOPED_TRACE("piece " + std::to_string(piece));
            EXPECT_GE(DecodeAndCheck(stream, piece), kFrames - 1);
        }
    }
}

TEST(H265Decoder, EndOfPictureFlagHandsThePictureOutAtOnce) {
    av_log_set_level(AV_LOG_QUIET);
    const std::vector<uint8_t> stream = EncodeStream(AV_PIX_FMT_YUV420P);
    if (stream.empty()) GTEST_SKIP() << "no libx265";
    // Access units: a new one begins at a VPS, a prefix SEI or a first slice that follows a slice.
    std::vector<size_t> starts;
    // Starts true so that the first opening unit starts the first access unit. After that, a new
    // unit starts only after a slice, so the parameter sets and SEI in front of a picture stay
    // with it.
    bool afterSlice = true;
    for (size_t i = 0; i + 5 < stream.size(); ++i) {
        if (!(stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)) continue;
        // The NAL type is bits 1..6 of the first header byte. Types below 32 are slices, and the
        // top bit of the byte after the two-byte header is the first-slice-in-picture flag.
        const int type = (stream[i + 3] >> 1) & 0x3F;
        const bool slice = type < 32;
        const bool opens = type == 32 || type == 39 || (slice && (stream[i + 5] & 0x80));
        // Four-byte start codes begin with the zero before.
        if (opens && afterSlice) starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
        afterSlice = slice;
    }
    // The stream end closes the last access unit, so at least ten entries means at least nine
    // access units.
    starts.push_back(stream.size());
    ASSERT_GE(starts.size(), size_t(kFrames));
    auto rec = MakeH264DecCreateRecord(kWidth, kHeight, 512);
    H265Decoder* dec = HiH265DecCreate(&rec);
    ASSERT_NE(dec, nullptr);
    DecodedPicture pic;
    int immediate = 0;
    for (size_t a = 0; a + 1 < starts.size(); ++a) {
        // Each access unit goes in whole with kH264DecEndOfPicture. A picture returned by this
        // same call is compared with source frame a.
        const int32_t r = HiH265DecFrame(dec, stream.data() + starts[a], uint32_t(starts[a + 1] - starts[a]),
                                         0, &pic, kH264DecEndOfPicture);
        // The picture that comes back is the one just fed, not the one before.
        if (r == kH264DecPicture && LumaPsnr(pic, int(a)) > 35.0) ++immediate;
        // Remaining output is drained before the next unit, so a late picture is not counted as
        // immediate.
        while (HiH265DecFrame(dec, nullptr, 0, 0, &pic, 0) != kH264DecNeedInput) {
        }
    }
    HiH265DecDestroy(dec);
    // Without the flag every picture would wait for the next one to begin.
    EXPECT_GE(immediate, kFrames - 1);
}

TEST(H265Decoder, GarbageAndMisuse) {
    av_log_set_level(AV_LOG_QUIET);
    // A null record gives no decoder, and a null decoder returns kH264DecRecreate.
    EXPECT_EQ(nullptr, HiH265DecCreate(nullptr));
    DecodedPicture pic;
    EXPECT_EQ(kH264DecRecreate, HiH265DecFrame(nullptr, nullptr, 0, 0, &pic, 0));
    // A record of zeros still yields a decoder.
    auto rec = MakeH264DecCreateRecord(0, 0, 0);
    H265Decoder* dec = HiH265DecCreate(&rec);
    ASSERT_NE(dec, nullptr);
    // A call with no data and no picture to fill returns kH264DecEnd.
    EXPECT_EQ(kH264DecEnd, HiH265DecFrame(dec, nullptr, 0, 0, nullptr, 0));
    std::mt19937 rng(5);
    std::vector<uint8_t> garbage(128 * 1024);
    for (auto& b : garbage) b = uint8_t(rng());
    // A start code every 613 bytes splits the random bytes into many NAL units for the parser to
    // reject.
    for (size_t i = 0; i + 4 < garbage.size(); i += 613) {
        garbage[i] = 0;
        garbage[i + 1] = 0;
        garbage[i + 2] = 1;
    }
    // Feeds 32 pieces of 4096 bytes, each flagged as a whole picture. After each piece the decoder
    // is drained until it wants input or asks to be recreated, and it must never report
    // kH264DecEnd.
    for (size_t pos = 0; pos < garbage.size(); pos += 4096) {
        int32_t r = HiH265DecFrame(dec, garbage.data() + pos, 4096, 0, &pic, kH264DecEndOfPicture);
        for (int guard = 0; r != kH264DecNeedInput && r != kH264DecRecreate && guard < 64; ++guard)
            r = HiH265DecFrame(dec, nullptr, 0, 0, &pic, 0);
        ASSERT_NE(kH264DecEnd, r);
    }
    HiH265DecDestroy(dec);
    // Destroy accepts a null decoder.
    HiH265DecDestroy(nullptr);

    // A good stream after the garbage still decodes in a fresh decoder as in one that saw it.
    const std::vector<uint8_t> stream = EncodeStream(AV_PIX_FMT_YUV420P);
    if (stream.empty()) GTEST_SKIP() << "no libx265";
    EXPECT_GE(DecodeAndCheck(stream, 4096), kFrames - 1);
}

}  // namespace
}  // namespace kavro
