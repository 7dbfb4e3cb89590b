// A run of RTP video packets (H.264 or JPEG) through the depacketizer alone, every picture it
// hands out checked; for part of the inputs the pictures also go through the sink into a real
// conduit and a record file, which is read back.
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "client/ClientHandle.h"
#include "conduit/CBufferConduit.h"
#include "source/MediaChunkHeader.h"
#include "source/MediaSink.h"
#include "source/RtpVideoDepacketizer.h"

using namespace kavro;

namespace {

constexpr int kConduitCapacity = 0x200000;

void DrainIfFull(CBufferConduit& conduit, std::vector<uint8_t>& frame) {
    while (conduit.GetDataSize() > kConduitCapacity / 2) {
        int got = conduit.ReadFrame(frame.data(), static_cast<int>(frame.size()), nullptr, 0);
        if (got <= 0) {
            conduit.Reset();
            break;
        }
    }
}

void CheckPicture(const VideoFrame& f, size_t setsLength) {
    if (f.data == nullptr || f.length == 0) abort();
    if (f.payloadType == KAVRO_VIDEO_JPEG) {
        if (f.length > RtpVideoDepacketizer::kAssemblyCapacity || !f.key) abort();
        if (f.data[0] != 0xFF || f.data[1] != 0xD8 || f.data[f.length - 2] != 0xFF ||
            f.data[f.length - 1] != 0xD9)
            abort();
        return;
    }
    if (f.length > RtpVideoDepacketizer::kMaxAccessUnit + setsLength) abort();
    // The pieces are the picture, back to back (a fragment whose start was lost leads with its
    // rest, as it always has).
    size_t at = 0;
    bool idr = false;
    for (size_t i = 0; i < f.pieceCount; ++i) {
        const VideoPiece& p = f.pieces[i];
        if (p.offset != at || p.length > f.length - at || p.nalType > 31) abort();
        if (p.nalType == 5) idr = true;
        at += p.length;
    }
    if (at != f.length || idr != f.key) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> frame(RtpVideoDepacketizer::kMaxAccessUnit + 0x1000);
    fuzz::Input in(data, size);
    const uint8_t mode = in.Byte();
    const bool jpeg = mode & 1;
    const bool record = mode & 2;

    VideoStreamConfig config;
    config.payloadType = jpeg ? KAVRO_VIDEO_JPEG : KAVRO_VIDEO_H264;
    config.fps = mode >> 4;  // 0..15, 0 included
    config.jpegChunkType = mode & 4 ? kJpegChunkTypeTcp : kJpegChunkTypeUdp;
    const uint8_t* piece;
    size_t length;
    if (mode & 8 && in.Piece(&piece, &length)) config.parameterSets.assign(piece, piece + length);

    ClientHandle client;
    client.videoPayloadType = config.payloadType;
    client.videoWidth = 352;
    client.videoHeight = 288;
    CBufferConduit video;
    if (!video.Init(kConduitCapacity, 0, 8192, 1)) abort();
    fuzz::RecordingSource source;
    source.client = &client;
    source.videoConduit = &video;
    const std::string path = fuzz::TempPath("video.rec");
    snprintf(client.recordPath, sizeof client.recordPath, "%s", path.c_str());
    MediaSink sink(&client, &video, nullptr, &source);

    RtpVideoDepacketizer d;
    if (!d.Prepare()) abort();
    d.BeginRun(config);
    if (record && source.StartRecord() != 1) abort();

    int packets = 0;
    uint32_t now = 0;
    while (in.Piece(&piece, &length)) {
        // A private copy sized exactly, so reads past the datagram are caught.
        std::vector<uint8_t> packet(piece, piece + length);
        if (d.Push(packet.data(), packet.size(), now) > packet.size()) abort();
        now += length;
        VideoFrame f;
        int pulled = 0;
        while (d.Pull(&f)) {
            CheckPicture(f, config.parameterSets.size());
            if (++pulled > 2) abort();  // one packet ends at most its own picture and the one before
            if (record) sink.Video(f);
        }
        if (++packets % 64 == 0) d.BeginRun(config);  // a restarted receive run keeps the same buffers
        DrainIfFull(video, frame);
    }
    while (video.ReadFrame(frame.data(), static_cast<int>(frame.size()), nullptr, 0) > 0) {
    }

    if (record) {
        source.StopRecord();
        fuzz::CheckRecordFile(path);
        unlink(path.c_str());
    }
    return 0;
}
