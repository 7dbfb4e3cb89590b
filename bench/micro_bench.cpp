// Small benchmarks of single pieces:
//   micro_bench conduit [SECONDS] [FRAME_BYTES]   two threads move frames through a conduit
//   micro_bench depack-h264 [PACKETS]             feeds prepared H.264 RTP packets (FU-A)
//   micro_bench depack-jpeg [PACKETS]             feeds prepared RTP/JPEG packets
//   micro_bench convert [SECONDS]                 720p/1080p picture to window pixels: the scaler at
//                                                 window sizes and at equal size beside xvidcore
//   micro_bench loopfilter FILE WxH               decodes an H.264 elementary stream with and without
//                                                 the loop filter: CPU of each, and the PSNR of the
//                                                 second against the first, both scaled to WxH
// The depacketizer modes are meant for callgrind with --toggle-collect on MediaSink::VideoPacket
// (the depacketizer and the sink's conduit write), so that only the per-packet work is counted
// (Ir / PACKETS).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "client/ClientHandle.h"
#include "codec/PictureScaler.h"
#include "conduit/CBufferConduit.h"
#include "display/PixelConversion.h"
#include "source/MediaSink.h"
#include "source/RtpVideoDepacketizer.h"

using namespace kavro;

namespace {

// 1400 bytes minus the 12-byte RTP header and the 2 FU-A bytes. The JPEG fragments and the conduit
// writer use the same piece size.
constexpr size_t kPiece = 1386;  // payload of a 1400-byte RTP packet after the FU-A bytes

// Counts what it is given and keeps nothing: the depacketizer alone is measured.
class NullConduit : public CIConduit {
public:
    bool Init(int, int, int, int) override { return true; }
    void Free() override {}
    void Reset() override {}
    void SetFlowControl(int) override {}
    int Read(void*, int, int*, uint32_t) override { return 0; }
    // Only tallies: bytes adds up every payload handed on, and frames counts writes flagged as the
    // end of a frame, that is, completed pictures.
    bool Write(const void*, int length, int endOfFrame) override {
        bytes += static_cast<size_t>(length);
        frames += endOfFrame == 1 ? 1 : 0;
        return true;
    }
    int GetDataSize() override { return 0; }
    int GetFrameCount() override { return 0; }
    int ReadFrame(void*, int, int*, uint32_t) override { return 0; }
    void Close() override {}
    bool WaitFrames(int, uint32_t) override { return false; }
    size_t bytes = 0;
    size_t frames = 0;
};

// Version 2 with no padding, extension or CSRCs (0x80). The marker is the high bit of byte 1; the
// sequence number and timestamp are big-endian; the SSRC is four 0x11 bytes.
void RtpHeader(uint8_t* p, uint8_t pt, bool marker, uint16_t seq, uint32_t ts) {
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>(pt | (marker ? 0x80 : 0));
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = static_cast<uint8_t>(ts >> 24);
    p[5] = static_cast<uint8_t>(ts >> 16);
    p[6] = static_cast<uint8_t>(ts >> 8);
    p[7] = static_cast<uint8_t>(ts);
    std::memset(p + 8, 0x11, 4);
}

using Packet = std::vector<uint8_t>;

// Pictures of 20 KB (4 Mbit/s at 25 fps): a key picture with SPS and PPS every 25th.
std::vector<Packet> H264Packets(size_t count) {
    std::vector<Packet> out;
    uint16_t seq = 0;
    uint32_t ts = 0;
    // The timestamp steps 3600 per picture, which is a 90 kHz clock at 25 pictures a second.
    for (int pic = 0; out.size() < count; ++pic, ts += 3600) {
        const bool key = pic % 25 == 0;
        if (key) {
            // Single-NAL packets whose header byte carries nal_ref_idc 3 with type 7 (SPS) or 8
            // (PPS). Each is the 12-byte header plus 12 bytes filled with 0x42.
            for (uint8_t nal : {uint8_t{0x67}, uint8_t{0x68}}) {
                Packet p(12 + 12, 0x42);
                RtpHeader(p.data(), 96, false, seq++, ts);
                p[12] = nal;
                out.push_back(p);
            }
        }
        const uint8_t type = key ? 5 : 1;
        const size_t size = 20000;
        // 20000 bytes split into 1386-byte pieces gives 15 packets: 14 full ones and a last one of
        // 596 bytes, which carries the marker.
        for (size_t off = 0; off < size; off += kPiece) {
            const size_t n = std::min(kPiece, size - off);
            const bool last = off + n >= size;
            Packet p(12 + 2 + n, 0x5A);
            RtpHeader(p.data(), 96, last, seq++, ts);
            // FU indicator: nal_ref_idc 3 (0x60) with type 28, FU-A.
            p[12] = 0x60 | 28;
            // FU header: start bit on the first fragment, end bit on the last, and the NAL type in
            // the low bits (5 for the key picture, 1 otherwise).
            p[13] = static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | type);
            out.push_back(p);
        }
    }
    // Cuts the list to exactly count packets, so the last picture may be left without its end.
    out.resize(count);
    return out;
}

// Baseline JPEG pictures of 40 KB at 1280x720, tables in band (Q 255) in the first fragment.
std::vector<Packet> JpegPackets(size_t count) {
    std::vector<Packet> out;
    uint16_t seq = 0;
    uint32_t ts = 0;
    for (; out.size() < count; ts += 3600) {
        const size_t size = 40000;
        // 40000 bytes make 29 fragments: 28 of 1386 bytes and one of 1192.
        for (size_t off = 0; off < size; off += kPiece) {
            const size_t n = std::min(kPiece, size - off);
            const bool last = off + n >= size;
            // With Q at 255 the first fragment carries a quantization-table header (4 bytes) and
            // 128 bytes of tables. Later fragments carry neither.
            const size_t tables = off == 0 ? 4 + 128 : 0;
            Packet p(12 + 8 + tables + n, 0x3C);
            // Payload type 26 is the static RTP/JPEG type. It is set on the client below so the
            // depacketizer takes this path.
            RtpHeader(p.data(), 26, last, seq++, ts);
            uint8_t* h = p.data() + 12;
            h[0] = 0;
            // 24-bit big-endian fragment offset. For example, the third fragment starts at 2772.
            h[1] = static_cast<uint8_t>(off >> 16);
            h[2] = static_cast<uint8_t>(off >> 8);
            h[3] = static_cast<uint8_t>(off);
            // JPEG type 1 and Q 255, then width and height in 8-pixel units: 160 × 90 for
            // 1280x720.
            h[4] = 1;
            h[5] = 255;
            h[6] = 1280 / 8;
            h[7] = 720 / 8;
            if (tables) {
                // Table header: MBZ, precision 0 (8-bit tables) and a 16-bit length of 128,
                // followed by the tables all set to 16.
                h[8] = 0;
                h[9] = 0;
                h[10] = 0;
                h[11] = 128;
                std::memset(h + 12, 16, 128);
            }
            out.push_back(p);
        }
    }
    out.resize(count);
    return out;
}

int Depack(bool jpeg, size_t count) {
    // Packets are built before the clock starts, so only the sink's per-packet work is timed.
    const std::vector<Packet> packets = jpeg ? JpegPackets(count) : H264Packets(count);
    ClientHandle client;
    client.videoPayloadType = jpeg ? 26 : 96;
    NullConduit conduit;
    MediaSink sink(&client, &conduit, nullptr, nullptr);
    RtpVideoDepacketizer d;
    if (!d.Prepare()) return 1;
    VideoStreamConfig config;
    config.payloadType = client.videoPayloadType;
    d.BeginRun(config);
    const auto t0 = std::chrono::steady_clock::now();
    // Each packet goes through the sink with a tick of 0. All output lands in the NullConduit.
    for (const Packet& p : packets) sink.VideoPacket(d, p.data(), p.size(), 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("RESULT mode=%s packets=%zu frames_out=%zu bytes_out=%zu ns_per_packet=%.1f\n",
                jpeg ? "jpeg" : "h264", packets.size(), conduit.frames, conduit.bytes,
                s * 1e9 / static_cast<double>(packets.size()));
    // Succeeds only if at least one complete picture reached the conduit.
    return conduit.frames > 0 ? 0 : 1;
}

// Writer in 1386-byte pieces as the depacketizer writes; reader in 16 KB reads as the display does.
int Conduit(double seconds, int frameBytes) {
    CBufferConduit c;
    if (!c.Init(0x200000, 1, 8192, 1)) return 1;
    std::atomic<bool> done{false};
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        std::vector<uint8_t> piece(kPiece, 0xAB);
        size_t w = 0;
        while (!done.load()) {
            // Writes one frame per pass, in pieces. Only the last piece is flagged end-of-frame,
            // and a piece Write refuses is not added to w.
            for (int off = 0; off < frameBytes; off += static_cast<int>(kPiece)) {
                const int n = std::min(static_cast<int>(kPiece), frameBytes - off);
                if (!c.Write(piece.data(), n, off + n >= frameBytes ? 1 : 0)) continue;
                w += static_cast<size_t>(n);
            }
        }
        written = w;
    });
    std::vector<uint8_t> buf(16384);
    size_t read = 0;
    size_t frames = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // Reads up to 16 KB with a 100 timeout. A read shorter than the buffer is counted as a
        // frame's end: with 20000-byte frames, reads of 16384 and 3616 bytes make one frame.
        const int n = c.ReadFrame(buf.data(), static_cast<int>(buf.size()), nullptr, 100);
        if (n > 0) {
            read += static_cast<size_t>(n);
            if (n < static_cast<int>(buf.size())) ++frames;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    c.Close();
    writer.join();
    std::printf(
        "RESULT mode=conduit seconds=%.2f frame_bytes=%d bytes_read=%zu frames_read=%zu MB_per_s=%.1f\n", s,
        frameBytes, read, frames, static_cast<double>(read) / s / 1e6);
    return read > 0 ? 0 : 1;
}

double CpuSeconds() {
    rusage u{};
    // RUSAGE_THREAD counts only the calling thread, so work on other threads is left out of every
    // CPU figure here.
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A picture with detail in every plane (ramps and a checker), so no converter takes a shortcut.
struct Planes {
    int w, h;
    std::vector<uint8_t> y, u, v;
    DecodedPicture pic;
    // 4:2:0 layout: each chroma plane is half width and half height, truncated for odd sizes.
    Planes(int width, int height) : w(width), h(height) {
        y.resize(size_t(w) * h);
        u.resize(size_t(w / 2) * (h / 2));
        v.resize(u.size());
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                y[size_t(r) * w + c] = uint8_t((16 + (r + c) % 220) ^ (((r / 8 + c / 8) & 1) * 7));
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = uint8_t(64 + i % 128);
            v[i] = uint8_t(192 - i % 128);
        }
        pic.y = y.data();
        pic.u = u.data();
        pic.v = v.data();
        pic.width = w;
        pic.height = h;
        pic.yStride = w;
        pic.uvStride = w / 2;
    }
};

// Milliseconds of CPU per picture of `fn`, run for about `seconds`.
template <typename Fn>
double MsPerPicture(double seconds, Fn fn) {
    // The first call sets up tables and buffers, and is left out of the timing.
    fn();  // set-up outside the measurement
    const double c0 = CpuSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long n = 0;
    while (std::chrono::steady_clock::now() < end) {
        fn();
        ++n;
    }
    // CPU milliseconds per call. For example, 0.5 s of CPU over 250 calls gives 2 ms.
    return (CpuSeconds() - c0) * 1e3 / double(n);
}

int Convert(double seconds) {
    struct Case {
        // Downscales of 720p, equal-size 720p and 1080p, and a 720p to 1080p upscale.
        int pw, ph, ww, wh;
    } cases[] = {{1280, 720, 480, 270},
                 {1280, 720, 640, 360},
                 {1280, 720, 1280, 720},
                 {1920, 1080, 1920, 1080},
                 {1280, 720, 1920, 1080}};
    for (const Case& c : cases) {
        Planes p(c.pw, c.ph);
        // Four bytes per window pixel (BGR0), with a row stride of width × 4.
        std::vector<uint8_t> out(size_t(c.ww) * c.wh * 4);
        PictureScaler scaler;
        const double sws = MsPerPicture(seconds, [&] {
            scaler.Scale(p.pic, PackedPixels::kBGR0, out.data(), c.ww * 4, c.ww, c.wh, false);
        });
        std::printf("RESULT mode=convert picture=%dx%d window=%dx%d converter=swscale ms_per_picture=%.3f\n",
                    c.pw, c.ph, c.ww, c.wh, sws);
        // The xvidcore converter is timed only where picture and window sizes match, as its call
        // takes a single width and height.
        if (c.pw == c.ww && c.ph == c.wh) {
            PixelConverter xvid;
            const double xv = MsPerPicture(seconds, [&] {
                xvid.Convert(kFormatRGB32, out.data(), c.ww * 4, p.pic.y, p.pic.u, p.pic.v, p.pic.yStride,
                             p.pic.uvStride, c.pw, c.ph, 0);
            });
            std::printf(
                "RESULT mode=convert picture=%dx%d window=%dx%d converter=xvidcore ms_per_picture=%.3f\n",
                c.pw, c.ph, c.ww, c.wh, xv);
        }
    }
    return 0;
}

// One decode of a whole elementary stream; every picture scaled to w x h and kept.
bool DecodeAll(const std::vector<uint8_t>& stream, size_t size, bool skipLoopFilter, int w, int h,
               std::vector<std::vector<uint8_t>>* scaled, double* cpu) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (!ctx || !parser || !pkt || !frame) return false;
    // One decoder thread, so RUSAGE_THREAD covers all the decoding work.
    ctx->thread_count = 1;
    // AVDISCARD_ALL skips deblocking on every picture.
    if (skipLoopFilter) ctx->skip_loop_filter = AVDISCARD_ALL;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return false;
    PictureScaler scaler;
    double decodeCpu = 0;
    // Pulls every picture the decoder has ready. Only the receive calls add to decodeCpu; the
    // scaling does not.
    auto drain = [&] {
        for (;;) {
            const double c0 = CpuSeconds();
            const int r = avcodec_receive_frame(ctx, frame);
            decodeCpu += CpuSeconds() - c0;
            // A negative result (no picture ready yet, or end of stream) ends the drain.
            if (r < 0) return;
            DecodedPicture pic;
            pic.y = frame->data[0];
            pic.u = frame->data[1];
            pic.v = frame->data[2];
            pic.width = frame->width;
            pic.height = frame->height;
            pic.yStride = frame->linesize[0];
            pic.uvStride = frame->linesize[1];
            std::vector<uint8_t> out(size_t(w) * h * 4);
            scaler.Scale(pic, PackedPixels::kBGR0, out.data(), w * 4, w, h, false);
            scaled->push_back(std::move(out));
        }
    };
    const uint8_t* data = stream.data();
    // The length excludes the zero padding appended for the parser, which is why size is passed
    // apart from the vector.
    size_t left = size;  // the padding the parser reads past the end is not stream
    while (left > 0) {
        const double c0 = CpuSeconds();
        // The parser may take bytes without completing a packet. pkt->size is then 0 and nothing
        // is sent to the decoder.
        const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, int(left),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        decodeCpu += CpuSeconds() - c0;
        if (used < 0) break;
        data += used;
        left -= size_t(used);
        if (pkt->size > 0) {
            const double c1 = CpuSeconds();
            avcodec_send_packet(ctx, pkt);
            decodeCpu += CpuSeconds() - c1;
            drain();
        }
    }
    // A null packet flushes the decoder, and the last drain collects the pictures it held back.
    avcodec_send_packet(ctx, nullptr);
    drain();
    *cpu = decodeCpu;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    // Reports failure when the stream yielded no picture at all.
    return !scaled->empty();
}

int LoopFilter(const char* path, int w, int h) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 1;
    std::vector<uint8_t> stream;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) stream.insert(stream.end(), buf, buf + n);
    std::fclose(f);
    const size_t size = stream.size();
    // FFmpeg requires this many zero bytes after the input buffer.
    stream.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // Taken in turn twice, medians of CPU; the pictures of the first round serve the PSNR.
    std::vector<std::vector<uint8_t>> full, skipped;
    double cpuFull[3], cpuSkip[3];
    // Full and skipped decodes alternate within each round, so both see similar conditions. After
    // sorting three values, element 1 is the median.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<uint8_t>> a, b;
        if (!DecodeAll(stream, size, false, w, h, &a, &cpuFull[round])) return 1;
        if (!DecodeAll(stream, size, true, w, h, &b, &cpuSkip[round])) return 1;
        if (round == 0) {
            full = std::move(a);
            skipped = std::move(b);
        }
    }
    std::sort(cpuFull, cpuFull + 3);
    std::sort(cpuSkip, cpuSkip + 3);
    // Pictures are paired by index. If the two decodes differ in count, the surplus is dropped.
    const size_t pictures = std::min(full.size(), skipped.size());
    double sumSq = 0, worst = 1e9, sumPsnr = 0;
    for (size_t i = 0; i < pictures; ++i) {
        double sq = 0;
        size_t count = 0;
        // Steps one 4-byte pixel at a time and compares only the three colour bytes, skipping the
        // unused fourth.
        for (size_t k = 0; k < full[i].size(); k += 4)
            for (int c = 0; c < 3; ++c) {
                const double d = double(full[i][k + c]) - double(skipped[i][k + c]);
                sq += d * d;
                ++count;
            }
        const double mse = sq / double(count);
        sumSq += mse;
        // Identical pictures are capped at 99 dB. For example, an MSE of 6.5 gives 10 ×
        // log10(65025 / 6.5) ≈ 40 dB.
        const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
        worst = std::min(worst, psnr);
        sumPsnr += psnr;
    }
    // The overall PSNR comes from the mean MSE, so it differs from the mean of the per-picture
    // PSNRs.
    const double meanMse = sumSq / double(pictures);
    std::printf(
        "RESULT mode=loopfilter file=%s window=%dx%d pictures=%zu cpu_full_s=%.3f cpu_skip_s=%.3f "
        "saved_pct=%.1f "
        "psnr_overall_db=%.2f psnr_mean_db=%.2f psnr_worst_db=%.2f\n",
        path, w, h, pictures, cpuFull[1], cpuSkip[1], 100.0 * (cpuFull[1] - cpuSkip[1]) / cpuFull[1],
        meanMse > 0 ? 10 * std::log10(255.0 * 255.0 / meanMse) : 99.0, sumPsnr / double(pictures), worst);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "conduit")
        return Conduit(argc > 2 ? std::atof(argv[2]) : 5.0, argc > 3 ? std::atoi(argv[3]) : 20000);
    if (mode == "depack-h264" || mode == "depack-jpeg") {
        const long n = argc > 2 ? std::atol(argv[2]) : 100000;
        // A missing count defaults to 100000 packets. Zero or negative is treated as a usage
        // error.
        if (n <= 0) return 2;
        return Depack(mode == "depack-jpeg", static_cast<size_t>(n));
    }
    if (mode == "convert") return Convert(argc > 2 ? std::atof(argv[2]) : 2.0);
    int w = 0, h = 0;
    // Requires both numbers of WxH and both positive; anything else falls through to the usage
    // message.
    if (mode == "loopfilter" && argc > 3 && std::sscanf(argv[3], "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
        return LoopFilter(argv[2], w, h);
    std::fprintf(stderr,
                 "usage: micro_bench conduit [SECONDS] [FRAME_BYTES] | depack-h264|depack-jpeg [PACKETS] | "
                 "convert [SECONDS] | loopfilter FILE WxH\n");
    return 2;
}
