// Which datagrams on a UDP media port belong to the camera's stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/MediaGate.h"

namespace {

using kavro::MediaGate;
using kavro::MediaOrigin;
using kavro::NetAddress;
using Verdict = MediaGate::Verdict;

// EXPECT_TRUE inside the helper flags an unparsable host in the calling test without stopping it.
// The port is set after parsing.
NetAddress At(const char* host, uint16_t port) {
    NetAddress a;
    EXPECT_TRUE(kavro::ParseNumericAddress(host, &a)) << host;
    a.SetPort(port);
    return a;
}

// Builds a bare 12-byte header: version 2, the given payload type (a caller adds 0x80 for the
// marker), sequence 1, time stamp 0, and the SSRC big-endian in bytes 8 to 11.
std::vector<uint8_t> Rtp(uint32_t ssrc, uint8_t payloadType = 96) {
    return {0x80,
            payloadType,
            0,
            1,
            0,
            0,
            0,
            0,
            static_cast<uint8_t>(ssrc >> 24),
            static_cast<uint8_t>(ssrc >> 16),
            static_cast<uint8_t>(ssrc >> 8),
            static_cast<uint8_t>(ssrc)};
}

struct Packet {
    const char* host;
    uint16_t port;
    std::vector<uint8_t> bytes;
    // Arrival time in milliseconds, on the same 32-bit clock that is passed to Reset.
    uint32_t atMs;
    Verdict want;
};

struct Case {
    const char* name;
    const char* source;  // source= of the SETUP reply, "" when not given
    uint16_t serverPort;
    bool hasSsrc;
    uint32_t ssrc;
    std::vector<Packet> packets;
};

TEST(MediaGate, TableOfSendersAndSsrcs) {
    constexpr uint32_t kQuiet = MediaGate::kSsrcSilenceMs;
    // Times are compared by unsigned 32-bit difference from the last packet of the held SSRC. In
    // the wrap case, 0x10 - 0xFFFFFF00 is 0x110, that is 272 ms, so 0xB2 is still refused. At
    // kQuiet the elapsed time is kQuiet + 256, and 0xB2 is taken over. In the not-RTP case,
    // payload types 200 and 204 are RTCP, 11 bytes are shorter than a header, and 0x40 is version
    // 1. None of these count toward the stream, so 0xA1 is still accepted afterwards.
    const std::vector<Case> cases = {
        {"announced SSRC from the named port",
         "",
         5000,
         true,
         0xA1,
         {{"127.0.0.1", 5000, Rtp(0xA1), 0, Verdict::kAccept},
          {"127.0.0.1", 5000, Rtp(0xA1), 40, Verdict::kAccept}}},
        {"another host with the right SSRC",
         "",
         5000,
         true,
         0xA1,
         {{"127.0.0.2", 5000, Rtp(0xA1), 0, Verdict::kForeignAddress},
          {"127.0.0.1", 5000, Rtp(0xA1), 1, Verdict::kAccept}}},
        {"the camera's host, another port than it named",
         "",
         5000,
         false,
         0,
         {{"127.0.0.1", 5002, Rtp(0xA1), 0, Verdict::kForeignAddress},
          {"127.0.0.1", 5000, Rtp(0xA1), 1, Verdict::kAccept}}},
        {"any port when none was named",
         "",
         0,
         false,
         0,
         {{"127.0.0.1", 40000, Rtp(0xA1), 0, Verdict::kAccept},
          {"127.0.0.1", 40002, Rtp(0xA1), 1, Verdict::kAccept}}},
        {"the named source is the camera too",
         "127.0.0.3",
         5000,
         true,
         0xA1,
         {{"127.0.0.3", 5000, Rtp(0xA1), 0, Verdict::kAccept},
          {"127.0.0.1", 5000, Rtp(0xA1), 1, Verdict::kAccept},
          {"127.0.0.2", 5000, Rtp(0xA1), 2, Verdict::kForeignAddress}}},
        {"foreign SSRC while the announced one is live",
         "",
         5000,
         true,
         0xA1,
         {{"127.0.0.1", 5000, Rtp(0xA1), 0, Verdict::kAccept},
          {"127.0.0.1", 5000, Rtp(0xB2), 10, Verdict::kForeignSsrc},
          {"127.0.0.1", 5000, Rtp(0xB2), kQuiet - 1, Verdict::kForeignSsrc},
          {"127.0.0.1", 5000, Rtp(0xA1), kQuiet, Verdict::kAccept}}},
        {"a restarted camera's new SSRC after the old one fell silent",
         "",
         5000,
         true,
         0xA1,
         {{"127.0.0.1", 5000, Rtp(0xA1), 100, Verdict::kAccept},
          {"127.0.0.1", 5000, Rtp(0xB2), 100 + kQuiet - 1, Verdict::kForeignSsrc},
          {"127.0.0.1", 5000, Rtp(0xB2), 100 + kQuiet, Verdict::kAccept},
          {"127.0.0.1", 5000, Rtp(0xA1), 100 + kQuiet + 1, Verdict::kForeignSsrc}}},
        {"without an announced SSRC the first one holds",
         "",
         5000,
         false,
         0,
         {{"127.0.0.1", 5000, Rtp(0xC3), 0, Verdict::kAccept},
          {"127.0.0.1", 5000, Rtp(0xD4), 1, Verdict::kForeignSsrc},
          {"127.0.0.1", 5000, Rtp(0xC3), 2, Verdict::kAccept}}},
        {"an announced SSRC that never comes gives way after the silence",
         "",
         0,
         true,
         0xA1,
         {{"127.0.0.1", 5000, Rtp(0xE5), 0, Verdict::kForeignSsrc},
          {"127.0.0.1", 5000, Rtp(0xE5), kQuiet, Verdict::kAccept}}},
        // Servers that announce one SSRC and send another, from the port they named.
        {"an announced SSRC not yet seen gives way to the named port's",
         "",
         5000,
         true,
         0xA1,
         {{"127.0.0.1", 5002, Rtp(0xE5), 0, Verdict::kForeignAddress},
          {"127.0.0.1", 5000, Rtp(0xE5), 1, Verdict::kAccept},
          {"127.0.0.1", 5000, Rtp(0xA1), 2, Verdict::kForeignSsrc},
          {"127.0.0.1", 5000, Rtp(0xE5), 3, Verdict::kAccept}}},
        {"a silent stream is not taken over from another host",
         "",
         0,
         true,
         0xA1,
         {{"127.0.0.2", 5000, Rtp(0xB2), 10 * kQuiet, Verdict::kForeignAddress},
          {"127.0.0.1", 5000, Rtp(0xA1), 10 * kQuiet, Verdict::kAccept}}},
        {"not RTP",
         "",
         5000,
         false,
         0,
         {{"127.0.0.1", 5000, {}, 0, Verdict::kNotRtp},
          {"127.0.0.1", 5000, {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 0, Verdict::kNotRtp},
          {"127.0.0.1", 5000, {0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 0, Verdict::kNotRtp},
          {"127.0.0.1", 5000, Rtp(0xA1, 200), 0, Verdict::kNotRtp},
          {"127.0.0.1", 5000, Rtp(0xA1, 204), 0, Verdict::kNotRtp},
          // Nothing dropped took the stream's SSRC.
          {"127.0.0.1", 5000, Rtp(0xA1, 96 | 0x80), 1, Verdict::kAccept}}},
        {"time that wraps around",
         "",
         5000,
         true,
         0xA1,
         {{"127.0.0.1", 5000, Rtp(0xA1), 0xFFFFFF00u, Verdict::kAccept},
          {"127.0.0.1", 5000, Rtp(0xB2), 0x10, Verdict::kForeignSsrc},
          {"127.0.0.1", 5000, Rtp(0xB2), kQuiet, Verdict::kAccept}}},
        {"no server address known: only the SSRC holds",
         "",
         0,
         false,
         0,
         {{"127.0.0.7", 1, Rtp(0xA1), 0, Verdict::kAccept},
          {"10.0.0.1", 2, Rtp(0xA1), 1, Verdict::kAccept},
          {"10.0.0.1", 2, Rtp(0xB2), 2, Verdict::kForeignSsrc}}},
        {"IPv6 server, IPv4-mapped sender",
         "",
         5000,
         false,
         0,
         {{"::ffff:127.0.0.1", 5000, Rtp(0xA1), 0, Verdict::kForeignAddress},
          {"::1", 5000, Rtp(0xA1), 0, Verdict::kAccept}}},
    };
    // Each case gets a fresh gate, so verdicts depend only on that case's own packets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaOrigin origin;
        // The case name selects the server: ::1 for IPv6 cases, none for the no-server case,
        // otherwise 127.0.0.1. Port 554 plays no part, as the senders accepted from ports 5000 and
        // 40000 show.
        const bool v6 = std::string(c.name).find("IPv6") != std::string::npos;
        if (std::string(c.name).find("no server") == std::string::npos)
            origin.server = At(v6 ? "::1" : "127.0.0.1", 554);
        // Only a case that names a source sets origin.source; its port is left at 0.
        if (*c.source) origin.source = At(c.source, 0);
        origin.serverPort = c.serverPort;
        origin.hasSsrc = c.hasSsrc;
        origin.ssrc = c.ssrc;
        MediaGate gate;
        // Reset takes the first packet's time, so silence is measured from there. This is why an
        // announced SSRC that never arrives gives way to 0xE5 exactly at kQuiet.
        gate.Reset(origin, c.packets.front().atMs);
        uint64_t accepted = 0;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const Packet& p = c.packets[i];
            SCOPED_TRACE("packet " + std::to_string(i));
            // Each packet is counted once, as accepted or dropped, so the two counters below must
            // add up to the number of packets.
            EXPECT_EQ(p.want, gate.Check(At(p.host, p.port), p.bytes.data(), p.bytes.size(), p.atMs));
            if (p.want == Verdict::kAccept) ++accepted;
        }
        EXPECT_EQ(accepted, gate.Accepted());
        EXPECT_EQ(c.packets.size() - accepted, gate.Dropped());
    }
}

TEST(MediaGate, MappedAddressesAreTheSameHost) {
    EXPECT_TRUE(At("::ffff:10.1.2.3", 1).SameHost(At("10.1.2.3", 2)));
    EXPECT_TRUE(At("10.1.2.3", 1).SameHost(At("::ffff:10.1.2.3", 2)));
    EXPECT_FALSE(At("10.1.2.3", 1).SameHost(At("10.1.2.4", 1)));
    EXPECT_FALSE(At("::1", 1).SameHost(At("127.0.0.1", 1)));
    EXPECT_FALSE(At("10.1.2.3", 1).SameHost(NetAddress{}));
    NetAddress none;
    // Only numeric addresses parse. A host name fails, and a failed parse leaves length at 0.
    EXPECT_FALSE(kavro::ParseNumericAddress("camera.local", &none));
    EXPECT_FALSE(kavro::ParseNumericAddress("", &none));
    EXPECT_EQ(0u, none.length);
}

TEST(MediaGate, ResetStartsAFreshCount) {
    MediaOrigin origin;
    origin.server = At("127.0.0.1", 554);
    MediaGate gate;
    gate.Reset(origin, 0);
    const std::vector<uint8_t> p = Rtp(0xA1);
    // With no media port or SSRC announced, the first sender from the server's host fixes the
    // stream. A sender from another host is counted under DroppedForeignAddress.
    EXPECT_EQ(Verdict::kAccept, gate.Check(At("127.0.0.1", 9), p.data(), p.size(), 0));
    EXPECT_EQ(Verdict::kForeignAddress, gate.Check(At("127.0.0.9", 9), p.data(), p.size(), 0));
    EXPECT_EQ(1u, gate.DroppedForeignAddress());
    // A new session of the same client: the earlier stream's SSRC no longer holds.
    gate.Reset(origin, 100);
    EXPECT_EQ(0u, gate.Accepted() + gate.Dropped());
    const std::vector<uint8_t> q = Rtp(0xB2);
    EXPECT_EQ(Verdict::kAccept, gate.Check(At("127.0.0.1", 9), q.data(), q.size(), 101));
    EXPECT_EQ(0xB2u, gate.Ssrc());
}

}  // namespace
