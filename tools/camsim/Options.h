#pragma once
#include <cstdint>
#include <string>

namespace kavro::camsim {

enum class VideoCodec { kH264, kJpeg, kH265, kH265Main10 };
enum class AudioCodec { kNone, kPcma, kPcmu, kG726_16, kG726_24, kG726_32, kG726_40, kAac, kAacLatm };

struct Options {
    uint16_t port = 0;  // 0: pick a free one and announce it on stdout
    VideoCodec video = VideoCodec::kH264;
    AudioCodec audio = AudioCodec::kPcma;
    int width = 352;
    int height = 288;
    int fps = 25;
    int gop = 25;
    int bitrateKbps = 512;
    int mtu = 1400;          // largest RTP packet (header included)
    int jpegQ = 255;         // >= 128: tables travel in-band
    int audioPacketMs = 20;  // 20 or 40
    bool stapA = false;      // SPS and PPS aggregated into one STAP-A packet
    bool banner = true;      // size/rate banner in the Server header
    // The picture's index in the loop drawn as a bar code, the loop made long, and every session
    // sent the same picture at the same time (for reading pictures back from a viewer's window).
    bool barcode = false;
    std::string sendLogPath;  // one line per picture a session finished sending

    // Fault knobs; negative = off.
    double stopVideoAfterSec = -1;
    double closeAfterSec = -1;
    int refuseFirst = 0;
    bool udpBlocked = false;  // UDP set-ups are agreed to, but nothing sent over UDP arrives

    bool authEnabled = false;
    std::string authUser;
    std::string authPass;
    bool authBasicFirst = false;
    std::string realm = "camsim";
    std::string nonce;      // empty: random per run
    std::string sessionId;  // empty: random digits per session
    std::string logPath;

    // Camera commands, events and talk.
    int motionEveryMs = 0;  // 0: no pushed motion events
    int alarmEveryMs = 0;   // 0: no pushed alarm events
    bool mctpNoReply = false;
    bool talkTwoWay = false;
    std::string talkRecordPath;
    int talkDropAfter = 0;  // 0: never
    bool help = false;
};

// Parses argv; on error writes the reason to stderr and returns false. --help sets out->help.
bool ParseOptions(int argc, char** argv, Options* out);
const char* UsageText();

int AudioPayloadType(AudioCodec codec);
// SDP encoding name as it appears in the rtpmap line ("PCMA", "G726-32", ...).
const char* AudioEncodingName(AudioCodec codec);
// Bits per sample of the coded audio (8 for G.711, 2..5 for G.726).
int AudioBitsPerSample(AudioCodec codec);

}  // namespace kavro::camsim
