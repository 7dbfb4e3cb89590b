/*
 * Tests the voice coders for A-law, µ-law and four G.726 rates. Frames carry a four-byte header:
 * the bytes 0x00 and 0x01, then a little-endian count of 16-bit data words. Tone and Snr supply
 * the test signal and its measure. RoundTrip encodes and decodes a signal frame by frame with one
 * encoder state and one decoder state. The tests cover tone and silence round trips, G.711 tables
 * against libavcodec's coders, size and bounds checks on decoding, mode and state misuse, and
 * padding of odd sample counts. When the ffmpeg program is installed, G.726 streams are exchanged
 * with it in both directions through files in a temporary directory, and its two G.726 bit orders
 * check VoiceRepackBigEndianG726.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec/VoiceEngine.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace kavro {
namespace {

// Generates a sine at an 8000 Hz sample rate. The default 1 kHz tone has eight samples per period
// and peaks at 10000, about a third of full scale.
std::vector<int16_t> Tone(size_t n, double freq = 1000.0, double amplitude = 10000.0) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / 8000.0)));
    return s;
}

// SNR in dB of `x` against `ref`, leaving out the first `skip` samples (adaptation of ADPCM).
double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& x, size_t skip) {
    double sig = 0, noise = 0;
    size_t n = std::min(ref.size(), x.size());
    for (size_t i = skip; i < n; ++i) {
        sig += double(ref[i]) * ref[i];
        double d = double(x[i]) - ref[i];
        noise += d * d;
    }
    return noise == 0 ? 200.0 : 10 * std::log10(sig / noise);
}

// bits is the coded size of one sample, which predicts the data bytes of a frame.
struct ModeCase {
    uint16_t mode;
    int bits;
    double minSnr;  // 1 kHz tone round trip, dB
};

// The required SNR rises with the bits each G.726 rate keeps per sample. G.711 codes every sample
// in 8 bits.
const ModeCase kModes[] = {
    {kVoiceModeAlaw, 8, 33.0},    {kVoiceModeUlaw, 8, 33.0},    {kVoiceModeG726_16, 2, 18.0},
    {kVoiceModeG726_24, 3, 22.0}, {kVoiceModeG726_32, 4, 30.0}, {kVoiceModeG726_40, 5, 36.0},
};

// Encodes the samples in frames of `frameSamples` and decodes them again frame by frame.
std::vector<int16_t> RoundTrip(uint16_t mode, const std::vector<int16_t>& in, size_t frameSamples,
                               std::vector<size_t>* wireSizes = nullptr) {
    // Each direction gets its own state, because the encode and decode calls reject a state reset
    // for the other direction.
    VoiceState enc, dec;
    EXPECT_EQ(0, HI_VOICE_EncReset(&enc, mode));
    EXPECT_EQ(0, HI_VOICE_DecReset(&dec, mode));
    std::vector<int16_t> out;
    // Room for the header plus 16 bits per sample, more than any mode here needs.
    std::vector<uint8_t> frame(4 + frameSamples * 2);
    std::vector<int16_t> pcm(frameSamples);
    // Only whole frames are coded. Trailing samples that do not fill a frame are dropped, so the
    // output can be shorter than the input.
    for (size_t pos = 0; pos + frameSamples <= in.size(); pos += frameSamples) {
        if (HI_VOICE_EncodeFrame(&enc, &in[pos], uint16_t(frameSamples), frame.data(), frame.size()) != 0) {
            ADD_FAILURE() << "encode failed";
            break;
        }
        EXPECT_EQ(frame[0], 0x00);
        EXPECT_EQ(frame[1], 0x01);
        if (wireSizes) wireSizes->push_back(VoiceFrameWireBytes(frame.data()));
        uint16_t count = 0;
        // The decoder gets the header plus exactly the bytes the word count names, for example 4 +
        // 80 x 2 = 164 bytes, not the whole buffer.
        size_t frameBytes = 4 + size_t(VoiceFrameWordCount(frame.data())) * 2;
        if (HI_VOICE_DecodeFrame(&dec, frame.data(), frameBytes, pcm.data(), pcm.size(), &count) != 0) {
            ADD_FAILURE() << "decode failed";
            break;
        }
        EXPECT_EQ(count, frameSamples);
        out.insert(out.end(), pcm.begin(), pcm.begin() + count);
    }
    return out;
}

TEST(CodecVoice, RoundTripOfToneEveryMode) {
    const auto tone = Tone(8000);
    for (const auto& c : kModes) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        std::vector<size_t> wire;
        // 8000 samples in 320-sample frames make 25 frames. SNR leaves out the first 160 samples.
        auto out = RoundTrip(c.mode, tone, 320, &wire);
        ASSERT_EQ(out.size(), tone.size());
        double snr = Snr(tone, out, 160);
        EXPECT_GE(snr, c.minSnr);
        // 320 samples make 320 x bits / 8 bytes of data; the talk sender puts that plus 4 on the wire.
        for (size_t w : wire) EXPECT_EQ(w, 4u + 320u * c.bits / 8);
    }
}

TEST(CodecVoice, SilenceStaysQuiet) {
    // 0.2 s of zeros in 160-sample frames. The first 400 decoded samples are exempt from the 64
    // bound.
    const std::vector<int16_t> silence(1600, 0);
    for (const auto& c : kModes) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        auto out = RoundTrip(c.mode, silence, 160);
        ASSERT_EQ(out.size(), silence.size());
        for (size_t i = 400; i < out.size(); ++i) ASSERT_LE(std::abs(out[i]), 64) << "sample " << i;
    }
}

// G.711 tables checked against libavcodec's coders, code by code and sample by sample.
std::vector<uint8_t> AvEncode(AVCodecID id, const std::vector<int16_t>& pcm) {
    const AVCodec* codec = avcodec_find_encoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx->ch_layout, 1);
    EXPECT_EQ(0, avcodec_open2(ctx, codec, nullptr));
    AVFrame* f = av_frame_alloc();
    f->nb_samples = int(pcm.size());
    f->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&f->ch_layout, 1);
    EXPECT_EQ(0, av_frame_get_buffer(f, 0));
    std::copy(pcm.begin(), pcm.end(), reinterpret_cast<int16_t*>(f->data[0]));
    EXPECT_EQ(0, avcodec_send_frame(ctx, f));
    AVPacket* p = av_packet_alloc();
    std::vector<uint8_t> out;
    while (avcodec_receive_packet(ctx, p) == 0) {
        out.insert(out.end(), p->data, p->data + p->size);
        av_packet_unref(p);
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return out;
}

// Decodes one packet of codes to 16-bit mono samples. Sample rate and channel layout are set
// before opening.
std::vector<int16_t> AvDecode(AVCodecID id, const std::vector<uint8_t>& data) {
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    EXPECT_EQ(0, avcodec_open2(ctx, codec, nullptr));
    AVPacket* p = av_packet_alloc();
    EXPECT_EQ(0, av_new_packet(p, int(data.size())));
    std::copy(data.begin(), data.end(), p->data);
    EXPECT_EQ(0, avcodec_send_packet(ctx, p));
    AVFrame* f = av_frame_alloc();
    std::vector<int16_t> out;
    while (avcodec_receive_frame(ctx, f) == 0) {
        auto* s = reinterpret_cast<const int16_t*>(f->data[0]);
        out.insert(out.end(), s, s + f->nb_samples);
        av_frame_unref(f);
    }
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&ctx);
    return out;
}

TEST(CodecVoice, G711MatchesReferenceCoders) {
    struct Law {
        AVCodecID encoder, decoder;
        uint8_t (*encode)(int16_t);
        int16_t (*decode)(uint8_t);
    };
    const Law laws[] = {{AV_CODEC_ID_PCM_ALAW, AV_CODEC_ID_PCM_ALAW, VoiceLinearToAlaw, VoiceAlawToLinear},
                        {AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_PCM_MULAW, VoiceLinearToUlaw, VoiceUlawToLinear}};
    // Uses all 256 codes, and all 65536 16-bit inputs in ascending order from -32768.
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = uint8_t(i);
    std::vector<int16_t> samples(65536);
    for (int i = 0; i < 65536; ++i) samples[i] = int16_t(i - 32768);
    for (const auto& law : laws) {
        SCOPED_TRACE(avcodec_get_name(law.encoder));
        auto ref = AvDecode(law.decoder, codes);
        ASSERT_EQ(ref.size(), 256u);
        // Every code must decode to exactly the reference value.
        for (int i = 0; i < 256; ++i) EXPECT_EQ(law.decode(uint8_t(i)), ref[i]) << "code " << i;
        // Encoding: the reference rounds some 16-bit inputs next to decision levels the other way, so
        // demand a level next to the input, monotonic coding, and near-agreement with the reference.
        auto refCodes = AvEncode(law.encoder, samples);
        ASSERT_EQ(refCodes.size(), samples.size());
        std::vector<int> levels;
        // levels holds the sorted outputs of all 256 codes. Duplicate values do not disturb
        // lower_bound.
        for (int c = 0; c < 256; ++c) levels.push_back(law.decode(uint8_t(c)));
        std::sort(levels.begin(), levels.end());
        int mismatches = 0;
        // Starts below any 16-bit value, so the first level passes the monotonic check.
        int previous = -32768 * 2;
        for (size_t i = 0; i < samples.size(); ++i) {
            const int x = samples[i];
            const uint8_t code = law.encode(samples[i]);
            const int level = law.decode(code);
            // hi is the first level at or above x and lo the one before it. At either end of the
            // table, a missing neighbour falls back to the end level. An x equal to a level gets
            // hi = x, so coding it as exactly that level passes.
            auto above = std::lower_bound(levels.begin(), levels.end(), x);
            const int hi = above == levels.end() ? levels.back() : *above;
            const int lo = above == levels.begin() ? levels.front() : *(above - 1);
            ASSERT_TRUE(level == lo || level == hi) << "sample " << x << " coded as " << level;
            ASSERT_GE(level, previous) << "sample " << x;
            previous = level;
            mismatches += code != refCodes[i];
        }
        // Fewer than 1310 of the 65536 codes may differ from the reference.
        EXPECT_LT(mismatches, int(samples.size() / 50));
    }
}

TEST(CodecVoice, DecodeRejectsBadFramesAndWritesNothing) {
    // 1004 bytes of 0x55 serve as data. setWords writes the marker and a little-endian word count,
    // so 241 becomes the bytes 0xF1, 0x00.
    std::vector<uint8_t> frame(4 + 1000, 0x55);
    auto setWords = [&](uint16_t w) {
        frame[0] = 0x00;
        frame[1] = 0x01;
        frame[2] = uint8_t(w & 0xFF);
        frame[3] = uint8_t(w >> 8);
    };
    struct Case {
        const char* name;
        uint16_t mode;
        uint16_t words;
        size_t frameBytes;
        size_t capacity;
        int32_t result;
        uint16_t samples;
    };
    // Samples per word depend on the mode. G.711 gives 2, so 240 words make 480 samples. G.726-16
    // gives 8, so 60 words make 480. G.726-24 turns 16 bits into 5 samples and G.726-40 turns 48
    // bits into 9, dropping the leftover bits. A count whose bytes exceed frameBytes, or whose
    // samples exceed capacity, fails. With 161 bytes and 80 words, the extra byte is ignored.
    const Case cases[] = {
        {"header only, no data", kVoiceModeAlaw, 0, 4, 480, 0, 0},
        {"shorter than header", kVoiceModeAlaw, 0, 3, 480, -1, 0},
        {"word count beyond received bytes", kVoiceModeAlaw, 81, 4 + 160, 480, -1, 0},
        {"word count claims 65535 words", kVoiceModeG726_32, 0xFFFF, 4 + 160, 480, -1, 0},
        {"G.711 fills the 480-sample area", kVoiceModeAlaw, 240, 4 + 480, 480, 0, 480},
        {"G.711 one word too many for the area", kVoiceModeUlaw, 241, 4 + 482, 480, -1, 0},
        {"G.726-16 fills the area", kVoiceModeG726_16, 60, 4 + 120, 480, 0, 480},
        {"G.726-16 beyond the area", kVoiceModeG726_16, 61, 4 + 122, 480, -1, 0},
        {"G.726-24 drops trailing bits", kVoiceModeG726_24, 1, 4 + 2, 480, 0, 5},
        {"G.726-40 drops trailing bits", kVoiceModeG726_40, 3, 4 + 6, 480, 0, 9},
        {"odd received length, count rounds down", kVoiceModeAlaw, 80, 4 + 161, 480, 0, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceState st;
        ASSERT_EQ(0, HI_VOICE_DecReset(&st, c.mode));
        setWords(c.words);
        // Eight sentinel samples past capacity, and the 0xBEEF count, reveal any write past the
        // decoded samples or to count on failure.
        std::vector<int16_t> out(c.capacity + 8, 0x7A7A);
        uint16_t count = 0xBEEF;
        EXPECT_EQ(c.result,
                  HI_VOICE_DecodeFrame(&st, frame.data(), c.frameBytes, out.data(), c.capacity, &count));
        if (c.result == 0) {
            EXPECT_EQ(count, c.samples);
        } else {
            EXPECT_EQ(count, 0xBEEF);
        }
        // On failure no sample may be written at all. On success nothing may be written beyond the
        // reported count.
        for (size_t i = (c.result == 0 ? c.samples : 0); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0x7A7A) << "written beyond the decoded samples at " << i;
    }
}

TEST(CodecVoice, ResetAndStateMisuseFail) {
    VoiceState st;
    // Both resets refuse these mode values.
    for (uint16_t bad : {0, 3, 8, 0x106}) {
        EXPECT_EQ(-1, HI_VOICE_DecReset(&st, bad)) << bad;
        EXPECT_EQ(-1, HI_VOICE_EncReset(&st, bad)) << bad;
    }
    EXPECT_EQ(-1, HI_VOICE_DecReset(nullptr, kVoiceModeAlaw));

    // A well-formed header with a count of 2 words and 4 data bytes.
    uint8_t frame[8] = {0x00, 0x01, 0x02, 0x00, 1, 2, 3, 4};
    int16_t out[16];
    uint16_t count = 0;
    VoiceState enc;
    ASSERT_EQ(0, HI_VOICE_EncReset(&enc, kVoiceModeG726_32));
    EXPECT_EQ(-1, HI_VOICE_DecodeFrame(&enc, frame, sizeof frame, out, 16, &count))
        << "encoder state used to decode";
    VoiceState dec;
    ASSERT_EQ(0, HI_VOICE_DecReset(&dec, kVoiceModeG726_32));
    int16_t pcm[320] = {};
    // 320 samples at 4 bits are 160 data bytes, plus 4 for the header. One byte less must fail,
    // and the full size must give 80 words.
    uint8_t coded[4 + 160];
    EXPECT_EQ(-1, HI_VOICE_EncodeFrame(&dec, pcm, 320, coded, sizeof coded))
        << "decoder state used to encode";
    EXPECT_EQ(-1, HI_VOICE_EncodeFrame(&enc, pcm, 320, coded, sizeof coded - 1)) << "output one byte short";
    EXPECT_EQ(0, HI_VOICE_EncodeFrame(&enc, pcm, 320, coded, sizeof coded));
    EXPECT_EQ(VoiceFrameWordCount(coded), 80);
}

TEST(CodecVoice, OddSampleCountsArePaddedToWholeWords) {
    struct Case {
        uint16_t mode;
        uint16_t samples;
        uint16_t words;
    };
    // Counts round up to whole 16-bit words. 3 A-law bytes need 2 words, 5 x 4 = 20 bits need 2,
    // and 8 x 3 = 24 bits need 2.
    const Case cases[] = {{kVoiceModeAlaw, 3, 2}, {kVoiceModeG726_32, 5, 2}, {kVoiceModeG726_24, 8, 2}};
    for (const auto& c : cases) {
        VoiceState st;
        ASSERT_EQ(0, HI_VOICE_EncReset(&st, c.mode));
        int16_t pcm[16] = {};
        uint8_t coded[64];
        ASSERT_EQ(0, HI_VOICE_EncodeFrame(&st, pcm, c.samples, coded, sizeof coded));
        EXPECT_EQ(VoiceFrameWordCount(coded), c.words) << "mode " << c.mode;
    }
}

// ---- G.726 against the ffmpeg program (independent coder, RTP bit packing) ----

bool HaveFfmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

using kavro::test::TempDir;

// Writes raw elements in host byte order, and the ffmpeg commands read the samples as s16le.
template <typename T>
void WriteFile(const std::string& path, const std::vector<T>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
}

// Reads the whole file. A trailing partial element is dropped, and a missing file gives an empty
// vector.
template <typename T>
std::vector<T> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

TEST(CodecVoice, G726InteroperatesWithFfmpeg) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed; G.726 reference check skipped";
    TempDir dir;
    const auto tone = Tone(8000);
    WriteFile(dir.Path("tone.raw"), tone);
    struct Rate {
        uint16_t mode;
        int codeSize;
        double minSnr;
    };
    // ffmpeg's 40 kbit/s coder leaks its zero predictor at 2^-8 where G.726 asks 2^-9, so with a pure
    // tone the two drift apart; at that rate only the start of the signal is comparable.
    const Rate rates[] = {{kVoiceModeG726_16, 2, 12.0},
                          {kVoiceModeG726_24, 3, 22.0},
                          {kVoiceModeG726_32, 4, 30.0},
                          {kVoiceModeG726_40, 5, 0.0}};
    // For each rate, one command line encodes the tone with ffmpeg and decodes the result again.
    // This yields ffmpeg's stream and ffmpeg's own decode of it.
    for (const auto& r : rates) {
        SCOPED_TRACE("code size " + std::to_string(r.codeSize));
        const std::string cs = std::to_string(r.codeSize);
        const std::string ref = dir.Path(("ref" + cs + ".g726").c_str());
        const std::string refPcm = dir.Path(("ref" + cs + ".raw").c_str());
        std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f s16le -ar 8000 -ac 1 -i '" +
                          dir.Path("tone.raw") + "' -c:a g726le -code_size " + cs + " -f g726le '" + ref +
                          "' && ffmpeg -hide_banner -loglevel error -y -f g726le -code_size " + cs +
                          " -ar 8000 -i '" + ref + "' -f s16le '" + refPcm + "'";
        // Both commands must exit with 0, and && stops after a failed encode.
        ASSERT_EQ(0, std::system(cmd.c_str()));
        auto coded = ReadFile<uint8_t>(ref);
        auto refDecoded = ReadFile<int16_t>(refPcm);
        // One second at codeSize bits per sample, for example 3000 bytes at 3 bits.
        ASSERT_EQ(coded.size(), 8000u * r.codeSize / 8);

        // ffmpeg's stream, cut into 40 ms frames, through our decoder.
        VoiceState dec;
        ASSERT_EQ(0, HI_VOICE_DecReset(&dec, r.mode));
        // The data bytes of a 40 ms frame of 320 samples, for example 120 at 3 bits.
        // VoiceFrameWriteHeader writes the header for that many bytes.
        const size_t frameData = 320u * r.codeSize / 8;
        std::vector<int16_t> ours;
        for (size_t pos = 0; pos + frameData <= coded.size(); pos += frameData) {
            std::vector<uint8_t> frame(4 + frameData);
            VoiceFrameWriteHeader(frame.data(), frameData);
            std::copy(coded.begin() + pos, coded.begin() + pos + frameData, frame.begin() + 4);
            int16_t pcm[kVoiceMaxDecodedSamples];
            uint16_t count = 0;
            ASSERT_EQ(0, HI_VOICE_DecodeFrame(&dec, frame.data(), frame.size(), pcm, kVoiceMaxDecodedSamples,
                                              &count));
            ASSERT_EQ(count, 320);
            ours.insert(ours.end(), pcm, pcm + count);
        }
        ASSERT_EQ(ours.size(), tone.size());
        // Packing and tables: before the two predictors can drift apart both decoders must agree.
        const std::vector<int16_t> refStart(refDecoded.begin(), refDecoded.begin() + 80);
        // refStart has 80 samples, so only the first 10 ms are compared.
        EXPECT_GE(Snr(refStart, ours, 0), 28.0) << "our decode against ffmpeg's decode, first 10 ms";
        // A minSnr of 0 marks the 40 kbit/s rate, whose whole-signal checks are skipped.
        if (r.minSnr > 0) {
            EXPECT_GE(Snr(tone, ours, 160), r.minSnr) << "our decode of ffmpeg's stream";
        }

        // Our stream through ffmpeg's decoder.
        VoiceState enc;
        ASSERT_EQ(0, HI_VOICE_EncReset(&enc, r.mode));
        std::vector<uint8_t> ourStream;
        for (size_t pos = 0; pos + 320 <= tone.size(); pos += 320) {
            // 204 bytes hold the largest frame: 320 x 5 / 8 = 200 data bytes plus the header.
            uint8_t frame[4 + 200];
            ASSERT_EQ(0, HI_VOICE_EncodeFrame(&enc, &tone[pos], 320, frame, sizeof frame));
            // Only the data words go into the file, without headers, so ffmpeg reads a plain
            // g726le stream.
            ourStream.insert(ourStream.end(), frame + 4, frame + 4 + VoiceFrameWordCount(frame) * 2);
        }
        const std::string mine = dir.Path(("mine" + cs + ".g726").c_str());
        const std::string minePcm = dir.Path(("mine" + cs + ".raw").c_str());
        WriteFile(mine, ourStream);
        cmd = "ffmpeg -hide_banner -loglevel error -y -f g726le -code_size " + cs + " -ar 8000 -i '" + mine +
              "' -f s16le '" + minePcm + "'";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        auto theirs = ReadFile<int16_t>(minePcm);
        ASSERT_EQ(theirs.size(), tone.size());
        if (r.minSnr > 0) {
            EXPECT_GE(Snr(tone, theirs, 160), r.minSnr) << "ffmpeg's decode of our stream";
        }
    }
}

// Code words packed first sample in the high bits (AAL2) become the RFC 3551 packing.
TEST(CodecVoice, BigEndianG726IsRepackedForTheDecoder) {
    // Packs code words both ways, so any order of bits the repacking gets wrong shows.
    auto pack = [](const std::vector<uint32_t>& codes, int bits, bool bigEndian) {
        // The size rounds up to whole bytes; 80 codes of 3 bits fill 30 bytes. With 80 codes,
        // every width from 2 to 5 fills whole bytes exactly.
        std::vector<uint8_t> out((codes.size() * bits + 7) / 8);
        size_t bit = 0;
        for (uint32_t code : codes) {
            for (int b = 0; b < bits; ++b, ++bit) {
                // Little-endian: bit b of the code goes to the next free bit from the bottom.
                const uint32_t v = bigEndian ? (code >> (bits - 1 - b)) & 1 : (code >> b) & 1;
                const size_t byte = bit / 8;
                const int pos = bigEndian ? 7 - static_cast<int>(bit % 8) : static_cast<int>(bit % 8);
                out[byte] |= static_cast<uint8_t>(v << pos);
            }
        }
        return out;
    };
    for (int bits = 2; bits <= 5; ++bits) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        std::vector<uint32_t> codes;
        // 80 codes that vary within the bit width. For 4 bits they begin 3, 10, 1, 8.
        for (uint32_t i = 0; i < 80; ++i) codes.push_back((i * 7 + 3) & ((1u << bits) - 1));
        std::vector<uint8_t> data = pack(codes, bits, true);
        VoiceRepackBigEndianG726(data.data(), data.size(), bits);
        EXPECT_EQ(data, pack(codes, bits, false));
    }
    uint8_t one = 0xAB;  // 32 kbit/s: A then B
    // In big-endian order the first code sits in the high nibble, and after repacking it sits in
    // the low nibble.
    VoiceRepackBigEndianG726(&one, 1, 4);
    EXPECT_EQ(one, 0xBA);

    // ffmpeg's two G.726 formats of one tone: the same code words, packed each way.
    if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed; reference packing check skipped";
    TempDir dir;
    // ffmpeg codes one 100 ms tone into both G.726 bit orders in a single run, with the same code
    // size.
    WriteFile(dir.Path("tone.raw"), Tone(800));
    for (int bits = 2; bits <= 5; ++bits) {
        const std::string cs = std::to_string(bits);
        const std::string be = dir.Path(("be" + cs).c_str()), le = dir.Path(("le" + cs).c_str());
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f s16le -ar 8000 -ac 1 -i '" +
                                dir.Path("tone.raw") + "' -c:a g726 -code_size " + cs + " -f g726 '" + be +
                                "' -c:a g726le -code_size " + cs + " -f g726le '" + le + "'";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        auto bigEndian = ReadFile<uint8_t>(be);
        const auto littleEndian = ReadFile<uint8_t>(le);
        ASSERT_EQ(bigEndian.size(), littleEndian.size());
        ASSERT_FALSE(bigEndian.empty());
        // Repacking ffmpeg's big-endian file in place must reproduce its little-endian file byte
        // for byte.
        VoiceRepackBigEndianG726(bigEndian.data(), bigEndian.size(), bits);
        EXPECT_EQ(bigEndian, littleEndian) << "code size " << bits;
    }
}

}  // namespace
}  // namespace kavro
