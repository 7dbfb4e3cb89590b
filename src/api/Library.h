#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "client/Settings.h"
#include "codec/DecoderLocks.h"
#include "kavro.h"

namespace kavro {

struct ClientHandle;

// The host callback given to KAVRO_Startup, or nullptr.
KAVRO_NOTIFY GetNotifyCallback();
// Between a successful KAVRO_Startup and the following KAVRO_Cleanup.
bool IsLibraryStarted();

// Client initialisation for KAVRO_ClientStart and KAVRO_OpenFile. Both reset every field of the
// handle first. InitLiveClient returns false when record is null or the host part of the address
// does not fit host (31 characters): the handle then holds a cut-off name that must not be used
// to connect. InitFileClient returns false when path is null or longer than 259 characters.
bool InitLiveClient(ClientHandle* handle, const KAVRO_CLIENT_RECORD* record);
bool InitFileClient(ClientHandle* handle, const char* path, uint32_t window);

// Whether the record's address (at most 160 bytes, not necessarily terminated) is one a client can
// connect to: host[:port][/path] with a host name or dotted address of at most 31 characters, a
// port of 1-65535 when given, and a path only after a port. On false, *why says what is wrong
// without repeating anything that could be a credential.
bool CheckAddress(const char* address, size_t size, std::string* why);

// One notification as the host callback receives it.
struct Notification {
    uint32_t handle = 0;
    int32_t code = 0;
    int32_t argument = 0;
    int32_t userValue = 0;
};

// Appends to the dispatcher queue; never blocks on the consumer. Dropped when the dispatcher is
// not running (before KAVRO_Startup, after KAVRO_Cleanup).
void Enqueue(const Notification& n);

// Dispatcher life, driven by KAVRO_Startup / KAVRO_Cleanup under their lifecycle lock. Stopping
// is split so that no lock is held while waiting for the thread (its callback may call the
// lifecycle functions itself).
class DispatcherThread;
bool StartDispatcher();
// Stops intake, discards what is still queued, tells the thread to end; returns it (or nullptr).
DispatcherThread* DetachDispatcher();
// Waits for a detached dispatcher to end and frees it. On the dispatcher's own thread (Cleanup
// from the callback) it cannot wait: the thread ends once the callback returns and is reaped later.
void FinishDispatcher(DispatcherThread* dispatcher);
// Joins dispatchers left behind that way (except the calling thread's own).
void ReapDispatchers();

// For tests: queue length and the dispatcher's wake signal.
size_t PendingNotificationCount();
bool DispatcherWakeSignalled();

// For tests: replaces the window-message sender (nullptr restores the X11 one); returns the old.
using WindowPoster = bool (*)(uint32_t wnd, uint32_t msg, int32_t code, int32_t argument);
WindowPoster SetWindowPosterForTesting(WindowPoster poster);

}  // namespace kavro
