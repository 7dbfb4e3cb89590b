#include "api/Notification.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "api/Library.h"
#include "client/ClientHandle.h"
#include "platform/Event.h"
#include "platform/JThread.h"
#include "platform/Memory.h"
#include "platform/WindowMessage.h"

namespace kavro {

namespace {
thread_local DispatcherThread* tl_dispatcher = nullptr;
// Every reconnect ends a client's threads and frees its decoder and buffers; the allocator keeps
// what they freed in its arenas, so over days the resident size would settle at the highest each
// arena ever reached rather than at what is in use. Handing it back costs a few milliseconds of
// this thread's time now and then, never a worker's.
constexpr uint32_t kReturnFreeMemoryEveryMs = 30000;
std::atomic<WindowPoster> g_windowPoster{&PostWindowMessage};
}  // namespace

// The one thread that calls the host callback, in queue order.
class DispatcherThread : public JThread {
public:
    ~DispatcherThread() override { Join(); }
    void RequestStop() { run_.store(false); }

protected:
    void* Thread() override;

private:
    std::atomic<bool> run_{true};
};

namespace {

struct Hub {
    std::mutex queueLock;
    std::deque<Notification> queue;  // guarded by queueLock
    bool accepting = false;          // guarded by queueLock
    Event wake{true, false};         // signalled while queue is not empty, and to stop
    // Which handle each dispatcher is calling the host about (more than one dispatcher only
    // after a Cleanup made from inside the callback). Guarded by queueLock.
    std::vector<std::pair<const DispatcherThread*, uint32_t>> inCallback;
    std::condition_variable callbackReturned;  // with queueLock

    // Window messages are sent under a shared hold, so that Cleanup, by taking it exclusively,
    // knows none is still on its way when it returns.
    std::shared_mutex windowLock;
    bool windowsSilenced = false;  // guarded by windowLock; from Cleanup to the next Startup

    std::mutex threadsLock;
    std::unique_ptr<DispatcherThread> current;               // guarded by threadsLock
    std::vector<std::unique_ptr<DispatcherThread>> retired;  // guarded by threadsLock

    ~Hub();
};

DispatcherThread* Detach(Hub& hub) {
    std::deque<Notification> dropped;  // freed outside the lock
    DispatcherThread* d;
    {
        std::lock_guard<std::mutex> g(hub.threadsLock);
        d = hub.current.release();
    }
    if (d) d->RequestStop();
    std::lock_guard<std::mutex> g(hub.queueLock);
    hub.accepting = false;
    dropped.swap(hub.queue);
    hub.wake.Set();
    return d;
}

Hub::~Hub() {
    // Unloaded without Cleanup: end the thread rather than leave it blocked on a dead event.
    std::unique_ptr<DispatcherThread> d(Detach(*this));
    // Exit from inside the callback: that thread cannot join itself, so it is left alone.
    if (d.get() == tl_dispatcher) (void)d.release();
    for (auto& r : retired) {
        if (r.get() == tl_dispatcher) (void)r.release();
    }
}

Hub& GetHub() {
    static Hub hub;
    return hub;
}

void Deliver(const Notification& n) {
    KAVRO_NOTIFY callback = GetNotifyCallback();
    if (!callback) return;
    try {
        callback(n.handle, n.code, n.argument, n.userValue);
    } catch (...) {
        // A throwing host callback must not end the dispatcher.
    }
}

}  // namespace

void* DispatcherThread::Thread() {
    tl_dispatcher = this;
    ThreadStarted();
    Hub& hub = GetHub();
    auto lastReturned = std::chrono::steady_clock::now();
    while (run_.load()) {
        hub.wake.Wait(kReturnFreeMemoryEveryMs);
        if (!run_.load()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReturned >= std::chrono::milliseconds(kReturnFreeMemoryEveryMs)) {
            ReturnFreeMemory();
            lastReturned = now;
        }
        Notification n;
        bool have = false;
        {
            std::lock_guard<std::mutex> g(hub.queueLock);
            if (!hub.queue.empty()) {
                n = hub.queue.front();
                hub.queue.pop_front();
                have = true;
                // Marked in the same hold as the removal, so a closing client either finds its
                // notification still queued or finds it being delivered, never neither.
                try {
                    hub.inCallback.emplace_back(this, n.handle);
                } catch (const std::bad_alloc&) {
                    have = false;  // cannot be waited for, so it is not delivered
                }
            }
            if (hub.queue.empty()) hub.wake.Reset();
        }
        if (have) {
            Deliver(n);
            std::lock_guard<std::mutex> g(hub.queueLock);
            auto it = std::find(hub.inCallback.begin(), hub.inCallback.end(),
                                std::make_pair(static_cast<const DispatcherThread*>(this), n.handle));
            if (it != hub.inCallback.end()) hub.inCallback.erase(it);
            hub.callbackReturned.notify_all();
        }
    }
    return nullptr;
}

bool StartDispatcher() {
    Hub& hub = GetHub();
    {
        std::unique_lock<std::shared_mutex> g(hub.windowLock);
        hub.windowsSilenced = false;
    }
    auto d = std::make_unique<DispatcherThread>();
    {
        std::lock_guard<std::mutex> g(hub.queueLock);
        hub.queue.clear();
        hub.accepting = true;
        hub.wake.Reset();
    }
    if (d->Start() != 0) {
        std::lock_guard<std::mutex> g(hub.queueLock);
        hub.accepting = false;
        return false;
    }
    std::lock_guard<std::mutex> g(hub.threadsLock);
    hub.current = std::move(d);
    return true;
}

DispatcherThread* DetachDispatcher() {
    Hub& hub = GetHub();
    {
        // Waits for a window message being sent on another thread right now.
        std::unique_lock<std::shared_mutex> g(hub.windowLock);
        hub.windowsSilenced = true;
    }
    return Detach(hub);
}

void FinishDispatcher(DispatcherThread* dispatcher) {
    if (!dispatcher) return;
    std::unique_ptr<DispatcherThread> d(dispatcher);
    if (d.get() == tl_dispatcher) {
        Hub& hub = GetHub();
        std::lock_guard<std::mutex> g(hub.threadsLock);
        hub.retired.push_back(std::move(d));
        return;
    }
    d->Join();
}

void ReapDispatchers() {
    Hub& hub = GetHub();
    std::vector<std::unique_ptr<DispatcherThread>> done;
    {
        std::lock_guard<std::mutex> g(hub.threadsLock);
        std::vector<std::unique_ptr<DispatcherThread>> keep;
        for (auto& r : hub.retired) {
            if (r.get() == tl_dispatcher) {
                keep.push_back(std::move(r));
            } else {
                done.push_back(std::move(r));
            }
        }
        hub.retired.swap(keep);
    }
    // Each ends as soon as its callback returns; joined here by the destructors.
}

void Enqueue(const Notification& n) {
    Hub& hub = GetHub();
    try {
        std::lock_guard<std::mutex> g(hub.queueLock);
        if (!hub.accepting) return;
        hub.queue.push_back(n);
        hub.wake.Set();
    } catch (const std::bad_alloc&) {
        // Out of memory: the notification is lost rather than the producer thread.
    }
}

size_t PendingNotificationCount() {
    Hub& hub = GetHub();
    std::lock_guard<std::mutex> g(hub.queueLock);
    return hub.queue.size();
}

bool DispatcherWakeSignalled() { return GetHub().wake.IsSet(); }

WindowPoster SetWindowPosterForTesting(WindowPoster poster) {
    return g_windowPoster.exchange(poster ? poster : &PostWindowMessage);
}

void DiscardClientNotifications(uint32_t handle) {
    if (handle == 0) return;
    Hub& hub = GetHub();
    std::unique_lock<std::mutex> l(hub.queueLock);
    // The wake signal is left as it is: the dispatcher resets it when it finds the queue empty,
    // and a Cleanup in progress relies on it staying set.
    hub.queue.erase(std::remove_if(hub.queue.begin(), hub.queue.end(),
                                   [handle](const Notification& n) { return n.handle == handle; }),
                    hub.queue.end());
    // On a dispatcher thread the callback in progress is the caller's own (or, after a Cleanup
    // made in a callback, one that may be waiting for this one): waiting could only deadlock.
    if (tl_dispatcher != nullptr) return;
    hub.callbackReturned.wait(l, [&] {
        return std::none_of(hub.inCallback.begin(), hub.inCallback.end(),
                            [handle](const auto& entry) { return entry.second == handle; });
    });
}

namespace {

class DispatchingNotifier final : public Notifier {
public:
    void Post(const ClientHandle& client, NoticeCode code, int32_t argument) override {
        if (code == NoticeCode::kReplayEnd) {
            if (GetNotifyCallback()) Enqueue(Notification{client.self, KAVRO_CODE_REPLAY_END, 0, 0});
            return;
        }
        try {
            if (GetNotifyCallback()) {
                Enqueue(Notification{client.self, static_cast<int32_t>(code), argument, client.userData});
            } else if (client.notifyWnd != 0) {
                Hub& hub = GetHub();
                std::shared_lock<std::shared_mutex> g(hub.windowLock);
                if (hub.windowsSilenced) return;
                (void)g_windowPoster.load()(client.notifyWnd, client.notifyMsg, static_cast<int32_t>(code),
                                            argument);
            }
        } catch (...) {
            // Raised from worker threads: a failed delivery is ignored, as a failed post would be.
        }
    }
};

}  // namespace

Notifier& LibraryNotifier() {
    static DispatchingNotifier notifier;
    return notifier;
}

}  // namespace kavro
