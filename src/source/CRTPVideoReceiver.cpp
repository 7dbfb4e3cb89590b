#include "source/CRTPVideoReceiver.h"

#include <errno.h>

#include <new>

#include "platform/Event.h"
#include "platform/Tick.h"
#include "source/RtspSession.h"

namespace kavro {

CRTPVideoReceiver::CRTPVideoReceiver(Event* lost, RtspSession* s, CIConduit* conduit, IRecord* r,
                                     ClientHandle* c)
    : session(s),
      videoConduit(conduit),
      lostEvent(lost),
      record(r),
      client(c),
      depacketizer_(c, conduit, r, RtpVideoDepacketizer::kJpegTypeUdp) {}

CRTPVideoReceiver::~CRTPVideoReceiver() { Stop(); }

int CRTPVideoReceiver::Stop() {
    stopRequested = 1;
    Join();
    return 0;
}

void* CRTPVideoReceiver::Thread() {
    ThreadStarted();
    if (!receiveBuffer_) receiveBuffer_.reset(new (std::nothrow) uint8_t[kReceiveSize]);
    lossError = 0;
    if (!receiveBuffer_ || !depacketizer_.Prepare()) {
        lossError = -1;
        lostEvent->Set();
        return nullptr;
    }
    depacketizer_.BeginRun();
    depacketizer_.SetParameterSets(session->ParameterSets(), session->ParameterSetsLength());
    Socket& socket = session->videoSocket;
    MediaGate& gate = session->videoGate;
    gate.Reset(session->videoOrigin, GetTick());
    while (!stopRequested) {
        NetAddress from;
        int n = socket.RecvFrom(receiveBuffer_.get(), kReceiveSize, &from);
        // An empty datagram is harmless; an empty result from a socket the source shut down (or
        // closed) is not.
        if (n < 0 || (n == 0 && (socket.IsShutDown() || !socket.IsOpen()))) {
            lossError = n < 0 ? errno : EBADF;
            if (!stopRequested) lostEvent->Set();
            break;
        }
        if (gate.Check(from, receiveBuffer_.get(), static_cast<size_t>(n), GetTick()) !=
            MediaGate::Verdict::kAccept) {
            // Strangers' datagrams keep the receive from timing out: the camera's silence still counts.
            if (GetTick() - gate.LastAcceptMs() >= RtspSession::kMediaReceiveTimeoutMs) {
                lossError = EAGAIN;
                if (!stopRequested) lostEvent->Set();
                break;
            }
            continue;
        }
        session->videoStats.OnPacket(receiveBuffer_.get(), static_cast<size_t>(n), GetTick(), 90000);
        depacketizer_.HandlePacket(receiveBuffer_.get(), static_cast<size_t>(n));
    }
    return nullptr;
}

}  // namespace kavro
