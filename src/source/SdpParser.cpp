/*
 * Turns the SDP text of a DESCRIBE reply into sections, and the first playable video and audio
 * sections into the SETUP URLs and codec codes a session uses. ParseSdp splits the text into
 * SdpMedia records, keeping rtpmap and fmtp lines, and SdpFindTracks then chooses tracks through
 * SdpVideoFormat and SdpAudioFormat and resolves their controls with ResolveControl. Separate
 * helpers read the picture settings from the camera's Server banner and turn sprop-parameter-sets
 * into Annex B bytes with Base64Decode.
 */
#include "source/SdpParser.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "source/AacDepacketizer.h"

namespace kavro {

namespace {

// Parses an optionally signed decimal of at most 9 digits; advances p.
bool ParseInt(const char*& p, int32_t* value) {
    // A sign is consumed even when no digit follows, so p may move on a false return.
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int digits = 0;
    int32_t v = 0;
    while (*p >= '0' && *p <= '9') {
        // Nine digits stay below 999999999, so v never overflows int32_t.
        if (++digits > 9) return false;
        v = v * 10 + (*p++ - '0');
    }
    if (digits == 0) return false;
    *value = negative ? -v : v;
    return true;
}

// The standard alphabet only; '=' and every other character give -1, which ends Base64Decode.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool EqualNoCase(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string Trimmed(const char* p, size_t n) {
    while (n > 0 && (*p == ' ' || *p == '\t')) {
        ++p;
        --n;
    }
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
    return std::string(p, n);
}

// "96 H264/90000" or "8 PCMU/8000/1".
bool ParseRtpmap(const std::string& v, SdpRtpmap* out) {
    const char* p = v.c_str();
    int32_t pt = 0;
    // The payload type must be followed by a space or tab, so "96H264/90000" is rejected.
    if (!ParseInt(p, &pt) || pt < 0 || pt > 127 || (*p != ' ' && *p != '\t')) return false;
    while (*p == ' ' || *p == '\t') ++p;
    const char* name = p;
    while (*p && *p != '/' && *p != ' ') ++p;
    out->payloadType = pt;
    out->encoding.assign(name, static_cast<size_t>(p - name));
    out->clockRate = 0;
    out->channels = 0;
    int32_t n = 0;
    // For "8 PCMU/8000/1": encoding "PCMU", clock rate 8000, channels 1; a missing part stays 0.
    if (*p == '/' && ParseInt(++p, &n)) out->clockRate = n;
    if (*p == '/' && ParseInt(++p, &n)) out->channels = n;
    // The output is written even on a false return; callers keep it only on true.
    return !out->encoding.empty();
}

const SdpRtpmap* RtpmapOf(const SdpMedia& m, int pt) {
    for (const SdpRtpmap& r : m.rtpmaps) {
        if (r.payloadType == pt) return &r;
    }
    return nullptr;
}

// The a=fmtp value of one format of a section, empty when there is none.
std::string FmtpOf(const SdpMedia& m, int pt) {
    for (const std::string& f : m.fmtps) {
        const char* p = f.c_str();
        int32_t n = 0;
        // The number must be followed by whitespace or the end, so format 9 does not match "96
        // ...". The whole value, payload type included, is returned.
        if (ParseInt(p, &n) && n == pt && (*p == ' ' || *p == '\t' || *p == 0)) return f;
    }
    return std::string();
}

// Codec code of one format of an audio section; 0 when it cannot be played.
uint8_t AudioCodecOf(const SdpMedia& m, int pt, bool* bigEndian) {
    *bigEndian = false;
    const SdpRtpmap* r = RtpmapOf(m, pt);
    if (!r) {
        // Static payload types of RFC 3551 need no rtpmap.
        if (pt == 0) return KAVRO_AUDIO_ULAW;
        if (pt == 8) return KAVRO_AUDIO_ALAW;
        return 0;
    }
    const bool generic = EqualNoCase(r->encoding, "MPEG4-GENERIC");
    if (generic || EqualNoCase(r->encoding, "MP4A-LATM")) {
        AacFormat f;
        // The first argument tells the AAC parser which packing to expect: true for MP4A-LATM,
        // false for MPEG4-GENERIC. A config it rejects makes the format unplayable.
        if (!ParseAacFormat(!generic, FmtpOf(m, pt), r->clockRate, r->channels, &f)) return 0;
        return generic ? KAVRO_AUDIO_AAC : KAVRO_AUDIO_AAC_LATM;
    }
    // Every non-AAC codec here is taken only at 8000 Hz (or no stated rate) and mono.
    if ((r->clockRate != 0 && r->clockRate != 8000) || r->channels > 1) return 0;
    std::string name = r->encoding;
    if (EqualNoCase(name, "PCMU")) return KAVRO_AUDIO_ULAW;
    if (EqualNoCase(name, "PCMA")) return KAVRO_AUDIO_ALAW;
    bool aal2 = false;
    // "AAL2-G726-32" becomes "G726-32": index 2, KAVRO_AUDIO_G726_16 + 2, with *bigEndian set.
    if (name.size() > 5 && EqualNoCase(name.substr(0, 5), "AAL2-")) {
        aal2 = true;
        name = name.substr(5);
    }
    static const char* const kG726[] = {"G726-16", "G726-24", "G726-32", "G726-40"};
    for (uint8_t i = 0; i < 4; ++i) {
        if (EqualNoCase(name, kG726[i])) {
            *bigEndian = aal2;
            return static_cast<uint8_t>(KAVRO_AUDIO_G726_16 + i);
        }
    }
    return 0;
}

}  // namespace

void ParseSdp(const char* text, size_t length, SdpDescription* out) {
    *out = SdpDescription();
    if (!text) return;
    const char* end = text + length;
    SdpMedia* current = nullptr;
    bool ignoring = false;  // inside a section beyond kMaxMedia
    for (const char* p = text; p < end;) {
        const char* e = p;
        while (e < end && *e != '\r' && *e != '\n') ++e;
        const std::string line(p, static_cast<size_t>(e - p));
        p = e;
        while (p < end && (*p == '\r' || *p == '\n')) ++p;
        // Lines shorter than two characters or without '=' as their second character are skipped.
        if (line.size() < 2 || line[1] != '=') continue;
        if (line[0] == 'm') {
            // Once kMaxMedia sections exist, this and every later m= line is dropped along with
            // its attributes.
            ignoring = out->media.size() >= SdpDescription::kMaxMedia;
            if (ignoring) continue;
            out->media.emplace_back();
            current = &out->media.back();
            // m=<media> <port>[/<count>] <proto> <fmt> ...
            size_t pos = 2;
            auto word = [&]() {
                while (pos < line.size() && line[pos] == ' ') ++pos;
                size_t b = pos;
                while (pos < line.size() && line[pos] != ' ') ++pos;
                return line.substr(b, pos - b);
            };
            current->type = word();
            // ParseInt stops at '/', so "5004/2" gives port 5004.
            const std::string port = word();
            const char* q = port.c_str();
            int32_t value = 0;
            if (ParseInt(q, &value)) current->port = value;
            current->protocol = word();
            for (std::string f = word(); !f.empty(); f = word()) {
                q = f.c_str();
                // Only whole numbers 0..127 count as formats ("96a" is dropped), at most
                // kMaxAttributes of them.
                if (current->formats.size() < SdpDescription::kMaxAttributes && ParseInt(q, &value) &&
                    *q == 0 && value >= 0 && value <= 127)
                    current->formats.push_back(value);
            }
            continue;
        }
        if (line[0] != 'a' || ignoring) continue;
        const size_t colon = line.find(':');
        // The name runs from after "a=" to the first colon; without a colon the whole rest is the
        // name and the value is empty.
        const std::string name = line.substr(2, colon == std::string::npos ? std::string::npos : colon - 2);
        const std::string value = colon == std::string::npos
                                      ? std::string()
                                      : Trimmed(line.c_str() + colon + 1, line.size() - colon - 1);
        if (name == "control") {
            if (current) {
                // The first control of a section wins; one before any m= line is the session's.
                if (current->control.empty()) current->control = value;
            } else if (out->control.empty()) {
                out->control = value;
            }
        } else if (current && name == "rtpmap" && current->rtpmaps.size() < SdpDescription::kMaxAttributes) {
            SdpRtpmap r;
            if (ParseRtpmap(value, &r)) current->rtpmaps.push_back(r);
        } else if (current && name == "fmtp" && current->fmtps.size() < SdpDescription::kMaxAttributes) {
            current->fmtps.push_back(value);
        }
    }
}

std::string ResolveControl(const std::string& control, const std::string& base) {
    if (control.empty() || control == "*") return base;
    // An absolute URL: a scheme followed by "://".
    const size_t colon = control.find(':');
    // Absolute only when a non-empty scheme of letters, digits, '+', '-' or '.' is followed by
    // "://".
    if (colon != std::string::npos && colon > 0 && control.compare(colon, 3, "://") == 0) {
        bool scheme = true;
        for (size_t i = 0; i < colon; ++i) {
            const char c = control[i];
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
                scheme = false;
        }
        if (scheme) return control;
    }
    if (control[0] == '/') {
        // An absolute path replaces the base's path and query.
        const size_t authority = base.find("://");
        const size_t from = authority == std::string::npos ? 0 : authority + 3;
        const size_t pathStart = base.find_first_of("/?", from);
        return (pathStart == std::string::npos ? base : base.substr(0, pathStart)) + control;
    }
    if (!base.empty() && base.back() == '/') return base + control;
    return base + "/" + control;
}

uint8_t SdpAudioFormat(const SdpMedia& media, bool* bigEndian, int* payloadType) {
    *bigEndian = false;
    *payloadType = -1;
    // Formats are tried in m= line order; the first one playable decides.
    for (int pt : media.formats) {
        bool be = false;
        if (uint8_t codec = AudioCodecOf(media, pt, &be)) {
            *bigEndian = be;
            *payloadType = pt;
            return codec;
        }
    }
    return 0;
}

uint8_t SdpVideoFormat(const SdpMedia& media) {
    for (int pt : media.formats) {
        const SdpRtpmap* r = RtpmapOf(media, pt);
        if (!r) {
            if (pt == 26) return KAVRO_VIDEO_JPEG;
            // A dynamic type without rtpmap is assumed to be H.264; other static types are
            // skipped.
            if (pt >= 96) return KAVRO_VIDEO_H264;
            continue;
        }
        if (EqualNoCase(r->encoding, "JPEG")) return KAVRO_VIDEO_JPEG;
        if (EqualNoCase(r->encoding, "H264")) return KAVRO_VIDEO_H264;
        if (EqualNoCase(r->encoding, "H265") || EqualNoCase(r->encoding, "HEVC")) return KAVRO_VIDEO_H265;
    }
    return 0;
}

bool SdpFindTracks(const char* text, const char* base, SdpTracks* out) {
    *out = SdpTracks();
    if (!text || !base) return false;
    SdpDescription d;
    ParseSdp(text, std::strlen(text), &d);
    out->sessionControl = d.control;
    for (const SdpMedia& m : d.media) {
        const bool video = m.type == "video";
        const bool audio = m.type == "audio";
        if (!video && !audio) continue;
        // Only once a section of a kind has been taken are further ones skipped, so an unplayable
        // first video section lets a later one be tried.
        if ((video && out->hasVideo) || (audio && out->hasAudio)) continue;
        bool bigEndian = false;
        int pt = -1;
        const uint8_t format = video ? SdpVideoFormat(m) : SdpAudioFormat(m, &bigEndian, &pt);
        const std::string url = ResolveControl(m.control, base);
        // A URL of kTrackUrlSize or more would not fit with its terminator into the fixed arrays
        // below.
        if (format == 0 || url.size() >= kTrackUrlSize) {
            out->unplayedMedia = true;
            continue;
        }
        if (video) {
            std::memcpy(out->videoUrl, url.c_str(), url.size() + 1);
            out->videoFormat = format;
            out->hasVideo = true;
            // The section's first fmtp, whichever format it names.
            out->videoFmtp = m.fmtps.empty() ? std::string() : m.fmtps.front();
        } else {
            std::memcpy(out->audioUrl, url.c_str(), url.size() + 1);
            out->audioCodec = format;
            out->audioBigEndian = bigEndian;
            out->audioFmtp = FmtpOf(m, pt);
            // Static payload types without rtpmap leave the clock rate and channel count at 0.
            if (const SdpRtpmap* r = RtpmapOf(m, pt)) {
                out->audioClockRate = r->clockRate;
                out->audioChannels = r->channels;
            }
            out->hasAudio = true;
        }
    }
    if (!out->hasVideo) {
        // Without video the audio track is reported absent as well; its fields may still be
        // filled.
        out->hasAudio = false;
        return false;
    }
    return true;
}

bool SdpServerBanner(const char* text, int32_t* width, int32_t* height, int32_t* fps, int32_t* bitRate) {
    // Matched only after a CRLF, so the banner cannot be the reply's first line.
    static const char kBanner[] = "\r\nServer: TessaraVine Rtsp Server ";
    const char* p = std::strstr(text, kBanner);
    if (!p) return false;
    p += sizeof kBanner - 1;
    int32_t v[4];
    for (int i = 0; i < 4; ++i) {
        // Values are separated by '*': "1920*1080*25*4096" gives 1920, 1080, 25 and 4096.
        if (i > 0 && *p++ != '*') return false;
        if (!ParseInt(p, &v[i])) return false;
    }
    // The fourth value is in kbit/s (units of 1024 bit/s).
    if (v[3] > INT32_MAX / 1024 || v[3] < INT32_MIN / 1024) return false;
    *width = v[0];
    *height = v[1];
    *fps = v[2];
    *bitRate = v[3] * 1024;
    return true;
}

size_t Base64Decode(const char* in, size_t length, uint8_t* out, size_t capacity) {
    uint32_t bits = 0;
    int bitCount = 0;
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        int v = Base64Value(in[i]);
        if (v < 0) break;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        bitCount += 6;
        // "QQ==": the two Qs give bits 1040 and 12 bits, one byte 1040 >> 4 = 65 is written, and
        // '=' ends the loop; leftover bits are dropped.
        if (bitCount >= 8) {
            bitCount -= 8;
            if (n >= capacity) return 0;
            out[n++] = static_cast<uint8_t>(bits >> bitCount);
        }
    }
    // Empty input also gives 0, so 0 does not by itself mean overflow.
    return n;
}

size_t SdpParameterSets(const char* text, uint8_t* out, size_t capacity) {
    static const char kKey[] = "sprop-parameter-sets=";
    // The first occurrence anywhere in the text is used, whichever section carries it.
    const char* p = std::strstr(text, kKey);
    if (!p) return 0;
    p += sizeof kKey - 1;
    size_t n = 0;
    for (;;) {
        size_t length = 0;
        while (p[length] && p[length] != ',' && p[length] != ';' && p[length] != '\r' && p[length] != '\n' &&
               p[length] != ' ')
            ++length;
        if (length > 0) {
            // Room for the start code and at least one byte; n never exceeds capacity, so the
            // subtraction does not wrap.
            if (capacity - n < 5) return 0;
            out[n] = 0;
            out[n + 1] = 0;
            out[n + 2] = 0;
            out[n + 3] = 1;
            size_t decoded = Base64Decode(p, length, out + n + 4, capacity - n - 4);
            // A set that decodes to nothing or overflows fails the whole result.
            if (decoded == 0) return 0;
            n += 4 + decoded;
        }
        // Sets end at ';', whitespace or the end of the text; only a comma leads to another set.
        if (p[length] != ',') break;
        p += length + 1;
    }
    return n;
}

}  // namespace kavro
