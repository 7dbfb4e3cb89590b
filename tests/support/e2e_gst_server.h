#pragma once
// Test support: GStreamer's RTSP server on loopback (python3 + GstRtspServer) as a child process.
// It serves /live: H.264 or H.265 (x264enc or x265enc tune=zerolatency, type 96) and a sine tone in
// A-law, in G.726-32 (on the payloader's default type 96, named G726-32) or in AAC (16 kHz, type 97,
// RFC 3640 AAC-hbr or MP4A-LATM), video listed first unless asked
// otherwise, with a session timeout of the caller's choosing and expired sessions swept every
// second. With a digest user it asks for Digest authentication (or Basic), and it may refuse RTP
// over UDP (461) so that only interleaved TCP is left.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kavro::test {

struct GstServerOptions {
    int fps = 25;
    int bitrateKbps = 512;
    int toneHz = 700;
    int sessionTimeoutSec = 60;
    std::string video = "h264";  // "h264" or "h265"
    // videotestsrc's pattern and its properties, e.g. "colors horizontal-speed=4"
    std::string pattern = "ball";
    std::string audio = "pcma";  // "pcma", "aac" (rtpmp4gpay) or "latm" (rtpmp4apay)
    std::string digestUser;      // empty: no authentication
    std::string digestPassword;
    bool basicAuth = false;  // with a user: Basic instead of Digest
    bool tcpOnly = false;
    bool g726 = false;        // audio as G.726-32 instead of A-law
    bool audioFirst = false;  // the audio stream is pay0 and so listed first
};

class GstRtspServerProcess {
public:
    explicit GstRtspServerProcess(const GstServerOptions& options = {});
    ~GstRtspServerProcess();
    GstRtspServerProcess(const GstRtspServerProcess&) = delete;
    GstRtspServerProcess& operator=(const GstRtspServerProcess&) = delete;

    // Set when python3 or a GStreamer piece is missing: the caller should skip.
    const std::string& SkipReason() const { return skipReason_; }
    // Set when the server should have started and did not.
    const std::string& Error() const { return error_; }
    uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    uint16_t port_ = 0;
    std::string skipReason_;
    std::string error_;
};

}  // namespace kavro::test
