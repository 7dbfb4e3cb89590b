#include "source/RtpVideoDepacketizer.h"

#include <cstring>
#include <new>

#include "codec/JpegTables.h"
#include "kavro.h"

namespace kavro {

namespace {
const uint8_t kStartCode[3] = {0, 0, 1};
constexpr size_t kRtpHeader = 12;
constexpr size_t kJpegHeaderRoom = 700;  // SOI..SOS with two tables and the standard Huffman tables
}  // namespace

RtpVideoDepacketizer::RtpVideoDepacketizer() = default;

RtpVideoDepacketizer::~RtpVideoDepacketizer() = default;

bool RtpVideoDepacketizer::Prepare() {
    if (!assembly_) assembly_.reset(new (std::nothrow) uint8_t[kAssemblyCapacity]);
    return assembly_ != nullptr;
}

void RtpVideoDepacketizer::BeginRun(const VideoStreamConfig& config) {
    config_ = config;
    count_ = 10;
    elapsed_ = 0;
    spsTick_ = 0;
    interval_ = config.fps > 0 ? 1000 / config.fps : 0;
    hasJitter_ = false;
    spsSinceIdr_ = false;
    ppsSinceIdr_ = false;
    insideIdr_ = false;
    pictureOpen_ = false;
    size_ = 0;
    pieces_.clear();
    unitCount_ = 0;
    openOffset_ = 0;
    openFirstPiece_ = 0;
    openIdr_ = false;
    openDamaged_ = false;
    assemblyLength_ = 0;
    assembling_ = false;
    jpegReady_ = false;
    pulled_ = 0;
    h265_.SetParameterSets(config_.parameterSets.data(), config_.parameterSets.size());
    h265_.Reset();
}

size_t RtpVideoDepacketizer::Push(const uint8_t* packet, size_t length, uint32_t arrivalMs) {
    pulled_ = 0;
    jpegReady_ = false;
    if (unitCount_ > 0) {
        // The pictures handed out last time are done with: the open one moves to the front.
        std::memmove(bytes_.get(), bytes_.get() + openOffset_, size_ - openOffset_);
        size_ -= openOffset_;
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(openFirstPiece_));
        for (VideoPiece& piece : pieces_) piece.offset -= openOffset_;
        openOffset_ = 0;
        openFirstPiece_ = 0;
        unitCount_ = 0;
    }
    if (length < 14) return 0;
    switch (config_.payloadType) {
        case KAVRO_VIDEO_H265:
            return h265_.Push(packet, length);
        case KAVRO_VIDEO_H264:
            return PushH264(packet, length, arrivalMs);
        default:
            PushJpeg(packet, length);
            return 0;
    }
}

bool RtpVideoDepacketizer::Pull(VideoFrame* frame) {
    if (config_.payloadType == KAVRO_VIDEO_H265) {
        H265Depacketizer::AccessUnit unit;
        if (!h265_.Pull(&unit)) return false;
        *frame = VideoFrame();
        frame->payloadType = config_.payloadType;
        frame->data = unit.data;
        frame->length = unit.length;
        frame->rtpTimestamp = unit.timestamp;
        frame->key = unit.key;
        return true;
    }
    if (config_.payloadType == KAVRO_VIDEO_H264) {
        if (pulled_ >= unitCount_) return false;
        const Unit& u = units_[pulled_++];
        *frame = VideoFrame();
        frame->payloadType = config_.payloadType;
        frame->data = bytes_.get() + u.offset;
        frame->length = u.length;
        frame->rtpTimestamp = u.timestamp;
        frame->key = u.key;
        frame->pieces = pieces_.data() + u.firstPiece;
        frame->pieceCount = u.pieceCount;
        frame->hasJitter = u.hasJitter;
        frame->jitterFrames = u.jitterFrames;
        return true;
    }
    if (!jpegReady_ || pulled_ > 0) return false;
    pulled_ = 1;
    *frame = VideoFrame();
    frame->payloadType = config_.payloadType;
    frame->data = assembly_.get();
    frame->length = assemblyLength_;
    frame->rtpTimestamp = pictureTimestamp_;
    frame->key = true;
    frame->jpegChunkType = config_.jpegChunkType;
    return true;
}

void RtpVideoDepacketizer::SpsTiming(uint32_t now) {
    if (count_ == 10) {
        count_ = 0;
        elapsed_ = 0;
    }
    spsTick_ = now;
    count_ += 1;
}

void RtpVideoDepacketizer::IdrTiming(uint32_t now) {
    elapsed_ += now - spsTick_;
    if (interval_ <= 0 || count_ == 0) return;
    int32_t framesTwice = static_cast<int32_t>(elapsed_ * 2) / interval_;
    jitter_ = static_cast<int32_t>(static_cast<uint32_t>(framesTwice) / count_);
    hasJitter_ = true;
}

void RtpVideoDepacketizer::Append(uint32_t nalType, const uint8_t* a, size_t alen, const uint8_t* b,
                                  size_t blen, const uint8_t* c, size_t clen) {
    if (openDamaged_) return;
    const size_t total = alen + blen + clen;
    if (total > kMaxAccessUnit - (size_ - openOffset_) || !Room(total)) {
        openDamaged_ = true;
        return;
    }
    VideoPiece piece;
    piece.nalType = nalType;
    piece.offset = size_;
    piece.length = total;
    uint8_t* out = bytes_.get() + size_;
    if (alen > 0) std::memcpy(out, a, alen);
    if (blen > 0) std::memcpy(out + alen, b, blen);
    if (clen > 0) std::memcpy(out + alen + blen, c, clen);
    size_ += total;
    pieces_.push_back(piece);
    if (nalType == 5) openIdr_ = true;
}

bool RtpVideoDepacketizer::Room(size_t more) {
    if (more <= capacity_ - size_) return true;
    size_t want = capacity_ > 0 ? capacity_ * 2 : 0x10000;
    while (want - size_ < more) want *= 2;
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[want]);
    if (!grown) return false;
    if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = want;
    return true;
}

void RtpVideoDepacketizer::DropOpenPicture() {
    size_ = openOffset_;
    pieces_.resize(openFirstPiece_);
    openIdr_ = false;
    openDamaged_ = false;
}

void RtpVideoDepacketizer::EndPicture() {
    const bool hasJitter = hasJitter_;
    hasJitter_ = false;
    // Never more than two per packet (the one its time stamp ends and its own); a third would be
    // a fault here, and is dropped rather than overwrite one not yet pulled.
    if (openDamaged_ || size_ == openOffset_ || unitCount_ >= sizeof units_ / sizeof units_[0]) {
        DropOpenPicture();
        return;
    }
    Unit& u = units_[unitCount_++];
    u.offset = openOffset_;
    u.length = size_ - openOffset_;
    u.firstPiece = openFirstPiece_;
    u.pieceCount = pieces_.size() - openFirstPiece_;
    for (size_t i = u.firstPiece; i < pieces_.size(); ++i) pieces_[i].offset -= u.offset;
    u.timestamp = pictureTimestamp_;
    u.key = openIdr_;
    u.hasJitter = hasJitter;
    u.jitterFrames = jitter_;
    openOffset_ = size_;
    openFirstPiece_ = pieces_.size();
    openIdr_ = false;
}

void RtpVideoDepacketizer::InjectParameterSets(uint32_t now) {
    // Servers that carry SPS/PPS only in the description: hand them to the decoder (and the
    // record index) in front of the IDR picture, as if the camera had sent them in band. Only
    // the kinds the picture lacks: some servers repeat the SPS in band but never the PPS, and an
    // SPS from the stream is newer than the description's.
    const bool wantSps = !spsSinceIdr_;
    const bool wantPps = !ppsSinceIdr_;
    const uint8_t* p = config_.parameterSets.data();
    size_t n = config_.parameterSets.size();
    size_t i = 0;
    while (i + 3 <= n) {
        if (!(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)) {
            ++i;
            continue;
        }
        size_t start = i + 3;
        size_t end = start;
        while (end + 3 <= n && !(p[end] == 0 && p[end + 1] == 0 && p[end + 2] == 1)) ++end;
        if (end + 3 > n) end = n;
        // A picture among them would ask for the sets again, without end: only the sets go.
        const uint32_t type = end > start ? (p[start] & 0x1Fu) : 0u;
        if ((type == 7 && wantSps) || (type == 8 && wantPps) ||
            (type != 5 && type != 7 && type != 8 && type != 0))
            HandleNal(p + start, end - start, false, now);
        i = end;
    }
}

void RtpVideoDepacketizer::HandleNal(const uint8_t* nal, size_t length, bool endOfFrame, uint32_t now) {
    HandleNalStart(nal[0] & 0x1F, endOfFrame, now);
    Append(nal[0] & 0x1F, kStartCode, sizeof kStartCode, nal, length, nullptr, 0);
    HandleNalEnd(nal[0] & 0x1F, endOfFrame, now);
}

void RtpVideoDepacketizer::HandleNalStart(uint32_t t, bool pictureEnd, uint32_t now) {
    if (t == 7) {
        SpsTiming(now);
        spsSinceIdr_ = true;
    }
    if (t == 8) ppsSinceIdr_ = true;
    if (t == 5 && !insideIdr_) {
        if ((!spsSinceIdr_ || !ppsSinceIdr_) && !config_.parameterSets.empty()) InjectParameterSets(now);
        spsSinceIdr_ = false;
        ppsSinceIdr_ = false;
    }
    // Still inside the IDR picture until its end, so that its next slice gets no parameter sets
    // in front (they would start a new picture in the decoder).
    insideIdr_ = t == 5 && !pictureEnd;
}

void RtpVideoDepacketizer::HandleNalEnd(uint32_t t, bool pictureEnd, uint32_t now) {
    if (t >= 1 && t <= 5) pictureOpen_ = !pictureEnd;
    if (pictureEnd) {
        if (t == 5) IdrTiming(now);
        EndPicture();
    }
}

size_t RtpVideoDepacketizer::PushH264(const uint8_t* packet, size_t n, uint32_t now) {
    const uint8_t* p = packet + kRtpHeader;
    size_t d = n - kRtpHeader;
    bool marker = (packet[1] & 0x80) != 0;
    uint32_t t = p[0] & 0x1F;
    const uint32_t timestamp = (static_cast<uint32_t>(packet[4]) << 24) |
                               (static_cast<uint32_t>(packet[5]) << 16) |
                               (static_cast<uint32_t>(packet[6]) << 8) | packet[7];
    if (pictureOpen_ && timestamp != pictureTimestamp_) {
        // The open picture got no marker bit; a new time stamp means it is whole.
        if (insideIdr_) IdrTiming(now);
        EndPicture();
        insideIdr_ = false;
        pictureOpen_ = false;
    }
    pictureTimestamp_ = timestamp;
    if (t >= 1 && t <= 23) {
        // A single NAL unit with the marker bit ends its picture; without this, streams whose
        // pictures fit in one packet would never complete a frame for the display.
        HandleNal(p, d, marker && t <= 5, now);
    } else if (t == 24) {
        // STAP-A: 16-bit size before each aggregated NAL unit.
        size_t i = 1;
        while (i + 2 <= d) {
            size_t len = (static_cast<size_t>(p[i]) << 8) | p[i + 1];
            i += 2;
            if (len == 0 || len > d - i) break;
            bool last = i + len + 2 > d;
            HandleNal(p + i, len, marker && last && (p[i] & 0x1F) <= 5 && (p[i] & 0x1F) >= 1, now);
            i += len;
        }
    } else if (t == 28) {
        const uint8_t fu = p[1];
        const uint32_t nt = fu & 0x1F;
        const uint8_t header = static_cast<uint8_t>((p[0] & 0xE0) | nt);
        const uint8_t* frag = p + 2;
        const size_t fd = n - 14;
        // The last fragment of a slice ends the picture only with the marker bit: coders that cut
        // a picture into several slices would otherwise hand the decoder each slice as a picture.
        const bool pictureEnd = (fu & 0x40) != 0 && marker;
        if (fu & 0x80) {
            HandleNalStart(nt, pictureEnd, now);
            Append(nt, kStartCode, sizeof kStartCode, &header, 1, frag, fd);
            HandleNalEnd(nt, pictureEnd, now);
        } else {
            Append(nt, frag, fd, nullptr, 0, nullptr, 0);
            if (pictureEnd) insideIdr_ = false;
            HandleNalEnd(nt, pictureEnd, now);
        }
    }
    // Other types (FU-B, MTAP, reserved) carry nothing we can use.
    return d;
}

void RtpVideoDepacketizer::PushJpeg(const uint8_t* packet, size_t n) {
    if (n < 20 || !assembly_) return;
    pictureTimestamp_ = (static_cast<uint32_t>(packet[4]) << 24) | (static_cast<uint32_t>(packet[5]) << 16) |
                        (static_cast<uint32_t>(packet[6]) << 8) | packet[7];
    const uint8_t* h = packet + kRtpHeader;
    uint32_t offset = (static_cast<uint32_t>(h[1]) << 16) | (static_cast<uint32_t>(h[2]) << 8) | h[3];
    int type = h[4];
    int q = h[5];
    int width = h[6] * 8;
    int height = h[7] * 8;
    size_t pos = kRtpHeader + 8;
    uint16_t restart = 0;
    if (type >= 64 && type <= 127) {
        if (pos + 4 > n) return;
        restart = static_cast<uint16_t>((packet[pos] << 8) | packet[pos + 1]);
        pos += 4;
    }
    if (offset == 0) {
        assemblyLength_ = 0;
        assembling_ = false;
        if ((type & 0x3F) > 1 || width == 0 || height == 0) return;  // unknown layout
        uint8_t tables[128];
        if (q >= 128) {
            // In-band tables: MBZ, precision, 16-bit length, then the tables.
            if (pos + 4 > n) return;
            uint8_t precision = packet[pos + 1];
            size_t qlen = (static_cast<size_t>(packet[pos + 2]) << 8) | packet[pos + 3];
            pos += 4;
            if (precision != 0 || qlen < 128 || qlen > n - pos) return;
            std::memcpy(tables, packet + pos, 128);
            pos += qlen;
        } else if (q == 0) {
            return;
        } else {
            MakeRtpJpegQuantTables(q, tables);
        }
        size_t hl = WriteJpegHeaders(assembly_.get(), kJpegHeaderRoom, type, width, height, tables, restart);
        if (hl == 0) return;
        assemblyLength_ = hl;
        expectedOffset_ = 0;
        assembling_ = true;
    }
    if (!assembling_) return;
    if (offset != expectedOffset_) {
        // A lost fragment leaves a hole in the scan data: drop the frame.
        assembling_ = false;
        assemblyLength_ = 0;
        return;
    }
    size_t len = n - pos;
    if (len > kAssemblyCapacity - 2 - assemblyLength_) {
        assembling_ = false;
        assemblyLength_ = 0;
        return;
    }
    std::memcpy(assembly_.get() + assemblyLength_, packet + pos, len);
    assemblyLength_ += len;
    expectedOffset_ += static_cast<uint32_t>(len);
    if (packet[1] & 0x80) {
        uint8_t* a = assembly_.get();
        if (!(assemblyLength_ >= 2 && a[assemblyLength_ - 2] == 0xFF && a[assemblyLength_ - 1] == 0xD9)) {
            a[assemblyLength_++] = 0xFF;
            a[assemblyLength_++] = 0xD9;
        }
        // Kept as it is until the next packet: Pull hands it out from here.
        jpegReady_ = true;
        assembling_ = false;
    }
}

}  // namespace kavro
