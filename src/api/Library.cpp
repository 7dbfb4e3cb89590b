#include "api/Library.h"

#include <atomic>

#include "api/HandleTable.h"
#include "client/ClientHandle.h"
#include "platform/Memory.h"
#include "platform/WindowMessage.h"

namespace kavro {

namespace {

std::atomic<KAVRO_NOTIFY> g_callback{nullptr};

// Serialises Startup and Cleanup against each other; never held while a thread is joined, so a
// callback that calls them cannot deadlock against a Cleanup waiting for it.
std::mutex& LifecycleLock() {
    static std::mutex m;
    return m;
}
bool g_started = false;  // guarded by LifecycleLock
std::atomic<bool> g_startedFlag{false};

}  // namespace

KAVRO_NOTIFY GetNotifyCallback() { return g_callback.load(); }
bool IsLibraryStarted() { return g_startedFlag.load(); }

}  // namespace kavro

using namespace kavro;

extern "C" KAVRO_API KAVRO_BOOL KAVRO_Startup(int32_t, int32_t, KAVRO_NOTIFY callback, int32_t) {
    try {
        // Make sure both locks exist before any client can race to create them.
        H264DecoderLock();
        JpegDecoderLock();
        ReapDispatchers();
        std::lock_guard<std::mutex> g(LifecycleLock());
        g_callback.store(callback);
        if (g_started) return 1;  // a second start only replaces the callback
        if (!StartDispatcher()) return 0;
        g_started = true;
        g_startedFlag.store(true);
        return 1;
    } catch (...) {
        return 0;
    }
}

extern "C" KAVRO_API void KAVRO_Cleanup(void) {
    try {
        DispatcherThread* dispatcher;
        {
            std::lock_guard<std::mutex> g(LifecycleLock());
            if (!g_started) return;
            g_started = false;
            g_startedFlag.store(false);
            dispatcher = DetachDispatcher();
        }
        FinishDispatcher(dispatcher);
        ReapDispatchers();
        CloseWindowMessages();
        // Every client's threads are gone by now; what their arenas still hold is free, and
        // would otherwise stay resident for the life of the host (35 MB after 32 clients).
        ReturnFreeMemory();
    } catch (...) {
    }
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_SetWaitTime(int32_t connectTimeoutSec, int32_t retryCount,
                                                  int32_t retryIntervalSec) {
    StoreWaitTime(connectTimeoutSec, retryCount, retryIntervalSec);
    return 1;
}

// No sink is ever opened, so nothing is written.
extern "C" KAVRO_API void KAVRO_Log(const char*, ...) {}

extern "C" KAVRO_API int32_t KAVRO_GetClientState(KAVRO_HANDLE h) {
    try {
        HandleRef client = AcquireClient(h);
        if (!client) return KAVRO_STATE_NO_CLIENT;
        return client->state.load();
    } catch (...) {
        return KAVRO_STATE_NO_CLIENT;
    }
}
