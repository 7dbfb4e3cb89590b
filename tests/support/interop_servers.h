#pragma once
// Test support for interoperability runs: the clip every server streams (encoded once per test
// program with the ffmpeg program), the project's scripted RTSP server that replays published
// camera replies (tests/support/rtsp_replay_server.py), VLC's RTSP server run as "nobody", and the
// ffmpeg program as a control client against the same server.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {

// Width, height, rate and tone of the interoperability clip.
constexpr int kInteropWidth = 320;
constexpr int kInteropHeight = 240;
constexpr int kInteropFps = 25;
constexpr int kInteropToneHz = 700;

// A folder holding clip.h264 (Annex B, an access unit delimiter before each picture, 4 s), the
// tone as tone.alaw, tone.mulaw, tone.g726le (RFC 3551 packing), tone.g726be (AAL2 packing),
// and clip.mkv (both in one file, mu-law audio as its first track) with clip_long.mkv, 15 times as long, for VLC. Made on first use; removed when
// the program ends.
struct InteropClip {
    std::string dir;
    std::string error;  // set when ffmpeg is missing or failed
};
const InteropClip& SharedInteropClip();

// The scripted server, one case per process, on 127.0.0.1 (or [::1] for the IPv6 case).
class ScriptedRtspServer {
public:
    ScriptedRtspServer(const std::string& caseName, const std::string& clipDir, const std::string& user,
                       const std::string& password);
    ~ScriptedRtspServer();
    ScriptedRtspServer(const ScriptedRtspServer&) = delete;
    ScriptedRtspServer& operator=(const ScriptedRtspServer&) = delete;

    const std::string& Error() const { return error_; }
    uint16_t Port() const { return port_; }
    // Event lines printed so far ("REQUEST DESCRIBE rtsp://...", "MCTP CMD:ALIVE ...", ...).
    std::vector<std::string> Events();
    size_t Count(const std::string& prefix);

private:
    void Read();

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    uint16_t port_ = 0;
    std::string error_;
    std::mutex mutex_;
    std::string partial_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

// VLC's RTSP server (cvlc, run as "nobody" because VLC refuses root) streaming a file in a loop
// at rtsp://127.0.0.1:<port>/<path>. RTP over UDP only: VLC answers an interleaved SETUP with 461.
class VlcRtspServer {
public:
    VlcRtspServer(const std::string& file, const std::string& path);
    ~VlcRtspServer();
    VlcRtspServer(const VlcRtspServer&) = delete;
    VlcRtspServer& operator=(const VlcRtspServer&) = delete;

    const std::string& SkipReason() const { return skipReason_; }
    const std::string& Error() const { return error_; }
    uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string skipReason_;
    std::string error_;
};

// What the ffmpeg program made of a stream: it reads `seconds` of it, decodes the video and
// writes the first audio track as 8 kHz mono PCM.
struct FfmpegControl {
    bool ran = false;
    int exitCode = -1;
    int frames = 0;
    int width = 0;
    int height = 0;
    std::vector<int16_t> audio;
    std::string log;  // the tail of ffmpeg's messages, for failure reports
};
// transport: "udp", "tcp" or "" (ffmpeg's own choice: UDP, then TCP after a 461). Without
// `audio` no audio track is read (ffmpeg would wait for one that carries nothing).
FfmpegControl RunFfmpegControl(const std::string& url, const std::string& transport, bool audio, int seconds);

// True when `program` is found in PATH.
bool ProgramAvailable(const std::string& program);

// A loopback TCP port nobody listens on right now.
uint16_t FreeTcpPort();

}  // namespace kavro::test
