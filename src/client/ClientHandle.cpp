#include "client/ClientHandle.h"

#include <cstring>

#include "platform/Log.h"

namespace kavro {

namespace {

thread_local LastError tl_lastError;
thread_local uint64_t tl_failureCount = 0;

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
    if (text != nullptr && size > 0) {
        const size_t n = strnlen(text_, static_cast<size_t>(size) - 1);
        std::memcpy(text, text_, n);
        text[n] = '\0';
    }
    return code_;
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

const LastError& ThreadLastError() { return tl_lastError; }

void ReportThreadFailure(int32_t code, const std::string& line) {
    ++tl_failureCount;
    tl_lastError.Set(code, line.c_str());
    LogMessage(kLogWarning, 0, line);
}

}  // namespace kavro
