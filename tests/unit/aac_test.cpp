/*
 * Unit tests of AAC audio over RTP. They cover parsing the format from the session description,
 * and splitting AAC-hbr and LATM payloads into access units. They also cover decoding any rate and
 * channel count to 8 kHz mono, and the receive path into playback, the byte meter and a record
 * file. RTP packets and both packings are built by hand with the helpers below. EncodeTone makes
 * real access units with libavcodec, so decoded output can be judged by its dominant frequency.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/ClientHandle.h"
#include "codec/AacDecoder.h"
#include "conduit/CBufferConduit.h"
#include "record/RecordFileReader.h"
#include "source/AacDepacketizer.h"
#include "source/CAVSource.h"
#include "source/MediaChunkHeader.h"
#include "source/MediaSink.h"
#include "source/RtpAudioDepacketizer.h"
#include "source/SdpParser.h"
#include "support/sound_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

using namespace kavro;
using Bytes = std::vector<uint8_t>;

namespace {

// AAC-LC, 16 kHz, mono; and the StreamMuxConfig that carries it.
const char kHbrFmtp[] =
    "97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;sizelength=13;indexlength=3;"
    "indexdeltalength=3";
// cpresent=0 is what lets this LATM format parse: with cpresent=1, or with cpresent absent, the
// configuration counts as in band and ParseAacFormat fails.
const char kLatmFmtp[] = "97 profile-level-id=15;object=2;cpresent=0;config=400028103FC0";

// A 12-byte RTP header: version 2, payload type 97 with the marker as its top bit, and the
// sequence number big-endian. Timestamp and SSRC are left zero for callers to patch.
Bytes Rtp(uint16_t seq, bool marker, const Bytes& payload) {
    Bytes b(12, 0);
    b[0] = 0x80;
    b[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 97);
    b[2] = static_cast<uint8_t>(seq >> 8);
    b[3] = static_cast<uint8_t>(seq);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Byte i is seed + 3i modulo 256, so units of different seeds differ and a shifted or misplaced
// byte shows up in comparisons.
Bytes Unit(size_t length, uint8_t seed) {
    Bytes u(length);
    for (size_t i = 0; i < length; ++i) u[i] = static_cast<uint8_t>(seed + i * 3);
    return u;
}

// AU headers of 13-bit sizes and 3-bit index (deltas) 0, then the units.
Bytes Hbr(const std::vector<Bytes>& units, size_t announcedFirst = 0) {
    // The first two bytes give the AU-headers length in bits, big-endian, at 16 bits per unit, so
    // three units give 48. The byte holds this only up to 15 units.
    Bytes b{0, static_cast<uint8_t>(units.size() * 16)};
    for (size_t i = 0; i < units.size(); ++i) {
        // announcedFirst lets a fragment announce the size of the whole unit rather than of its
        // piece; the fragment cases pass big.size().
        const size_t size = i == 0 && announcedFirst ? announcedFirst : units[i].size();
        // The 13-bit size is split into its high 8 bits and low 5 bits, with the 3-bit index zero
        // below it. For example, 300 gives 300 >> 5 = 9 and (300 & 31) << 3 = 96.
        b.push_back(static_cast<uint8_t>(size >> 5));
        b.push_back(static_cast<uint8_t>((size & 0x1F) << 3));
    }
    for (const Bytes& u : units) b.insert(b.end(), u.begin(), u.end());
    return b;
}

Bytes Latm(const std::vector<Bytes>& units) {
    Bytes b;
    for (const Bytes& u : units) {
        size_t n = u.size();
        // Each length is a run of 255s and a final byte below 255: 300 is written 255, 45, and
        // 2500 as nine 255s then 205.
        while (n >= 255) {
            b.push_back(255);
            n -= 255;
        }
        b.push_back(static_cast<uint8_t>(n));
        b.insert(b.end(), u.begin(), u.end());
    }
    return b;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) {
    // to is clamped to the end of b; from must not exceed it.
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

// Each case parses one fmtp with a rate and channel count. The expected failures are LATM with the
// configuration in band, AAC-lbr, a missing or non-hex config, 96 kHz and six channels.
TEST(AacFormat, FromTheDescription) {
    const struct {
        const char* name;
        bool latm;
        const char* fmtp;
        int rate, channels;
        bool ok;
        Bytes config;
    } kCases[] = {
        {"AAC-hbr", false, kHbrFmtp, 16000, 1, true, {0x14, 0x08}},
        {"AAC-hbr, parameters in another order and case",
         false,
         "97 Mode=aac-hbr; SizeLength=13; IndexLength=3; IndexDeltaLength=3; config=1190",
         48000,
         2,
         true,
         {0x11, 0x90}},
        {"LATM, configuration out of band", true, kLatmFmtp, 16000, 1, true, {0x14, 0x08}},
        {"LATM with the configuration in band", true, "97 cpresent=1", 16000, 1, false, {}},
        {"LATM without cpresent (in band by default)", true, "97 config=400028103FC0", 16000, 1, false, {}},
        {"AAC-lbr",
         false,
         "97 mode=AAC-lbr;config=1408;sizelength=6;indexlength=2;indexdeltalength=2",
         16000,
         1,
         false,
         {}},
        {"no config",
         false,
         "97 mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3",
         16000,
         1,
         false,
         {}},
        {"config that is not hex", false, "97 mode=AAC-hbr;config=14G8", 16000, 1, false, {}},
        {"96 kHz", false, kHbrFmtp, 96000, 1, false, {}},
        {"six channels", false, kHbrFmtp, 48000, 6, false, {}},
    };
    // For a case that parses, only as many leading bytes of f.config as the case lists are
    // compared, along with the sample rate.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        AacFormat f;
        EXPECT_EQ(c.ok, ParseAacFormat(c.latm, c.fmtp, c.rate, c.channels, &f));
        if (c.ok) {
            EXPECT_EQ(c.config,
                      Bytes(f.config.begin(), f.config.begin() + std::min(f.config.size(), c.config.size())));
            EXPECT_EQ(c.rate, f.sampleRate);
        }
    }
    // Through the description: the section's format, fmtp, rate and channels reach the tracks.
    SdpTracks t;
    // Video first, then AAC-hbr audio, to see the rtpmap and fmtp of the audio section reach
    // SdpTracks.
    const std::string sdp = std::string("m=video 0 RTP/AVP 96\r\na=control:v\r\nm=audio 0 RTP/AVP 97\r\n") +
                            "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:" + kHbrFmtp + "\r\na=control:a\r\n";
    ASSERT_TRUE(SdpFindTracks(sdp.c_str(), "rtsp://h/1", &t));
    EXPECT_TRUE(t.hasAudio);
    EXPECT_EQ(KAVRO_AUDIO_AAC, t.audioCodec);
    EXPECT_EQ(kHbrFmtp, t.audioFmtp);
    EXPECT_EQ(16000, t.audioClockRate);
    const std::string latm =
        std::string("m=video 0 RTP/AVP 96\r\nm=audio 0 RTP/AVP 98 97\r\n") +
        "a=rtpmap:98 MPEG4-GENERIC/16000\r\na=rtpmap:97 MP4A-LATM/16000\r\na=fmtp:" + kLatmFmtp + "\r\n";
    ASSERT_TRUE(SdpFindTracks(latm.c_str(), "rtsp://h/1", &t));
    EXPECT_EQ(KAVRO_AUDIO_AAC_LATM, t.audioCodec) << "the generic format without a mode is passed over";
}

TEST(AacDepacketizer, AccessUnitsFromEachPacking) {
    // big, at 2500 bytes, needs more than one byte of LATM length and is the unit split across
    // packets.
    const Bytes a = Unit(40, 1), b = Unit(300, 2), c = Unit(7, 3), big = Unit(2500, 4);
    const Bytes hbrBig = Hbr({big});
    const Bytes latmBig = Latm({big});
    // One packet of a case; the loop adds the RTP header.
    struct Packet {
        uint16_t seq;
        bool marker;
        Bytes payload;
    };
    // In the three-packet hbr case, the first packet is the first 1000 bytes of hbrBig: a 4-byte
    // header and bytes 0 to 995 of big. The later fragments therefore start at 996, and each
    // header announces all 2500 bytes. A sequence gap (1 then 3) drops the pending unit, and a
    // complete unit in a later packet still comes out.
    const struct {
        const char* name;
        bool latm;
        std::vector<Packet> packets;
        // expected lists the units in the order Pull yields them across all packets. {0, 200, 0,
        // 0} announces 200 bits, 25 bytes, of headers with two bytes after them. LATM {50, 1, 2,
        // 3} announces 50 bytes with three present. Neither yields anything, and the next packet's
        // unit still comes out.
        std::vector<Bytes> expected;
    } kCases[] = {
        {"hbr: one unit", false, {{1, true, Hbr({a})}}, {a}},
        {"hbr: three units", false, {{1, true, Hbr({a, b, c})}}, {a, b, c}},
        {"hbr: one unit over three packets",
         false,
         {{1, false, Slice(hbrBig, 0, 1000)},
          {2, false, Hbr({Slice(big, 996, 1900)}, big.size())},
          {3, true, Hbr({Slice(big, 1900, 2500)}, big.size())}},
         {big}},
        {"hbr: a lost fragment drops the unit",
         false,
         {{1, false, Slice(hbrBig, 0, 1000)},
          {3, true, Hbr({Slice(big, 1900, 2500)}, big.size())},
          {4, true, Hbr({c})}},
         {c}},
        {"hbr: headers longer than the packet",
         false,
         {{1, true, Bytes{0, 200, 0, 0}}, {2, true, Hbr({c})}},
         {c}},
        {"hbr: sizes beyond the data keep the units before",
         false,
         {{1, true, Hbr({a, c}, 0)},
          {2, true,
           [&] {
               // Hbr({a, c}) less its last 3 bytes: the headers still announce 7 bytes for c but
               // only 4 remain. So a comes out and c does not, which after the first packet gives
               // a, c, a.
               Bytes p = Hbr({a, c});
               p.resize(p.size() - 3);
               return p;
           }()}},
         {a, c, a}},
        {"latm: one unit", true, {{1, true, Latm({a})}}, {a}},
        {"latm: lengths of 255 and more, two units in one packet", true, {{1, true, Latm({b, c})}}, {b, c}},
        {"latm: a unit over two packets",
         true,
         {{1, false, Slice(latmBig, 0, 1400)}, {2, true, Slice(latmBig, 1400, latmBig.size())}},
         {big}},
        {"latm: a lost packet drops the unit",
         true,
         {{1, false, Slice(latmBig, 0, 1400)},
          {3, true, Slice(latmBig, 1400, latmBig.size())},
          {4, true, Latm({a})}},
         {a}},
        {"latm: length past the packet", true, {{1, true, Bytes{50, 1, 2, 3}}, {2, true, Latm({c})}}, {c}},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        AacFormat f;
        // The size, index and index-delta lengths in kHbrFmtp set how the headers built by Hbr are
        // read.
        ASSERT_TRUE(ParseAacFormat(k.latm, k.latm ? kLatmFmtp : kHbrFmtp, 16000, 1, &f));
        std::vector<Bytes> got;
        AacDepacketizer d(f);
        for (const Packet& p : k.packets) {
            const Bytes rtp = Rtp(p.seq, p.marker, p.payload);
            // Push reports the RTP payload length, the packet without its 12-byte header, even for
            // packets whose units are dropped.
            EXPECT_EQ(p.payload.size(), d.Push(rtp.data(), rtp.size()));
            const uint8_t* au = nullptr;
            size_t n = 0;
            while (d.Pull(&au, &n)) got.emplace_back(au, au + n);
        }
        ASSERT_EQ(k.expected.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(k.expected[i], got[i]) << i;
    }
}

// A tone coded by libavcodec's AAC encoder at the given rate and channels: the raw access units.
std::vector<Bytes> EncodeTone(int rate, int channels, double hz, Bytes* config) {
    // Returns no units when no AAC encoder is available or it cannot open at this rate and channel
    // count; the callers assert the units are not empty. AV_CODEC_FLAG_GLOBAL_HEADER makes the
    // encoder put its configuration in extradata, copied to config.
    std::vector<Bytes> units;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return units;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = rate;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&c->ch_layout, channels);
    c->bit_rate = 64000;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return units;
    }
    config->assign(c->extradata, c->extradata + c->extradata_size);
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->nb_samples = c->frame_size;
    f->sample_rate = rate;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    av_frame_get_buffer(f, 0);
    auto drain = [&] {
        while (avcodec_receive_packet(c, p) == 0) {
            units.emplace_back(p->data, p->data + p->size);
            av_packet_unref(p);
        }
    };
    // rate * 2 / frame_size frames make about two seconds: at 16000 Hz with 1024-sample frames
    // that is 31 frames, 31744 samples. at carries the sample position, so the phase runs on
    // across frames.
    for (int n = 0, at = 0; n < rate * 2 / c->frame_size; ++n, at += c->frame_size) {
        av_frame_make_writable(f);
        for (int ch = 0; ch < channels; ++ch) {
            float* s = reinterpret_cast<float*>(f->data[ch]);
            for (int i = 0; i < c->frame_size; ++i)
                s[i] = 0.3f * float(std::sin(2 * M_PI * hz * (at + i) / rate));
        }
        f->pts = at;
        avcodec_send_frame(c, f);
        drain();
    }
    // A null frame flushes the encoder, so its delayed units are drained too.
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return units;
}

TEST(AacDecoder, RatesAndChannelsComeOutAs8kMono) {
    av_log_set_level(AV_LOG_QUIET);
    // Rates from 8 kHz to 48 kHz, mono and stereo, each with its own tone, so a wrong rate
    // conversion moves the measured frequency.
    const struct {
        int rate, channels;
        double hz;
    } kCases[] = {{8000, 1, 440}, {16000, 1, 700}, {32000, 2, 1000}, {44100, 2, 500}, {48000, 2, 1500}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(std::to_string(k.rate) + " Hz, " + std::to_string(k.channels) + " channels");
        Bytes config;
        const std::vector<Bytes> units = EncodeTone(k.rate, k.channels, k.hz, &config);
        ASSERT_FALSE(units.empty());
        AacDecoder d;
        ASSERT_TRUE(d.Open(config.data(), config.size()));
        std::vector<int16_t> out;
        for (const Bytes& u : units) d.Decode(u.data(), u.size(), &out);
        // Two seconds in, two seconds (less the decoder's delay) out at 8 kHz.
        EXPECT_NEAR(double(out.size()), 16000.0, 1200.0);
        // Within 20 Hz, two steps of the 10 Hz search grid.
        EXPECT_NEAR(kavro_test::SoundDominantFrequency(out), k.hz, 20.0);
    }
}

TEST(AacDecoder, DamagedUnitsAndMisuse) {
    av_log_set_level(AV_LOG_QUIET);
    AacDecoder closed;
    std::vector<int16_t> out;
    const uint8_t junk[16] = {0xFF, 0xF1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // A decoder never opened refuses to decode, and Open refuses a null, empty configuration.
    EXPECT_FALSE(closed.Decode(junk, sizeof junk, &out));
    EXPECT_FALSE(closed.Open(nullptr, 0));
    Bytes config;
    const std::vector<Bytes> units = EncodeTone(16000, 1, 700, &config);
    AacDecoder d;
    ASSERT_TRUE(d.Open(config.data(), config.size()));
    for (size_t i = 0; i < 200; ++i) {
        Bytes u = units[i % units.size()];
        // Every third byte is XORed with a value that changes with the copy and the position, so
        // each of the 200 copies is damaged differently. Return values are ignored; only that
        // decoding carries on matters.
        for (size_t k = 0; k < u.size(); k += 3) u[k] = static_cast<uint8_t>(u[k] ^ (i * 37 + k));
        d.Decode(u.data(), u.size(), &out);
    }
    // Null input is refused even by an open decoder.
    EXPECT_FALSE(d.Decode(nullptr, 0, &out));
    // Good units after the damaged ones decode again, within a few units.
    out.clear();
    for (const Bytes& u : units) d.Decode(u.data(), u.size(), &out);
    EXPECT_NEAR(kavro_test::SoundDominantFrequency(out), 700, 20.0);
}

// Audio settings for 16 kHz mono AAC with the given fmtp; an empty fmtp makes BeginRun fail.
AudioStreamConfig AacConfig(const char* fmtp) {
    AudioStreamConfig c;
    c.codec = KAVRO_AUDIO_AAC;
    c.fmtp = fmtp;
    c.clockRate = 16000;
    c.channels = 1;
    return c;
}

TEST(AacReceive, UnitsAreDecodedWhenAskedAndKeptWithTheirConfig) {
    av_log_set_level(AV_LOG_QUIET);
    Bytes config;
    const std::vector<Bytes> units = EncodeTone(16000, 1, 700, &config);
    // The encoder's configuration must begin with the same bytes as the config of kHbrFmtp, under
    // which its units are sent.
    ASSERT_EQ((Bytes{0x14, 0x08}), Bytes(config.begin(), config.begin() + 2));
    RtpAudioDepacketizer d;
    EXPECT_FALSE(d.BeginRun(AacConfig(""))) << "no format given";
    ASSERT_TRUE(d.BeginRun(AacConfig(kHbrFmtp)));
    std::vector<int16_t> played;
    // Units go in pairs; with an odd count the last unit is not sent.
    for (size_t i = 0; i + 1 < units.size(); i += 2) {
        // Two units in one packet; the sound is off for the last quarter of the tone.
        const bool on = i < units.size() * 3 / 4;
        const size_t next = i + 1;
        Bytes p = Rtp(static_cast<uint16_t>(i / 2), true, Hbr({units[i], units[next]}));
        // Byte 4 is the top byte of the RTP timestamp, so the packet starting at unit i carries i
        // << 24, and both of its units get that timestamp.
        p[4] = static_cast<uint8_t>(i);
        size_t metered = 0;
        EXPECT_TRUE(d.Push(p.data(), p.size(), on, &metered));
        // metered counts the RTP payload, the packet less its 12 header bytes.
        EXPECT_EQ(p.size() - 12, metered);
        SoundFrame f;
        for (size_t k = 0; k < 2; ++k) {
            ASSERT_TRUE(d.Pull(&f)) << "unit " << k << " of packet " << i;
            EXPECT_EQ(kChunkTypeAac, f.chunkType);
            EXPECT_EQ(static_cast<uint32_t>(i) << 24, f.rtpTimestamp);
            ASSERT_EQ(3u, f.headLength);
            // head is the configuration's length byte, 2, followed by its two bytes from the fmtp.
            EXPECT_EQ((Bytes{2, 0x14, 0x08}), Bytes(f.head, f.head + 3))
                << "the configuration of the description";
            EXPECT_EQ(k == 0 ? units[i] : units[next], Bytes(f.payload, f.payload + f.payloadLength));
            // Decoded samples come only while sound is on; the raw unit and its head come either
            // way.
            EXPECT_EQ(on, f.samples != nullptr);
            if (on) played.insert(played.end(), f.samples, f.samples + f.sampleCount);
        }
        // Two units in, exactly two frames out.
        EXPECT_FALSE(d.Pull(&f));
    }
    // Roughly three quarters of about 16000 samples are played.
    EXPECT_GT(played.size(), 10000u);
    EXPECT_NEAR(kavro_test::SoundDominantFrequency(played), 700, 20.0);
}

// A source that runs nothing: Init succeeds and Stop only waits, so the test can drive the
// recording the base class provides.
class TestSource : public CAVSource {
public:
    int Init() override { return 1; }
    void Release() override {}
    int Run() override { return 0; }
    int Stop() override { return StopAndWait(); }
};

// Through the sink: played, metered and recorded.
TEST(AacReceive, PlayedMeteredAndRecordedWithItsConfig) {
    av_log_set_level(AV_LOG_QUIET);
    Bytes config;
    const std::vector<Bytes> units = EncodeTone(16000, 1, 700, &config);
    ASSERT_EQ((Bytes{0x14, 0x08}), Bytes(config.begin(), config.begin() + 2));
    ClientHandle client;
    client.audioCodec = KAVRO_AUDIO_AAC;
    client.audioOn = 1;
    CBufferConduit audio;
    ASSERT_TRUE(audio.Init(0x100000, 0, 8192, 0));
    TestSource source;
    source.client = &client;
    source.audioConduit = &audio;
    char tmpl[] = "/tmp/kavro-aac-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string path = std::string(tmpl) + "/a.rec";
    // The record file is read back from this path once recording stops.
    snprintf(client.recordPath, sizeof client.recordPath, "%s", path.c_str());

    // No video conduit: only audio passes through this sink.
    MediaSink sink(&client, nullptr, &audio, &source);
    RtpAudioDepacketizer d;
    ASSERT_TRUE(d.BeginRun(AacConfig(kHbrFmtp)));
    // Recording starts before the first packet, so every unit sent reaches the file, which the
    // chunk count at the end checks.
    ASSERT_EQ(1, source.StartRecord());
    std::vector<int16_t> played;
    uint32_t bytes = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        Bytes p = Rtp(static_cast<uint16_t>(i), true, Hbr({units[i]}));
        bytes += static_cast<uint32_t>(p.size() - 12);
        EXPECT_TRUE(sink.AudioPacket(d, p.data(), p.size(), 0));
        // Whatever PCM the sink wrote for this packet is read out at once and assembled low byte
        // first.
        Bytes pcm(static_cast<size_t>(audio.GetDataSize()));
        const int n = pcm.empty() ? 0 : audio.Read(pcm.data(), static_cast<int>(pcm.size()), nullptr, 0);
        for (int k = 0; k + 1 < n; k += 2) played.push_back(static_cast<int16_t>(pcm[k] | pcm[k + 1] << 8));
    }
    source.StopRecord();
    // The meter added every RTP payload, each packet less its 12-byte header.
    EXPECT_EQ(bytes, client.byteCount.load());
    // Beside JPEG video the meter counts nothing, as for every JPEG stream.
    client.videoPayloadType = KAVRO_VIDEO_JPEG;
    Bytes more = Rtp(static_cast<uint16_t>(units.size()), true, Hbr({units[0]}));
    EXPECT_TRUE(sink.AudioPacket(d, more.data(), more.size(), 0));
    EXPECT_EQ(bytes, client.byteCount.load());
    // Close to two seconds at 8 kHz, less the decoder's delay.
    EXPECT_GT(played.size(), 14000u);
    EXPECT_NEAR(kavro_test::SoundDominantFrequency(played), 700, 20.0);

    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    Bytes all;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + n);
    fclose(f);
    // Chunks follow one another from kRecordChunksOffset until the BEGININDEX marker or the end of
    // the file. Each chunk is a header followed by h.length bytes of data.
    size_t pos = kRecordChunksOffset, chunks = 0;
    while (pos + kMediaChunkHeaderSize <= all.size() && memcmp(all.data() + pos, "BEGININDEX", 10) != 0) {
        const MediaChunkHeader h = UnpackMediaChunkHeader(all.data() + pos);
        ASSERT_EQ(kChunkKindAudio, h.kind);
        ASSERT_EQ(kChunkTypeAac, h.type);
        const uint8_t* data = all.data() + pos + kMediaChunkHeaderSize;
        // The data is the configuration's length byte, the configuration, then the access unit up
        // to h.length.
        ASSERT_EQ(2u, data[0]) << "the configuration of the description";
        EXPECT_EQ((Bytes{0x14, 0x08}), Bytes(data + 1, data + 3));
        EXPECT_EQ(units[chunks], Bytes(data + 1 + data[0], data + h.length));
        pos += kMediaChunkHeaderSize + h.length;
        ++chunks;
    }
    // One chunk per unit sent while recording, in order; the packet sent after StopRecord adds
    // none.
    EXPECT_EQ(units.size(), chunks);
    unlink(path.c_str());
    rmdir(tmpl);
}

}  // namespace
