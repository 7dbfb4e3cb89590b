// Version, failure reasons and the host's log sink.

#include <cstring>

#include "api/HandleTable.h"
#include "client/ClientHandle.h"
#include "platform/Log.h"

namespace kavro {

namespace {

// Copies from into text, cut to size - 1 bytes and always terminated, and returns code unchanged;
// a null text or a size of 0 or less writes nothing. Example: size 4 with "abcdef" gives "abc".
int32_t CopyOut(int32_t code, const char* from, char* text, int32_t size) {
    if (text != nullptr && size > 0) {
        const size_t n = strnlen(from, static_cast<size_t>(size) - 1);
        std::memcpy(text, from, n);
        text[n] = '\0';
    }
    return code;
}

}  // namespace

}  // namespace kavro

using namespace kavro;

extern "C" KAVRO_API uint32_t KAVRO_GetVersion(void) { return KAVRO_VERSION; }

extern "C" KAVRO_API int32_t KAVRO_ClientGetLastError(KAVRO_HANDLE h, char* text, int32_t size) {
    try {
        // Handle 0 reads the calling thread's own last error instead of a client's.
        if (h == 0) return ThreadLastError().Get(text, size);
        HandleRef client = AcquireClient(h);
        // A handle that does not resolve yields empty text and no error code.
        if (!client) return CopyOut(KAVRO_ERR_NONE, "", text, size);
        return client->lastError.Get(text, size);
    } catch (...) {
        return CopyOut(KAVRO_ERR_NONE, "", text, size);
    }
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_SetLogCallback(int32_t maxLevel, KAVRO_LOG_CALLBACK callback,
                                                     void* context) {
    try {
        // Levels above debug are clamped to debug before the sink is set.
        if (maxLevel > KAVRO_LOG_DEBUG) maxLevel = KAVRO_LOG_DEBUG;
        return SetLogSink(maxLevel, callback, context) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
