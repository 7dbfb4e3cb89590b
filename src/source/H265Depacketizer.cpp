/*
 * Reassembles H.265 RTP packets into Annex B access units, and separately pulls the sprop
 * parameter sets out of an SDP fmtp value. Push parses the RTP header, checks sequence continuity,
 * and routes the payload by NAL type: single NAL units and aggregated ones go through AppendNal,
 * while fragments are rebuilt into unit_ directly. Finish moves a completed, undamaged unit into
 * one of the two ready_ slots, and Pull hands those slots out until the next Push resets them. Any
 * damage marks the whole unit to be thrown away by Drop.
 */
#include "source/H265Depacketizer.h"

#include <cstring>

#include "source/SdpParser.h"

namespace kavro {

namespace {

constexpr size_t kRtpFixedHeader = 12;
constexpr uint8_t kTypeAggregation = 48;
constexpr uint8_t kTypeFragment = 49;
const uint8_t kStartCode[4] = {0, 0, 0, 1};

// The type sits in bits 1-6 of the first header byte, e.g. 0x40 gives (0x40 >> 1) & 0x3F = 32
// (VPS).
uint8_t NalType(const uint8_t* nal) { return static_cast<uint8_t>((nal[0] >> 1) & 0x3F); }

}  // namespace

H265Depacketizer::H265Depacketizer() = default;

void H265Depacketizer::SetParameterSets(const uint8_t* annexB, size_t length) {
    // Empty input, or input over half of kMaxAccessUnit, clears the stored sets, so nothing gets
    // prepended later.
    if (annexB && length > 0 && length <= kMaxAccessUnit / 2)
        parameterSets_.assign(annexB, annexB + length);
    else
        parameterSets_.clear();
}

void H265Depacketizer::Reset() {
    Drop();
    readyCount_ = 0;
    pulled_ = 0;
    haveSeq_ = false;
}

void H265Depacketizer::Drop() {
    unit_.clear();
    active_ = false;
    damaged_ = false;
    fragment_ = false;
    key_ = false;
    irap_ = false;
    sps_ = false;
}

void H265Depacketizer::Finish() {
    // At most two per packet: the one its new time stamp ends and its own.
    if (active_ && !damaged_ && !fragment_ && !unit_.empty() &&
        readyCount_ < sizeof ready_ / sizeof ready_[0]) {
        if (irap_ && !sps_ && !parameterSets_.empty())
            unit_.insert(unit_.begin(), parameterSets_.begin(), parameterSets_.end());
        Ready& r = ready_[readyCount_++];
        // The swap gives the slot the finished bytes and gives unit_ the slot's old buffer, which
        // Drop then clears while keeping its capacity.
        r.bytes.swap(unit_);
        r.unit.data = r.bytes.data();
        r.unit.length = r.bytes.size();
        r.unit.key = key_ || (irap_ && !parameterSets_.empty());
        r.unit.irap = irap_;
        r.unit.timestamp = timestamp_;
    }
    Drop();
}

void H265Depacketizer::AppendNal(const uint8_t* nal, size_t length) {
    // A NAL unit has its two header bytes; F must be 0.
    if (length < 2 || (nal[0] & 0x80)) {
        damaged_ = true;
        return;
    }
    // The limit counts the 4-byte start code that goes in front of each NAL unit.
    if (unit_.size() + sizeof kStartCode + length > kMaxAccessUnit) {
        damaged_ = true;
        return;
    }
    const uint8_t t = NalType(nal);
    if (t == kH265NalVps || t == kH265NalSps) key_ = true;
    if (t == kH265NalSps) sps_ = true;
    if (t >= kH265NalIrapFirst && t <= kH265NalIrapLast) irap_ = true;
    unit_.insert(unit_.end(), kStartCode, kStartCode + sizeof kStartCode);
    unit_.insert(unit_.end(), nal, nal + length);
}

bool H265Depacketizer::Pull(AccessUnit* unit) {
    if (pulled_ >= readyCount_) return false;
    *unit = ready_[pulled_++].unit;
    return true;
}

size_t H265Depacketizer::Push(const uint8_t* packet, size_t length) {
    // Units still in ready_ from the previous packet are forgotten here, before anything else.
    readyCount_ = 0;
    pulled_ = 0;
    if (!packet || length < kRtpFixedHeader || (packet[0] >> 6) != 2) return 0;
    // Each CSRC adds 4 bytes, e.g. a first byte of 0x92 means version 2, extension set and 2
    // CSRCs, so the fixed part is 12 + 8 = 20 bytes before the extension.
    size_t header = kRtpFixedHeader + 4u * (packet[0] & 0x0F);
    if (header > length) return 0;
    if (packet[0] & 0x10) {  // header extension: 4 bytes, then its length in words
        if (header + 4 > length) return 0;
        const size_t words = (static_cast<size_t>(packet[header + 2]) << 8) | packet[header + 3];
        header += 4 + 4 * words;
        if (header > length) return 0;
    }
    size_t end = length;
    if (packet[0] & 0x20) {  // padding: its count in the last byte
        const size_t pad = packet[length - 1];
        // A zero count or one larger than the payload makes the whole packet unusable.
        if (pad == 0 || pad > end - header) return 0;
        end -= pad;
    }
    const bool marker = (packet[1] & 0x80) != 0;
    const uint16_t seq = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    const uint32_t ts = (static_cast<uint32_t>(packet[4]) << 24) | (static_cast<uint32_t>(packet[5]) << 16) |
                        (static_cast<uint32_t>(packet[6]) << 8) | packet[7];
    const uint8_t* p = packet + header;
    const size_t n = end - header;

    // nextSeq_ wraps around with uint16_t, so 65535 is followed by 0 without counting as a gap.
    const bool gap = haveSeq_ && seq != nextSeq_;
    haveSeq_ = true;
    nextSeq_ = static_cast<uint16_t>(seq + 1);
    bool blamed = false;  // the gap is put down to the picture that was being joined
    if (active_ && ts != timestamp_) {
        // The next picture began without a marker: what was joined is whole unless a packet went
        // missing in between, most likely its own last one with the marker.
        if (gap) damaged_ = blamed = true;
        Finish();
    } else if (gap && active_) {
        damaged_ = blamed = true;
    }
    if (!active_) {
        active_ = true;
        timestamp_ = ts;
        // A gap after a finished picture took the first packets of this one.
        if (gap && !blamed) damaged_ = true;
    }
    if (n < 2) {
        damaged_ = true;
    } else {
        const uint8_t type = NalType(p);
        if (type == kTypeAggregation) {
            size_t i = 2;
            bool any = false;
            while (i + 2 <= n) {
                const size_t len = (static_cast<size_t>(p[i]) << 8) | p[i + 1];
                i += 2;
                if (len > n - i) {
                    damaged_ = true;
                    break;
                }
                AppendNal(p + i, len);
                any = true;
                i += len;
            }
            if (!any || i != n) damaged_ = true;
        } else if (type == kTypeFragment) {
            if (n < 3) {
                damaged_ = true;
            } else {
                const uint8_t fu = p[2];
                const bool start = (fu & 0x80) != 0;
                const bool stop = (fu & 0x40) != 0;
                if (start && stop) {
                    damaged_ = true;  // one fragment alone must be sent unfragmented
                } else if (start) {
                    if (fragment_) damaged_ = true;  // the previous one never ended
                    // Rebuilds the NAL header: the F bit and the high LayerId bit come from the
                    // payload header (mask 0x81), and the FU type goes into bits 1-6, e.g.
                    // p[0]=0x62 and fu=0x93 give 0x26, type 19, an IRAP picture.
                    uint8_t nal[2] = {static_cast<uint8_t>((p[0] & 0x81) | ((fu & 0x3F) << 1)), p[1]};
                    const size_t before = unit_.size();
                    AppendNal(nal, 2);
                    // AppendNal appends nothing when it rejects the header, so a fragment is
                    // opened only after its header was written.
                    if (unit_.size() > before) {
                        fragment_ = true;
                        // Written as a subtraction so the size check cannot overflow; unit_ never
                        // grows past kMaxAccessUnit.
                        if (n - 3 > kMaxAccessUnit - unit_.size()) {
                            damaged_ = true;
                        } else {
                            unit_.insert(unit_.end(), p + 3, p + n);
                        }
                    }
                } else if (!fragment_) {
                    damaged_ = true;  // its start was lost
                } else if (n - 3 > kMaxAccessUnit - unit_.size()) {
                    damaged_ = true;
                } else {
                    unit_.insert(unit_.end(), p + 3, p + n);
                    if (stop) fragment_ = false;
                }
            }
        } else if (type < kTypeAggregation) {
            // A whole NAL unit arriving while a fragment is still open means that fragment's end
            // was lost.
            if (fragment_) damaged_ = true;
            AppendNal(p, n);
        }
        // PACI (50) and the unspecified types carry nothing a decoder could use.
    }
    if (marker) Finish();
    return n;
}

size_t SdpH265ParameterSets(const char* fmtp, uint8_t* out, size_t capacity) {
    if (!fmtp) return 0;
    static const char* const kKeys[] = {"sprop-vps=", "sprop-sps=", "sprop-pps="};
    size_t n = 0;
    for (const char* key : kKeys) {
        const char* p = fmtp;
        // The key must start a parameter: "sprop-sps=" is not the tail of another name.
        for (;;) {
            p = std::strstr(p, key);
            // A match counts only at the start of the value or after ';', space or tab; otherwise
            // the search continues one byte further on.
            if (!p || p == fmtp || p[-1] == ';' || p[-1] == ' ' || p[-1] == '\t') break;
            p += 1;
        }
        if (!p) continue;
        p += std::strlen(key);
        for (;;) {
            size_t len = 0;
            while (p[len] && p[len] != ',' && p[len] != ';' && p[len] != '\r' && p[len] != '\n' &&
                   p[len] != ' ')
                ++len;
            if (len > 0) {
                // Room is needed for the start code plus at least a two-byte NAL header.
                if (capacity < 6 || capacity - n < 6) return 0;
                std::memcpy(out + n, kStartCode, sizeof kStartCode);
                const size_t decoded = Base64Decode(p, len, out + n + 4, capacity - n - 4);
                // A decoded set shorter than a NAL header makes the whole call return 0, even if
                // earlier sets were written.
                if (decoded < 2) return 0;
                n += 4 + decoded;
            }
            // Only a comma continues the list of sets under the same key.
            if (p[len] != ',') break;
            p += len + 1;
        }
    }
    return n;
}

}  // namespace kavro
