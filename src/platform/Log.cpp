/*
 * Collects log messages in a bounded queue and hands them, one at a time, to a sink the host
 * installs, on a single worker thread. Producers call Push under queueLock_, which appends an
 * entry and wakes the worker. The worker pops an entry, takes deliverLock_, reads the sink again
 * under queueLock_, and calls it with no lock but deliverLock_ held. Set swaps the sink while
 * holding deliverLock_, so the old sink is not mid-call once Set returns. The counters queuedSeq_
 * and deliveredSeq_ let Flush wait for what was queued before it, and messages dropped on overflow
 * come back as one warning.
 */
#include "platform/Log.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace kavro {

namespace {

// A host that logs at debug and stops reading must not make the library grow without bound.
constexpr size_t kMaxQueued = 2048;

// One queued message; handle is passed through to the sink unchanged.
struct Entry {
    int32_t level;
    uint32_t handle;
    std::string text;
};

class LogHub {
public:
    ~LogHub() { StopWorker(); }

    // maxLevel_ is -1 while no sink is set, so every level from kLogError (0) up fails this test.
    // With maxLevel 2 (kLogInfo), a kLogDebug (3) message is rejected here before any text is
    // built.
    bool Wanted(int32_t level) const { return level <= maxLevel_.load(std::memory_order_relaxed); }

    void Push(int32_t level, uint32_t handle, std::string text) {
        std::lock_guard<std::mutex> g(queueLock_);
        // With no worker running, no sink is installed, so the message is discarded rather than
        // queued where nothing would drain it.
        if (!worker_.joinable()) return;
        // At 2048 entries the new message is counted, not stored; Run later turns the count into a
        // single warning.
        if (queue_.size() >= kMaxQueued) {
            ++dropped_;
            return;
        }
        queue_.push_back(Entry{level, handle, std::move(text)});
        ++queuedSeq_;
        wake_.notify_one();
    }

    bool Set(int32_t maxLevel, LogSinkFn sink, void* context) {
        // Compares against the worker's id so that a sink calling SetLogSink from inside itself
        // does not wait on deliverLock_, which Run already holds around that call and which would
        // never be released.
        const bool onWorker = std::this_thread::get_id() == workerId_.load();
        {
            // Waits for a delivery in progress, so the old sink is not running once this returns.
            std::unique_lock<std::mutex> d(deliverLock_, std::defer_lock);
            if (!onWorker) d.lock();
            std::lock_guard<std::mutex> g(queueLock_);
            sink_ = sink;
            context_ = context;
            // -1 turns LogWanted false at once for every level when the sink is cleared.
            maxLevel_.store(sink != nullptr ? maxLevel : -1);
            if (sink == nullptr) {
                queue_.clear();
                dropped_ = 0;
                // Marks everything as delivered so a Flush waiting on the cleared queue returns
                // instead of waiting for messages that will never be sent.
                deliveredSeq_ = queuedSeq_;
                drained_.notify_all();
            }
        }
        if (sink == nullptr) {
            // From inside the sink the worker keeps running and cannot join itself; Push still
            // discards nothing, but Run finds no sink and skips delivery.
            if (!onWorker) StopWorker();
            return true;
        }
        return StartWorker();
    }

    bool Flush(uint32_t timeoutMs) {
        std::unique_lock<std::mutex> g(queueLock_);
        // deliveredSeq_ catches up to queuedSeq_ only when the queue empties, so this waits until
        // every earlier message, and any queued after it, has gone. It also returns true when no
        // worker is running.
        const uint64_t target = queuedSeq_;
        return drained_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                 [&] { return deliveredSeq_ >= target || !worker_.joinable(); });
    }

private:
    bool StartWorker() {
        // lifeLock_ is taken before queueLock_ here and in StopWorker; keeping that order avoids
        // the two deadlocking each other.
        std::lock_guard<std::mutex> life(lifeLock_);
        std::lock_guard<std::mutex> g(queueLock_);
        if (worker_.joinable()) return true;
        stop_ = false;
        try {
            worker_ = std::thread([this] { Run(); });
        } catch (...) {
            // Thread creation failed; clearing the level and the sink makes the library behave as
            // if no sink had been set.
            maxLevel_.store(-1);
            sink_ = nullptr;
            return false;
        }
        return true;
    }

    void StopWorker() {
        std::lock_guard<std::mutex> life(lifeLock_);
        std::thread t;
        {
            std::lock_guard<std::mutex> g(queueLock_);
            stop_ = true;
            wake_.notify_one();
            t.swap(worker_);
        }
        if (t.joinable()) {
            // Happens when the hub is destroyed on the worker thread itself, where join would wait
            // on the calling thread forever.
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();  // only at unload from inside the sink; nothing left to wait for
            } else {
                t.join();
            }
        }
    }

    void Run() {
        workerId_.store(std::this_thread::get_id());
        std::unique_lock<std::mutex> g(queueLock_);
        for (;;) {
            wake_.wait(g, [&] { return stop_ || !queue_.empty() || dropped_ != 0; });
            if (stop_) break;
            Entry e;
            if (dropped_ != 0) {
                // Overflow is reported before the next queued entry, e.g. "37 log messages dropped
                // (queue full)" at warning level with handle 0.
                e = Entry{kLogWarning, 0, std::to_string(dropped_) + " log messages dropped (queue full)"};
                dropped_ = 0;
            } else {
                e = std::move(queue_.front());
                queue_.pop_front();
            }
            // queueLock_ is released before taking deliverLock_ so the order matches Set, which
            // takes deliverLock_ first and queueLock_ second.
            g.unlock();
            // Sink read under the delivery lock: a Set that held it before us has already replaced
            // it, and one that comes after waits until this message is delivered.
            std::lock_guard<std::mutex> d(deliverLock_);
            g.lock();
            LogSinkFn sink = sink_;
            void* context = context_;
            // The level is checked again because Set may have lowered it while the entry waited in
            // the queue.
            const bool wanted = sink != nullptr && e.level <= maxLevel_.load();
            g.unlock();
            if (wanted) {
                try {
                    // Exceptions from the sink are swallowed so the worker thread keeps running.
                    sink(e.level, e.handle, e.text.c_str(), context);
                } catch (...) {
                }
            }
            g.lock();
            if (queue_.empty()) {
                deliveredSeq_ = queuedSeq_;
                drained_.notify_all();
            }
        }
        workerId_.store(std::thread::id());
    }

    std::atomic<int32_t> maxLevel_{-1};
    std::atomic<std::thread::id> workerId_{};
    std::mutex lifeLock_;     // serialises starting and stopping the worker
    std::mutex deliverLock_;  // held while the sink runs
    std::mutex queueLock_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<Entry> queue_;  // the rest guarded by queueLock_
    uint64_t dropped_ = 0;
    uint64_t queuedSeq_ = 0;
    uint64_t deliveredSeq_ = 0;
    LogSinkFn sink_ = nullptr;
    void* context_ = nullptr;
    std::thread worker_;
    bool stop_ = false;
};

// Constructed on first use; its destructor stops the worker at program exit.
LogHub& Hub() {
    static LogHub hub;
    return hub;
}

}  // namespace

bool LogWanted(int32_t level) { return Hub().Wanted(level); }

void LogMessage(int32_t level, uint32_t handle, std::string text) {
    if (!Hub().Wanted(level)) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    try {
        Hub().Push(level, handle, std::move(text));
    } catch (...) {
    }
}

void LogFormat(int32_t level, uint32_t handle, const char* format, ...) {
    if (!Hub().Wanted(level)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Output longer than 1023 bytes is cut there; vsnprintf always ends buf with a terminator.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    LogMessage(level, handle, buf);
}

std::string ErrorText(int error) {
    char buf[128];
    // GNU strerror_r returns the text, which need not be in buf.
    const char* text = strerror_r(error, buf, sizeof buf);
    std::string s = text ? text : "unknown error";
    // Only a capital followed by a small letter is lowered: "Connection refused" becomes
    // "connection refused", while text starting with two capitals keeps its case.
    if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        std::islower(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

bool SetLogSink(int32_t maxLevel, LogSinkFn sink, void* context) {
    return Hub().Set(maxLevel, sink, context);
}

bool FlushLog(uint32_t timeoutMs) { return Hub().Flush(timeoutMs); }

}  // namespace kavro
