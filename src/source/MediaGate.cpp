#include "source/MediaGate.h"

namespace kavro {

void MediaGate::Reset(const MediaOrigin& origin, uint32_t nowMs) {
    origin_ = origin;
    hasSsrc_ = origin.hasSsrc;
    ssrc_ = origin.ssrc;
    lastAcceptMs_ = nowMs;
    accepted_ = 0;
    foreignAddress_ = 0;
    notRtp_ = 0;
    foreignSsrc_ = 0;
}

MediaGate::Verdict MediaGate::Count(Verdict v) {
    std::atomic<uint64_t>& counter = v == Verdict::kAccept           ? accepted_
                                     : v == Verdict::kForeignAddress ? foreignAddress_
                                     : v == Verdict::kNotRtp         ? notRtp_
                                                                     : foreignSsrc_;
    counter.fetch_add(1, std::memory_order_relaxed);
    return v;
}

MediaGate::Verdict MediaGate::Check(const NetAddress& from, const uint8_t* packet, size_t length,
                                    uint32_t nowMs) {
    // The named source is the camera too, but only the RTSP server's own address is sure to be.
    // Without a handshake behind it (a receiver fed directly) there is no address to hold to.
    const bool fromServer = origin_.server.length == 0 || from.SameHost(origin_.server);
    const bool fromSource = origin_.source.length != 0 && from.SameHost(origin_.source);
    if (!fromServer && !fromSource) return Count(Verdict::kForeignAddress);
    if (origin_.serverPort != 0 && from.Port() != origin_.serverPort) return Count(Verdict::kForeignAddress);

    if (!packet || length < 12 || (packet[0] >> 6) != 2) return Count(Verdict::kNotRtp);
    // RTCP sent to the RTP port (payload types 200-204 where RTP would have marker and type).
    if (packet[1] >= 200 && packet[1] <= 204) return Count(Verdict::kNotRtp);

    const uint32_t ssrc = (uint32_t{packet[8]} << 24) | (uint32_t{packet[9]} << 16) |
                          (uint32_t{packet[10]} << 8) | uint32_t{packet[11]};
    if (hasSsrc_ && ssrc != ssrc_) {
        // Some servers announce one SSRC and send another: before the announced one was ever seen,
        // the exact address and port the server named are enough to take the one it sends.
        const bool announcedUnseen = accepted_.load(std::memory_order_relaxed) == 0;
        const bool namedPort = origin_.serverPort != 0;
        if (!(announcedUnseen && namedPort) && nowMs - lastAcceptMs_ < kSsrcSilenceMs)
            return Count(Verdict::kForeignSsrc);
    }
    hasSsrc_ = true;
    ssrc_ = ssrc;
    lastAcceptMs_ = nowMs;
    return Count(Verdict::kAccept);
}

}  // namespace kavro
