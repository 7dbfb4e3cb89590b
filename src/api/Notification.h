#pragma once
#include <cstdint>

#include "client/Notifier.h"

namespace kavro {

// The library's notifier, which every registered client posts through: a notification goes to the
// host callback through the dispatcher queue when one is registered, else as a window message to
// the client's notifyWnd, else nowhere. The end of a replayed file (KAVRO_CODE_REPLAY_END) is
// delivered only through the callback queue, without the client's user value.
Notifier& LibraryNotifier();

// Silences a closed client whose threads have all ended: takes its notifications still queued
// out of the queue (the others keep their order) and waits until no dispatcher is calling the
// host about it. On a dispatcher thread (a stop made from inside the callback) it does not wait.
void DiscardClientNotifications(uint32_t handle);

}  // namespace kavro
