#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro {

// How a stream carries AAC and what its decoder needs, taken from the description.
struct AacFormat {
    enum class Packing { kNone, kHbr, kLatm };
    Packing packing = Packing::kNone;
    std::vector<uint8_t> config;  // AudioSpecificConfig for the decoder
    int sampleRate = 0;           // of the RTP clock
    int channels = 1;
    // AAC-hbr: bits of the AU header fields.
    int sizeLength = 13;
    int indexLength = 3;
    int indexDeltaLength = 3;
};

// Reads an a=fmtp value of an "mpeg4-generic" (mode=AAC-hbr) or "MP4A-LATM" (cpresent=0) section.
// False when the stream cannot be decoded: another mode, no config, config in band, field sizes
// other than AAC-hbr's.
bool ParseAacFormat(bool latm, const std::string& fmtp, int clockRate, int channels, AacFormat* out);

// Takes the access units out of AAC RTP payloads: RFC 3640 AU headers (AAC-hbr, an access unit
// may also be fragmented over packets ending at the marker bit) or RFC 3016 LATM with the
// configuration out of band. Lengths off the wire are checked against the packet; access units
// larger than kMaxAccessUnit are dropped. Push a packet, then Pull its access units; they point
// into the packet or into the depacketizer and stay valid until the next Push.
class AacDepacketizer {
public:
    static constexpr size_t kMaxAccessUnit = 8192;

    explicit AacDepacketizer(const AacFormat& format);
    // One RTP packet, header included. Returns the payload bytes it had (0 when unusable).
    size_t Push(const uint8_t* packet, size_t length);
    // The next access unit of the last Push.
    bool Pull(const uint8_t** unit, size_t* length);

private:
    void Hbr(const uint8_t* p, size_t n, bool marker, uint16_t seq);
    void Latm(const uint8_t* p, size_t n, bool marker, uint16_t seq);

    struct Span {
        const uint8_t* data;
        size_t length;
    };

    AacFormat format_;
    std::vector<Span> units_;  // of the last Push
    size_t pulled_ = 0;
    std::vector<size_t> sizes_;      // AU header sizes of the packet being read
    std::vector<uint8_t> fragment_;  // an access unit over several packets
    size_t fragmentSize_ = 0;        // its size from the AU header, 0 when none is open
    bool fragmentDone_ = false;      // fragment_ was handed out whole: emptied at the next Push
    std::vector<uint8_t> joined_;    // LATM: the elements of the last marked packet
    bool skipping_ = false;          // LATM: dropping up to the next marker after a loss
    bool haveSeq_ = false;
    uint16_t nextSeq_ = 0;
};

}  // namespace kavro
