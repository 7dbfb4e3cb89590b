// Version, failure reasons and the host's log sink.

#include <cstring>

#include "api/ClientHandle.h"
#include "api/HandleTable.h"
#include "platform/Log.h"

namespace kavro {

namespace {

thread_local LastError tl_lastError;
thread_local uint64_t tl_failureCount = 0;

int32_t CopyOut(int32_t code, const char* from, char* text, int32_t size) {
    if (text != nullptr && size > 0) {
        const size_t n = strnlen(from, static_cast<size_t>(size) - 1);
        std::memcpy(text, from, n);
        text[n] = '\0';
    }
    return code;
}

}  // namespace

void LastError::Set(int32_t code, const char* text) {
    std::lock_guard<std::mutex> g(lock_);
    code_ = code;
    const size_t n = strnlen(text, sizeof text_ - 1);
    std::memcpy(text_, text, n);
    text_[n] = '\0';
}

int32_t LastError::Get(char* text, int32_t size) const {
    std::lock_guard<std::mutex> g(lock_);
    return CopyOut(code_, text_, text, size);
}

void ReportFailure(ClientHandle* client, int32_t code, const std::string& line) {
    if (client == nullptr) return;
    // No line is built from the password; this only guards against one echoed back by a server.
    // Very short passwords would blank out ordinary words and are left alone.
    std::string text = line;
    const size_t passwordLength = strnlen(client->password, sizeof client->password);
    if (passwordLength >= 4) {
        const std::string password(client->password, passwordLength);
        for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3))
            text.replace(at, password.size(), "***");
    }
    client->lastError.Set(code, text.c_str());
    LogMessage(kLogWarning, client->self, text);
}

uint64_t ThreadFailureCount() { return tl_failureCount; }

void ReportThreadFailure(int32_t code, const std::string& line) {
    ++tl_failureCount;
    tl_lastError.Set(code, line.c_str());
    LogMessage(kLogWarning, 0, line);
}

}  // namespace kavro

using namespace kavro;

extern "C" KAVRO_API uint32_t KAVRO_GetVersion(void) { return KAVRO_VERSION; }

extern "C" KAVRO_API int32_t KAVRO_ClientGetLastError(KAVRO_HANDLE h, char* text, int32_t size) {
    try {
        if (h == 0) return tl_lastError.Get(text, size);
        HandleRef client = AcquireClient(h);
        if (!client) return CopyOut(KAVRO_ERR_NONE, "", text, size);
        return client->lastError.Get(text, size);
    } catch (...) {
        return CopyOut(KAVRO_ERR_NONE, "", text, size);
    }
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_SetLogCallback(int32_t maxLevel, KAVRO_LOG_CALLBACK callback,
                                                     void* context) {
    try {
        if (maxLevel > KAVRO_LOG_DEBUG) maxLevel = KAVRO_LOG_DEBUG;
        return SetLogSink(maxLevel, callback, context) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
