#include "source/AacDepacketizer.h"

#include <cctype>
#include <cstring>
#include <utility>

namespace kavro {

namespace {

constexpr size_t kRtpFixedHeader = 12;
constexpr size_t kMaxConfig = 64;

// Reads bits most significant first; reads past the end give zeros and set `over`.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t Read(int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i) {
            v <<= 1;
            if (pos_ < size_ * 8) {
                v |= (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
            } else {
                over = true;
            }
            ++pos_;
        }
        return v;
    }
    size_t Position() const { return pos_; }
    bool over = false;

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of `key` among the "k=v;k=v" parameters of an fmtp value (after its format number).
bool FmtpParameter(const std::string& fmtp, const char* key, std::string* value) {
    size_t pos = fmtp.find(' ');
    pos = pos == std::string::npos ? 0 : pos + 1;
    while (pos < fmtp.size()) {
        size_t end = fmtp.find(';', pos);
        if (end == std::string::npos) end = fmtp.size();
        std::string item = fmtp.substr(pos, end - pos);
        const size_t b = item.find_first_not_of(" \t");
        item = b == std::string::npos ? std::string() : item.substr(b);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && Lower(item.substr(0, eq)) == key) {
            *value = item.substr(eq + 1);
            while (!value->empty() && (value->back() == ' ' || value->back() == '\t')) value->pop_back();
            return true;
        }
        pos = end + 1;
    }
    return false;
}

bool ParseHex(const std::string& s, std::vector<uint8_t>* out) {
    out->clear();
    if (s.empty() || s.size() % 2 != 0 || s.size() / 2 > kMaxConfig) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + k])));
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool SmallInt(const std::string& s, int max, int* out) {
    if (s.empty() || s.size() > 4) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// The AudioSpecificConfig inside a StreamMuxConfig of audioMuxVersion 0 with one program, one
// layer: it starts at bit 15. Its bits are copied out whole bytes at a time; the decoder reads
// only what it needs.
bool ConfigFromStreamMux(const std::vector<uint8_t>& mux, std::vector<uint8_t>* out) {
    BitReader r(mux.data(), mux.size());
    if (r.Read(1) != 0) return false;                    // audioMuxVersion 1 is not what cameras send
    r.Read(1);                                           // allStreamsSameTimeFraming
    if (r.Read(6) != 0) return false;                    // numSubFrames: one subframe per element
    if (r.Read(4) != 0 || r.Read(3) != 0) return false;  // one program, one layer
    out->clear();
    const size_t left = mux.size() * 8 - r.Position();
    for (size_t i = 0; i + 8 <= left; i += 8) out->push_back(static_cast<uint8_t>(r.Read(8)));
    return out->size() >= 2 && !r.over;
}

}  // namespace

bool ParseAacFormat(bool latm, const std::string& fmtp, int clockRate, int channels, AacFormat* out) {
    *out = AacFormat();
    if (clockRate < 8000 || clockRate > 48000 || channels < 0 || channels > 2) return false;
    out->sampleRate = clockRate;
    out->channels = channels == 0 ? 1 : channels;
    std::string v;
    if (latm) {
        // With cpresent=1 (the default) the configuration travels in band, which cameras do not use.
        if (!FmtpParameter(fmtp, "cpresent", &v) || v != "0") return false;
        std::vector<uint8_t> mux;
        if (!FmtpParameter(fmtp, "config", &v) || !ParseHex(v, &mux) ||
            !ConfigFromStreamMux(mux, &out->config))
            return false;
        out->packing = AacFormat::Packing::kLatm;
        return true;
    }
    if (!FmtpParameter(fmtp, "mode", &v) || Lower(v) != "aac-hbr") return false;
    if (!FmtpParameter(fmtp, "config", &v) || !ParseHex(v, &out->config) || out->config.size() < 2)
        return false;
    if (FmtpParameter(fmtp, "sizelength", &v) && !SmallInt(v, 16, &out->sizeLength)) return false;
    if (FmtpParameter(fmtp, "indexlength", &v) && !SmallInt(v, 8, &out->indexLength)) return false;
    if (FmtpParameter(fmtp, "indexdeltalength", &v) && !SmallInt(v, 8, &out->indexDeltaLength)) return false;
    if (out->sizeLength != 13 || out->indexLength != 3 || out->indexDeltaLength != 3) return false;
    out->packing = AacFormat::Packing::kHbr;
    return true;
}

AacDepacketizer::AacDepacketizer(const AacFormat& format) : format_(format) {}

bool AacDepacketizer::Pull(const uint8_t** unit, size_t* length) {
    if (pulled_ >= units_.size()) return false;
    *unit = units_[pulled_].data;
    *length = units_[pulled_].length;
    ++pulled_;
    return true;
}

size_t AacDepacketizer::Push(const uint8_t* packet, size_t length) {
    units_.clear();
    pulled_ = 0;
    if (fragmentDone_) {
        fragment_.clear();
        fragmentDone_ = false;
    }
    if (!packet || length < kRtpFixedHeader || (packet[0] >> 6) != 2) return 0;
    size_t header = kRtpFixedHeader + 4u * (packet[0] & 0x0F);
    if (header > length) return 0;
    if (packet[0] & 0x10) {
        if (header + 4 > length) return 0;
        header += 4 + 4 * ((static_cast<size_t>(packet[header + 2]) << 8) | packet[header + 3]);
        if (header > length) return 0;
    }
    size_t end = length;
    if (packet[0] & 0x20) {
        const size_t pad = packet[length - 1];
        if (pad == 0 || pad > end - header) return 0;
        end -= pad;
    }
    const bool marker = (packet[1] & 0x80) != 0;
    const uint16_t seq = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    if (format_.packing == AacFormat::Packing::kHbr)
        Hbr(packet + header, end - header, marker, seq);
    else if (format_.packing == AacFormat::Packing::kLatm)
        Latm(packet + header, end - header, marker, seq);
    else
        return 0;
    return end - header;
}

void AacDepacketizer::Hbr(const uint8_t* p, size_t n, bool marker, uint16_t seq) {
    const bool gap = haveSeq_ && seq != nextSeq_;
    haveSeq_ = true;
    nextSeq_ = static_cast<uint16_t>(seq + 1);
    if (gap) {
        // A lost fragment: the access unit being joined cannot be completed.
        fragment_.clear();
        fragmentSize_ = 0;
    }
    if (n < 2) return;
    const size_t headerBits = (static_cast<size_t>(p[0]) << 8) | p[1];
    const size_t headerBytes = (headerBits + 7) / 8;
    if (headerBytes > n - 2) return;
    const int first = format_.sizeLength + format_.indexLength;
    const int next = format_.sizeLength + format_.indexDeltaLength;
    BitReader r(p + 2, headerBytes);
    std::vector<size_t>& sizes = sizes_;
    sizes.clear();
    size_t used = 0;
    while (used + static_cast<size_t>(sizes.empty() ? first : next) <= headerBits) {
        sizes.push_back(r.Read(format_.sizeLength));
        r.Read(sizes.size() == 1 ? format_.indexLength : format_.indexDeltaLength);
        used += static_cast<size_t>(sizes.size() == 1 ? first : next);
    }
    const uint8_t* data = p + 2 + headerBytes;
    const size_t dataLength = n - 2 - headerBytes;
    if (sizes.size() == 1 && sizes[0] > dataLength) {
        // One access unit larger than this packet: joined until its size is reached.
        if (sizes[0] > kMaxAccessUnit) return;
        if (fragmentSize_ != sizes[0]) {
            fragment_.clear();
            fragmentSize_ = sizes[0];
        }
        if (dataLength > fragmentSize_ - fragment_.size()) {
            fragment_.clear();
            fragmentSize_ = 0;
            return;
        }
        fragment_.insert(fragment_.end(), data, data + dataLength);
        if (fragment_.size() == fragmentSize_) {
            if (marker) units_.push_back({fragment_.data(), fragment_.size()});
            fragmentDone_ = true;
            fragmentSize_ = 0;
        }
        return;
    }
    fragment_.clear();
    fragmentSize_ = 0;
    size_t at = 0;
    for (size_t s : sizes) {
        if (s > dataLength - at) return;  // the rest of the packet is not what the headers say
        if (s > 0 && s <= kMaxAccessUnit) units_.push_back({data + at, s});
        at += s;
    }
}

void AacDepacketizer::Latm(const uint8_t* p, size_t n, bool marker, uint16_t seq) {
    const bool gap = haveSeq_ && seq != nextSeq_;
    haveSeq_ = true;
    nextSeq_ = static_cast<uint16_t>(seq + 1);
    if (gap) {
        // What follows a loss may be the rest of an element whose start is gone; its length
        // bytes cannot be found again before the next marker.
        fragment_.clear();
        skipping_ = true;
    }
    if (skipping_) {
        if (marker) skipping_ = false;
        return;
    }
    // Elements may span packets (the marker ends the last one): joined before they are read.
    if (n > kMaxAccessUnit * 2 - fragment_.size()) {
        fragment_.clear();
        return;
    }
    fragment_.insert(fragment_.end(), p, p + n);
    if (!marker) return;
    std::vector<uint8_t>& all = joined_;
    all.clear();
    all.swap(fragment_);
    size_t i = 0;
    while (i < all.size()) {
        // PayloadLengthInfo: bytes of 255 add up until one below 255 ends it.
        size_t length = 0;
        while (i < all.size()) {
            const uint8_t b = all[i++];
            length += b;
            if (b != 255) break;
        }
        if (length == 0 || length > all.size() - i) return;
        if (length <= kMaxAccessUnit) units_.push_back({all.data() + i, length});
        i += length;
    }
}

}  // namespace kavro
