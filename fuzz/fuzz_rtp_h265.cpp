// H.265 RTP packets through the access unit joiner alone (every unit it hands out is checked) and
// through the receivers' depacketizer and the sink into a conduit and, for part of the inputs, a
// record file.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "client/ClientHandle.h"
#include "conduit/CBufferConduit.h"
#include "source/H265Depacketizer.h"
#include "source/MediaSink.h"
#include "source/RtpVideoDepacketizer.h"
#include "source/SdpParser.h"

using namespace kavro;

namespace {

constexpr int kConduitCapacity = 0x800000;

void CheckUnit(const H265Depacketizer::AccessUnit& u, size_t setsLength) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    if (u.length < 6 || std::memcmp(u.data, kStart, 4) != 0) abort();
    if (u.length > H265Depacketizer::kMaxAccessUnit + setsLength) abort();
    if ((u.data[4] & 0x80) != 0) abort();  // every NAL unit handed out has F = 0
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> frame(kConduitCapacity);
    fuzz::Input in(data, size);
    const uint8_t mode = in.Byte();
    const bool record = mode & 1;

    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> sets;
    const uint8_t* piece;
    size_t length;
    if (mode & 2 && in.Piece(&piece, &length)) {
        // An a=fmtp value with sprop-vps/sps/pps.
        std::string fmtp(reinterpret_cast<const char*>(piece), length);
        sets.resize(4096);
        sets.resize(SdpH265ParameterSets(fmtp.c_str(), sets.data(), sets.size()));
    }
    while (in.Piece(&piece, &length)) packets.emplace_back(piece, piece + length);

    H265Depacketizer alone;
    alone.SetParameterSets(sets.data(), sets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        // A private copy sized exactly, so reads past the datagram are caught.
        std::vector<uint8_t> p(packets[i]);
        if (alone.Push(p.data(), p.size()) > p.size()) abort();
        H265Depacketizer::AccessUnit u;
        int pulled = 0;
        while (alone.Pull(&u)) {
            CheckUnit(u, sets.size());
            if (++pulled > 2) abort();
        }
        if (i % 97 == 96) alone.Reset();
    }

    ClientHandle client;
    client.videoPayloadType = KAVRO_VIDEO_H265;
    client.fps = 25;
    client.videoWidth = 640;
    client.videoHeight = 360;
    CBufferConduit video;
    if (!video.Init(kConduitCapacity, 0, 8192, 1)) abort();
    fuzz::RecordingSource source;
    source.client = &client;
    source.videoConduit = &video;
    const std::string path = fuzz::TempPath("h265.rec");
    snprintf(client.recordPath, sizeof client.recordPath, "%s", path.c_str());
    MediaSink sink(&client, &video, nullptr, &source);
    RtpVideoDepacketizer d;
    if (!d.Prepare()) abort();
    VideoStreamConfig config;
    config.payloadType = KAVRO_VIDEO_H265;
    config.parameterSets = sets;
    config.fps = 25;
    d.BeginRun(config);
    if (record && source.StartRecord() != 1) abort();
    for (std::vector<uint8_t>& p : packets) {
        sink.VideoPacket(d, p.data(), p.size(), 0);
        while (video.GetFrameCount() > 0)
            video.ReadFrame(frame.data(), static_cast<int>(frame.size()), nullptr, 0);
    }
    if (record) {
        source.StopRecord();
        fuzz::CheckRecordFile(path);
        unlink(path.c_str());
    }
    return 0;
}
