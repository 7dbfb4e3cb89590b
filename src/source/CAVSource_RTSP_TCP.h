#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Event.h"
#include "source/CAVSource.h"

namespace kavro {

class RtspSession;
class CEventReceiver2;
class InterleavedStream;
class CRTPVideoReceiver;
class CRTPAudioReceiver;

// Live source with RTP interleaved on the RTSP connection: one thread connects, starts the
// display (and, unless the address is a full URL, the event channel), then reads and
// demultiplexes the connection, and reconnects after a pause when it fails. Progress goes to the
// host as notification code 1 and client `state`.
//
// Use: set client, videoConduit, audioConduit; Init(); Start(); ... Stop(); Release().
class CAVSource_RTSP_TCP : public CAVSource {
public:
    static constexpr uint32_t kStopSocketTimeoutMs = 2000;

    CAVSource_RTSP_TCP();
    ~CAVSource_RTSP_TCP() override;

    int Init() override;
    void Release() override;
    int Run() override;
    int Stop() override;

    std::unique_ptr<RtspSession> session;
    std::atomic<int32_t> connected{0};
    std::unique_ptr<CEventReceiver2> eventReceiver;

private:
    // The pause between attempts; true when a stop was requested meanwhile.
    bool Pause();
    // Reads and demultiplexes until the connection fails or the video stops (true) or a stop is
    // requested (false).
    bool Stream(bool eventStarted);
    // The same over UDP, for a server that refused interleaved TCP.
    bool StreamUdp(bool eventStarted);

    std::unique_ptr<InterleavedStream> stream_;
    std::unique_ptr<CRTPVideoReceiver> udpVideo_;
    std::unique_ptr<CRTPAudioReceiver> udpAudio_;
    Event udpLost_{true, false};
    // Once a server has answered the camera's line protocol with something else, it is not asked again.
    bool cameraProtocolForeign_ = false;
};

}  // namespace kavro
