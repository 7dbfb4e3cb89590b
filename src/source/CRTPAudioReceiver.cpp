/*
 * Runs the audio half of a UDP session on its own thread. Each datagram from the session's audio
 * socket must pass the audio gate; it is then counted in the audio statistics and handed through
 * the sink to the depacketizer. The loop ends on a stop request, on a receive error, or on an
 * empty result from a socket that is shut down or closed, and no loss is signalled.
 */
#include "source/CRTPAudioReceiver.h"

#include "platform/Tick.h"
#include "source/RtspSession.h"

namespace kavro {

CRTPAudioReceiver::CRTPAudioReceiver(RtspSession* s, CIConduit* conduit, IRecord* r, ClientHandle* c)
    : session(s), audioConduit(conduit), record(r), client(c), sink_(c, nullptr, conduit, r) {}

CRTPAudioReceiver::~CRTPAudioReceiver() { Stop(); }

int CRTPAudioReceiver::Stop() {
    stopRequested = 1;
    Join();
    return 0;
}

void* CRTPAudioReceiver::Thread() {
    ThreadStarted();
    if (!depacketizer_.BeginRun(sink_.AudioConfig(*session))) return nullptr;
    // A track without a positive clock rate is counted at 8000 Hz.
    const uint32_t clockRate =
        session->tracks.audioClockRate > 0 ? static_cast<uint32_t>(session->tracks.audioClockRate) : 8000;
    Socket& socket = session->audioSocket;
    MediaGate& gate = session->audioGate;
    gate.Reset(session->audioOrigin, GetTick());
    while (!stopRequested) {
        NetAddress from;
        int n = socket.RecvFrom(receiveBuffer_, kReceiveSize, &from);
        if (n < 0 || (n == 0 && (socket.IsShutDown() || !socket.IsOpen()))) break;
        const uint32_t now = GetTick();
        if (gate.Check(from, receiveBuffer_, static_cast<size_t>(n), now) != MediaGate::Verdict::kAccept)
            continue;
        // Counted before the depacketizer rewrites the header in place.
        session->audioStats.OnPacket(receiveBuffer_, static_cast<size_t>(n), now, clockRate);
        sink_.AudioPacket(depacketizer_, receiveBuffer_, static_cast<size_t>(n), now);
    }
    return nullptr;
}

}  // namespace kavro
