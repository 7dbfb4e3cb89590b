/*
 * Implements Connection's non-blocking output. Bytes go into queue_ under sendMutex_, and
 * FlushLocked pushes whatever the socket takes with non-blocking sends; Read, Send, Flush and
 * Drain all call it. broken_ is set by a fatal receive or send, by overflow of the hard limit and
 * by Shutdown; after that Read returns -1 and Send returns false. queued_ and handed_ count every
 * byte ever queued and ever taken, so the end that Send reports can be compared with Handed to see
 * when a message has left.
 */
#include "Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kavro::camsim {
namespace {
// Media is skipped while more than 512 KiB waits; any message that would take the queue past 4 MiB
// ends the connection.
constexpr size_t kMediaQueueLimit = 512 * 1024;
constexpr size_t kHardQueueLimit = 4 * 1024 * 1024;
}  // namespace

Connection::Connection(int fd, const sockaddr_in& peer, uint64_t id)
    : fd_(fd), peer_(peer), id_(id), accepted_(std::chrono::steady_clock::now()) {}

// Shutdown only shuts the socket down, so the descriptor stays valid until the object is
// destroyed.
Connection::~Connection() { ::close(fd_); }

in_addr Connection::LocalAddress() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a.sin_addr;
}

int Connection::Read(char* buf, size_t cap, int timeoutMs) {
    if (broken_.load()) return -1;
    pollfd p{fd_, POLLIN, 0};
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        FlushLocked();
        if (!queue_.empty()) p.events |= POLLOUT;
    }
    // Short slices while output waits, so it drains without a writer thread.
    int wait = (p.events & POLLOUT) ? std::min(timeoutMs, 20) : timeoutMs;
    int r = ::poll(&p, 1, wait);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if (p.revents & POLLOUT) Flush();
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        // POLLHUP and POLLERR also lead here, so recv's 0 or error marks the connection broken.
        ssize_t n = ::recv(fd_, buf, cap, 0);
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
        broken_.store(true);
        return -1;
    }
    return broken_.load() ? -1 : 0;
}

bool Connection::Send(const void* data, size_t len, bool droppable) {
    uint64_t end = 0;
    return Send(data, len, droppable, &end);
}

bool Connection::Send(const void* data, size_t len, bool droppable, uint64_t* end) {
    *end = 0;
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (broken_.load()) return false;
    FlushLocked();
    // A dropped message still returns true, with *end left at 0.
    if (droppable && queue_.size() > kMediaQueueLimit) return true;
    // Shutting the socket down also wakes a Read blocked in poll.
    if (queue_.size() + len > kHardQueueLimit) {
        broken_.store(true);
        ::shutdown(fd_, SHUT_RDWR);
        return false;
    }
    queue_.append(static_cast<const char*>(data), len);
    // For example, with 1000 bytes queued before, a 300-byte message gets *end 1300 and has left
    // once Handed() reaches 1300.
    queued_ += len;
    *end = queued_;
    FlushLocked();
    if (broken_.load()) *end = 0;
    return !broken_.load();
}

uint64_t Connection::Handed() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return handed_;
}

void Connection::Flush() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    FlushLocked();
}

void Connection::Drain(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            FlushLocked();
            if (queue_.empty() || broken_.load()) return;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd_, POLLOUT, 0};
        // Waits in slices of at most 50 ms; a poll error other than EINTR ends the wait early.
        if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) < 0 && errno != EINTR)
            return;
    }
}

void Connection::FlushLocked() {
    while (!queue_.empty() && !broken_.load()) {
        // MSG_DONTWAIT keeps the call from blocking whatever the socket's mode, and MSG_NOSIGNAL
        // turns a closed peer into an error instead of SIGPIPE.
        ssize_t n = ::send(fd_, queue_.data(), queue_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            queue_.erase(0, static_cast<size_t>(n));
            handed_ += static_cast<uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            broken_.store(true);
            queue_.clear();
        }
    }
}

void Connection::Shutdown() {
    broken_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace kavro::camsim
