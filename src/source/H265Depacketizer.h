#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro {

// NAL unit types of H.265 the receivers look at.
constexpr uint8_t kH265NalIrapFirst = 16;  // BLA_W_LP .. CRA_NUT: pictures a decoder can start at
constexpr uint8_t kH265NalIrapLast = 21;
constexpr uint8_t kH265NalVps = 32;
constexpr uint8_t kH265NalSps = 33;
constexpr uint8_t kH265NalPps = 34;

// Joins H.265 RTP packets (single NAL units, aggregation packets, fragmentation units) into whole
// access units in Annex B form (00 00 00 01 before each NAL unit). An access unit ends at the
// marker bit or when the time stamp changes. A lost packet (a gap in the sequence numbers) drops
// the access unit it belonged to, so the decoder never sees a cut NAL unit. Streams that
// interleave with decoding order numbers (sprop-max-don-diff above 0) are not supported.
// Push one packet, then Pull until it returns false: a packet can end two access units (the
// one its new time stamp ends and its own, by the marker bit).
class H265Depacketizer {
public:
    // Largest access unit kept; larger ones are dropped.
    static constexpr size_t kMaxAccessUnit = 4u << 20;

    struct AccessUnit {
        const uint8_t* data = nullptr;
        size_t length = 0;
        bool key = false;  // holds a VPS, an SPS or an IRAP picture: decoding can start here
        bool irap = false;
        uint32_t timestamp = 0;
    };
    H265Depacketizer();

    // Parameter sets from the description, as Annex B bytes; put in front of an IRAP access unit
    // that brings no SPS of its own.
    void SetParameterSets(const uint8_t* annexB, size_t length);
    // Forgets the access unit in progress (a new receiving run).
    void Reset();
    // One RTP packet, header included. Returns the payload bytes taken (0 for a packet not used).
    // Access units not pulled before are forgotten.
    size_t Push(const uint8_t* packet, size_t length);
    // The next access unit the last Push completed; its bytes stay valid until the next Push.
    bool Pull(AccessUnit* unit);

private:
    void AppendNal(const uint8_t* nal, size_t length);
    void Finish();
    void Drop();

    struct Ready {
        std::vector<uint8_t> bytes;  // its capacity is kept and swapped with unit_'s
        AccessUnit unit;
    };

    std::vector<uint8_t> parameterSets_;
    std::vector<uint8_t> unit_;
    Ready ready_[2];
    size_t readyCount_ = 0;
    size_t pulled_ = 0;
    bool active_ = false;    // an access unit is being joined
    bool damaged_ = false;   // ... and is to be dropped
    bool fragment_ = false;  // a fragmented NAL unit is open at the end of unit_
    bool key_ = false;
    bool irap_ = false;
    bool sps_ = false;
    bool haveSeq_ = false;
    uint16_t nextSeq_ = 0;
    uint32_t timestamp_ = 0;
};

// sprop-vps, sprop-sps and sprop-pps of an a=fmtp value, in that order, as Annex B bytes; each
// parameter may list several sets separated by commas. 0 when none is present or they do not fit.
size_t SdpH265ParameterSets(const char* fmtp, uint8_t* out, size_t capacity);

}  // namespace kavro
