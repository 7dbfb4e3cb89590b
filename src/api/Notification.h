#pragma once
#include <cstdint>

namespace kavro {

struct ClientHandle;

// Raises a notification of a client: to the host callback through the dispatcher queue when one
// is registered, else as a window message to the client's notifyWnd, else nowhere.
void PostNotification(ClientHandle* client, int32_t code, int32_t argument);

// End of a replayed file (code 7): delivered only through the callback queue.
void PostReplayEnd(ClientHandle* client);

// Silences a closed client whose threads have all ended: takes its notifications still queued
// out of the queue (the others keep their order) and waits until no dispatcher is calling the
// host about it. On a dispatcher thread (a stop made from inside the callback) it does not wait.
void DiscardClientNotifications(uint32_t handle);

}  // namespace kavro
