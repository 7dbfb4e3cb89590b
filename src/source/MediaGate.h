#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/Socket.h"

namespace kavro {

// Who may send one RTP stream over UDP, as the handshake learnt it.
struct MediaOrigin {
    NetAddress server;        // the RTSP server (its port does not matter)
    NetAddress source;        // the SETUP reply's source=, length 0 when not given
    uint16_t serverPort = 0;  // the SETUP reply's server_port= (RTP), 0 when not given
    bool hasSsrc = false;     // the SETUP reply's ssrc=
    uint32_t ssrc = 0;
};

// Decides, for each datagram on a UDP media port, whether it belongs to the camera's stream. A port
// that anyone on the network can reach must not let a stranger's packets into the pictures, the
// rate meter or a recording. Pure: no I/O, the time comes from the caller. One thread checks; the
// counts may be read from any thread.
class MediaGate {
public:
    // How long the stream's SSRC must have been silent before another one from the camera's
    // address takes over (a camera that restarted its encoder). Long enough to bridge the gaps of
    // a slow stream, short against the receive time-out that would otherwise end the session.
    static constexpr uint32_t kSsrcSilenceMs = 3000;

    enum class Verdict {
        kAccept,
        kForeignAddress,  // another host, or the camera's host from another port than it named
        kNotRtp,          // too short, not version 2, or an RTCP packet
        kForeignSsrc,     // the camera's address, but not the stream's SSRC
    };

    // A new stream: the SSRC of the origin (or none yet), all counts zero. An announced SSRC that
    // has not come yet gives way to the first one from the server's named port.
    void Reset(const MediaOrigin& origin, uint32_t nowMs);
    Verdict Check(const NetAddress& from, const uint8_t* packet, size_t length, uint32_t nowMs);

    bool HasSsrc() const { return hasSsrc_; }
    uint32_t Ssrc() const { return ssrc_; }
    // Time of the last accepted packet (the Reset time before the first).
    uint32_t LastAcceptMs() const { return lastAcceptMs_; }

    uint64_t Accepted() const { return accepted_.load(std::memory_order_relaxed); }
    uint64_t Dropped() const {
        return foreignAddress_.load(std::memory_order_relaxed) + notRtp_.load(std::memory_order_relaxed) +
               foreignSsrc_.load(std::memory_order_relaxed);
    }
    uint64_t DroppedForeignAddress() const { return foreignAddress_.load(std::memory_order_relaxed); }
    uint64_t DroppedNotRtp() const { return notRtp_.load(std::memory_order_relaxed); }
    uint64_t DroppedForeignSsrc() const { return foreignSsrc_.load(std::memory_order_relaxed); }

private:
    Verdict Count(Verdict v);

    MediaOrigin origin_;
    bool hasSsrc_ = false;
    uint32_t ssrc_ = 0;
    uint32_t lastAcceptMs_ = 0;
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> foreignAddress_{0};
    std::atomic<uint64_t> notRtp_{0};
    std::atomic<uint64_t> foreignSsrc_{0};
};

}  // namespace kavro
