/*
 * Runs the talk session with the camera over its command port, on a thread of its own. Each round
 * sends a CMD:TALK registration and, once it is accepted, starts a send worker for captured sound
 * and, when the camera answers two-way, a receive worker for playback, both on the same socket.
 * The thread then waits for a stop or for either worker to report failure, tears the round down
 * and registers again. StartTalk, StopTalk and StopTalkSession change a client's session under one
 * lock. StopAndWait sets the stop flag and event and shuts the socket down, so a blocked handshake
 * or worker returns.
 */
#include "audio/CTalk2VS.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "audio/CRecvThread.h"
#include "audio/CSendThread.h"
#include "client/ClientHandle.h"
#include "control/Scanner.h"

namespace kavro {

namespace {
// Serialises starting and stopping of sessions, so two host threads cannot both replace one.
std::mutex& TalkLock() {
    static std::mutex m;
    return m;
}
}  // namespace

// The device factories are fields, so they can be replaced before Start. retryPauseMs_ is the wait
// between failed handshakes.
CTalk2VS::CTalk2VS(ClientHandle* c, uint32_t retryPauseMs)
    : client(c),
      makeCaptureDevice([] { return CreateAlsaInput(); }),
      makePlaybackDevice([] { return CreateAlsaOutput(); }),
      retryPauseMs_(retryPauseMs) {}

CTalk2VS::~CTalk2VS() {
    // The thread is joined first, so that nothing else touches the workers or the socket while
    // they are freed.
    StopAndWait();
    StopWorkers();
    CloseCommandSocket(connection);
}

void CTalk2VS::StopAndWait() {
    stopRequested = 1;
    stopEvent.Set();
    {
        // Taken under socketLock_ so the shutdown cannot interleave with the thread closing or
        // opening the socket.
        std::lock_guard<std::mutex> g(socketLock_);
        connection.sock.Shutdown();
    }
    Join();
}

// Accepts a reply whose first line contains CMD:TALK and whose second line is "@a@b@" with b equal
// to 1; a nonzero a means two-way. For "CMD:TALK x\n@1@1@\n" the line feeds are at 10 and 16, so 6
// bytes are copied and replyLength is 17; any bytes after that are the first sound.
CTalk2VS::Reply CTalk2VS::ParseReply(const char* data, size_t length) {
    Reply r;
    if (!data) return r;
    std::string_view text(data, length);
    size_t lf1 = text.find('\n');
    if (lf1 == std::string_view::npos) return r;
    size_t lf2 = text.find('\n', lf1 + 1);
    if (lf2 == std::string_view::npos) return r;
    if (text.substr(0, lf1).find("CMD:TALK") == std::string_view::npos) return r;
    char line[kMctpReplyMax + 1];
    size_t n = lf2 - lf1;  // second line with its line feed
    // A second line too long for the buffer is rejected, not cut.
    if (n > kMctpReplyMax) return r;
    std::memcpy(line, data + lf1 + 1, n);
    line[n] = '\0';
    int32_t values[2] = {0, 0};
    if (ScanValues(line, "@%d@%d@", values, 2) != 2 || values[1] != 1) return r;
    r.accepted = true;
    r.twoWay = values[0] != 0;
    r.replyLength = lf2 + 1;
    return r;
}

bool CTalk2VS::Handshake() {
    if (!client) return false;
    // The host field may have no terminator, so it is copied with one added.
    char host[sizeof client->host + 1];
    std::memcpy(host, client->host, sizeof client->host);
    host[sizeof client->host] = '\0';
    uint32_t address = 0;
    if (!ResolveHost(host, &address)) {
        ReportFailure(client, KAVRO_ERR_RESOLVE, std::string("talk: resolve ") + host + ": host not found");
        return false;
    }
    {
        std::lock_guard<std::mutex> g(socketLock_);
        CloseCommandSocket(connection);
        // Checked under the same lock as StopAndWait's shutdown, so a stop is either seen here or
        // shuts down the socket opened next.
        if (stopRequested) return false;
        if (!OpenCommandSocket(connection, kTalkRegistrationTimeouts.connectMs,
                               kTalkRegistrationTimeouts.sendMs, kTalkRegistrationTimeouts.receiveMs))
            return false;
    }
    SetNoDelay(connection);
    SetSendBufferSize(connection);
    SetReceiveBufferSize(connection);
    char request[128];
    int length = std::snprintf(request, sizeof request, "CMD:TALK MCTP/1.0 CS\n@%d@%d@\nEND\n",
                               static_cast<int>(client->channel), 0);
    MctpReply reply;
    // The connect and exchange run only if the request was formatted without truncation.
    bool ok = length > 0 && static_cast<size_t>(length) < sizeof request &&
              ConnectWithTimeout(connection, address, client->controlPort) &&
              MctpSendReceive(connection, request, static_cast<size_t>(length), reply);
    Reply r;
    if (ok) r = ParseReply(reply.text, static_cast<size_t>(reply.length));
    if (!r.accepted) {
        // A failure caused by a stop is not reported.
        if (!stopRequested) {
            const std::string where =
                std::string("talk to ") + host + ":" + std::to_string(client->controlPort);
            if (ok)
                ReportFailure(client, KAVRO_ERR_SERVER, where + ": the camera did not accept it");
            else
                ReportFailure(client, KAVRO_ERR_REFUSED, where + ": no answer on the camera's command port");
        }
        std::lock_guard<std::mutex> g(socketLock_);
        CloseCommandSocket(connection);
        return false;
    }
    twoWay = r.twoWay ? 1 : 0;
    // Bytes after the reply are kept as the first sound for the receive worker, capped at
    // kFirstSoundMax.
    size_t rest = static_cast<size_t>(reply.length) - r.replyLength;
    if (rest > kFirstSoundMax) rest = kFirstSoundMax;
    std::memcpy(firstSound_, reply.text + r.replyLength, rest);
    firstSoundLength_ = static_cast<int>(rest);
    ++connections;
    return true;
}

void CTalk2VS::StopWorkers() {
    // Both workers are reset, so the next round creates new ones.
    if (recvThread) {
        recvThread->StopWorker();
        recvThread.reset();
    }
    if (sendThread) {
        sendThread->StopWorker();
        sendThread.reset();
    }
}

void* CTalk2VS::Thread() {
    ThreadStarted();
    for (;;) {
        // The connection is shut down first so that a worker blocked on it returns; it is closed
        // only once no worker can use it any more.
        {
            std::lock_guard<std::mutex> g(socketLock_);
            connection.sock.Shutdown();
        }
        StopWorkers();
        {
            std::lock_guard<std::mutex> g(socketLock_);
            CloseCommandSocket(connection);
        }

        while (!Handshake()) {
            // The pause is waited out in kRetryStepMs steps, so a stop is seen within one step.
            for (uint32_t waited = 0; waited < retryPauseMs_ && !stopRequested; waited += kRetryStepMs)
                stopEvent.Wait(kRetryStepMs);
            if (stopRequested) break;
        }
        if (stopRequested) break;

        // Reset before the new workers start, so that a failure from the last round does not end
        // this one at once.
        sendFailed.Reset();
        recvFailed.Reset();
        if (twoWay) {
            recvThread =
                std::make_unique<CRecvThread>(client, connection.sock, recvFailed, makePlaybackDevice());
            recvThread->SetFirstSound(firstSound_, firstSoundLength_);
            if (!recvThread->playback.OpenPlayback()) {
                ReportFailure(client, KAVRO_ERR_LOCAL, "talk: the sound output device cannot be opened");
                // Device failures end the session rather than retrying it.
                break;
            }
            if (recvThread->Start() != 0) {
                recvThread->playback.ClosePlayback();
                break;
            }
        }
        sendThread = std::make_unique<CSendThread>(client, connection.sock, sendFailed, makeCaptureDevice());
        if (!sendThread->capture.OpenCapture()) {
            ReportFailure(client, KAVRO_ERR_LOCAL, "talk: the sound input device cannot be opened");
            break;
        }
        if (sendThread->Start() != 0) {
            sendThread->capture.CloseCapture();
            break;
        }

        Event* events[3] = {&stopEvent, &sendFailed, &recvFailed};
        int which = Event::WaitAny(events, 3, kInfinite);
        // A worker failure (index 1 or 2) starts a new round: shutdown, stop the workers,
        // handshake again.
        if (which == 0 || stopRequested) break;
    }
    {
        std::lock_guard<std::mutex> g(socketLock_);
        connection.sock.Shutdown();
    }
    StopWorkers();
    {
        std::lock_guard<std::mutex> g(socketLock_);
        CloseCommandSocket(connection);
    }
    return nullptr;
}

bool StartTalk(ClientHandle* client) {
    if (!client) return false;
    std::lock_guard<std::mutex> g(TalkLock());
    // The old session is removed and stopped under the lock, so no other caller can reach it in
    // between.
    CTalk2VS* old = client->talk.exchange(nullptr);
    if (old) {
        old->StopAndWait();
        delete old;
    }
    auto session = std::make_unique<CTalk2VS>(client);
    // If Start fails the session is destroyed and client->talk stays null.
    if (session->Start() != 0) return false;
    client->talk = session.release();
    return true;
}

void StopTalk(ClientHandle* client) {
    if (!client) return;
    std::lock_guard<std::mutex> g(TalkLock());
    CTalk2VS* session = client->talk.exchange(nullptr);
    if (!session) return;
    session->StopAndWait();
    delete session;
}

void StopTalkSession(ClientHandle* client) {
    if (!client) return;
    std::lock_guard<std::mutex> g(TalkLock());
    // Stopped but left in place; FreeClient deletes it later.
    CTalk2VS* session = client->talk.load();
    if (session) session->StopAndWait();
}

}  // namespace kavro
