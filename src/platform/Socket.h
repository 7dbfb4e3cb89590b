#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro {

// IPv4 address of a host name or dotted address (getaddrinfo, thread-safe). false when unknown;
// *why (when given) then says why in a few words.
bool ResolveIPv4(const char* host, in_addr* out, std::string* why);
inline bool ResolveIPv4(const char* host, in_addr* out) { return ResolveIPv4(host, out, nullptr); }

// An IPv4 or IPv6 socket address with its port.
struct NetAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int Family() const { return storage.ss_family; }
    void SetPort(uint16_t port);
    uint16_t Port() const;
    // Same host, ports aside; an IPv4-mapped IPv6 address is the IPv4 address it maps.
    bool SameHost(const NetAddress& other) const;
};
// An IPv4 or IPv6 literal (never a name: no look-up); false for anything else.
bool ParseNumericAddress(const char* text, NetAddress* out);
// The address of a host name, an IPv4 or an IPv6 literal (without brackets), IPv4 first for
// names that have both. false when unknown; *why (when given) then says why in a few words.
bool ResolveAddress(const char* host, uint16_t port, NetAddress* out, std::string* why = nullptr);

// Room for several datagrams taken by one receive call. Each slot holds the largest datagram;
// the slots are mapped memory, so only the pages datagrams actually reach become resident.
class DatagramBatch {
public:
    DatagramBatch(size_t slots, size_t slotSize);
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    bool Ok() const { return base_ != nullptr; }
    size_t Slots() const { return slots_; }
    size_t SlotSize() const { return slotSize_; }
    // Of the last receive: datagrams taken, and each one's bytes, length and sender. A datagram
    // larger than a slot arrives cut to the slot's size with Truncated() set.
    size_t Count() const { return count_; }
    const uint8_t* Data(size_t i) const { return base_ + i * slotSize_; }
    size_t Length(size_t i) const;
    bool Truncated(size_t i) const;
    const NetAddress& From(size_t i) const { return from_[i]; }

private:
    friend class Socket;
    uint8_t* base_ = nullptr;
    size_t slots_ = 0;
    size_t slotSize_ = 0;
    size_t mapped_ = 0;
    size_t count_ = 0;
    std::vector<NetAddress> from_;
    std::vector<struct iovec> iov_;
    std::vector<struct mmsghdr> headers_;
};

// An owned socket descriptor. Shutdown() may be called from another thread to wake a
// blocked receive; Close() belongs to the owning thread and must wait until no other thread
// can be inside a call on the socket (its descriptor number may be reused at once).
class Socket {
public:
    Socket() = default;
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool OpenTcp(int family = AF_INET);
    // IPv6 UDP sockets are dual-stack: they also receive from IPv4 peers.
    bool OpenUdp(int family = AF_INET);
    int Family() const { return family_; }
    bool IsOpen() const { return fd_.load() >= 0; }
    int Fd() const { return fd_.load(); }

    // Non-blocking connect that waits at most timeoutMs for the connection; the socket is
    // blocking again afterwards. false on refusal, time-out or error; *error (when given) then
    // gets the errno value, ETIMEDOUT for the time-out.
    bool Connect(const in_addr& addr, uint16_t port, uint32_t timeoutMs, int* error = nullptr);
    bool Connect(const NetAddress& address, uint32_t timeoutMs, int* error = nullptr);
    bool Bind(uint16_t port);  // any address of the socket's family
    bool SetRecvTimeout(uint32_t ms);
    bool SetSendTimeout(uint32_t ms);
    bool SetRecvBuffer(int bytes);
    bool SetSendBuffer(int bytes);
    bool SetNoDelay();  // TCP_NODELAY on
    bool SetReuseAddr();
    uint16_t LocalPort() const;

    // Results as send/recv: bytes, 0 on orderly close (recv), -1 on error or time-out.
    int Send(const void* data, size_t len);
    int SendAll(const void* data, size_t len);  // loops over partial sends
    int Recv(void* buf, size_t len);
    int SendTo(const void* data, size_t len, const in_addr& addr, uint16_t port);
    int SendTo(const void* data, size_t len, const NetAddress& address);
    int RecvFrom(void* buf, size_t len, in_addr* fromAddr = nullptr, uint16_t* fromPort = nullptr);
    int RecvFrom(void* buf, size_t len, NetAddress* from);
    // The next datagram's first bytes and sender, left queued; as RecvFrom otherwise.
    int PeekFrom(void* buf, size_t len, NetAddress* from);
    // Waits for one datagram as RecvFrom does (receive time-out included), then takes those
    // already queued behind it without waiting, up to the batch's slots: one wake-up per burst
    // instead of one per packet. Datagrams taken, or -1 as RecvFrom; an empty datagram counts
    // as one, so a receive woken by Shutdown() still shows as an empty datagram.
    int RecvBatch(DatagramBatch* batch);
    // Waits up to timeoutMs for readable data: 1 readable, 0 time-out, -1 error/closed.
    int WaitReadable(uint32_t timeoutMs);

    void Shutdown();
    // true from Shutdown() until the socket is opened again or closed: an empty receive then
    // means "woken to stop", not an empty datagram.
    bool IsShutDown() const { return shutDown_.load(); }
    void Close();

private:
    bool ConnectTo(const sockaddr* address, socklen_t length, uint32_t timeoutMs, int* error);

    std::atomic<int> fd_{-1};
    std::atomic<bool> shutDown_{false};
    int family_ = AF_INET;
};

}  // namespace kavro
