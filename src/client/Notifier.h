#pragma once
#include <cstdint>

#include "kavro.h"

namespace kavro {

struct ClientHandle;

// The notification codes a client raises; the numbers are the host's (KAVRO_CODE_*).
enum class NoticeCode : int32_t {
    kConnection = KAVRO_CODE_CONNECTION,
    kMotion = KAVRO_CODE_MOTION,
    kAlarm = KAVRO_CODE_ALARM,
    kRecord = KAVRO_CODE_RECORD,
    kReplayEnd = KAVRO_CODE_REPLAY_END,
};

// Where a client's notifications go. The api delivers them to the host (callback queue or window
// message); one notifier serves every client, so it is told which client raises one.
class Notifier {
public:
    virtual void Post(const ClientHandle& client, NoticeCode code, int32_t argument) = 0;

protected:
    ~Notifier() = default;
};

// Raises a notification of a client through its notifier; nothing when it has none.
void PostNotification(ClientHandle* client, int32_t code, int32_t argument);

// End of a replayed file (KAVRO_CODE_REPLAY_END, argument 0).
void PostReplayEnd(ClientHandle* client);

}  // namespace kavro
