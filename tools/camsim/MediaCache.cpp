/*
 * Builds in memory, once, every RTP payload a simulated camera streams in a loop, along with the
 * SDP attributes that describe them. A moving test picture, optionally carrying a bar code of each
 * picture's index, is coded with libavcodec as H.264, H.265 or JPEG. Each coded picture is split
 * into payloads that fit mtu minus the RTP header, giving one VideoFrame per picture with the
 * marker on its last packet. A 500 Hz tone is coded as AAC, G.711 or G.726 into audioPackets_.
 * Build runs the video builder, then BuildAudio, then estimates videoKbps_; SdpMedia reads the
 * payload types and fmtp strings the builders leave behind.
 */
#include "MediaCache.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kavro::camsim {
namespace {

// The fixed RTP header without CSRCs; payloads are cut to mtu minus this, and Build adds it per
// packet when estimating the bitrate.
constexpr size_t kRtpHeader = 12;
constexpr int kAudioRate = 8000;

struct CodecCtxDeleter {
    void operator()(AVCodecContext* c) const {
        // Not every libavcodec release frees this one with the context; freeing it first is safe for all.
        av_freep(&c->chroma_intra_matrix);
        avcodec_free_context(&c);
    }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecCtxPtr = std::unique_ptr<AVCodecContext, CodecCtxDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// Sends one frame (or the flush request, frame == nullptr) and appends every packet that comes out.
bool EncodeStep(AVCodecContext* c, AVFrame* frame, AVPacket* pkt, std::vector<std::vector<uint8_t>>* out) {
    // A null frame starts the flush. The loop drains packets until the encoder wants more input
    // (EAGAIN) or is fully flushed (EOF). Each packet is copied out and unreffed, so one pkt
    // serves every call; any other negative result fails the step.
    if (avcodec_send_frame(c, frame) < 0) return false;
    for (;;) {
        int r = avcodec_receive_packet(c, pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;
        out->emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
}

// A moving test picture: diagonal ramp, colour bands and a bright box that crosses the frame.
void FillPattern(AVFrame* f, int index, int w, int h) {
    // For example, 640 × 360 gives box = 60 and bx = (index × 4) % 580, so the box moves 4 pixels
    // per picture and wraps; by centres it vertically at 150.
    const int box = std::max(8, std::min(w, h) / 6);
    const int bx = (index * 4) % std::max(1, w - box);
    const int by = (h - box) / 2;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = f->data[0] + y * f->linesize[0];
        for (int x = 0; x < w; ++x) {
            bool inBox = x >= bx && x < bx + box && y >= by && y < by + box;
            // Outside the box, luma ramps over 16..215 along the diagonal and shifts by 3 each
            // picture.
            row[x] = inBox ? 235 : static_cast<uint8_t>(16 + ((x + y + index * 3) % 200));
        }
    }
    // Chroma planes are half size in both directions, as 4:2:0 needs.
    for (int y = 0; y < h / 2; ++y) {
        uint8_t* u = f->data[1] + y * f->linesize[1];
        uint8_t* v = f->data[2] + y * f->linesize[2];
        for (int x = 0; x < w / 2; ++x) {
            u[x] = static_cast<uint8_t>(64 + (x * 8 * 128 / std::max(1, w / 2)) % 128);
            v[x] = static_cast<uint8_t>(64 + (y * 4 * 128 / std::max(1, h / 2)) % 128);
        }
    }
}

// The picture's index in the loop as 20 equal cells across the top eighth of the picture, big
// enough to survive scaling down to a small window and coarse coding: white, black (the two
// levels a reader calibrates on), 16 bits of the index (most significant first, white = 1), an
// even-parity bit and its complement. The band's chroma is neutral, so no colour bleeds in.
void DrawBarcode(AVFrame* f, int index, int w, int h) {
    constexpr int kCells = 20;
    // An eighth of h, rounded down to even and at least 2, so the chroma rows (band / 2) cover the
    // band exactly: h = 360 gives 45, then 44.
    const int band = std::max(2, (h / 8) & ~1);
    bool cells[kCells] = {true, false};
    int ones = 0;
    // For example, index 5 puts 0000000000000101 in cells 2..17; with two ones, cell 18 is black
    // and cell 19 white.
    for (int b = 0; b < 16; ++b) {
        cells[2 + b] = ((index >> (15 - b)) & 1) != 0;
        ones += cells[2 + b] ? 1 : 0;
    }
    cells[18] = (ones & 1) != 0;
    cells[19] = !cells[18];
    const bool full = f->format == AV_PIX_FMT_YUVJ420P;  // full-range levels
    const uint8_t white = full ? 255 : 235, black = full ? 0 : 16;
    for (int y = 0; y < band; ++y) {
        uint8_t* row = f->data[0] + y * f->linesize[0];
        // Column x falls in cell x × 20 / w, so w = 640 gives 32 columns per cell.
        for (int x = 0; x < w; ++x) row[x] = cells[x * kCells / w] ? white : black;
    }
    for (int y = 0; y < band / 2; ++y) {
        std::memset(f->data[1] + y * f->linesize[1], 128, static_cast<size_t>(w / 2));
        std::memset(f->data[2] + y * f->linesize[2], 128, static_cast<size_t>(w / 2));
    }
}

void FillPicture(AVFrame* f, int index, const Options& o) {
    FillPattern(f, index, o.width, o.height);
    if (o.barcode) DrawBarcode(f, index, o.width, o.height);
}

// Pictures in the loop: whole GOPs of about two seconds, or eight with the bar code, so that a
// picture read back from a window cannot be mistaken for the same index one loop earlier.
int LoopPictures(const Options& o) {
    // Rounds up to whole GOPs: fps 25, gop 30 and 2 s give 50 pictures, rounded up to 60; with the
    // bar code, 200 become 210.
    const int seconds = o.barcode ? 8 : 2;
    return o.gop * ((seconds * o.fps + o.gop - 1) / o.gop);
}

FramePtr MakePictureFrame(AVPixelFormat fmt, int w, int h) {
    // Returns null if the frame or its buffers cannot be allocated; align 0 leaves the alignment
    // to libavutil.
    FramePtr f(av_frame_alloc());
    if (!f) return nullptr;
    f->format = fmt;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    return f;
}

// Splits an Annex B byte stream into NAL units (without start codes or trailing zero bytes).
std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> nals;
    // start stays npos until the first start code, so bytes before it are dropped.
    size_t i = 0, start = std::string::npos;
    // Stripping trailing zeros also removes the extra zero of a four-byte start code: 00 00 00 01
    // 67 AA 00 00 00 01 68 BB gives [67 AA] and [68 BB].
    auto finish = [&](size_t end) {
        if (start == std::string::npos) return;
        while (end > start && s[end - 1] == 0) --end;
        if (end > start) nals.emplace_back(s.begin() + start, s.begin() + end);
    };
    // i + 2 < size keeps all three compared bytes inside the stream.
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            finish(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    finish(s.size());
    return nals;
}

void AddNal(const std::vector<uint8_t>& nal, size_t maxPayload, VideoFrame* frame) {
    // A NAL that fits goes out unchanged as one packet.
    if (nal.size() <= maxPayload) {
        frame->packets.push_back({nal, false});
        return;
    }
    // FU-A: the NAL header travels split into indicator and FU header.
    const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | 28);
    const uint8_t type = nal[0] & 0x1F;
    // For example, mtu 1400 gives maxPayload 1388 and chunk 1386, so a 3000-byte NAL sends its
    // 2999 remaining bytes as 1386 + 1386 + 227.
    const size_t chunk = maxPayload - 2;
    for (size_t pos = 1; pos < nal.size(); pos += chunk) {
        size_t n = std::min(chunk, nal.size() - pos);
        RtpPayload p;
        p.data.reserve(n + 2);
        p.data.push_back(indicator);
        uint8_t fu = type;
        if (pos == 1) fu |= 0x80;
        if (pos + n == nal.size()) fu |= 0x40;
        p.data.push_back(fu);
        p.data.insert(p.data.end(), nal.begin() + pos, nal.begin() + pos + n);
        frame->packets.push_back(std::move(p));
    }
}

// --- RTP/JPEG (RFC 2435) ---------------------------------------------------------------------

const uint8_t kZigzagToNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Base tables of RFC 2435, zigzag order.
const int kLumaBase[64] = {16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
                           26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
                           56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
                           95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};

// Positions 15 to 63 all use 99.
int ChromaBase(int k) {
    static const int head[15] = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99};
    return k < 15 ? head[k] : 99;
}

// The tables a receiver derives from Q < 128 (zigzag order: 64 luma, then 64 chroma).
std::vector<uint8_t> TablesForQ(int q) {
    // Q is clamped to 1..99 and becomes a factor of 5000 / Q below 50, or 200 − 2Q from 50 up.
    // Each entry is (base × factor + 50) / 100, clamped to 1..255. Q = 50 gives factor 100, so the
    // base tables are used as they are; Q = 76 gives 48, so a luma base of 16 becomes 8.
    int factor = std::min(std::max(q, 1), 99);
    factor = factor < 50 ? 5000 / factor : 200 - factor * 2;
    std::vector<uint8_t> t(128);
    for (int k = 0; k < 64; ++k) {
        t[k] = static_cast<uint8_t>(std::min(255, std::max(1, (kLumaBase[k] * factor + 50) / 100)));
        t[64 + k] = static_cast<uint8_t>(std::min(255, std::max(1, (ChromaBase(k) * factor + 50) / 100)));
    }
    return t;
}

// What ParseJpeg takes from one encoded picture to build its RFC 2435 packets.
struct JpegParts {
    std::vector<uint8_t> tables;  // 128 bytes: luma then chroma, zigzag order
    std::vector<uint8_t> scan;    // entropy-coded data without the closing EOI
    int type = -1;                // 0 = 4:2:2, 1 = 4:2:0
};

// Walks the marker segments after SOI; each failure sets *err and returns false through a comma
// expression. A DQT segment may hold several 65-byte tables, each a precision/id byte and 64
// entries, stored by id; only 8-bit precision is accepted.
bool ParseJpeg(const std::vector<uint8_t>& j, JpegParts* out, std::string* err) {
    std::vector<uint8_t> q[4];
    size_t i = 2;
    if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return *err = "no SOI", false;
    while (i + 4 <= j.size()) {
        if (j[i] != 0xFF) return *err = "marker expected", false;
        uint8_t m = j[i + 1];
        size_t len = (static_cast<size_t>(j[i + 2]) << 8) | j[i + 3];
        // len counts its own two bytes, so the segment ends, and the next marker starts, at i + 2
        // + len.
        if (len < 2 || i + 2 + len > j.size()) return *err = "segment length", false;
        const uint8_t* seg = &j[i + 4];
        size_t segLen = len - 2;
        if (m == 0xDB) {
            for (size_t p = 0; p + 65 <= segLen;) {
                int prec = seg[p] >> 4, id = seg[p] & 3;
                if (prec != 0) return *err = "16-bit tables", false;
                q[id].assign(seg + p + 1, seg + p + 65);
                p += 65;
            }
        } else if (m == 0xC0) {
            // The frame must have 3 components. seg[7] holds the luma sampling factors, both
            // chroma components must be 1 × 1, and the table ids must be 0, 1, 1 or all 0.
            if (segLen < 15 || seg[5] != 3) return *err = "not a 3-component baseline picture", false;
            uint8_t ySamp = seg[7];
            if (seg[10] != 0x11 || seg[13] != 0x11) return *err = "chroma sampling", false;
            if (seg[8] != 0 || seg[11] != 1 || seg[14] != 1) {
                if (!(seg[8] == 0 && seg[11] == 0 && seg[14] == 0)) return *err = "table ids", false;
            }
            // 0x22 (2 × 2 luma) is 4:2:0, type 1; 0x21 (2 × 1) is 4:2:2, type 0; anything else
            // fails.
            out->type = ySamp == 0x22 ? 1 : ySamp == 0x21 ? 0 : -1;
            if (out->type < 0) return *err = "luma sampling", false;
        } else if (m == 0xDD) {
            return *err = "restart markers", false;
        } else if (m == 0xC4 || (m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
            // Huffman tables are the standard ones (the encoder is told so); others carry nothing needed.
        } else if (m == 0xDA) {
            // The scan runs from the end of the SOS header up to the final EOI, which must be the
            // last two bytes.
            size_t start = i + 2 + len;
            if (j.size() < start + 2 || j[j.size() - 2] != 0xFF || j[j.size() - 1] != 0xD9)
                return *err = "no EOI", false;
            out->scan.assign(j.begin() + start, j.end() - 2);
            if (q[0].empty()) return *err = "no tables", false;
            // With a single table, chroma reuses luma's, so tables always holds 128 bytes.
            if (q[1].empty()) q[1] = q[0];
            out->tables = q[0];
            out->tables.insert(out->tables.end(), q[1].begin(), q[1].end());
            // If no SOF0 came before the scan, type is still -1 and this returns false.
            return out->type >= 0;
        } else {
            return *err = "unexpected marker", false;
        }
        i += 2 + len;
    }
    return *err = "no scan", false;
}

}  // namespace

// Standard base64 with '=' padding: 2 input bytes give 3 characters and one '='.
std::string Base64(const uint8_t* d, size_t n) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(d[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(d[i + 1]) << 8;
        if (i + 2 < n) v |= d[i + 2];
        s += k[(v >> 18) & 63];
        s += k[(v >> 12) & 63];
        s += i + 1 < n ? k[(v >> 6) & 63] : '=';
        s += i + 2 < n ? k[v & 63] : '=';
    }
    return s;
}

bool MediaCache::Build(const Options& o) {
    bool ok = o.video == VideoCodec::kH264   ? BuildH264(o)
              : o.video == VideoCodec::kJpeg ? BuildJpeg(o)
                                             : BuildH265(o);
    if (!ok || !BuildAudio(o)) return false;
    // Counts each payload plus its 12-byte header over the loop's length, in units of 1024 bits.
    // For example, 300000 bytes over 60 pictures at 25 fps (2.4 s) give 300000 × 8 / 1024 / 2.4 ≈
    // 976.6, rounded to 977.
    size_t bytes = 0;
    for (const auto& f : videoFrames_)
        for (const auto& p : f.packets) bytes += p.data.size() + kRtpHeader;
    double seconds = static_cast<double>(videoFrames_.size()) / o.fps;
    videoKbps_ = static_cast<int>(bytes * 8 / 1024.0 / seconds + 0.5);
    return true;
}

bool MediaCache::BuildH264(const Options& o) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        std::fprintf(stderr, "camsim: libavcodec has no libx264 encoder\n");
        return false;
    }
    CodecCtxPtr c(avcodec_alloc_context3(codec));
    if (!c) return false;
    c->width = o.width;
    c->height = o.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, o.fps};
    c->framerate = AVRational{o.fps, 1};
    // With gop_size equal to keyint_min and no B-frames, pictures come out in order, one access
    // unit each; the count check after the flush relies on that.
    c->gop_size = o.gop;
    c->keyint_min = o.gop;
    c->max_b_frames = 0;
    c->bit_rate = static_cast<int64_t>(o.bitrateKbps) * 1000;
    c->thread_count = 1;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // Parameter sets before every IDR, so a client may join at any key picture.
    av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:scenecut=0:aud=0", 0);
    if (avcodec_open2(c.get(), codec, nullptr) < 0) {
        std::fprintf(stderr, "camsim: cannot open the H.264 encoder\n");
        return false;
    }
    const int count = LoopPictures(o);
    FramePtr f = MakePictureFrame(AV_PIX_FMT_YUV420P, o.width, o.height);
    PacketPtr pkt(av_packet_alloc());
    if (!f || !pkt) return false;
    std::vector<std::vector<uint8_t>> coded;
    for (int i = 0; i < count; ++i) {
        if (av_frame_make_writable(f.get()) < 0) return false;
        FillPicture(f.get(), i, o);
        f->pts = i;
        if (i % o.gop == 0)
            f->pict_type = AV_PICTURE_TYPE_I;
        else
            f->pict_type = AV_PICTURE_TYPE_NONE;
        if (!EncodeStep(c.get(), f.get(), pkt.get(), &coded)) return false;
    }
    // The flush must leave exactly one access unit per picture, so an index into videoFrames_ is a
    // picture index.
    if (!EncodeStep(c.get(), nullptr, pkt.get(), &coded) || coded.size() != static_cast<size_t>(count)) {
        std::fprintf(stderr, "camsim: H.264 encoding failed\n");
        return false;
    }

    const size_t maxPayload = static_cast<size_t>(o.mtu) - kRtpHeader;
    std::vector<uint8_t> sps, pps;
    for (const auto& au : coded) {
        VideoFrame frame;
        std::vector<std::vector<uint8_t>> nals;
        for (auto& nal : SplitAnnexB(au)) {
            // The H.264 NAL type is the low 5 bits: 7 is SPS and 8 is PPS.
            int t = nal[0] & 0x1F;
            if (t == 6 || t == 9) continue;  // SEI and delimiters carry nothing a viewer needs
            // The first SPS and PPS seen are kept for the fmtp line.
            if (t == 7 && sps.empty()) sps = nal;
            if (t == 8 && pps.empty()) pps = nal;
            nals.push_back(std::move(nal));
        }
        size_t i = 0;
        // With stapA set and an access unit that opens with SPS then PPS, both go into one STAP-A
        // (type 24) whose NRI is the larger of theirs. Each NAL is preceded by its 16-bit size,
        // hence + 5: one STAP header byte and two size fields.
        if (o.stapA && nals.size() >= 2 && (nals[0][0] & 0x1F) == 7 && (nals[1][0] & 0x1F) == 8 &&
            nals[0].size() + nals[1].size() + 5 <= maxPayload) {
            RtpPayload p;
            p.data.push_back(static_cast<uint8_t>(std::max(nals[0][0] & 0x60, nals[1][0] & 0x60) | 24));
            for (int k = 0; k < 2; ++k) {
                p.data.push_back(static_cast<uint8_t>(nals[k].size() >> 8));
                p.data.push_back(static_cast<uint8_t>(nals[k].size()));
                p.data.insert(p.data.end(), nals[k].begin(), nals[k].end());
            }
            frame.packets.push_back(std::move(p));
            i = 2;
        }
        for (; i < nals.size(); ++i) AddNal(nals[i], maxPayload, &frame);
        // An access unit left empty is skipped; the count check below then fails the build.
        if (frame.packets.empty()) continue;
        // RTP marker on the last packet of each picture.
        frame.packets.back().marker = true;
        videoFrames_.push_back(std::move(frame));
    }
    // At least 4 bytes of SPS are needed because bytes 1 to 3 feed profile-level-id.
    if (sps.size() < 4 || pps.empty() || videoFrames_.size() != static_cast<size_t>(count)) {
        std::fprintf(stderr, "camsim: the H.264 stream lacks parameter sets\n");
        return false;
    }
    char pli[8];
    // SPS bytes 1 to 3 (profile, constraint flags, level) as six hex digits.
    std::snprintf(pli, sizeof pli, "%02X%02X%02X", sps[1], sps[2], sps[3]);
    videoPayloadType_ = 96;
    // packetization-mode=1 is the RFC 6184 mode that allows the STAP-A and FU-A packets built
    // here.
    fmtp_ = std::string("packetization-mode=1;profile-level-id=") + pli +
            ";sprop-parameter-sets=" + Base64(sps.data(), sps.size()) + "," + Base64(pps.data(), pps.size());
    return true;
}

bool MediaCache::BuildH265(const Options& o) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) {
        std::fprintf(stderr, "camsim: libavcodec has no libx265 encoder\n");
        return false;
    }
    // Main 10 codes 10-bit little-endian samples; every other H.265 choice codes 8-bit.
    const bool main10 = o.video == VideoCodec::kH265Main10;
    const AVPixelFormat fmt = main10 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    CodecCtxPtr c(avcodec_alloc_context3(codec));
    if (!c) return false;
    c->width = o.width;
    c->height = o.height;
    c->pix_fmt = fmt;
    c->time_base = AVRational{1, o.fps};
    c->framerate = AVRational{o.fps, 1};
    c->gop_size = o.gop;
    c->keyint_min = o.gop;
    c->max_b_frames = 0;
    c->bit_rate = static_cast<int64_t>(o.bitrateKbps) * 1000;
    c->thread_count = 1;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // Parameter sets before every IDR picture, closed GOPs, one thread, quiet.
    av_opt_set(c->priv_data, "x265-params",
               "repeat-headers=1:scenecut=0:open-gop=0:bframes=0:frame-threads=1:pools=none:log-level=none",
               0);
    if (avcodec_open2(c.get(), codec, nullptr) < 0) {
        std::fprintf(stderr, "camsim: cannot open the H.265 encoder%s\n", main10 ? " for Main 10" : "");
        return false;
    }
    const int count = LoopPictures(o);
    FramePtr f = MakePictureFrame(fmt, o.width, o.height);
    // For Main 10 the pattern is drawn at 8 bits into eight, then widened plane by plane.
    FramePtr eight = main10 ? MakePictureFrame(AV_PIX_FMT_YUV420P, o.width, o.height) : nullptr;
    PacketPtr pkt(av_packet_alloc());
    if (!f || !pkt || (main10 && !eight)) return false;
    std::vector<std::vector<uint8_t>> coded;
    for (int i = 0; i < count; ++i) {
        if (av_frame_make_writable(f.get()) < 0) return false;
        if (main10) {
            // The same pattern, each sample shifted up to ten bits.
            FillPicture(eight.get(), i, o);
            for (int plane = 0; plane < 3; ++plane) {
                const int w = plane == 0 ? o.width : o.width / 2;
                const int h = plane == 0 ? o.height : o.height / 2;
                for (int y = 0; y < h; ++y) {
                    const uint8_t* in = eight->data[plane] + y * eight->linesize[plane];
                    auto* out = reinterpret_cast<uint16_t*>(f->data[plane] + y * f->linesize[plane]);
                    // Shifting by 2 maps 8-bit levels onto 10-bit ones: 235 becomes 940.
                    for (int x = 0; x < w; ++x) out[x] = static_cast<uint16_t>(in[x] << 2);
                }
            }
        } else {
            FillPicture(f.get(), i, o);
        }
        f->pts = i;
        f->pict_type = i % o.gop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (!EncodeStep(c.get(), f.get(), pkt.get(), &coded)) return false;
    }
    if (!EncodeStep(c.get(), nullptr, pkt.get(), &coded) || coded.size() != static_cast<size_t>(count)) {
        std::fprintf(stderr, "camsim: H.265 encoding failed\n");
        return false;
    }

    const size_t maxPayload = static_cast<size_t>(o.mtu) - kRtpHeader;
    std::vector<uint8_t> sets[3];  // VPS, SPS, PPS
    for (const auto& au : coded) {
        VideoFrame frame;
        std::vector<std::vector<uint8_t>> params;
        for (auto& nal : SplitAnnexB(au)) {
            // Shorter NALs are skipped; the code below reads a 2-byte header, and fragments start
            // after it.
            if (nal.size() < 3) continue;
            // The H.265 NAL type is bits 1..6 of the first byte; types 32, 33 and 34 are VPS, SPS
            // and PPS, stored in sets at t − 32.
            const int t = (nal[0] >> 1) & 0x3F;
            if (t == 35 || t == 39 || t == 40) continue;  // delimiters and SEI carry nothing a viewer needs
            if (t >= 32 && t <= 34) {
                if (sets[t - 32].empty()) sets[t - 32] = nal;
                params.push_back(std::move(nal));
                continue;
            }
            if (!params.empty()) {
                // The parameter sets of a key picture go together in one aggregation packet.
                RtpPayload ap;
                // Header {48 << 1, 1} is type 48, layer 0, TID 1, and each set is preceded by its
                // 16-bit size. If the whole packet exceeds maxPayload, each set goes out alone.
                ap.data = {48 << 1, 1};
                for (const auto& p : params) {
                    ap.data.push_back(static_cast<uint8_t>(p.size() >> 8));
                    ap.data.push_back(static_cast<uint8_t>(p.size()));
                    ap.data.insert(ap.data.end(), p.begin(), p.end());
                }
                if (ap.data.size() <= maxPayload) {
                    frame.packets.push_back(std::move(ap));
                } else {
                    for (const auto& p : params) frame.packets.push_back({p, false});
                }
                params.clear();
            }
            if (nal.size() <= maxPayload) {
                frame.packets.push_back({nal, false});
                continue;
            }
            // Fragmentation units: payload header of type 49, then S/E and the type.
            const size_t chunk = maxPayload - 3;
            for (size_t pos = 2; pos < nal.size(); pos += chunk) {
                const size_t n = std::min(chunk, nal.size() - pos);
                RtpPayload p;
                p.data.reserve(n + 3);
                p.data.push_back(static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1)));
                p.data.push_back(nal[1]);
                uint8_t fu = static_cast<uint8_t>(t);
                if (pos == 2) fu |= 0x80;
                if (pos + n == nal.size()) fu |= 0x40;
                p.data.push_back(fu);
                p.data.insert(p.data.end(), nal.begin() + pos, nal.begin() + pos + n);
                frame.packets.push_back(std::move(p));
            }
        }
        if (frame.packets.empty()) continue;
        frame.packets.back().marker = true;
        videoFrames_.push_back(std::move(frame));
    }
    if (sets[0].empty() || sets[1].empty() || sets[2].empty() ||
        videoFrames_.size() != static_cast<size_t>(count)) {
        std::fprintf(stderr, "camsim: the H.265 stream lacks parameter sets\n");
        return false;
    }
    videoPayloadType_ = 96;
    videoEncoding_ = "H265";
    // Base64 of the first VPS, SPS and PPS seen.
    fmtp_ = "sprop-vps=" + Base64(sets[0].data(), sets[0].size()) +
            ";sprop-sps=" + Base64(sets[1].data(), sets[1].size()) +
            ";sprop-pps=" + Base64(sets[2].data(), sets[2].size());
    return true;
}

bool MediaCache::BuildJpeg(const Options& o) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) {
        std::fprintf(stderr, "camsim: libavcodec has no JPEG encoder\n");
        return false;
    }
    // Q of 128 or more means in-band tables: the encoder codes at scale 4, and the tables it chose
    // travel in the first packet of each picture.
    const bool inBand = o.jpegQ >= 128;
    std::vector<uint8_t> wanted;
    uint16_t luma[64], chroma[64];
    CodecCtxPtr c(avcodec_alloc_context3(codec));
    if (!c) return false;
    c->width = o.width;
    c->height = o.height;
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->time_base = AVRational{1, o.fps};
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->thread_count = 1;
    av_opt_set(c->priv_data, "huffman", "default", 0);
    av_opt_set_int(c->priv_data, "force_duplicated_matrix", 1, 0);
    if (inBand) {
        c->global_quality = FF_QP2LAMBDA * 4;
    } else {
        // Without in-band tables the receiver derives them from Q, so code with exactly those.
        wanted = TablesForQ(o.jpegQ);
        // The wanted tables are in zigzag order while the encoder's matrices are in natural order,
        // so each entry is placed through kZigzagToNatural.
        for (int k = 0; k < 64; ++k) {
            luma[kZigzagToNatural[k]] = wanted[k];
            chroma[kZigzagToNatural[k]] = wanted[64 + k];
        }
        // av_memdup copies the tables, so the context holds its own and the local arrays can go
        // out of scope.
        c->intra_matrix = static_cast<uint16_t*>(av_memdup(luma, sizeof luma));
        c->chroma_intra_matrix = static_cast<uint16_t*>(av_memdup(chroma, sizeof chroma));
        c->global_quality = FF_QP2LAMBDA * 8;  // scale 8 leaves the given tables as they are
    }
    if (avcodec_open2(c.get(), codec, nullptr) < 0) {
        std::fprintf(stderr, "camsim: cannot open the JPEG encoder\n");
        return false;
    }
    // JPEG pictures stand alone, so the loop is simply 8 s (with the bar code) or 2 s of pictures,
    // and at least 2.
    const int count = o.barcode ? std::max(o.fps * 8, 2) : std::max(o.fps * 2, 2);
    FramePtr f = MakePictureFrame(AV_PIX_FMT_YUVJ420P, o.width, o.height);
    PacketPtr pkt(av_packet_alloc());
    if (!f || !pkt) return false;
    std::vector<std::vector<uint8_t>> coded;
    for (int i = 0; i < count; ++i) {
        if (av_frame_make_writable(f.get()) < 0) return false;
        FillPicture(f.get(), i, o);
        f->pts = i;
        // With AV_CODEC_FLAG_QSCALE the scale is taken from each frame's quality, so it is set on
        // every picture.
        f->quality = c->global_quality;
        if (!EncodeStep(c.get(), f.get(), pkt.get(), &coded)) return false;
    }
    if (!EncodeStep(c.get(), nullptr, pkt.get(), &coded) || coded.size() != static_cast<size_t>(count)) {
        std::fprintf(stderr, "camsim: JPEG encoding failed\n");
        return false;
    }
    // Each packet also carries the 8-byte RFC 2435 main JPEG header.
    const size_t maxPayload = static_cast<size_t>(o.mtu) - kRtpHeader - 8;
    for (const auto& jpeg : coded) {
        JpegParts parts;
        std::string err;
        if (!ParseJpeg(jpeg, &parts, &err)) {
            std::fprintf(stderr, "camsim: unusable JPEG from the encoder: %s\n", err.c_str());
            return false;
        }
        // A receiver derives the tables from Q, so if the encoder altered them the pictures would
        // decode wrongly; the build fails instead.
        if (!inBand && parts.tables != wanted) {
            std::fprintf(stderr,
                         "camsim: the encoder cannot code with the tables of Q %d; use Q 76 or 128..255\n",
                         o.jpegQ);
            return false;
        }
        VideoFrame frame;
        size_t offset = 0;
        do {
            RtpPayload p;
            const bool first = offset == 0;
            // Main header: type-specific 0, a 24-bit fragment offset into the scan, type, Q, then
            // width and height in 8-pixel units, so 640 × 480 gives 80 and 60.
            p.data = {0,
                      static_cast<uint8_t>(offset >> 16),
                      static_cast<uint8_t>(offset >> 8),
                      static_cast<uint8_t>(offset),
                      static_cast<uint8_t>(parts.type),
                      static_cast<uint8_t>(o.jpegQ),
                      static_cast<uint8_t>(o.width / 8),
                      static_cast<uint8_t>(o.height / 8)};
            size_t room = maxPayload;
            // For Q ≥ 128 the first packet of a picture adds the quantization table header (MBZ,
            // precision 0, 16-bit length 128) and the 128 table bytes, 132 in all; offset still
            // counts scan bytes only.
            if (first && inBand) {
                p.data.insert(p.data.end(), {0, 0, 0, 128});
                p.data.insert(p.data.end(), parts.tables.begin(), parts.tables.end());
                room -= 132;
            }
            size_t n = std::min(room, parts.scan.size() - offset);
            p.data.insert(p.data.end(), parts.scan.begin() + offset, parts.scan.begin() + offset + n);
            offset += n;
            p.marker = offset == parts.scan.size();
            frame.packets.push_back(std::move(p));
        } while (offset < parts.scan.size());
        videoFrames_.push_back(std::move(frame));
    }
    // 26 is the static RTP payload type for JPEG.
    videoPayloadType_ = 26;
    return true;
}

bool MediaCache::BuildAac(const Options& o) {
    // At 16 kHz, 16 frames of 1024 samples last 1.024 s, and each packet lasts 64 ms.
    constexpr int kRate = 16000;
    constexpr int kLoopFrames = 16;  // 16 x 1024 samples: 512 whole periods of the 500 Hz tone
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        std::fprintf(stderr, "camsim: libavcodec has no AAC encoder\n");
        return false;
    }
    CodecCtxPtr c(avcodec_alloc_context3(codec));
    if (!c) return false;
    c->sample_rate = kRate;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&c->ch_layout, 1);
    c->bit_rate = 32000;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // AAC frames must hold 1024 samples, and the 2-byte AudioSpecificConfig from extradata feeds
    // the fmtp config.
    if (avcodec_open2(c.get(), codec, nullptr) < 0 || c->frame_size != 1024 || c->extradata_size < 2) {
        std::fprintf(stderr, "camsim: cannot open the AAC encoder\n");
        return false;
    }
    FramePtr f(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!f || !pkt) return false;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->nb_samples = c->frame_size;
    f->sample_rate = kRate;
    if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(f.get(), 0) < 0)
        return false;
    // Three loops coded in one run; the middle one repeats without a seam (the encoder's start-up
    // and the frames that depend on the next loop stay outside it).
    std::vector<std::vector<uint8_t>> coded;
    // 48 frames are coded and coded[16..31] are kept, so at least 32 packets must come out.
    for (int i = 0; i < 3 * kLoopFrames; ++i) {
        if (av_frame_make_writable(f.get()) < 0) return false;
        auto* s = reinterpret_cast<float*>(f->data[0]);
        for (int k = 0; k < 1024; ++k)
            s[k] = static_cast<float>(0.25 * std::sin(2 * M_PI * 500.0 * (i * 1024 + k) / kRate));
        f->pts = i * 1024;
        if (!EncodeStep(c.get(), f.get(), pkt.get(), &coded)) return false;
    }
    if (!EncodeStep(c.get(), nullptr, pkt.get(), &coded) ||
        coded.size() < static_cast<size_t>(2 * kLoopFrames)) {
        std::fprintf(stderr, "camsim: AAC encoding failed\n");
        return false;
    }
    const uint8_t asc[2] = {c->extradata[0], c->extradata[1]};  // AAC-LC, 16 kHz, mono
    const bool latm = o.audio == AudioCodec::kAacLatm;
    for (int i = kLoopFrames; i < 2 * kLoopFrames; ++i) {
        const std::vector<uint8_t>& au = coded[static_cast<size_t>(i)];
        RtpPayload p;
        p.marker = true;
        // In the AAC-hbr branch a 300-byte AU gets the prefix 0, 16, 9, 96: a 16-bit
        // AU-headers-length of 16, then 300 << 3, which holds the size and a zero index.
        if (latm) {
            // LATM length: one 255 for each full 255 bytes, then the remainder, so 300 bytes give
            // 255, 45 and 255 bytes give 255, 0.
            for (size_t n = au.size();; n -= 255) {
                p.data.push_back(static_cast<uint8_t>(n >= 255 ? 255 : n));
                if (n < 255) break;
            }
        } else {
            // One AU header of 16 bits: 13-bit size, 3-bit index.
            p.data = {0, 16, static_cast<uint8_t>(au.size() >> 5),
                      static_cast<uint8_t>((au.size() & 0x1F) << 3)};
        }
        p.data.insert(p.data.end(), au.begin(), au.end());
        audioPackets_.push_back(std::move(p));
    }
    char hex[64];
    if (latm) {
        // StreamMuxConfig: version 0, same time framing, one subframe, program and layer, the
        // AudioSpecificConfig, frame length type 0 with full buffer, no other data, no CRC.
        const uint64_t bits =
            (uint64_t{1} << 46) | (uint64_t{asc[0]} << 25) | (uint64_t{asc[1]} << 17) | (uint64_t{0xFF} << 6);
        std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X", unsigned(bits >> 40 & 0xFF),
                      unsigned(bits >> 32 & 0xFF), unsigned(bits >> 24 & 0xFF), unsigned(bits >> 16 & 0xFF),
                      unsigned(bits >> 8 & 0xFF), unsigned(bits & 0xFF));
        audioFmtp_ = std::string("profile-level-id=15;object=2;cpresent=0;config=") + hex;
    } else {
        std::snprintf(hex, sizeof hex, "%02X%02X", asc[0], asc[1]);
        // sizelength and indexlength match the AU header built above: a 13-bit size and a 3-bit
        // index.
        audioFmtp_ = std::string("streamtype=5;profile-level-id=15;mode=AAC-hbr;config=") + hex +
                     ";sizelength=13;indexlength=3;indexdeltalength=3";
    }
    audioSamplesPerPacket_ = 1024;
    // 1024 samples at 16 kHz last 64 ms; this replaces the value BuildAudio set from the options.
    audioPacketMs_ = 64;
    audioRate_ = kRate;
    audioRtpmapTail_ = "/1";
    audioPayloadType_ = camsim::AudioPayloadType(o.audio);
    audioName_ = AudioEncodingName(o.audio);
    return true;
}

bool MediaCache::BuildAudio(const Options& o) {
    // With no audio, no audio packets are built and the audio fields keep their defaults.
    if (o.audio == AudioCodec::kNone) return true;
    audioPacketMs_ = o.audioPacketMs;
    if (o.audio == AudioCodec::kAac || o.audio == AudioCodec::kAacLatm) return BuildAac(o);
    const int bits = AudioBitsPerSample(o.audio);
    // G.711 A-law or µ-law; any other codec uses libavcodec's g726le encoder.
    const char* name = o.audio == AudioCodec::kPcma   ? "pcm_alaw"
                       : o.audio == AudioCodec::kPcmu ? "pcm_mulaw"
                                                      : "g726le";  // RFC 3551 packing
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) {
        std::fprintf(stderr, "camsim: libavcodec has no %s encoder\n", name);
        return false;
    }
    CodecCtxPtr c(avcodec_alloc_context3(codec));
    if (!c) return false;
    c->sample_rate = kAudioRate;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&c->ch_layout, 1);
    // bits × 8000, from which a G.726 encoder takes its bits per sample.
    c->bit_rate = static_cast<int64_t>(bits) * kAudioRate;
    if (avcodec_open2(c.get(), codec, nullptr) < 0) {
        std::fprintf(stderr, "camsim: cannot open the %s encoder\n", name);
        return false;
    }
    // One second at 8 kHz holds 500 whole periods of the 500 Hz tone.
    const int loopSamples = kAudioRate;  // one second; a 500 Hz tone repeats seamlessly
    // Encoders that report no fixed frame size are fed 160-sample frames.
    const int frameSamples = c->frame_size > 0 ? c->frame_size : 160;
    FramePtr f(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!f || !pkt) return false;
    f->format = AV_SAMPLE_FMT_S16;
    f->nb_samples = frameSamples;
    f->sample_rate = kAudioRate;
    if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(f.get(), 0) < 0)
        return false;
    std::vector<std::vector<uint8_t>> coded;
    int produced = 0;
    while (produced < loopSamples) {
        if (av_frame_make_writable(f.get()) < 0) return false;
        auto* s = reinterpret_cast<int16_t*>(f->data[0]);
        for (int i = 0; i < frameSamples; ++i)
            s[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 500.0 * (produced + i) / kAudioRate));
        f->pts = produced;
        if (!EncodeStep(c.get(), f.get(), pkt.get(), &coded)) return false;
        // produced may pass 8000 when frameSamples does not divide it; the surplus is cut off at
        // loopBytes.
        produced += frameSamples;
    }
    if (!EncodeStep(c.get(), nullptr, pkt.get(), &coded)) return false;
    std::vector<uint8_t> stream;
    for (const auto& p : coded) stream.insert(stream.end(), p.begin(), p.end());
    // For example, 8 bits per sample give 8000 bytes per loop.
    const size_t loopBytes = static_cast<size_t>(loopSamples) * bits / 8;
    if (stream.size() < loopBytes) {
        std::fprintf(stderr, "camsim: the %s encoder gave too little data\n", name);
        return false;
    }
    // 8 samples per ms: 20 ms gives 160 samples, which at 8 bits is 160 bytes and 50 packets; 30
    // ms gives 240 bytes and 33 packets, and the loop's last 80 bytes are left out.
    audioSamplesPerPacket_ = static_cast<uint32_t>(kAudioRate / 1000 * o.audioPacketMs);
    const size_t perPacket = audioSamplesPerPacket_ * bits / 8;
    for (size_t pos = 0; pos + perPacket <= loopBytes; pos += perPacket)
        audioPackets_.push_back(
            {std::vector<uint8_t>(stream.begin() + pos, stream.begin() + pos + perPacket), false});
    audioPayloadType_ = camsim::AudioPayloadType(o.audio);
    audioName_ = AudioEncodingName(o.audio);
    return true;
}

// Video is payload type 26 (static JPEG, no fmtp) or 96 with videoEncoding_ and fmtp_, under
// control trackID=1. When HasAudio, an audio section follows with its rtpmap, an fmtp line only if
// audioFmtp_ is set, and trackID=2. Ports are 0 in the m= lines.
std::string MediaCache::SdpMedia() const {
    std::string s;
    char line[160];
    std::snprintf(line, sizeof line, "m=video 0 RTP/AVP %d\r\n", videoPayloadType_);
    s += line;
    if (videoPayloadType_ == 26) {
        s += "a=rtpmap:26 JPEG/90000\r\n";
    } else {
        s += "a=rtpmap:96 " + videoEncoding_ + "/90000\r\n";
        s += "a=fmtp:96 " + fmtp_ + "\r\n";
    }
    s += "a=control:trackID=1\r\n";
    if (HasAudio()) {
        std::snprintf(line, sizeof line, "m=audio 0 RTP/AVP %d\r\na=rtpmap:%d %s/%d%s\r\n", audioPayloadType_,
                      audioPayloadType_, audioName_.c_str(), audioRate_, audioRtpmapTail_.c_str());
        s += line;
        if (!audioFmtp_.empty())
            s += "a=fmtp:" + std::to_string(audioPayloadType_) + " " + audioFmtp_ + "\r\n";
        s += "a=control:trackID=2\r\n";
    }
    return s;
}

}  // namespace kavro::camsim
