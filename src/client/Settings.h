#pragma once
#include <cstdint>

namespace kavro {

// Wait-time settings of KAVRO_SetWaitTime, shared by every client. Read them when an attempt starts.
int32_t GetConnectTimeoutSec();
int32_t GetRetryCount();  // -1 = without limit
int32_t GetRetryIntervalSec();

// Stores the three values as KAVRO_SetWaitTime takes them: out-of-range ones become the defaults
// (5 s, one retry, 10 s).
void StoreWaitTime(int32_t connectTimeoutSec, int32_t retryCount, int32_t retryIntervalSec);

}  // namespace kavro
