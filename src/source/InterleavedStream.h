#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "source/InterleavedReader.h"
#include "source/MediaSink.h"

namespace kavro {

struct ClientHandle;
class CIConduit;
class IRecord;
class RtspSession;

// The media of a session set up over interleaved TCP: reads the RTSP connection, hands video and
// audio frames through the sink to their depacketizers, and keeps the server's session alive when nothing
// else does. Used by the TCP source, and by the UDP source when the server would only stream over TCP.
class InterleavedStream {
public:
    // Every frame the reader accepts (the rule of kUdpPacketRoom): servers that send larger
    // packets over TCP than over UDP (whole slices, up to the framing's limit) lost every such
    // packet to a 2048-byte buffer.
    static constexpr size_t kFrameSize = InterleavedReader::kMaxFrameLength;
    static constexpr size_t kReplyTextMax = 4096;

    InterleavedStream(ClientHandle* client, CIConduit* videoConduit, CIConduit* audioConduit, IRecord* record,
                      uint32_t jpegChunkType);
    ~InterleavedStream();
    InterleavedStream(const InterleavedStream&) = delete;
    InterleavedStream& operator=(const InterleavedStream&) = delete;

    // false when the video depacketizer cannot get what it needs.
    bool Prepare();
    // Reads until the connection fails (true) or `stop` is set (false).
    bool Run(RtspSession& session, const std::atomic<int32_t>& stop, bool keepAlive);

private:
    class SessionBytes : public ByteSource {
    public:
        int Receive(void* buffer, size_t capacity) override;
        RtspSession* session = nullptr;
    };

    // Records why the reader gave up on the connection.
    void ReportReaderLoss(const RtspSession& session);

    ClientHandle* client_;
    CIConduit* videoConduit_;
    CIConduit* audioConduit_;
    uint32_t jpegChunkType_;
    MediaSink sink_;
    std::unique_ptr<RtpVideoDepacketizer> video_;
    std::unique_ptr<RtpAudioDepacketizer> audio_;
    SessionBytes bytes_;
    InterleavedReader reader_{bytes_};
    uint8_t frame_[kFrameSize] = {};
    std::string replyText_;  // text between frames, up to the end of a reply
};

}  // namespace kavro
