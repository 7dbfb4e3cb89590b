/*
 * Checks the SDP helpers that set up a stream. ParseSdp splits a description into its session
 * control and media sections. SdpVideoFormat and SdpAudioFormat map one section to a codec
 * constant, with 0 meaning it cannot be played. SdpFindTracks uses these to pick a video and an
 * audio section, then resolves their controls with ResolveControl into fixed-size URL buffers.
 * SdpServerBanner, SdpParameterSets and Base64Decode are the smaller parsers, each checked against
 * a table or against exact output bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "source/SdpParser.h"

namespace kavro {
namespace {

// The base URL that every SdpFindTracks case resolves against. It has no trailing slash, so
// relative controls are joined with an added '/'.
constexpr char kBase[] = "rtsp://10.0.0.2:554/1";

// The table shows the rules. Only controls inside an m= section count. A section without a
// control, or with "*", is the base itself, and only the first usable section of each kind is
// taken. Video sections that cannot be played are skipped for a later one. Audio is left out when
// its format cannot be played. Without video the whole call fails, even if there is audio.
TEST(SdpFindTracks, Cases) {
    const struct {
        const char* name;
        const char* text;
        bool ok;
        const char* video;
        const char* audio;  // nullptr: no audio track
    } kCases[] = {
        {"two trackIDs",
         "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\nm=audio 0 RTP/AVP 8\r\na=control:trackID=2\r\n",
         true, "rtsp://10.0.0.2:554/1/trackID=1", "rtsp://10.0.0.2:554/1/trackID=2"},
        // Named track controls are used whole, not by their first character.
        {"trackID with a name",
         "m=video 0 RTP/AVP 96\r\na=control:trackID=video\r\nm=audio 0 RTP/AVP 8\r\n"
         "a=control:trackID=audio\r\n",
         true, "rtsp://10.0.0.2:554/1/trackID=video", "rtsp://10.0.0.2:554/1/trackID=audio"},
        {"trackIDs outside sections do not count", "a=control:trackID=31\r\na=control:trackID=42\r\n", false,
         nullptr, nullptr},
        {"one trackID: video only", "m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n", true,
         "rtsp://10.0.0.2:554/1/trackID=0", nullptr},
        {"relative controls",
         "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=control:stream=0\r\nm=audio 0 RTP/AVP 8\r\n"
         "a=control:stream=1\r\n",
         true, "rtsp://10.0.0.2:554/1/stream=0", "rtsp://10.0.0.2:554/1/stream=1"},
        {"audio section first, absolute control",
         "m=audio 0 RTP/AVP 0\na=control:rtsp://10.0.0.2/a\nm=video 0 RTP/AVP 26\na=control:v \n", true,
         "rtsp://10.0.0.2:554/1/v", "rtsp://10.0.0.2/a"},
        {"only the first section of a kind",
         "m=video 0 RTP/AVP 96\r\na=control:v1\r\nm=video 0 RTP/AVP 97\r\n"
         "a=control:v2\r\n",
         true, "rtsp://10.0.0.2:554/1/v1", nullptr},
        // Without a control the section is the presentation itself (RFC 2326 C.1.1).
        {"first video section without control",
         "m=video 0 RTP/AVP 96\r\nm=video 0 RTP/AVP 97\r\na=control:v2\r\n", true, kBase, nullptr},
        {"control * is the presentation itself", "m=video 0 RTP/AVP 96\r\na=control:*\r\n", true, kBase,
         nullptr},
        {"audio only", "m=audio 0 RTP/AVP 8\r\na=control:a\r\n", false, nullptr, nullptr},
        {"trackID= at the end of the text", "m=video 0 RTP/AVP 96\na=control:trackID=", true,
         "rtsp://10.0.0.2:554/1/trackID=", nullptr},
        // As restreaming servers describe a camera: audio listed first, its trackID first.
        {"audio section first",
         "m=audio 0 RTP/AVP 0\r\na=control:trackID=0\r\nm=video 0 RTP/AVP 96\r\n"
         "a=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n",
         true, "rtsp://10.0.0.2:554/1/trackID=1", "rtsp://10.0.0.2:554/1/trackID=0"},
        {"AAC audio is not set up, video still is",
         "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\nm=audio 0 RTP/AVP 97\r\n"
         "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=control:trackID=2\r\n",
         true, "rtsp://10.0.0.2:554/1/trackID=1", nullptr},
        {"H.265 video only", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=control:v\r\n", true,
         "rtsp://10.0.0.2:554/1/v", nullptr},
        {"unplayable video section, then a playable one",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=control:v0\r\nm=video 0 RTP/AVP 26\r\n"
         "a=control:v1\r\n",
         true, "rtsp://10.0.0.2:554/1/v1", nullptr},
        {"nothing", "v=0\r\n", false, nullptr, nullptr},
    };
    for (const auto& c : kCases) {
        SdpTracks t;
        EXPECT_EQ(SdpFindTracks(c.text, kBase, &t), c.ok) << c.name;
        // Success and hasVideo must always agree, which shows that the result depends only on
        // finding a video track.
        EXPECT_EQ(t.hasVideo, c.ok) << c.name;
        if (c.video) {
            EXPECT_STREQ(t.videoUrl, c.video) << c.name;
        }
        EXPECT_EQ(t.hasAudio, c.audio != nullptr) << c.name;
        if (c.audio) {
            EXPECT_STREQ(t.audioUrl, c.audio) << c.name;
        }
    }
}

// The control alone is kTrackUrlSize characters long. Joined to the base it cannot fit the URL
// buffer, so the call must fail rather than return a shortened URL.
TEST(SdpFindTracks, OverlongControlIsNotTruncatedIntoAWrongUrl) {
    std::string text = "m=video 0 RTP/AVP 96\r\na=control:" + std::string(kTrackUrlSize, 'x') + "\r\n";
    SdpTracks t;
    EXPECT_FALSE(SdpFindTracks(text.c_str(), kBase, &t));
}

TEST(SdpMediaFormats, VideoAndAudioCodecsBySection) {
    const struct {
        const char* name;
        const char* section;  // one m= section with its attributes
        // For an audio section this is expected to stay 0. In the same way, audio stays 0 for a
        // video section.
        uint8_t video;        // SdpVideoFormat of a video section
        uint8_t audio;        // SdpAudioFormat of an audio section
        bool bigEndian;
        // The payload type reported for audio, or -1 when no format can be played.
        int payloadType;
    } kCases[] = {
        {"JPEG by rtpmap", "m=video 0 RTP/AVP 26\na=rtpmap:26 JPEG/90000", KAVRO_VIDEO_JPEG, 0, false, -1},
        {"JPEG static type", "m=video 0 RTP/AVP 26", KAVRO_VIDEO_JPEG, 0, false, -1},
        {"jpeg in lower case", "m=video 0 RTP/AVP 26\na=rtpmap:26 jpeg/90000", KAVRO_VIDEO_JPEG, 0, false,
         -1},
        {"H.264 on 96", "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000", KAVRO_VIDEO_H264, 0, false, -1},
        {"H.264 on 35 without clock", "m=video 0 RTP/AVP 35\na=rtpmap:35 h264", KAVRO_VIDEO_H264, 0, false,
         -1},
        {"dynamic type without rtpmap", "m=video 0 RTP/AVP 97", KAVRO_VIDEO_H264, 0, false, -1},
        {"H.265 on 96", "m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000", KAVRO_VIDEO_H265, 0, false, -1},
        {"H.265 on 35 in lower case", "m=video 0 RTP/AVP 35\na=rtpmap:35 h265/90000", KAVRO_VIDEO_H265, 0,
         false, -1},
        {"H.265 after an unknown format",
         "m=video 0 RTP/AVP 96 97\na=rtpmap:96 VP8/90000\na=rtpmap:97 H265/90000", KAVRO_VIDEO_H265, 0, false,
         -1},
        {"MPEG-4 part 2", "m=video 0 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000", 0, 0, false, -1},
        // RFC 3551 static types need no rtpmap line.
        {"PCMU static", "m=audio 0 RTP/AVP 0", 0, KAVRO_AUDIO_ULAW, false, 0},
        {"PCMA static", "m=audio 0 RTP/AVP 8", 0, KAVRO_AUDIO_ALAW, false, 8},
        {"static type renamed by its rtpmap", "m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMU/8000/1", 0,
         KAVRO_AUDIO_ULAW, false, 8},
        {"PCMA on a dynamic type", "m=audio 0 RTP/AVP 100\na=rtpmap:100 pcma/8000", 0, KAVRO_AUDIO_ALAW,
         false, 100},
        {"G.726-16 on 96", "m=audio 0 RTP/AVP 96\na=rtpmap:96 G726-16/8000", 0, KAVRO_AUDIO_G726_16, false,
         96},
        {"G.726-24 on 97", "m=audio 0 RTP/AVP 97\na=rtpmap:97 G726-24/8000", 0, KAVRO_AUDIO_G726_16 + 1,
         false, 97},
        {"G.726-32 on 98", "m=audio 0 RTP/AVP 98\na=rtpmap:98 g726-32/8000/1", 0, KAVRO_AUDIO_G726_16 + 2,
         false, 98},
        {"G.726-40 on 127", "m=audio 0 RTP/AVP 127\na=rtpmap:127 G726-40/8000", 0, KAVRO_AUDIO_G726_16 + 3,
         false, 127},
        {"AAL2 packing", "m=audio 0 RTP/AVP 112\na=rtpmap:112 AAL2-G726-32/8000", 0, KAVRO_AUDIO_G726_16 + 2,
         true, 112},
        {"AAC without its mode and config cannot be played",
         "m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/8000/1", 0, 0, false, -1},
        {"AAC-hbr",
         "m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/48000/2\na=fmtp:97 mode=AAC-hbr;config=1190", 0,
         KAVRO_AUDIO_AAC, false, 97},
        {"MP4A-LATM",
         "m=audio 0 RTP/AVP 96\na=rtpmap:96 MP4A-LATM/16000\na=fmtp:96 cpresent=0;config=400028103FC0", 0,
         KAVRO_AUDIO_AAC_LATM, false, 96},
        {"G.711 at 16 kHz cannot be played", "m=audio 0 RTP/AVP 97\na=rtpmap:97 PCMA/16000", 0, 0, false, -1},
        {"stereo cannot be played", "m=audio 0 RTP/AVP 97\na=rtpmap:97 PCMU/8000/2", 0, 0, false, -1},
        {"first playable format of several", "m=audio 0 RTP/AVP 97 8\na=rtpmap:97 MPEG4-GENERIC/8000/1", 0,
         KAVRO_AUDIO_ALAW, false, 8},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        SdpDescription d;
        ParseSdp(c.section, std::strlen(c.section), &d);
        ASSERT_EQ(d.media.size(), 1u);
        // Both outputs start at values the expected ones never take, the opposite flag and -2. A
        // check can only pass if SdpAudioFormat wrote them.
        bool bigEndian = !c.bigEndian;
        int pt = -2;
        if (d.media[0].type == "video") {
            EXPECT_EQ(SdpVideoFormat(d.media[0]), c.video);
        } else {
            EXPECT_EQ(SdpAudioFormat(d.media[0], &bigEndian, &pt), c.audio);
            EXPECT_EQ(bigEndian, c.bigEndian);
            EXPECT_EQ(pt, c.payloadType);
        }
    }
}

TEST(SdpControl, ResolvedAgainstTheBase) {
    const struct {
        const char* control;
        const char* base;
        const char* url;
    } kCases[] = {
        // RFC 2326 C.1.1: relative controls below the Content-Base.
        {"audio", "rtsp://server.example.com/fizzle/foo/", "rtsp://server.example.com/fizzle/foo/audio"},
        {"trackID=1", "rtsp://10.1.2.3:554/0", "rtsp://10.1.2.3:554/0/trackID=1"},
        {"*", "rtsp://10.1.2.3:554/0/", "rtsp://10.1.2.3:554/0/"},
        {"", "rtsp://10.1.2.3/live", "rtsp://10.1.2.3/live"},
        {"rtsp://other.example.com:8554/a/b", "rtsp://10.1.2.3/live", "rtsp://other.example.com:8554/a/b"},
        {"RTSP://Other/x", "rtsp://10.1.2.3/live", "RTSP://Other/x"},
        {"/abs/path?x=1", "rtsp://10.1.2.3:554/live/ch1?a=b", "rtsp://10.1.2.3:554/abs/path?x=1"},
        {"/abs", "rtsp://10.1.2.3:554", "rtsp://10.1.2.3:554/abs"},
        // Query strings: cameras expect the track joined behind the query.
        {"trackID=0", "rtsp://10.1.2.3/cam/realmonitor?channel=1&subtype=0/",
         "rtsp://10.1.2.3/cam/realmonitor?channel=1&subtype=0/trackID=0"},
        {"track1?ts=1", "rtsp://[::1]:8554/path", "rtsp://[::1]:8554/path/track1?ts=1"},
        {"stream=0:1", "rtsp://10.1.2.3/live", "rtsp://10.1.2.3/live/stream=0:1"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(ResolveControl(c.control, c.base), c.url) << c.control << " " << c.base;
}

// Forty sections are given, so the media list must stop at kMaxMedia. The control line before the
// first m= is kept as the session control.
TEST(SdpParse, SectionsAndBounds) {
    std::string text = "v=0\r\na=control:*\r\n";
    for (int i = 0; i < 40; ++i) text += "m=video 0 RTP/AVP 96\r\na=control:t" + std::to_string(i) + "\r\n";
    SdpDescription d;
    ParseSdp(text.data(), text.size(), &d);
    EXPECT_EQ(d.control, "*");
    ASSERT_EQ(d.media.size(), SdpDescription::kMaxMedia);
    // Element 31 must exist and be the 32nd section in order, so the sections are kept in order
    // and only later ones are dropped.
    EXPECT_EQ(d.media[31].control, "t31");
    EXPECT_EQ(d.media[0].formats, std::vector<int>{96});
    // Text with NULs and no line ends does not read past its length.
    const char raw[] = {'m', '=', 'a', 'u', 'd', 'i', 'o', ' ', '0', ' ',
                        'R', 'T', 'P', '/', 'A', 'V', 'P', ' ', '8'};
    // Parsing again into the same description must replace the earlier result. The expected size
    // drops from kMaxMedia to 1.
    ParseSdp(raw, sizeof raw, &d);
    ASSERT_EQ(d.media.size(), 1u);
    EXPECT_EQ(d.media[0].formats, std::vector<int>{8});
}

// A sketch of what is being tested: a Server header with that product name, following a line end,
// carrying width*height*frame rate*bit rate. The bit rate is given in kbit and returned times
// 1024, so 2048 gives 2097152. Three numbers, another product, or a rate whose product overflows
// int32_t all give false.
TEST(SdpServerBanner, AllFourOrNone) {
    const struct {
        const char* text;
        bool ok;
        int32_t w, h, fps, rate;
    } kCases[] = {
        {"RTSP/1.0 200 OK\r\nServer: TessaraVine Rtsp Server 1280*720*25*2048\r\n", true, 1280, 720, 25,
         2048 * 1024},
        {"RTSP/1.0 200 OK\r\nServer: TessaraVine Rtsp Server 1280*720*25\r\n", false, 0, 0, 0, 0},
        {"RTSP/1.0 200 OK\r\nServer: Other 1280*720*25*2048\r\n", false, 0, 0, 0, 0},
        {"Server: TessaraVine Rtsp Server 1280*720*25*2048\r\n", false, 0, 0, 0, 0},  // not after a line end
        {"\r\nServer: TessaraVine Rtsp Server 1*2*3*99999999\r\n", false, 0, 0, 0, 0},  // bit rate overflows
        {"\r\nServer: TessaraVine Rtsp Server 1*2*3*9999999999\r\n", false, 0, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        int32_t w = -1, h = -1, fps = -1, rate = -1;
        EXPECT_EQ(SdpServerBanner(c.text, &w, &h, &fps, &rate), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            EXPECT_EQ(fps, c.fps);
            EXPECT_EQ(rate, c.rate);
        } else {
            // On failure nothing is written. A width left at -1 shows that a banner which fails
            // partway through stores no part of its result.
            EXPECT_EQ(w, -1) << "partial result written for " << c.text;
        }
    }
}

// Each comma-separated set in sprop-parameter-sets is decoded from base64 and written with a
// 4-byte start code 00 00 00 01 in front. The two sets here give 30 bytes.
TEST(SdpParameterSets, AnnexBFromSprop) {
    const char* text =
        "a=fmtp:96 "
        "packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==;profile-level-id="
        "420029\r\n";
    const std::vector<uint8_t> expected = {0,    0,    0,    1,    0x67, 0x42, 0x00, 0x29, 0xe2, 0x90,
                                           0x14, 0x07, 0xb6, 0x02, 0xdc, 0x04, 0x04, 0x06, 0x90, 0x78,
                                           0x91, 0x15, 0,    0,    0,    1,    0x68, 0xce, 0x3c, 0x80};
    uint8_t out[64];
    size_t n = SdpParameterSets(text, out, sizeof out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), expected);
    // Too small a buffer gives nothing rather than a cut set.
    EXPECT_EQ(SdpParameterSets(text, out, expected.size() - 1), 0u);
    EXPECT_EQ(SdpParameterSets("a=fmtp:96 packetization-mode=1\r\n", out, sizeof out), 0u);
}

// Padded input decodes, and so does unpadded input, as in "TQ" giving one byte. Output that would
// be larger than the buffer gives 0 rather than a partial result.
TEST(Base64Decode, PaddingAndBounds) {
    uint8_t out[8];
    EXPECT_EQ(Base64Decode("TWFu", 4, out, sizeof out), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "Man");
    EXPECT_EQ(Base64Decode("TWE=", 4, out, sizeof out), 2u);
    EXPECT_EQ(Base64Decode("TQ", 2, out, sizeof out), 1u);
    EXPECT_EQ(out[0], 'M');
    EXPECT_EQ(Base64Decode("TWFuTWFuTWFu", 12, out, sizeof out), 0u);  // 9 bytes do not fit into 8
}

}  // namespace
}  // namespace kavro
