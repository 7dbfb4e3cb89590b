#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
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
// larger than kMaxAccessUnit are dropped.
class AacDepacketizer {
public:
    static constexpr size_t kMaxAccessUnit = 8192;
    using Sink = std::function<void(const uint8_t* au, size_t length)>;

    AacDepacketizer(const AacFormat& format, Sink sink);
    // One RTP packet, header included. Returns the payload bytes it had (0 when unusable).
    size_t HandlePacket(const uint8_t* packet, size_t length);

private:
    void Hbr(const uint8_t* p, size_t n, bool marker, uint16_t seq);
    void Latm(const uint8_t* p, size_t n, bool marker, uint16_t seq);

    AacFormat format_;
    Sink sink_;
    std::vector<uint8_t> fragment_;  // an access unit over several packets
    size_t fragmentSize_ = 0;        // its size from the AU header, 0 when none is open
    bool skipping_ = false;          // LATM: dropping up to the next marker after a loss
    bool haveSeq_ = false;
    uint16_t nextSeq_ = 0;
};

}  // namespace kavro
