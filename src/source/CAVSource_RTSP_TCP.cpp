#include "source/CAVSource_RTSP_TCP.h"

#include <errno.h>

#include "api/ClientHandle.h"
#include "api/Library.h"
#include "api/Notification.h"
#include "conduit/CIConduit.h"
#include "control/CEventReceiver2.h"
#include "display/CAVDisplay.h"
#include "platform/Log.h"
#include "platform/Tick.h"
#include "source/RtpAudioDepacketizer.h"
#include "source/RtpVideoDepacketizer.h"
#include "source/RtspFailure.h"
#include "source/RtspSession.h"

namespace kavro {

namespace {
constexpr int32_t kCodeConnection = 1;
constexpr int32_t kConnected = 0;
constexpr int32_t kAttempting = 1;
constexpr int32_t kConnectionLost = 3;
constexpr int32_t kRetrying = 4;
constexpr int32_t kGaveUp = 5;
}  // namespace

int CAVSource_RTSP_TCP::SessionBytes::Receive(void* buffer, size_t capacity) {
    return owner_.session->rtspSocket.Recv(buffer, capacity);
}

CAVSource_RTSP_TCP::CAVSource_RTSP_TCP() = default;

CAVSource_RTSP_TCP::~CAVSource_RTSP_TCP() {
    Stop();
    Release();
}

int CAVSource_RTSP_TCP::Init() {
    if (!client) return 0;
    video_.reset(new RtpVideoDepacketizer(client, videoConduit, this, RtpVideoDepacketizer::kJpegTypeTcp));
    if (!video_->Prepare()) return 0;
    audio_.reset(new RtpAudioDepacketizer(client, audioConduit, this));
    session.reset(new RtspSession(client, GetConnectTimeoutSec()));
    session->stopFlag = &stopRequested;
    eventReceiver.reset(new CEventReceiver2(client));
    if (!display) display = new CAVDisplay();
    display->Attach(client, this);
    return 1;
}

void CAVSource_RTSP_TCP::Release() {
    if (session) session->CloseSockets();
    eventReceiver.reset();
    delete display;
    display = nullptr;
    session.reset();
    video_.reset();
    audio_.reset();
}

int CAVSource_RTSP_TCP::Stop() {
    stopRequested = 1;
    if (session) {
        session->SetSocketTimeouts(kStopSocketTimeoutMs, kStopSocketTimeoutMs);
        if (connected) {
            session->RtspTeardownNoWait();
            JMutexAutoLock lock(session->sessionLock);
            session->rtspSocket.Close();
        } else {
            // A handshake in progress fails at its next socket call instead of running to its end.
            session->CloseSockets();
        }
    }
    if (eventReceiver) eventReceiver->WakeUp();
    return StopAndWait();
}

bool CAVSource_RTSP_TCP::Pause() {
    const int32_t steps = GetRetryIntervalSec() * 10;
    for (int32_t i = 0; i < steps && !stopRequested; ++i) SleepMs(100);
    return stopRequested != 0;
}

bool CAVSource_RTSP_TCP::Stream(bool eventStarted) {
    video_->BeginRun();
    video_->SetParameterSets(session->ParameterSets(), session->ParameterSetsLength());
    // A stream without a usable audio codec still shows its video.
    const bool audioOk = audio_->BeginRun();
    if (videoConduit) videoConduit->Reset();
    if (audioConduit) audioConduit->Reset();

    reader_.Reset();
    uint8_t leftover[RtspSession::kReplySize];
    size_t n = session->TakeLeftover(leftover, sizeof leftover);
    reader_.Preload(leftover, n);

    const uint32_t keepAliveMs = session->KeepAliveIntervalMs();
    uint32_t lastKeepAlive = GetTick();
    // Sound or server replies keep the connection busy, so its receive time-out never fires when
    // only the video stops; the last picture would then stay on screen as if it were live. No
    // video for as long as the time-out counts as a lost stream as well.
    const uint32_t videoStallMs = session->handshakeTimeoutMs;
    uint32_t lastVideo = GetTick();
    bool soundSinceVideo = false;
    for (;;) {
        size_t length = 0;
        int channel = reader_.Read(frame_, sizeof frame_, &length);
        if (stopRequested) return false;
        if (channel < 0) {
            ReportReaderLoss();
            return true;
        }
        if (channel == kVideoChannel) {
            video_->HandlePacket(frame_, length);
            lastVideo = GetTick();
            soundSinceVideo = false;
        } else if (channel == kAudioChannel) {
            if (audioOk) audio_->HandlePacket(frame_, length);
            soundSinceVideo = true;
        }
        if (GetTick() - lastVideo >= videoStallMs) {
            ReportFailure(client, KAVRO_ERR_STREAM_LOST,
                          "no video for " + DescribeDuration(videoStallMs) + " (" +
                              (soundSinceVideo ? "sound" : "server replies") + " still arriving)");
            // The server still listens: free its session rather than leave it streaming to no one.
            session->RtspTeardownNoWait();
            return true;
        }
        // Servers without the camera's event channel need to hear from us to keep the session.
        if (!eventStarted && GetTick() - lastKeepAlive >= keepAliveMs) {
            session->SendKeepAliveNoWait();
            lastKeepAlive = GetTick();
        }
    }
}

void CAVSource_RTSP_TCP::ReportReaderLoss() {
    std::string why;
    int32_t code = KAVRO_ERR_STREAM_LOST;
    switch (reader_.LastLoss()) {
        case InterleavedReader::Loss::kClosed:
            why = "connection closed by the server";
            break;
        case InterleavedReader::Loss::kReceiveError:
            if (ReasonOfSocketError(reader_.LossDetail()) == KAVRO_ERR_TIMEOUT) {
                why = "nothing received for " + DescribeDuration(session->handshakeTimeoutMs);
            } else {
                why = DescribeSocketError(reader_.LossDetail());
            }
            break;
        case InterleavedReader::Loss::kBadChannel:
            code = KAVRO_ERR_PROTOCOL;
            why = "interleaved frame on channel " + std::to_string(reader_.LossDetail()) + ", beyond 3";
            break;
        case InterleavedReader::Loss::kBadLength:
            code = KAVRO_ERR_PROTOCOL;
            why = "interleaved frame of impossible length " + std::to_string(reader_.LossDetail());
            break;
        case InterleavedReader::Loss::kNone:
            why = "connection lost";
            break;
    }
    ReportFailure(client, code, std::string("stream lost: ") + why);
}

int CAVSource_RTSP_TCP::Run() {
    if (!session || !display || !client || !video_ || !audio_) return 0;
    int32_t attempts = GetRetryCount();
    bool retryPass = false;
    bool eventStarted = false;
    bool displayStarted = false;
    int attemptNumber = 0;
    for (;;) {
        if (retryPass && attempts != -1) --attempts;
        if (stopRequested) break;
        connected = 0;
        client->state = 1;
        PostNotification(client, kCodeConnection, kAttempting);
        LogFormat(kLogInfo, client->self, "attempt %d", ++attemptNumber);
        if (IsRecording()) StopRecord();
        if (IsAlarmRecording()) StopAlarmRecord();

        // Sockets that cannot be opened (descriptors exhausted) count as a failed attempt.
        bool ok = session->OpenSockets() == 1;
        if (!ok)
            ReportFailure(client, KAVRO_ERR_LOCAL, "cannot create a socket: " + DescribeSocketError(errno));
        if (!ok || stopRequested || session->RtspConnect() != 1) {
            // A stop while connecting ends quietly, as a stop at any other time.
            if (stopRequested) break;
            if (attempts != -1 && attempts < 1) {
                client->state = 5;
                PostNotification(client, kCodeConnection, kGaveUp);
                LogMessage(kLogWarning, client->self, "gave up");
                break;
            }
            LogFormat(kLogInfo, client->self, "retrying in %d s", GetRetryIntervalSec());
            if (Pause()) break;
            client->state = 4;
            PostNotification(client, kCodeConnection, kRetrying);
            retryPass = true;
            continue;
        }

        connected = 1;
        client->state = 0;
        PostNotification(client, kCodeConnection, kConnected);
        LogMessage(kLogInfo, client->self, "connected");
        attempts = -1;

        if (!client->fullUrl && !stopRequested) {
            if (eventReceiver->Register(session->sessionId)) {
                if (eventReceiver->Start() != 0) {
                    ReportFailure(client, KAVRO_ERR_LOCAL, "cannot start the event thread");
                    break;
                }
                eventStarted = true;
            }
        }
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

        if (!Stream(eventStarted)) break;

        client->state = 3;
        PostNotification(client, kCodeConnection, kConnectionLost);
        if (eventStarted) {
            eventReceiver->Stop();
            eventStarted = false;
        }
        display->StopAndWait();
        displayStarted = false;
        LogFormat(kLogInfo, client->self, "retrying in %d s", GetRetryIntervalSec());
        if (Pause()) break;
        client->state = 4;
        PostNotification(client, kCodeConnection, kRetrying);
        retryPass = true;
    }
    if (eventStarted) eventReceiver->Stop();
    if (displayStarted) display->StopAndWait();
    session->CloseSockets();
    return 0;
}

}  // namespace kavro
