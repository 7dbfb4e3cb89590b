// AAC RTP packets (AAC-hbr or LATM, with a description's fmtp of the input's choice) through the
// access unit splitter, the decoder and the receivers' audio depacketizer and the sink with a
// record file.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "client/ClientHandle.h"
#include "codec/AacDecoder.h"
#include "conduit/CBufferConduit.h"
#include "source/AacDepacketizer.h"
#include "source/MediaSink.h"
#include "source/RtpAudioDepacketizer.h"
#include "source/SdpParser.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace kavro;

// Each input goes down two paths built from the same packets. First, the AAC format is parsed and
// the access unit splitter and decoder are driven directly. Then the RTP audio depacketizer feeds
// a MediaSink, which may write a temporary record file. The first byte picks LATM or AAC-hbr,
// recording, rate and channels, an optional piece replaces the default fmtp, and every remaining
// piece is one packet, handed out as its own copy.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    av_log_set_level(AV_LOG_QUIET);
    fuzz::Input in(data, size);
    const uint8_t mode = in.Byte();
    const bool latm = mode & 1;
    const bool record = mode & 2;
    static const int kRates[] = {8000, 16000, 22050, 32000, 44100, 48000, 96000, 0};
    // Bits 2 to 4 pick the rate: mode 0x14 gives (0x14 >> 2) & 7 = 5, so 48000, while index 7
    // passes a rate of zero.
    const int rate = kRates[(mode >> 2) & 7];
    // Bits 5 and 6 give 0 to 3 channels, so zero channels is tried as well.
    const int channels = (mode >> 5) & 3;
    const uint8_t* piece;
    size_t length;
    std::string fmtp = latm ? "97 cpresent=0;config=400028103FC0" : "97 mode=AAC-hbr;config=1408";
    // Only with the top bit set does the next piece become the whole fmtp line, payload type
    // included.
    if (mode & 0x80 && in.Piece(&piece, &length)) fmtp.assign(reinterpret_cast<const char*>(piece), length);
    std::vector<std::vector<uint8_t>> packets;
    while (in.Piece(&piece, &length)) packets.emplace_back(piece, piece + length);

    AacFormat format;
    if (ParseAacFormat(latm, fmtp, rate, channels, &format)) {
        // A format accepted by the parser must carry a decoder configuration.
        if (format.config.empty()) abort();
        AacDecoder decoder;
        const bool open = decoder.Open(format.config.data(), format.config.size());
        std::vector<int16_t> samples;
        AacDepacketizer d(format);
        for (const auto& p : packets) {
            std::vector<uint8_t> copy(p);
            // Push may never report more bytes used than it was given.
            if (d.Push(copy.data(), copy.size()) > copy.size()) abort();
            const uint8_t* au = nullptr;
            size_t n = 0;
            while (d.Pull(&au, &n)) {
                // Every access unit pulled must be non-empty and within the splitter's stated
                // maximum.
                if (n == 0 || n > AacDepacketizer::kMaxAccessUnit) abort();
                if (open) decoder.Decode(au, n, &samples);
                // Decoded samples are dropped past 1 << 20, so a long input cannot grow memory
                // without bound.
                if (samples.size() > 1u << 20) samples.clear();
            }
        }
    }

    ClientHandle client;
    client.audioCodec = latm ? KAVRO_AUDIO_AAC_LATM : KAVRO_AUDIO_AAC;
    client.audioOn = 1;
    CBufferConduit audio;
    if (!audio.Init(0x20000, 0, 8192, 0)) abort();
    fuzz::RecordingSource source;
    source.client = &client;
    source.audioConduit = &audio;
    const std::string path = fuzz::TempPath("aac.rec");
    snprintf(client.recordPath, sizeof client.recordPath, "%s", path.c_str());
    MediaSink sink(&client, nullptr, &audio, &source);
    RtpAudioDepacketizer r;
    AudioStreamConfig config;
    config.codec = client.audioCodec;
    config.fmtp = fmtp;
    config.clockRate = rate;
    config.channels = channels;
    if (r.BeginRun(config)) {
        if (record && source.StartRecord() != 1) abort();
        for (auto& p : packets) {
            std::vector<uint8_t> copy(p);
            sink.AudioPacket(r, copy.data(), copy.size(), 0);
        }
        if (record) {
            source.StopRecord();
            // Stopping must leave a record file that reads back.
            fuzz::CheckRecordFile(path);
            unlink(path.c_str());
        }
    }
    return 0;
}
