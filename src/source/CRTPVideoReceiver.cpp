/*
 * Runs the video half of a UDP session on its own thread. It takes datagrams in batches of up to
 * kReceiveBatch and filters them through the session's video gate. Accepted ones are counted in
 * the video statistics and passed through the sink to the depacketizer. Each failure records
 * lossError and sets lostEvent, which the source waits on. Failures inside the loop skip the event
 * once a stop was requested, because the source is already ending the session.
 */
#include "source/CRTPVideoReceiver.h"

#include <errno.h>

#include <new>

#include "platform/Event.h"
#include "platform/Tick.h"
#include "source/MediaChunkHeader.h"
#include "source/RtspSession.h"

namespace kavro {

CRTPVideoReceiver::CRTPVideoReceiver(Event* lost, RtspSession* s, CIConduit* conduit, IRecord* r,
                                     ClientHandle* c)
    : session(s),
      videoConduit(conduit),
      lostEvent(lost),
      record(r),
      client(c),
      sink_(c, conduit, nullptr, r) {}

CRTPVideoReceiver::~CRTPVideoReceiver() { Stop(); }

int CRTPVideoReceiver::Stop() {
    stopRequested = 1;
    Join();
    return 0;
}

void* CRTPVideoReceiver::Thread() {
    ThreadStarted();
    // The batch is kept across runs of the thread; a failed allocation leaves it null, and the
    // check below catches that.
    if (!batch_) batch_.reset(new (std::nothrow) DatagramBatch(kReceiveBatch, kReceiveSize));
    // Cleared for each run so that a reason left from an earlier run is not reported again.
    lossError = 0;
    if (!batch_ || !batch_->Ok() || !depacketizer_.Prepare()) {
        lossError = -1;
        lostEvent->Set();
        return nullptr;
    }
    depacketizer_.BeginRun(sink_.VideoConfig(*session, kJpegChunkTypeUdp));
    Socket& socket = session->videoSocket;
    MediaGate& gate = session->videoGate;
    gate.Reset(session->videoOrigin, GetTick());
    while (!stopRequested) {
        // A negative count is a receive failure; errno still holds its cause on the next line.
        const int taken = socket.RecvBatch(batch_.get());
        if (taken < 0) {
            lossError = errno;
            if (!stopRequested) lostEvent->Set();
            break;
        }
        const uint32_t now = GetTick();
        for (size_t i = 0; i < static_cast<size_t>(taken); ++i) {
            const uint8_t* data = batch_->Data(i);
            const size_t n = batch_->Length(i);
            // An empty datagram is harmless; an empty result from a socket the source shut down
            // (or closed) is not.
            if (n == 0 && (socket.IsShutDown() || !socket.IsOpen())) {
                lossError = EBADF;
                if (!stopRequested) lostEvent->Set();
                return nullptr;
            }
            if (gate.Check(batch_->From(i), data, n, now) != MediaGate::Verdict::kAccept) {
                // Strangers' datagrams keep the receive from timing out: the camera's silence still
                // counts.
                if (now - gate.LastAcceptMs() >= RtspSession::kMediaReceiveTimeoutMs) {
                    lossError = EAGAIN;
                    if (!stopRequested) lostEvent->Set();
                    return nullptr;
                }
                continue;
            }
            // Video RTP timestamps run at 90 kHz.
            session->videoStats.OnPacket(data, n, now, 90000);
            sink_.VideoPacket(depacketizer_, data, n, now);
        }
    }
    return nullptr;
}

}  // namespace kavro
