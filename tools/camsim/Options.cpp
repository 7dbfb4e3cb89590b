/*
 * Turns the camsim command line into an Options value and supplies the usage text and small
 * per-codec lookups. ParseOptions walks argv once: flag options set a field directly, while every
 * other option first takes the following argument through the value lambda and then checks it with
 * ParseInt, ParseDouble or a character test. Any bad input prints a message on stderr and returns
 * false at once. After the loop, a password for --auth USER without :PASS is resolved from
 * --password-file, else CAMSIM_PASSWORD. The codec helpers map an AudioCodec to its RTP payload
 * type, encoding name and bits per sample.
 */
#include "Options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavro::camsim {
namespace {

// Printed after an "unknown option" message and handed out by UsageText.
const char kUsage[] =
    "usage: camsim [options]\n"
    "  --port P                 TCP port (0 = pick a free one; printed as \"PORT <n>\")\n"
    "  --video h264|jpeg|h265|h265-10  video codec (h264); h265-10 codes Main 10\n"
    "  --audio pcma|pcmu|g726-16|g726-24|g726-32|g726-40|aac|aac-latm|none   audio codec (pcma);\n"
    "                           AAC is 16 kHz mono, as mpeg4-generic AAC-hbr or as MP4A-LATM\n"
    "  --size WxH               picture size, multiples of 8 up to 2040 (352x288)\n"
    "  --fps N                  frames per second (25)\n"
    "  --gop N                  H.264 key picture interval (25)\n"
    "  --bitrate KBPS           H.264 bit rate (512)\n"
    "  --mtu BYTES              largest RTP packet, header included (1400)\n"
    "  --jpeg-q Q               RTP/JPEG Q: 128..255 tables in-band; 76 without tables (255)\n"
    "  --audio-packet-ms 20|40  audio packet duration (20)\n"
    "  --stap-a                 send SPS+PPS as one STAP-A packet\n"
    "  --no-banner              leave the size/rate banner out of the Server header\n"
    "  --barcode                draw each picture's index in the loop as a bar code across the\n"
    "                           top eighth, loop 8 s, all sessions in step from a key picture\n"
    "  --send-log FILE          append \"INDEX NS SESSION\" when a picture's last RTP packet has\n"
    "                           been handed to the socket (NS: CLOCK_MONOTONIC nanoseconds)\n"
    "  --stop-video-after SEC   stop video of a session SEC seconds after its PLAY\n"
    "  --close-after SEC        close each connection SEC seconds after accepting it\n"
    "  --refuse-first K         close the first K connections at once\n"
    "  --udp-blocked            agree to RTP over UDP but send nothing over UDP, as behind a\n"
    "                           firewall that drops it (RTP over TCP still streams)\n"
    "  --auth USER[:PASS]       demand Digest authentication; without :PASS the password comes\n"
    "                           from --password-file or CAMSIM_PASSWORD (others can read a\n"
    "                           password given on the command line with ps)\n"
    "  --password-file FILE     password for --auth USER: the first line of FILE\n"
    "  --auth-basic-first       offer a Basic challenge before the Digest one\n"
    "  --realm TEXT             Digest realm (camsim)\n"
    "  --nonce TEXT             Digest nonce (random)\n"
    "  --session-id TEXT        session identifier to hand out (random digits)\n"
    "  --log FILE               append one line per request received\n"
    "  --motion-every MS        push a motion event (regions 0 and 3) to event connections\n"
    "  --alarm-every MS         push an alarm event (value 1) to event connections\n"
    "  --mctp-no-reply          take camera commands but never answer them\n"
    "  --talk-two-way           agree to send sound back on talk connections (a tone)\n"
    "  --talk-record FILE       append the decoded talk sound (raw 16-bit 8000 Hz)\n"
    "  --talk-drop-after N      close a talk connection after N received frames\n"
    "  --help                   show this text\n"
    "\n"
    "environment:\n"
    "  CAMSIM_PASSWORD          password for --auth USER when --password-file is not given\n"
    "\n"
    "exit codes: 0 stopped by SIGINT or SIGTERM (or --help), 1 the server could not start,\n"
    "  2 bad command line\n";

// Accepts only a string that strtod consumes entirely and that is not negative; errno catches
// out-of-range input. For example "1.5" passes, while "1.5s" fails on *end and "-1" fails on v <
// 0. On failure *out is left as it was.
bool ParseDouble(const char* s, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    if (errno != 0 || end == s || *end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

// Base-10 integer that must fill the whole string and lie in lo..hi inclusive. For example
// ParseInt("65536", 0, 65535, ...) fails, and "12abc" fails on *end. On failure *out is not
// written, so the field keeps its default.
bool ParseInt(const char* s, long lo, long hi, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// Texts that end up quoted inside protocol headers must not break the header.
bool IsHeaderSafe(const std::string& s) {
    // One quote, CR, LF or NUL anywhere rejects the whole text.
    for (char c : s)
        if (c == '"' || c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// The first line of the file, without its line end.
bool ReadPasswordFile(const std::string& path, std::string* password) {
    // Opened in binary mode, so a CRLF line end reaches the code below with its '\r', which is
    // stripped further down.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "camsim: --password-file: cannot open %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::string text;
    char buf[256];
    size_t n;
    // Reading stops as soon as a newline is in the text, so only the 256-byte chunks that cover
    // the first line are read, not the whole file.
    while (text.find('\n') == std::string::npos && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    // The error flag is taken before fclose, because the stream may not be used after it is
    // closed.
    bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        std::fprintf(stderr, "camsim: --password-file: cannot read %s\n", path.c_str());
        return false;
    }
    // A file without a newline yields all of its text. An empty file yields an empty password and
    // still succeeds. For example "pw\r\nrest" becomes "pw".
    size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    *password = text;
    return true;
}

}  // namespace

// Fields not named on the command line keep whatever *o already holds. --help returns true
// immediately, so later arguments and the password checks are skipped.
bool ParseOptions(int argc, char** argv, Options* o) {
    bool authPassGiven = false;
    std::string passwordFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the value so the loop does not read it as an option. It fails when the
        // option is the last argument.
        auto value = [&](const char** v) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "camsim: %s needs a value\n", a.c_str());
                return false;
            }
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            o->help = true;
            return true;
        } else if (a == "--stap-a") {
            o->stapA = true;
        } else if (a == "--no-banner") {
            o->banner = false;
        } else if (a == "--barcode") {
            o->barcode = true;
        } else if (a == "--auth-basic-first") {
            o->authBasicFirst = true;
        } else if (a == "--mctp-no-reply") {
            o->mctpNoReply = true;
        } else if (a == "--talk-two-way") {
            o->talkTwoWay = true;
        } else if (a == "--udp-blocked") {
            o->udpBlocked = true;
        } else if (!value(&v)) {
            return false;
        } else if (a == "--port") {
            int p = 0;
            ok = ParseInt(v, 0, 65535, &p);
            // On failure p is still 0, but the false ok returns before the port is used.
            o->port = static_cast<uint16_t>(p);
        } else if (a == "--video") {
            std::string s = v;
            if (s == "h264")
                o->video = VideoCodec::kH264;
            else if (s == "jpeg")
                o->video = VideoCodec::kJpeg;
            else if (s == "h265")
                o->video = VideoCodec::kH265;
            else if (s == "h265-10")
                o->video = VideoCodec::kH265Main10;
            else
                ok = false;
        } else if (a == "--audio") {
            std::string s = v;
            if (s == "none")
                o->audio = AudioCodec::kNone;
            else if (s == "pcma")
                o->audio = AudioCodec::kPcma;
            else if (s == "pcmu")
                o->audio = AudioCodec::kPcmu;
            else if (s == "g726-16")
                o->audio = AudioCodec::kG726_16;
            else if (s == "g726-24")
                o->audio = AudioCodec::kG726_24;
            else if (s == "g726-32")
                o->audio = AudioCodec::kG726_32;
            else if (s == "g726-40")
                o->audio = AudioCodec::kG726_40;
            else if (s == "aac")
                o->audio = AudioCodec::kAac;
            else if (s == "aac-latm")
                o->audio = AudioCodec::kAacLatm;
            else
                ok = false;
        } else if (a == "--size") {
            int w = 0, h = 0;
            char tail = 0;
            // The %c makes trailing text detectable: "352x288" converts 2 items and passes, while
            // "352x288p" converts 3 and fails. A 10x10 size fails the range check, and 350x288
            // fails the multiple-of-8 check.
            ok = std::sscanf(v, "%dx%d%c", &w, &h, &tail) == 2 && w >= 16 && h >= 16 && w <= 2040 &&
                 h <= 2040 && w % 8 == 0 && h % 8 == 0;
            if (!ok) std::fprintf(stderr, "camsim: --size takes multiples of 8 from 16 to 2040\n");
            // The sizes are written even when invalid; the false ok then ends parsing.
            o->width = w;
            o->height = h;
        } else if (a == "--fps") {
            ok = ParseInt(v, 1, 60, &o->fps);
        } else if (a == "--gop") {
            ok = ParseInt(v, 1, 600, &o->gop);
        } else if (a == "--bitrate") {
            ok = ParseInt(v, 16, 100000, &o->bitrateKbps);
        } else if (a == "--mtu") {
            ok = ParseInt(v, 128, 16000, &o->mtu);
        } else if (a == "--jpeg-q") {
            ok = ParseInt(v, 1, 255, &o->jpegQ);
        } else if (a == "--audio-packet-ms") {
            // The range 20..40 rejects non-numbers, and the equality tests narrow the result to 20
            // or 40. For example 30 fails.
            ok = ParseInt(v, 20, 40, &o->audioPacketMs) && (o->audioPacketMs == 20 || o->audioPacketMs == 40);
        } else if (a == "--stop-video-after") {
            ok = ParseDouble(v, &o->stopVideoAfterSec);
        } else if (a == "--close-after") {
            ok = ParseDouble(v, &o->closeAfterSec);
        } else if (a == "--refuse-first") {
            ok = ParseInt(v, 0, 1000000, &o->refuseFirst);
        } else if (a == "--auth") {
            // An empty value or a leading colon is rejected. The text splits at the first colon:
            // "admin:a:b" gives user "admin" with password "a:b", and "admin:" gives an explicitly
            // empty password. Only the user is checked for header safety.
            const char* colon = std::strchr(v, ':');
            ok = *v != '\0' && colon != v;
            if (ok) {
                o->authEnabled = true;
                o->authUser.assign(v, colon ? colon : v + std::strlen(v));
                // A later --auth overrides an earlier one, and this flag follows only the last one
                // given.
                authPassGiven = colon != nullptr;
                if (colon) o->authPass.assign(colon + 1);
                ok = IsHeaderSafe(o->authUser);
            }
        } else if (a == "--password-file") {
            passwordFile = v;
            ok = !passwordFile.empty();
        } else if (a == "--realm") {
            o->realm = v;
            ok = IsHeaderSafe(o->realm);
        } else if (a == "--nonce") {
            o->nonce = v;
            ok = !o->nonce.empty() && IsHeaderSafe(o->nonce);
        } else if (a == "--session-id") {
            o->sessionId = v;
            // The identifier must not contain a space, ';', CR, LF or tab.
            ok = !o->sessionId.empty() && o->sessionId.find_first_of(" ;\r\n\t") == std::string::npos;
        } else if (a == "--log") {
            o->logPath = v;
        } else if (a == "--send-log") {
            o->sendLogPath = v;
            ok = !o->sendLogPath.empty();
        } else if (a == "--motion-every") {
            ok = ParseInt(v, 1, 3600000, &o->motionEveryMs);
        } else if (a == "--alarm-every") {
            ok = ParseInt(v, 1, 3600000, &o->alarmEveryMs);
        } else if (a == "--talk-record") {
            o->talkRecordPath = v;
            ok = !o->talkRecordPath.empty();
        } else if (a == "--talk-drop-after") {
            ok = ParseInt(v, 1, 1000000000, &o->talkDropAfter);
        } else {
            std::fprintf(stderr, "camsim: unknown option %s\n%s", a.c_str(), kUsage);
            return false;
        }
        // v is still null only for flag options, and those never clear ok.
        if (!ok) {
            std::fprintf(stderr, "camsim: bad value for %s: %s\n", a.c_str(), v ? v : "");
            return false;
        }
    }
    // Checked after the loop, so the order of --auth and --password-file on the command line does
    // not matter.
    if (!passwordFile.empty() && (!o->authEnabled || authPassGiven)) {
        std::fprintf(stderr, "camsim: --password-file goes with --auth USER (without :PASS)\n");
        return false;
    }
    // The sources are tried in order: password file, then the environment variable. A set but
    // empty CAMSIM_PASSWORD counts as a password.
    if (o->authEnabled && !authPassGiven) {
        if (!passwordFile.empty()) {
            if (!ReadPasswordFile(passwordFile, &o->authPass)) return false;
        } else if (const char* env = std::getenv("CAMSIM_PASSWORD")) {
            o->authPass = env;
        } else {
            std::fprintf(stderr,
                         "camsim: --auth %s needs a password: :PASS, --password-file or CAMSIM_PASSWORD\n",
                         o->authUser.c_str());
            return false;
        }
    }
    return true;
}

const char* UsageText() { return kUsage; }

// PCMU and PCMA get their static types 0 and 8; every other codec, kNone included, gets the
// dynamic type 97.
int AudioPayloadType(AudioCodec c) {
    switch (c) {
        case AudioCodec::kPcmu:
            return 0;
        case AudioCodec::kPcma:
            return 8;
        default:
            return 97;
    }
}

// kNone falls through to an empty name.
const char* AudioEncodingName(AudioCodec c) {
    switch (c) {
        case AudioCodec::kPcma:
            return "PCMA";
        case AudioCodec::kPcmu:
            return "PCMU";
        case AudioCodec::kG726_16:
            return "G726-16";
        case AudioCodec::kG726_24:
            return "G726-24";
        case AudioCodec::kG726_32:
            return "G726-32";
        case AudioCodec::kG726_40:
            return "G726-40";
        case AudioCodec::kAac:
            return "mpeg4-generic";
        case AudioCodec::kAacLatm:
            return "MP4A-LATM";
        case AudioCodec::kNone:
            break;
    }
    return "";
}

// For G.726 the value is the bit rate divided by 8000 samples/s, e.g. 16 kbit/s / 8000 = 2 bits.
// Every other codec, AAC included, returns 8.
int AudioBitsPerSample(AudioCodec c) {
    switch (c) {
        case AudioCodec::kG726_16:
            return 2;
        case AudioCodec::kG726_24:
            return 3;
        case AudioCodec::kG726_32:
            return 4;
        case AudioCodec::kG726_40:
            return 5;
        default:
            return 8;
    }
}

}  // namespace kavro::camsim
