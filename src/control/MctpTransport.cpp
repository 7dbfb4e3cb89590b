/*
 * Carries one command to a camera over TCP. ResolveHost turns the host into an IPv4 address: text
 * of only digits and dots is converted directly, and any other name goes to a lookup function.
 * OpenCommandSocket creates the socket and sets its time-outs, and ConnectWithTimeout connects
 * within a bounded wait. MctpSendReceive then sends the request once and receives the reply once.
 * MctpExchange runs this whole sequence on a fresh socket and records which step failed. The
 * socket must be opened before ConnectWithTimeout, because the connect wait is taken from the
 * time-out stored at open.
 */
#include "control/MctpTransport.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>

namespace kavro {

bool ResolveHost(const char* name, uint32_t* addressNetworkOrder, HostLookup lookup) {
    if (!name || !addressNetworkOrder) return false;
    bool dotted = true;
    for (const char* p = name; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.')) dotted = false;
    if (dotted) {
        // A malformed or empty dotted text fails here instead of becoming the broadcast address.
        in_addr a{};
        if (!*name || inet_aton(name, &a) == 0) return false;
        *addressNetworkOrder = a.s_addr;
        return true;
    }
    in_addr a{};
    // A null lookup function counts as a failed lookup rather than being called.
    if (!lookup || !lookup(name, &a)) return false;
    *addressNetworkOrder = a.s_addr;
    return true;
}

bool OpenCommandSocket(CommandSocket& s, int connectTimeoutMs, int sendTimeoutMs, int receiveTimeoutMs) {
    s.connectTimeoutMs = connectTimeoutMs;
    s.sendTimeoutMs = sendTimeoutMs;
    s.receiveTimeoutMs = receiveTimeoutMs;
    // Only SetNoDelay sets this to 1, so a freshly opened socket records that the option has not
    // been set.
    s.noDelay = 0;
    // A zero time-out option would mean waiting forever.
    bool ok = connectTimeoutMs > 0 && sendTimeoutMs > 0 && receiveTimeoutMs > 0 && s.sock.OpenTcp() &&
              s.sock.SetSendTimeout(static_cast<uint32_t>(sendTimeoutMs)) &&
              s.sock.SetRecvTimeout(static_cast<uint32_t>(receiveTimeoutMs));
    if (!ok) s.sock.Close();
    return ok;
}

bool ConnectWithTimeout(CommandSocket& s, uint32_t addressNetworkOrder, uint16_t port, int* error) {
    // A CommandSocket that never went through OpenCommandSocket keeps connectTimeoutMs at 0 and is
    // refused here.
    if (!s.sock.IsOpen() || s.connectTimeoutMs <= 0) return false;
    in_addr a{};
    a.s_addr = addressNetworkOrder;
    return s.sock.Connect(a, port, static_cast<uint32_t>(s.connectTimeoutMs), error);
}

void CloseCommandSocket(CommandSocket& s) { s.sock.Close(); }

void SetSendBufferSize(CommandSocket& s) { s.sock.SetSendBuffer(8192); }

void SetReceiveBufferSize(CommandSocket& s) { s.sock.SetRecvBuffer(16384); }

bool SetNoDelay(CommandSocket& s) {
    s.noDelay = 1;
    return s.sock.SetNoDelay();
}

bool MctpConnect(CommandSocket& s, const char* host, size_t hostSize, uint16_t port, const MctpTimeouts& t) {
    if (!OpenCommandSocket(s, t.connectMs, t.sendMs, t.receiveMs)) return false;
    char name[256];
    // The length limit keeps name[n] inside the buffer. With hostSize 300, at most 255 bytes are
    // read. With hostSize 16 and host "cam", n is 3. A null host gives an empty name, and
    // ResolveHost rejects an empty name.
    size_t n = host ? strnlen(host, hostSize < sizeof name ? hostSize : sizeof name - 1) : 0;
    if (host) memcpy(name, host, n);
    name[n] = '\0';
    uint32_t address = 0;
    if (!ResolveHost(name, &address) || !ConnectWithTimeout(s, address, port)) {
        CloseCommandSocket(s);
        return false;
    }
    return true;
}

bool MctpSendReceive(CommandSocket& s, const char* request, size_t length, MctpReply& reply) {
    // The reply is cleared first, so any failure leaves an empty text behind. failedStep is only
    // set here on send or receive errors.
    reply.length = 0;
    reply.text[0] = '\0';
    if (!request || length == 0 || !s.sock.IsOpen()) return false;
    if (s.sock.Send(request, length) != static_cast<int>(length)) {
        reply.failedStep = "send";
        reply.error = errno;
        return false;
    }
    // text holds kMctpReplyMax + 1 bytes, so the terminator at text[n] still fits when n is 1024.
    int n = s.sock.Recv(reply.text, kMctpReplyMax);
    if (n < 0) {
        reply.failedStep = "reply";
        reply.error = errno;
        return false;
    }
    reply.length = n;
    reply.text[n] = '\0';
    return true;
}

bool MctpExchange(const char* host, size_t hostSize, uint16_t port, const MctpTimeouts& t,
                  const char* request, size_t length, MctpReply& reply) {
    // These are reset here because the later steps write them only when they fail.
    reply.failedStep = nullptr;
    reply.error = 0;
    CommandSocket s;
    if (!OpenCommandSocket(s, t.connectMs, t.sendMs, t.receiveMs)) {
        reply.failedStep = "socket";
        reply.error = errno;
        return false;
    }
    char name[256];
    size_t n = host ? strnlen(host, hostSize < sizeof name ? hostSize : sizeof name - 1) : 0;
    if (host) memcpy(name, host, n);
    name[n] = '\0';
    uint32_t address = 0;
    // A resolve failure leaves error at 0, since no errno is taken for it.
    if (!ResolveHost(name, &address)) {
        reply.failedStep = "resolve";
        CloseCommandSocket(s);
        return false;
    }
    int error = 0;
    if (!ConnectWithTimeout(s, address, port, &error)) {
        reply.failedStep = "connect";
        reply.error = error;
        CloseCommandSocket(s);
        return false;
    }
    // The socket is closed whether or not the exchange succeeded.
    const bool ok = MctpSendReceive(s, request, length, reply);
    CloseCommandSocket(s);
    return ok;
}

}  // namespace kavro
