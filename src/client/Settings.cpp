#include "client/Settings.h"

#include <atomic>

namespace kavro {

namespace {

std::atomic<int32_t> g_connectTimeoutSec{5};
std::atomic<int32_t> g_retryCount{1};
std::atomic<int32_t> g_retryIntervalSec{10};

}  // namespace

int32_t GetConnectTimeoutSec() { return g_connectTimeoutSec.load(); }
int32_t GetRetryCount() { return g_retryCount.load(); }
int32_t GetRetryIntervalSec() { return g_retryIntervalSec.load(); }

void StoreWaitTime(int32_t connectTimeoutSec, int32_t retryCount, int32_t retryIntervalSec) {
    g_connectTimeoutSec.store(connectTimeoutSec <= 0 ? 5 : connectTimeoutSec);
    g_retryCount.store(retryCount < -1 ? 1 : retryCount);
    g_retryIntervalSec.store(retryIntervalSec < 0 ? 10 : retryIntervalSec);
}

}  // namespace kavro
