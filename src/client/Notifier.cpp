#include "client/Notifier.h"

#include "client/ClientHandle.h"

namespace kavro {

void PostNotification(ClientHandle* client, int32_t code, int32_t argument) {
    if (!client || !client->notifier) return;
    client->notifier->Post(*client, static_cast<NoticeCode>(code), argument);
}

void PostReplayEnd(ClientHandle* client) { PostNotification(client, KAVRO_CODE_REPLAY_END, 0); }

}  // namespace kavro
