/*
 * Runs the connect, stream and retry loop of a live RTSP source whose media normally arrives
 * interleaved on the RTSP connection. Init builds the interleaved reader, the session (which gets
 * stopRequested as its stop flag), the event receiver and the display. Run then, on each attempt,
 * opens the sockets, does the handshake, copies the described stream into the client, may register
 * for events, starts the display and hands over to Stream. Stream uses the interleaved reader, or
 * StreamUdp with two RTP receiver threads that signal a loss through udpLost_ when the session's
 * active transport is 0. Stop sets stopRequested and shuts sockets down to wake blocked calls,
 * while Run closes them itself once it leaves its loop.
 */
#include "source/CAVSource_RTSP_TCP.h"

#include <errno.h>

#include "client/ClientHandle.h"
#include "client/Notifier.h"
#include "client/Settings.h"
#include "conduit/CIConduit.h"
#include "control/CEventReceiver2.h"
#include "display/CAVDisplay.h"
#include "platform/Log.h"
#include "platform/Tick.h"
#include "source/CRTPAudioReceiver.h"
#include "source/CRTPVideoReceiver.h"
#include "source/InterleavedStream.h"
#include "source/MediaChunkHeader.h"
#include "source/RtspFailure.h"
#include "source/RtspSession.h"

namespace kavro {

CAVSource_RTSP_TCP::CAVSource_RTSP_TCP() = default;

// Stop comes first so the thread has ended before Release closes the sockets and deletes the
// session, display and reader that Run uses.
CAVSource_RTSP_TCP::~CAVSource_RTSP_TCP() {
    Stop();
    Release();
}

// Returns 1 only when a client is set and the interleaved reader is prepared. On 0, any objects
// already built stay owned and are freed by Release. A display set beforehand is reused rather
// than replaced.
int CAVSource_RTSP_TCP::Init() {
    if (!client) return 0;
    stream_.reset(new InterleavedStream(client, videoConduit, audioConduit, this, kJpegChunkTypeTcp));
    if (!stream_->Prepare()) return 0;
    session.reset(new RtspSession(client, GetConnectTimeoutSec()));
    session->stopFlag = &stopRequested;
    eventReceiver.reset(new CEventReceiver2(client));
    if (!display) display = new CAVDisplay();
    display->Attach(client, this);
    return 1;
}

void CAVSource_RTSP_TCP::Release() {
    if (session) session->CloseSockets();
    udpVideo_.reset();
    udpAudio_.reset();
    eventReceiver.reset();
    delete display;
    display = nullptr;
    session.reset();
    stream_.reset();
}

int CAVSource_RTSP_TCP::Stop() {
    stopRequested = 1;
    // Setting udpLost_ wakes StreamUdp's 100 ms wait at once. Because stopRequested is already 1,
    // StreamUdp takes the wake-up as a stop and not as a loss.
    udpLost_.Set();
    if (session) {
        session->SetSocketTimeouts(kStopSocketTimeoutMs, kStopSocketTimeoutMs);
        // Receivers of a session that fell back to UDP wait on these. Only woken here: the source
        // thread closes the sockets once every thread receiving on them has ended.
        session->ShutdownMediaSockets();
        // When connected, the teardown is sent without waiting for a reply. The RTSP socket is
        // then shut down so the interleaved reader blocked on it returns, with sessionLock held
        // for the shutdown.
        if (connected) {
            session->RtspTeardownNoWait();
            JMutexAutoLock lock(session->sessionLock);
            session->rtspSocket.Shutdown();
        } else {
            // A handshake in progress fails at its next socket call instead of running to its end.
            session->ShutdownSockets();
        }
    }
    if (eventReceiver) eventReceiver->WakeUp();
    return StopAndWait();
}

// Sleeps for the retry interval in 100 ms steps and checks stopRequested before each one, so a
// stop ends the pause within about 100 ms. For example, 5 s gives 50 steps, and an interval of 0
// gives no wait.
bool CAVSource_RTSP_TCP::Pause() {
    const int32_t steps = GetRetryIntervalSec() * 10;
    for (int32_t i = 0; i < steps && !stopRequested; ++i) SleepMs(100);
    return stopRequested != 0;
}

bool CAVSource_RTSP_TCP::Stream(bool eventStarted) {
    if (session->ActiveTransport() == 0) return StreamUdp(eventStarted);
    // The last argument is true when no event channel runs, the same condition under which
    // StreamUdp sends keep-alives itself.
    return stream_->Run(*session, stopRequested, !eventStarted);
}

bool CAVSource_RTSP_TCP::StreamUdp(bool eventStarted) {
    // The receivers are built on first use and kept across reconnections. udpLost_ and the
    // conduits are reset before the receivers start again.
    if (!udpVideo_)
        udpVideo_.reset(new CRTPVideoReceiver(&udpLost_, session.get(), videoConduit, this, client));
    if (!udpAudio_) udpAudio_.reset(new CRTPAudioReceiver(session.get(), audioConduit, this, client));
    udpLost_.Reset();
    if (videoConduit) videoConduit->Reset();
    if (audioConduit) audioConduit->Reset();
    udpVideo_->stopRequested = 0;
    // A nonzero Start counts as a lost stream. Audio starts only when video started and the
    // session described an audio track.
    bool lost = udpVideo_->Start() != 0;
    const bool audio = !lost && session->tracks.hasAudio;
    if (audio) {
        udpAudio_->stopRequested = 0;
        if (udpAudio_->Start() != 0) lost = true;
    }
    const uint32_t keepAliveMs = session->KeepAliveIntervalMs();
    uint32_t lastKeepAlive = GetTick();
    uint32_t lastReport = lastKeepAlive;
    // Wakes every 100 ms. udpLost_, set by the video receiver or by Stop, ends the loop. Otherwise
    // keep-alives (only without an event channel) and receiver reports go out on their intervals.
    // The unsigned tick differences still work when the tick counter wraps.
    while (!lost && !stopRequested) {
        if (udpLost_.Wait(100)) {
            lost = !stopRequested;
            break;
        }
        if (!eventStarted && GetTick() - lastKeepAlive >= keepAliveMs) {
            session->SendKeepAlive();
            lastKeepAlive = GetTick();
        }
        if (GetTick() - lastReport >= RtspSession::kReceiverReportIntervalMs) {
            session->SendReceiverReports();
            lastReport = GetTick();
        }
    }
    if (lost && !stopRequested) {
        const int error = udpVideo_->lossError.load();
        ReportFailure(client, KAVRO_ERR_STREAM_LOST,
                      ReasonOfSocketError(error) == KAVRO_ERR_TIMEOUT
                          ? "no video for " + DescribeDuration(RtspSession::kMediaReceiveTimeoutMs)
                          : "stream lost: video socket: " + DescribeSocketError(error));
    }
    // The receivers are flagged, their sockets shut down to wake blocked receives, the threads
    // joined, and only then are the sockets closed. The method returns true only for a loss, which
    // makes Run reconnect.
    udpVideo_->stopRequested = 1;
    udpAudio_->stopRequested = 1;
    session->ShutdownMediaSockets();
    udpVideo_->Stop();
    udpAudio_->Stop();
    session->CloseMediaSockets();
    return lost && !stopRequested;
}

int CAVSource_RTSP_TCP::Run() {
    if (!session || !display || !client || !stream_) return 0;
    // attempts holds the retries left, and -1 means no limit. It drops by one at the top of every
    // pass after a failure. With a count of 2, the attempts see 2, 1 and 0, and the third failure
    // gives up, so there are three tries in all.
    int32_t attempts = GetRetryCount();
    bool retryPass = false;
    bool eventStarted = false;
    bool displayStarted = false;
    int attemptNumber = 0;
    for (;;) {
        if (retryPass && attempts != -1) --attempts;
        if (stopRequested) break;
        connected = 0;
        client->state = KAVRO_STATE_CONNECTING;
        PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_CONNECTING);
        LogFormat(kLogInfo, client->self, "attempt %d", ++attemptNumber);
        // Recordings are stopped at the start of each attempt, so none runs across a reconnection.
        if (IsRecording()) StopRecord();
        if (IsAlarmRecording()) StopAlarmRecord();

        // Sockets that cannot be opened (descriptors exhausted) count as a failed attempt.
        session->transportOverride = -1;
        bool ok = session->OpenSockets() == 1;
        if (!ok)
            ReportFailure(client, KAVRO_ERR_LOCAL, "cannot create a socket: " + DescribeSocketError(errno));
        ok = ok && !stopRequested && session->RtspConnect() == 1;
        if (ok) {
            // The client's StreamInfo is overwritten with what the session described, and the
            // previous value is passed in as the base.
            StreamInfo& stream = *client;
            stream = session->DescribedStream(stream);
        }
        if (!ok) {
            // A stop while connecting ends quietly, as a stop at any other time.
            if (stopRequested) break;
            if (attempts != -1 && attempts < 1) {
                client->state = KAVRO_STATE_GAVE_UP;
                PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_GAVE_UP);
                LogMessage(kLogWarning, client->self, "gave up");
                break;
            }
            LogFormat(kLogInfo, client->self, "retrying in %d s", GetRetryIntervalSec());
            if (Pause()) break;
            client->state = KAVRO_STATE_RETRYING;
            PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_RETRYING);
            retryPass = true;
            continue;
        }

        connected = 1;
        client->state = KAVRO_STATE_CONNECTED;
        PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_CONNECTED);
        LogMessage(kLogInfo, client->self, "connected");
        // Once connected, later losses are retried without limit.
        attempts = -1;

        // One registration per connection, and only with a server that may be the camera.
        if (!client->fullUrl && !stopRequested && !cameraProtocolForeign_ &&
            session->MaySpeakCameraProtocol()) {
            // A failed registration is tried again on the next connection, unless the reply showed
            // a foreign protocol. A registration whose event thread cannot start ends the run.
            if (eventReceiver->Register(session->sessionId)) {
                if (eventReceiver->Start() != 0) {
                    ReportFailure(client, KAVRO_ERR_LOCAL, "cannot start the event thread");
                    break;
                }
                eventStarted = true;
            } else if (eventReceiver->foreignReply) {
                cameraProtocolForeign_ = true;
            }
        }
        // The decoder is reset on every connection, after the client's stream info has been
        // replaced.
        if (display->ResetDecoder() != 1) {
            ReportFailure(client, KAVRO_ERR_UNSUPPORTED, "no decoder for the video of this stream");
            break;
        }
        if (display->Start() != 0) {
            ReportFailure(client, KAVRO_ERR_LOCAL, "cannot start the display thread");
            display->ReleaseDecoder();
            break;
        }
        client->queuedFrames = 0;
        displayStarted = true;

        // false means a stop. true means a loss: the event thread and display are stopped, and
        // after the pause the next pass reconnects.
        if (!Stream(eventStarted)) break;

        client->state = KAVRO_STATE_STREAM_LOST;
        PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_STREAM_LOST);
        if (eventStarted) {
            eventReceiver->Stop();
            eventStarted = false;
        }
        display->StopAndWait();
        displayStarted = false;
        LogFormat(kLogInfo, client->self, "retrying in %d s", GetRetryIntervalSec());
        if (Pause()) break;
        client->state = KAVRO_STATE_RETRYING;
        PostNotification(client, KAVRO_CODE_CONNECTION, KAVRO_STATE_RETRYING);
        retryPass = true;
    }
    // Whatever still runs is stopped first, and the sockets are closed last, after every thread
    // receiving on them has ended.
    if (eventStarted) eventReceiver->Stop();
    if (displayStarted) display->StopAndWait();
    session->CloseSockets();
    return 0;
}

}  // namespace kavro
