#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/Event.h"
#include "source/CAVSource.h"

namespace kavro {

class RtspSession;
class CRTPVideoReceiver;
class CRTPAudioReceiver;
class CEventReceiver2;
class InterleavedStream;

// Live source with RTP over UDP: the source thread connects, starts the display, both receivers
// and the event channel, then supervises until stopped or the video stream is lost, and
// reconnects after a pause. Progress goes to the host as notification code 1 and client `state`.
//
// Use: set client, videoConduit, audioConduit; Init(); Start(); ... Stop(); Release().
class CAVSource_RTSP_UDP : public CAVSource {
public:
    static constexpr uint32_t kStopSocketTimeoutMs = 500;
    // Without a first video datagram by then, UDP is taken to be blocked on the way and the
    // session is set up again over interleaved TCP.
    static constexpr uint32_t kFirstRtpWaitMs = 4000;

    CAVSource_RTSP_UDP();
    ~CAVSource_RTSP_UDP() override;

    int Init() override;
    void Release() override;
    int Run() override;
    int Stop() override;

    std::unique_ptr<RtspSession> session;
    std::unique_ptr<CRTPVideoReceiver> videoReceiver;
    std::unique_ptr<CRTPAudioReceiver> audioReceiver;
    std::unique_ptr<CEventReceiver2> eventReceiver;
    Event stopEvent{false, false};
    Event lostEvent{false, false};
    std::atomic<int32_t> connected{0};

private:
    // The pause between attempts; true when a stop was requested meanwhile.
    bool Pause();
    // Waits for a stop or a lost stream, keeping the server's session alive meanwhile when no
    // event channel does so. true: stream lost.
    // Records why the video receiver signalled the loss.
    void ReportVideoLoss();
    bool Supervise(bool eventStarted);
    void StopReceivers();
    void CleanUp(bool eventStarted, bool pipelineStarted);
    // Waits for the camera's first video packet; true when one came (or a stop was requested).
    // Datagrams from anyone else are taken off the port and counted in `strangers`.
    bool FirstRtpArrives(uint64_t* strangers);
    // The handshake again over interleaved TCP on a new connection; 1 on success.
    int ReconnectOverTcp();
    // The stream as the handshake just described it, kept in the client for the workers.
    void TakeDescribedStream();

    std::unique_ptr<InterleavedStream> stream_;  // a session the server would only run over TCP
    // Once a server has answered the camera's line protocol with something else, it is not asked again.
    bool cameraProtocolForeign_ = false;
};

}  // namespace kavro
