// Description text of a DESCRIBE reply: its sections, the tracks chosen from them, and the
// parameter sets.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "source/SdpParser.h"

using namespace kavro;

namespace {

void CheckTerminated(const char* field, size_t size) {
    if (memchr(field, 0, size) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // One byte serves as the capacity of both output buffers, and its low bit picks the base URL.
    const uint8_t capacity = in.Byte();
    // The text as the session holds it: zero-terminated, possibly with NULs inside.
    std::string text(reinterpret_cast<const char*>(in.Rest()), in.RestSize());

    SdpDescription d;
    // However long the text, the parsed media and each of their attribute lists stay within the
    // fixed maxima.
    ParseSdp(text.data(), text.size(), &d);
    if (d.media.size() > SdpDescription::kMaxMedia) abort();
    for (const SdpMedia& m : d.media) {
        if (m.rtpmaps.size() > SdpDescription::kMaxAttributes ||
            m.fmtps.size() > SdpDescription::kMaxAttributes ||
            m.formats.size() > SdpDescription::kMaxAttributes)
            abort();
        bool bigEndian = false;
        int pt = -1;
        // The payload type is set exactly when a codec is found, and big-endian packing comes only
        // with a code of 4 or more.
        const uint8_t codec = SdpAudioFormat(m, &bigEndian, &pt);
        if (codec != 0 && codec != KAVRO_AUDIO_ALAW && codec != KAVRO_AUDIO_ULAW &&
            (codec < KAVRO_AUDIO_G726_16 || codec > KAVRO_AUDIO_G726_40) && codec != KAVRO_AUDIO_AAC &&
            codec != KAVRO_AUDIO_AAC_LATM)
            abort();
        if ((codec == 0) != (pt == -1) || (bigEndian && codec < KAVRO_AUDIO_G726_16)) abort();
        const uint8_t video = SdpVideoFormat(m);
        if (video != 0 && video != KAVRO_VIDEO_JPEG && video != KAVRO_VIDEO_H264 && video != KAVRO_VIDEO_H265)
            abort();
        // Any control value, empty or odd, must still resolve to a URL.
        const std::string url = ResolveControl(m.control, "rtsp://10.0.0.1:554/live/ch0");
        if (url.empty()) abort();
    }

    SdpTracks tracks;
    const char* base = capacity & 1 ? "rtsp://10.0.0.1:554/live/ch0" : "rtsp://10.0.0.1/";
    // The result must agree with hasVideo, and audio is never chosen without a video track.
    if (SdpFindTracks(text.c_str(), base, &tracks) != tracks.hasVideo) abort();
    if (tracks.hasAudio && !tracks.hasVideo) abort();
    CheckTerminated(tracks.videoUrl, sizeof tracks.videoUrl);
    CheckTerminated(tracks.audioUrl, sizeof tracks.audioUrl);

    // The -5 markers show whether a failed call wrote any output.
    int32_t w = -5, h = -5, fps = -5, rate = -5;
    if (!SdpServerBanner(text.c_str(), &w, &h, &fps, &rate) &&
        (w != -5 || h != -5 || fps != -5 || rate != -5))
        abort();  // all four or none

    // Exactly sized heap buffers so that any write past the stated capacity is caught.
    const size_t setsCap = capacity;
    // At least one byte is allocated so data() points somewhere, yet the function is told the true
    // capacity, which may be 0.
    std::vector<uint8_t> sets(setsCap ? setsCap : 1);
    const size_t n = SdpParameterSets(text.c_str(), sets.data(), setsCap);
    if (n > setsCap) abort();
    // A nonempty result must start with the four-byte start code.
    if (n > 0 && (n < 4 || memcmp(sets.data(), "\0\0\0\1", 4) != 0)) abort();

    std::vector<uint8_t> decoded(capacity ? capacity : 1);
    // With capacity 0 the buffer holds 1 byte but the decoder is told 0, so any write at all is
    // caught.
    if (Base64Decode(text.data(), text.size(), decoded.data(), capacity) > capacity) abort();
    return 0;
}
