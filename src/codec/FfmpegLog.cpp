#include "codec/FfmpegLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace kavro {

namespace {

std::mutex& RegistryLock() {
    static std::mutex m;
    return m;
}

std::vector<const void*>& Registry() {
    static std::vector<const void*> contexts;
    return contexts;
}

bool IsOurs(const void* context) {
    if (context == nullptr) return false;
    std::lock_guard<std::mutex> g(RegistryLock());
    const auto& r = Registry();
    return std::find(r.begin(), r.end(), context) != r.end();
}

int32_t LevelOf(int ffmpegLevel) {
    if (ffmpegLevel <= AV_LOG_ERROR) return kLogError;
    if (ffmpegLevel <= AV_LOG_WARNING) return kLogWarning;
    if (ffmpegLevel <= AV_LOG_INFO) return kLogInfo;
    return kLogDebug;
}

// FFmpeg may hand over a line in several pieces; they are joined per thread until the newline.
thread_local std::string tl_pending;
thread_local int32_t tl_pendingLevel = kLogDebug;

void Route(void* context, int level, const char* format, va_list args) {
    if (!IsOurs(context)) {
        av_log_default_callback(context, level, format, args);
        return;
    }
    const int32_t ours = LevelOf(level);
    if (!LogWanted(ours) && tl_pending.empty()) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    if (tl_pending.empty()) {
        const AVClass* avClass = *static_cast<const AVClass* const*>(context);
        const char* name = avClass && avClass->item_name ? avClass->item_name(context) : "ffmpeg";
        tl_pending = std::string(name ? name : "ffmpeg") + ": ";
        tl_pendingLevel = ours;
    }
    tl_pending += text;
    if (!tl_pending.empty() && tl_pending.back() == '\n') {
        LogMessage(tl_pendingLevel, 0, std::move(tl_pending));
        tl_pending.clear();
    }
}

// At unload FFmpeg must not be left calling into code that is gone.
struct Installation {
    std::once_flag once;
    bool installed = false;
    ~Installation() {
        if (installed) av_log_set_callback(&av_log_default_callback);
    }
};

Installation& GetInstallation() {
    static Installation installation;
    return installation;
}

// FFmpeg has no call that returns the handler in place, so the one chance to keep a host's own
// handler is to come first: installed when the library is loaded, a handler the host sets in its
// main() replaces ours (and then also gets our decoders' messages) instead of being replaced.
struct InstallAtLoad {
    InstallAtLoad() { InstallFfmpegLogRouting(); }
} g_installAtLoad;

}  // namespace

void InstallFfmpegLogRouting() {
    Installation& i = GetInstallation();
    std::call_once(i.once, [&i] {
        av_log_set_callback(&Route);
        i.installed = true;
    });
}

void RegisterFfmpegContext(const void* context) {
    if (context == nullptr) return;
    InstallFfmpegLogRouting();
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry().push_back(context);
}

void UnregisterFfmpegContext(const void* context) {
    if (context == nullptr) return;
    std::lock_guard<std::mutex> g(RegistryLock());
    auto& r = Registry();
    r.erase(std::remove(r.begin(), r.end(), context), r.end());
}

}  // namespace kavro
