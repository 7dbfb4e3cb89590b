#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavro.h"

namespace kavro {

constexpr size_t kTrackUrlSize = 1024;

struct SdpRtpmap {
    int payloadType = -1;
    std::string encoding;  // as written
    int clockRate = 0;
    int channels = 0;  // 0 when not given
};

// One m= section.
struct SdpMedia {
    std::string type;  // "video", "audio", ...
    int port = 0;
    std::string protocol;
    std::vector<int> formats;
    std::string control;  // a=control, empty when absent
    std::vector<SdpRtpmap> rtpmaps;
    std::vector<std::string> fmtps;  // a=fmtp values, "96 packetization-mode=1;..."
};

struct SdpDescription {
    static constexpr size_t kMaxMedia = 32;
    static constexpr size_t kMaxAttributes = 64;  // rtpmap and fmtp lines kept per section
    std::string control;                          // session-level a=control
    std::vector<SdpMedia> media;
};

// Splits a description into its sections. Lines may end in CRLF or LF; sections beyond kMaxMedia
// are ignored.
void ParseSdp(const char* text, size_t length, SdpDescription* out);

// The URL of a control attribute seen from `base` (Content-Base, Content-Location or the request
// URL): absolute URLs as they are, "*" the base itself, "/path" on the base's host, anything
// else joined to the base with one '/'. Joining rather than replacing the base's last segment
// (RFC 3986) is what servers expect from clients: cameras send bases such as
// "rtsp://h/live?channel=1" and want "rtsp://h/live?channel=1/trackID=1".
std::string ResolveControl(const std::string& control, const std::string& base);

// The codec of an audio section that can be played: KAVRO_AUDIO_ALAW, KAVRO_AUDIO_ULAW or KAVRO_AUDIO_G726_16
// + 0..3 (the voice engine), with *bigEndian set for the AAL2 packing of G.726, or KAVRO_AUDIO_AAC /
// KAVRO_AUDIO_AAC_LATM; its RTP payload type in *payloadType. 0 when none of the section's formats can be
// played.
uint8_t SdpAudioFormat(const SdpMedia& media, bool* bigEndian, int* payloadType);

// KAVRO_VIDEO_JPEG, KAVRO_VIDEO_H264 or KAVRO_VIDEO_H265 for a video section the decoders can play (a dynamic
// type without an rtpmap counts as H.264), 0 otherwise.
uint8_t SdpVideoFormat(const SdpMedia& media);

// Where the tracks of a described presentation are set up.
struct SdpTracks {
    bool hasVideo = false;
    bool hasAudio = false;
    char videoUrl[kTrackUrlSize] = {};  // request URL of the video SETUP
    char audioUrl[kTrackUrlSize] = {};
    uint8_t videoFormat = 0;  // KAVRO_VIDEO_JPEG, KAVRO_VIDEO_H264 or KAVRO_VIDEO_H265
    uint8_t audioCodec = 0;   // 0: no playable audio
    bool audioBigEndian = false;
    std::string audioFmtp;  // a=fmtp of the chosen audio format (AAC needs its config)
    int audioClockRate = 0;
    int audioChannels = 0;
    std::string videoFmtp;       // a=fmtp of the video section
    std::string sessionControl;  // session-level a=control
    bool unplayedMedia = false;  // a section was left out because it cannot be played
};

// The first playable video and the first playable audio section of a description, told by their
// m= lines, with controls resolved against base. false when no video section can be played.
bool SdpFindTracks(const char* text, const char* base, SdpTracks* out);

// Width, height, frame rate and bit rate (bit/s) from the camera's Server banner; all four or
// none (false).
bool SdpServerBanner(const char* text, int32_t* width, int32_t* height, int32_t* fps, int32_t* bitRate);

// Decodes standard base64 (padding optional, stops at the first character outside the
// alphabet); 0 when the result would not fit into capacity.
size_t Base64Decode(const char* in, size_t length, uint8_t* out, size_t capacity);

// The sprop-parameter-sets of the description as Annex B bytes (each set behind 00 00 00 01);
// 0 when absent, undecodable or larger than capacity.
size_t SdpParameterSets(const char* text, uint8_t* out, size_t capacity);

}  // namespace kavro
