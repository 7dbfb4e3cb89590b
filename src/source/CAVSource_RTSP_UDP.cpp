/*
 * Runs the connect, stream and retry loop of a live RTSP source that asks for RTP over UDP. After
 * each handshake that ends up on UDP, FirstRtpArrives waits up to kFirstRtpWaitMs for a video
 * packet the gate would accept. If none comes, ReconnectOverTcp redoes the handshake with
 * transport 1, and the interleaved reader then carries the media. On UDP, the video and audio
 * receiver threads feed the conduits while Supervise waits on stopEvent and on lostEvent (set by
 * the video receiver) and sends receiver reports and keep-alives. A loss goes through
 * ReportVideoLoss, a teardown and a Pause before the next attempt; a stop or a setup failure
 * leaves through CleanUp.
 */
#include "source/CAVSource_RTSP_UDP.h"

#include <errno.h>

#include <string>

#include "client/ClientHandle.h"
#include "client/Notifier.h"
#include "client/Settings.h"
#include "control/CEventReceiver2.h"
#include "display/CAVDisplay.h"
#include "platform/Log.h"
#include "platform/Tick.h"
#include "source/CRTPAudioReceiver.h"
#include "source/CRTPVideoReceiver.h"
#include "source/InterleavedStream.h"
#include "source/MediaChunkHeader.h"
#include "source/MediaGate.h"
#include "source/RtspFailure.h"
#include "source/RtspSession.h"

namespace kavro {

CAVSource_RTSP_UDP::CAVSource_RTSP_UDP() = default;

// Stop comes first so the thread has ended before Release frees the objects it uses.
CAVSource_RTSP_UDP::~CAVSource_RTSP_UDP() {
    Stop();
    Release();
}

int CAVSource_RTSP_UDP::Init() {
    if (!client) return 0;
    session.reset(new RtspSession(client, GetConnectTimeoutSec()));
    session->stopFlag = &stopRequested;
    // The receivers are built once and reused by every attempt. Only the video receiver gets
    // lostEvent, so only a video loss ends a session.
    videoReceiver.reset(new CRTPVideoReceiver(&lostEvent, session.get(), videoConduit, this, client));
    audioReceiver.reset(new CRTPAudioReceiver(session.get(), audioConduit, this, client));
    eventReceiver.reset(new CEventReceiver2(client));
    stream_.reset(new InterleavedStream(client, videoConduit, audioConduit, this, kJpegChunkTypeTcp));
    if (!stream_->Prepare()) return 0;
    if (!display) display = new CAVDisplay();
    display->Attach(client, this);
    return 1;
}

void CAVSource_RTSP_UDP::Release() {
    if (session) session->CloseSockets();
    videoReceiver.reset();
    audioReceiver.reset();
    eventReceiver.reset();
    stream_.reset();
    delete display;
    display = nullptr;
    session.reset();
}

int CAVSource_RTSP_UDP::Stop() {
    stopRequested = 1;
    // stopEvent wakes Pause and Supervise's WaitAny at once instead of at the end of their
    // timeouts.
    stopEvent.Set();
    if (session) {
        session->SetSocketTimeouts(kStopSocketTimeoutMs, kStopSocketTimeoutMs);
        // Only woken here: the receivers, the interleaved reader or a handshake may be inside a
        // receive on them, and the source thread closes them once those have ended.
        session->ShutdownMediaSockets();
        // During a handshake, shutting down every socket makes it fail at its next call. Connected
        // over UDP, the RTSP socket is left alone: Supervise wakes on stopEvent and the thread
        // tears the session down itself through CleanUp.
        if (!connected) {
            session->ShutdownSockets();
        } else if (session->ActiveTransport() == 1) {
            // The interleaved reader waits on the RTSP connection.
            session->RtspTeardownNoWait();
            JMutexAutoLock lock(session->sessionLock);
            session->rtspSocket.Shutdown();
        }
    }
    // A registration still waiting for the camera gives up at once.
    if (eventReceiver) eventReceiver->WakeUp();
    return StopAndWait();
}

// Waits on stopEvent in 100 ms steps, so a stop ends the pause as soon as the event is set.
bool CAVSource_RTSP_UDP::Pause() {
    const int32_t steps = GetRetryIntervalSec() * 10;
    for (int32_t i = 0; i < steps; ++i) {
        if (stopRequested) return true;
        stopEvent.Wait(100);
    }
    return stopRequested != 0;
}

// Sleeps until the next receiver report or, without an event channel, the next keep-alive is due,
// whichever comes first. For example, with a 5000 ms report interval, 3000 ms since the last
// report and a keep-alive due in 1000 ms, the wait is 1000 ms. Returns true only for a loss.
bool CAVSource_RTSP_UDP::Supervise(bool eventStarted) {
    Event* events[] = {&stopEvent, &lostEvent};
    const uint32_t keepAliveMs = session->KeepAliveIntervalMs();
    uint32_t lastKeepAlive = GetTick();
    uint32_t lastReport = lastKeepAlive;
    for (;;) {
        const uint32_t now = GetTick();
        const uint32_t sinceReport = now - lastReport;
        uint32_t wait = sinceReport >= RtspSession::kReceiverReportIntervalMs
                            ? 0
                            : RtspSession::kReceiverReportIntervalMs - sinceReport;
        if (!eventStarted) {
            uint32_t since = now - lastKeepAlive;
            const uint32_t untilKeepAlive = since >= keepAliveMs ? 0 : keepAliveMs - since;
            if (untilKeepAlive < wait) wait = untilKeepAlive;
        }
        // WaitAny returns 0 for stopEvent and 1 for lostEvent, and anything else is a timeout that
        // falls through to the sends. stopRequested is checked first, so a stop wins over a loss
        // seen in the same wake-up.
        int which = Event::WaitAny(events, 2, wait);
        if (stopRequested) return false;
        if (which == 1) return true;
        if (which == 0) return false;
        if (GetTick() - lastReport >= RtspSession::kReceiverReportIntervalMs) {
            session->SendReceiverReports();
            lastReport = GetTick();
        }
        // The reply, whatever it says, does not matter: only that the server hears from us (a 401
        // is answered by the next one).
        if (!eventStarted && GetTick() - lastKeepAlive >= keepAliveMs) {
            session->SendKeepAlive();
            lastKeepAlive = GetTick();
        }
    }
}

// Returns false only when kFirstRtpWaitMs passes without an acceptable packet. A stop or a socket
// error returns true, so neither one causes a switch to TCP. strangers counts the datagrams taken
// off the socket.
bool CAVSource_RTSP_UDP::FirstRtpArrives(uint64_t* strangers) {
    // A port anyone can reach being readable says nothing about the camera's packets getting
    // through: a flood must not hold a session on a transport that brings no pictures. The first
    // packet the receiver's gate would take stays queued for it; anything else is taken off.
    MediaGate probe;
    // A local gate, reset to the session's video origin, judges each peeked datagram by its sender
    // and first 64 bytes.
    probe.Reset(session->videoOrigin, GetTick());
    uint8_t head[64];
    const uint32_t begin = GetTick();
    while (GetTick() - begin < kFirstRtpWaitMs) {
        if (stopRequested) return true;
        const int r = session->videoSocket.WaitReadable(100);
        if (r < 0) return true;  // a socket a stop closed
        if (r == 0) continue;
        NetAddress from;
        // Peeking leaves the datagram queued, so an accepted packet is still there for the video
        // receiver.
        const int n = session->videoSocket.PeekFrom(head, sizeof head, &from);
        if (n < 0) return true;
        if (probe.Check(from, head, static_cast<size_t>(n), GetTick()) == MediaGate::Verdict::kAccept)
            return true;
        // Longer datagrams are cut to the buffer and dropped whole.
        session->videoSocket.RecvFrom(head, sizeof head, static_cast<NetAddress*>(nullptr));
        ++*strangers;
    }
    return stopRequested != 0;
}

// Tears down the UDP session with short timeouts, reopens the sockets with transportOverride 1 and
// redoes the handshake. Returns 1 on success and 0 on any failure, or when a stop arrives between
// opening the sockets and connecting.
int CAVSource_RTSP_UDP::ReconnectOverTcp() {
    session->SetSocketTimeouts(kStopSocketTimeoutMs, kStopSocketTimeoutMs);
    session->RtspTeardown();
    session->CloseSockets();
    session->transportOverride = 1;
    if (session->OpenSockets() != 1 || stopRequested || session->RtspConnect() != 1) return 0;
    TakeDescribedStream();
    return 1;
}

void CAVSource_RTSP_UDP::TakeDescribedStream() {
    StreamInfo& stream = *client;
    stream = session->DescribedStream(stream);
}

void CAVSource_RTSP_UDP::StopReceivers() {
    // A receiver blocked on a silent socket would otherwise hold us for its whole time-out.
    videoReceiver->stopRequested = 1;
    audioReceiver->stopRequested = 1;
    session->ShutdownMediaSockets();
    videoReceiver->Stop();
    audioReceiver->Stop();
    session->CloseMediaSockets();
}

// Sends the teardown with short timeouts and closes every socket, then stops the event thread and
// the display if they were started. Run calls it on every path that ends after the handshake.
void CAVSource_RTSP_UDP::CleanUp(bool eventStarted, bool pipelineStarted) {
    session->SetSocketTimeouts(kStopSocketTimeoutMs, kStopSocketTimeoutMs);
    session->RtspTeardown();
    session->CloseSockets();
    if (eventStarted) eventReceiver->Stop();
    if (pipelineStarted) display->StopAndWait();
}

void CAVSource_RTSP_UDP::ReportVideoLoss() {
    const int error = videoReceiver->lossError.load();
    // The code treats a lossError of -1 as a receiver that never started. Any other error that is
    // not a timeout is reported with its socket description.
    if (error == -1) {
        ReportFailure(client, KAVRO_ERR_LOCAL, "the video receiver could not start");
        return;
    }
    if (ReasonOfSocketError(error) != KAVRO_ERR_TIMEOUT) {
        ReportFailure(client, KAVRO_ERR_STREAM_LOST,
                      "stream lost: video socket: " + DescribeSocketError(error));
        return;
    }
    const uint32_t silentMs = RtspSession::kMediaReceiveTimeoutMs;
    const uint32_t lastAudio = client->lastAudioTick.load();
    // Sound counts as arriving only when there is an audio track, an audio tick has been recorded
    // (0 means none yet), and it is less than silentMs old.
    const bool soundArriving = session->tracks.hasAudio && lastAudio != 0 && GetTick() - lastAudio < silentMs;
    // Datagrams that were not the camera's explain a port that looked busy but showed nothing.
    const uint64_t dropped = session->videoGate.Dropped();
    // Example message: "no video for <duration> (sound still arriving) (12 datagrams not from the
    // camera dropped)", with each part in brackets added only when its condition holds.
    ReportFailure(
        client, KAVRO_ERR_STREAM_LOST,
        "no video for " + DescribeDuration(silentMs) + (soundArriving ? " (sound still arriving)" : "") +
            (dropped > 0 ? " (" + std::to_string(dropped) + " datagrams not from the camera dropped)" : ""));
}

int CAVSource_RTSP_UDP::Run() {
    if (!session || !display || !client) return 0;
    // The count drops at the top of every pass but the first. With a count of 2, failures leave 2,
    // 1 and then 0, and the third failure breaks out. After a loss, attempts is -1 and stays
    // there.
    int32_t attempts = GetRetryCount();
    bool firstPass = true;
    int attemptNumber = 0;
    for (;;) {
        // Recordings are stopped before the stop check, so the final pass stops them too.
        if (IsRecording()) StopRecord();
        if (IsAlarmRecording()) StopAlarmRecord();
        if (stopRequested) break;
        if (!firstPass && attempts != -1) --attempts;
        firstPass = false;
        lostEvent.Reset();
        connected = 0;
        client->state = KAVRO_STATE_CONNECTING;
        LogFormat(kLogInfo, client->self, "attempt %d", ++attemptNumber);

        // A stop that closed the sockets before they were opened again still ends this attempt.
        session->transportOverride = -1;
        bool ok = session->OpenSockets() == 1;
        if (!ok)
            ReportFailure(client, KAVRO_ERR_LOCAL, "cannot create a socket: " + DescribeSocketError(errno));
        ok = ok && !stopRequested && session->RtspConnect() == 1;
        if (ok) TakeDescribedStream();
        // Nothing arrives over UDP (a firewall or NAT on the way): the same attempt goes on over TCP.
        uint64_t strangers = 0;
        // The probe runs only for a UDP session. A stop during the probe returns true, so it never
        // triggers the switch to TCP.
        if (ok && session->ActiveTransport() == 0 && !FirstRtpArrives(&strangers)) {
            LogFormat(
                kLogInfo, client->self, "no video over UDP within %s%s: setting up over TCP",
                DescribeDuration(kFirstRtpWaitMs).c_str(),
                strangers > 0
                    ? (" (" + std::to_string(strangers) + " datagrams not from the camera dropped)").c_str()
                    : "");
            ok = ReconnectOverTcp() == 1;
        }
        const bool interleaved = ok && session->ActiveTransport() == 1;
        if (!ok) {
            client->state = KAVRO_STATE_ATTEMPT_FAILED;
            PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_ATTEMPT_FAILED);
            // Leaving here without a stop is announced as gave up after the loop.
            if (attempts != -1 && attempts <= 0) break;
            LogFormat(kLogInfo, client->self, "retrying in %d s", GetRetryIntervalSec());
            if (Pause()) break;
            PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_RETRYING);
            continue;
        }

        bool pipelineStarted = false;
        bool eventStarted = false;
        // A decoder or display failure is reported, the session is torn down, and the run ends
        // without retrying.
        if (display->ResetDecoder() != 1) {
            ReportFailure(client, KAVRO_ERR_UNSUPPORTED, "no decoder for the video of this stream");
            CleanUp(false, false);
            break;
        }
        if (display->Start() != 0) {
            ReportFailure(client, KAVRO_ERR_LOCAL, "cannot start the display thread");
            display->ReleaseDecoder();
            CleanUp(false, false);
            break;
        }
        pipelineStarted = true;
        // connected turns 1 only once the display runs. Until then, Stop shuts down every socket
        // to break the handshake.
        connected = 1;
        client->state = KAVRO_STATE_CONNECTED;
        PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_CONNECTED);
        LogMessage(kLogInfo, client->self, "connected");

        if (interleaved) {
            // This eventStarted hides the outer one. On this path, an event thread that fails to
            // start is not fatal: the stream simply runs without it.
            bool eventStarted = false;
            if (!stopRequested && !cameraProtocolForeign_ && session->MaySpeakCameraProtocol()) {
                if (eventReceiver->Register(session->sessionId)) {
                    eventStarted = eventReceiver->Start() == 0;
                } else if (eventReceiver->foreignReply) {
                    cameraProtocolForeign_ = true;
                }
            }
            // A true result is a loss and is retried. A false result or a pending stop cleans up
            // and ends the run.
            const bool lost = stream_->Run(*session, stopRequested, !eventStarted);
            if (!lost || stopRequested) {
                CleanUp(eventStarted, pipelineStarted);
                break;
            }
            client->state = KAVRO_STATE_STREAM_LOST;
            PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_STREAM_LOST);
            // The sockets are closed here and opened again by the next attempt.
            session->CloseSockets();
            if (eventStarted) eventReceiver->Stop();
            display->StopAndWait();
            // Once connected, a lost stream is retried without limit.
            attempts = -1;
            LogFormat(kLogInfo, client->self, "retrying in %d s", GetRetryIntervalSec());
            if (Pause()) break;
            PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_RETRYING);
            continue;
        }

        // The flags are cleared because the previous StopReceivers set them.
        videoReceiver->stopRequested = 0;
        if (videoReceiver->Start() != 0) {
            ReportFailure(client, KAVRO_ERR_LOCAL, "cannot start the video receiver");
            CleanUp(false, pipelineStarted);
            break;
        }
        // Without an audio track nothing would ever arrive on the audio socket.
        if (session->tracks.hasAudio) {
            audioReceiver->stopRequested = 0;
            if (audioReceiver->Start() != 0) {
                ReportFailure(client, KAVRO_ERR_LOCAL, "cannot start the sound receiver");
                StopReceivers();
                CleanUp(false, pipelineStarted);
                break;
            }
        }
        eventReceiver->stopRequested = 0;
        // One registration per connection, and only with a server that may be the camera.
        const bool mayRegister = !cameraProtocolForeign_ && session->MaySpeakCameraProtocol();
        if (!stopRequested && mayRegister && eventReceiver->Register(session->sessionId)) {
            if (eventReceiver->Start() != 0) {
                ReportFailure(client, KAVRO_ERR_LOCAL, "cannot start the event thread");
                StopReceivers();
                CleanUp(false, pipelineStarted);
                break;
            }
            eventStarted = true;
        } else if (mayRegister && eventReceiver->foreignReply) {
            cameraProtocolForeign_ = true;
        }

        // false means a stop; true means lostEvent fired.
        if (!Supervise(eventStarted)) {
            StopReceivers();
            CleanUp(eventStarted, pipelineStarted);
            break;
        }

        client->state = KAVRO_STATE_STREAM_LOST;
        // The reason for the failure is reported before the STREAM_LOST notification.
        ReportVideoLoss();
        PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_STREAM_LOST);
        StopReceivers();
        session->RtspTeardown();
        if (eventStarted) eventReceiver->Stop();
        display->StopAndWait();
        // Once connected, a lost stream is retried without limit.
        attempts = -1;
        LogFormat(kLogInfo, client->self, "retrying in %d s", GetRetryIntervalSec());
        if (Pause()) break;
        PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_RETRYING);
    }
    // Every exit not caused by a stop, whether attempts ran out or setup failed, is announced as
    // gave up.
    if (!stopRequested) {
        LogMessage(kLogWarning, client->self, "gave up");
        PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_GAVE_UP);
    }
    return 0;
}

}  // namespace kavro
