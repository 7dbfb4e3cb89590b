/*
 * Wraps POSIX name resolution and socket calls for IPv4 and IPv6. Names and literals become a
 * NetAddress, a sockaddr_storage with its length, through ResolveAddress or ParseNumericAddress,
 * and the Socket methods pass that storage straight to connect, sendto and the receive calls.
 * Socket keeps its descriptor in an atomic so that Shutdown on another thread can read it and wake
 * a blocked receive while Close swaps it to -1. Blocking calls retry on EINTR and return the raw
 * byte counts. DatagramBatch owns an anonymous mapping split into fixed slots, plus per-slot
 * iovec, mmsghdr and sender records that RecvBatch rebuilds before each recvmmsg.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "platform/Log.h"

namespace kavro {

bool ResolveIPv4(const char* host, in_addr* out, std::string* why) {
    if (!host || !*host || !out) {
        if (why) *why = "no host name";
        return false;
    }
    if (inet_pton(AF_INET, host, out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        if (why) {
            // A zero result with no entries is also reported as "host not found".
            if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY || rc == 0) {
                *why = "host not found";
            } else if (rc == EAI_SYSTEM) {
                *why = ErrorText(errno);
            } else {
                *why = gai_strerror(rc);
            }
        }
        return false;
    }
    bool ok = false;
    for (addrinfo* p = res; p; p = p->ai_next) {
        // Takes the first IPv4 entry whose address is long enough to read as a sockaddr_in; later
        // entries are ignored.
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            *out = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(res);
    if (!ok && why) *why = "host has no IPv4 address";
    return ok;
}

void NetAddress::SetPort(uint16_t port) {
    // Any family other than IPv6 gets the IPv4 port field, including a zeroed address whose family
    // is still 0.
    if (storage.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    }
}

uint16_t NetAddress::Port() const {
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    // An address with no family set has port 0.
    return 0;
}

namespace {

// The host part as 16 bytes: IPv4 as its IPv4-mapped IPv6 form, so both spellings compare equal.
bool HostBytes(const NetAddress& a, uint8_t out[16]) {
    if (a.Family() == AF_INET) {
        std::memset(out, 0, 10);
        out[10] = out[11] = 0xFF;
        std::memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, 4);
        return true;
    }
    if (a.Family() == AF_INET6) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, 16);
        return true;
    }
    // An address of any other family, even an empty one, never matches, so SameHost is false for
    // two unset addresses.
    return false;
}

}  // namespace

bool NetAddress::SameHost(const NetAddress& other) const {
    uint8_t a[16], b[16];
    return HostBytes(*this, a) && HostBytes(other, b) && std::memcmp(a, b, 16) == 0;
}

bool ParseNumericAddress(const char* text, NetAddress* out) {
    // The address is built in a local so *out stays unchanged on failure; its port is left at 0.
    if (!text || !out) return false;
    NetAddress a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        a.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        a.length = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    *out = a;
    return true;
}

bool ResolveAddress(const char* host, uint16_t port, NetAddress* out, std::string* why) {
    if (!host || !*host || !out) {
        if (why) *why = "no host name";
        return false;
    }
    *out = NetAddress();
    in6_addr v6{};
    // IPv6 literals are handled here because the IPv4 look-up below asks only for IPv4 results.
    if (inet_pton(AF_INET6, host, &v6) == 1) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&out->storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = v6;
        out->length = sizeof(sockaddr_in6);
        out->SetPort(port);
        return true;
    }
    in_addr v4{};
    // Trying IPv4 first gives names that have both kinds of address their IPv4 one.
    if (ResolveIPv4(host, &v4, why)) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&out->storage);
        sa->sin_family = AF_INET;
        sa->sin_addr = v4;
        out->length = sizeof(sockaddr_in);
        out->SetPort(port);
        return true;
    }
    // Only names without an IPv4 address get here. If this look-up fails too, *why keeps the text
    // ResolveIPv4 set.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (addrinfo* p = res; p; p = p->ai_next) {
        // The length check keeps the copy inside storage.
        if (p->ai_family == AF_INET6 && p->ai_addrlen <= sizeof out->storage) {
            std::memcpy(&out->storage, p->ai_addr, p->ai_addrlen);
            out->length = p->ai_addrlen;
            out->SetPort(port);
            ok = true;
            break;
        }
    }
    freeaddrinfo(res);
    // Clears the IPv4 failure text left by ResolveIPv4, since the name did resolve.
    if (ok && why) why->clear();
    return ok;
}

bool Socket::OpenTcp(int family) {
    // Any descriptor held before is closed first. On failure fd_ is -1 and IsOpen is false, but
    // family_ is still updated.
    Close();
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    family_ = family;
    fd_ = fd;
    return fd >= 0;
}

bool Socket::OpenUdp(int family) {
    Close();
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && family == AF_INET6) {
        int off = 0;
        // Turning off IPV6_V6ONLY makes the socket dual-stack; if setsockopt fails, the socket
        // stays open as it is.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    family_ = family;
    fd_ = fd;
    return fd >= 0;
}

bool Socket::Connect(const in_addr& addr, uint16_t port, uint32_t timeoutMs, int* error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(port);
    return ConnectTo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeoutMs, error);
}

bool Socket::Connect(const NetAddress& address, uint32_t timeoutMs, int* error) {
    return ConnectTo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, timeoutMs, error);
}

bool Socket::ConnectTo(const sockaddr* address, socklen_t length, uint32_t timeoutMs, int* error) {
    int dummy = 0;
    // Lets the body write err whether or not the caller asked for the code.
    int& err = error ? *error : dummy;
    err = 0;
    int fd = fd_.load();
    if (fd < 0) {
        err = EBADF;
        return false;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    // Non-blocking so connect returns EINPROGRESS at once instead of blocking past timeoutMs.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        err = errno;
        return false;
    }
    int rc = ::connect(fd, address, length);
    bool ok = rc == 0;
    if (!ok) err = errno;
    // Any other immediate failure, such as a refusal on a local address, keeps errno in err and
    // skips the wait.
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int pr;
        do {
            // poll takes an int, so values above 0x7FFFFFFF are clamped to it. A timeout of 0
            // checks once and reports ETIMEDOUT unless already connected.
            pr = ::poll(&p, 1, static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs));
        } while (pr < 0 && errno == EINTR);
        if (pr == 1) {
            int soError = 0;
            socklen_t len = sizeof soError;
            // Writability only says the attempt ended; SO_ERROR tells whether it succeeded, e.g.
            // ECONNREFUSED.
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
            err = ok ? 0 : (soError != 0 ? soError : errno);
        } else {
            err = pr == 0 ? ETIMEDOUT : errno;
        }
    }
    // The original flags are restored on every path past the first fcntl, so the socket is
    // blocking again whatever the outcome.
    fcntl(fd, F_SETFL, flags);
    return ok;
}

bool Socket::Bind(uint16_t port) {
    // in6addr_any on a socket from OpenUdp(AF_INET6) also takes IPv4 traffic, since that socket is
    // dual-stack.
    if (family_ == AF_INET6) {
        sockaddr_in6 sa6{};
        sa6.sin6_family = AF_INET6;
        sa6.sin6_addr = in6addr_any;
        sa6.sin6_port = htons(port);
        return ::bind(fd_.load(), reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) == 0;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    return ::bind(fd_.load(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

static bool SetTimeout(int fd, int opt, uint32_t ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // 2500 ms becomes 2 s and 500000 us. A zero timeval means receives or sends never time out.
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

bool Socket::SetRecvTimeout(uint32_t ms) { return SetTimeout(fd_.load(), SO_RCVTIMEO, ms); }
bool Socket::SetSendTimeout(uint32_t ms) { return SetTimeout(fd_.load(), SO_SNDTIMEO, ms); }

bool Socket::SetRecvBuffer(int bytes) {
    return setsockopt(fd_.load(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool Socket::SetSendBuffer(int bytes) {
    return setsockopt(fd_.load(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool Socket::SetNoDelay() {
    int one = 1;
    return setsockopt(fd_.load(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool Socket::SetReuseAddr() {
    int one = 1;
    return setsockopt(fd_.load(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

uint16_t Socket::LocalPort() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // 0 when the descriptor is closed or unbound.
    if (getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

int Socket::Send(const void* data, size_t len) {
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        n = ::send(fd_.load(), data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int Socket::SendAll(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    size_t left = len;
    while (left > 0) {
        int n = Send(p, left);
        // A send of 0 bytes is treated as failure, so the loop always advances or stops.
        if (n <= 0) return -1;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<int>(len);
}

int Socket::Recv(void* buf, size_t len) {
    ssize_t n;
    do {
        n = ::recv(fd_.load(), buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int Socket::SendTo(const void* data, size_t len, const in_addr& addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(port);
    return static_cast<int>(
        ::sendto(fd_.load(), data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int Socket::SendTo(const void* data, size_t len, const NetAddress& address) {
    return static_cast<int>(::sendto(fd_.load(), data, len, MSG_NOSIGNAL,
                                     reinterpret_cast<const sockaddr*>(&address.storage), address.length));
}

int Socket::RecvFrom(void* buf, size_t len, in_addr* fromAddr, uint16_t* fromPort) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ssize_t n;
    do {
        n = ::recvfrom(fd_.load(), buf, len, 0, reinterpret_cast<sockaddr*>(&sa), &sl);
    } while (n < 0 && errno == EINTR);
    // The sender fields are written only when a datagram arrived.
    if (n >= 0) {
        if (fromAddr) *fromAddr = sa.sin_addr;
        if (fromPort) *fromPort = ntohs(sa.sin_port);
    }
    return static_cast<int>(n);
}

namespace {

int ReceiveDatagram(int fd, void* buf, size_t len, int flags, NetAddress* from) {
    NetAddress a;
    // The length starts at the full storage size; recvfrom replaces it with the sender's actual
    // address length.
    a.length = sizeof a.storage;
    ssize_t n;
    do {
        n = ::recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && from) *from = a;
    return static_cast<int>(n);
}

}  // namespace

int Socket::RecvFrom(void* buf, size_t len, NetAddress* from) {
    return ReceiveDatagram(fd_.load(), buf, len, 0, from);
}

int Socket::PeekFrom(void* buf, size_t len, NetAddress* from) {
    return ReceiveDatagram(fd_.load(), buf, len, MSG_PEEK, from);
}

DatagramBatch::DatagramBatch(size_t slots, size_t slotSize) {
    // slotSize > SIZE_MAX / slots means slots * slotSize would overflow. Each early return leaves
    // base_ null, so Ok() is false.
    if (slots == 0 || slotSize == 0 || slotSize > SIZE_MAX / slots) return;
    const size_t bytes = slots * slotSize;
    // Anonymous pages are zero-filled and become resident only when written.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    try {
        from_.resize(slots);
        iov_.resize(slots);
        headers_.resize(slots);
    } catch (...) {
        ::munmap(p, bytes);
        return;
    }
    base_ = static_cast<uint8_t*>(p);
    mapped_ = bytes;
    slots_ = slots;
    slotSize_ = slotSize;
}

DatagramBatch::~DatagramBatch() {
    if (base_) ::munmap(base_, mapped_);
}

size_t DatagramBatch::Length(size_t i) const {
    const size_t n = headers_[i].msg_len;
    // Clamped to the slot size, so reading Length(i) bytes from Data(i) stays inside slot i.
    return n < slotSize_ ? n : slotSize_;
}

bool DatagramBatch::Truncated(size_t i) const { return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }

int Socket::RecvBatch(DatagramBatch* batch) {
    if (!batch || !batch->Ok()) {
        errno = EINVAL;
        return -1;
    }
    // Reset first, so a failed receive shows no datagrams.
    batch->count_ = 0;
    for (size_t i = 0; i < batch->slots_; ++i) {
        batch->iov_[i].iov_base = batch->base_ + i * batch->slotSize_;
        batch->iov_[i].iov_len = batch->slotSize_;
        // Reset on each call because the previous receive overwrote each header's name length with
        // the sender's length.
        batch->from_[i].length = sizeof batch->from_[i].storage;
        msghdr& h = batch->headers_[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &batch->from_[i].storage;
        h.msg_namelen = batch->from_[i].length;
        h.msg_iov = &batch->iov_[i];
        h.msg_iovlen = 1;
        batch->headers_[i].msg_len = 0;
    }
    int n;
    do {
        // MSG_WAITFORONE blocks only for the first datagram and takes the rest only if they are
        // already queued.
        n = ::recvmmsg(fd_.load(), batch->headers_.data(), static_cast<unsigned>(batch->slots_),
                       MSG_WAITFORONE, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // Copies the sender lengths back from the headers so From(i) reports each sender's real size.
    for (int i = 0; i < n; ++i) batch->from_[i].length = batch->headers_[i].msg_hdr.msg_namelen;
    batch->count_ = static_cast<size_t>(n);
    return n;
}

int Socket::WaitReadable(uint32_t timeoutMs) {
    int fd = fd_.load();
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int pr;
    do {
        pr = ::poll(&p, 1, static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs));
    } while (pr < 0 && errno == EINTR);
    if (pr < 0) return -1;
    if (pr == 0) return 0;
    // POLLHUP counts as readable so that the following receive reports the close. POLLERR or
    // POLLNVAL alone gives -1.
    return (p.revents & (POLLIN | POLLHUP)) ? 1 : -1;
}

void Socket::Shutdown() {
    // Shutdown keeps the descriptor open, so the number cannot be reused while another thread
    // still uses it.
    int fd = fd_.load();
    if (fd < 0) return;
    // Set before the wake-up, so the woken reader sees why its receive came back empty.
    shutDown_.store(true);
    ::shutdown(fd, SHUT_RDWR);
}

void Socket::Close() {
    shutDown_.store(false);
    // The exchange lets only one caller see the descriptor, so it is closed at most once.
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

}  // namespace kavro
