// Replay controls of a file handle. They only write handle fields; the replay thread and the
// display poll them.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "api/HandleTable.h"
#include "api/Library.h"
#include "api/Pipeline.h"
#include "client/ClientHandle.h"
#include "kavro.h"
#include "source/CAVSource_File.h"

using namespace kavro;

namespace {

// replaySpeed stays within -kMaxSpeed..kMaxSpeed, with 0 as normal speed. Each call moves it by
// one step, so starting from normal, four KAVRO_SpeedFast calls reach the limit and a fifth
// returns 0 without changing it.
constexpr int32_t kMaxSpeed = 4;

template <typename F>
KAVRO_BOOL WithClient(KAVRO_HANDLE h, F f) {
    try {
        HandleRef client = AcquireClient(h);
        if (!client) return 0;
        return f(client.get());
    } catch (...) {
        return 0;
    }
}

}  // namespace

extern "C" KAVRO_API KAVRO_HANDLE KAVRO_OpenFile(const char* path, uint32_t videoWnd, int32_t startPaused) {
    try {
        if (!path) {
            ReportThreadFailure(KAVRO_ERR_FILE, "replay: no file name");
            return 0;
        }
        // nothrow, so that running out of memory is reported with its own code rather than ending
        // silently in the catch below.
        std::unique_ptr<ClientHandle> client(new (std::nothrow) ClientHandle());
        if (!client) {
            ReportThreadFailure(KAVRO_ERR_LOCAL, "replay: out of memory");
            return 0;
        }
        // A path cut to fit would name another file.
        if (!InitFileClient(client.get(), path, videoWnd) ||
            strnlen(path, CAVSource_File::kPathFieldSize) >= CAVSource_File::kPathFieldSize) {
            // strnlen is bounded by the field size: a path of kPathFieldSize - 1 characters fits
            // with its terminator, and anything longer is refused rather than cut.
            ReportThreadFailure(KAVRO_ERR_FILE, "replay: file name longer than " +
                                                    std::to_string(CAVSource_File::kPathFieldSize - 1) +
                                                    " characters");
            return 0;
        }
        // Set before OpenClient, so the replay thread already sees the pause when it starts.
        if (startPaused != 0) client->replayPause = 1;
        // The count is taken before the open, so the generic message below is reported only if
        // nothing more specific was reported while setting up.
        const uint64_t failuresBefore = ThreadFailureCount();
        const KAVRO_HANDLE h = OpenClient(
            std::move(client),
            [](ClientHandle* c) -> std::unique_ptr<CAVSource> {
                // A null source from a failed allocation makes BuildPipeline fail, and OpenClient
                // then tears the client down.
                return std::unique_ptr<CAVSource>(new (std::nothrow) CAVSource_File(c->filePath));
            },
            ReplayConduitSettings());
        if (h == 0 && ThreadFailureCount() == failuresBefore)
            ReportThreadFailure(KAVRO_ERR_LOCAL,
                                std::string("replay ") + path + ": the client could not be set up");
        return h;
    } catch (...) {
        return 0;
    }
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ReplayPause(KAVRO_HANDLE h) {
    return WithClient(h, [](ClientHandle* c) {
        c->replayPause = 1;
        return 1;
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ReplayContinue(KAVRO_HANDLE h) {
    return WithClient(h, [](ClientHandle* c) {
        c->replayPause = 0;
        return 1;
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ReplayStepByStep(KAVRO_HANDLE h) {
    return WithClient(h, [](ClientHandle* c) {
        // Step mode uses pause state 2, not 1, so a seek made in step mode does not set
        // replaySeekPaused.
        c->replayStep = 1;
        c->replayPause = 2;
        return 1;
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_SpeedFast(KAVRO_HANDLE h) {
    return WithClient(h, [](ClientHandle* c) {
        const int32_t s = c->replaySpeed;
        if (s >= kMaxSpeed) return 0;
        c->replaySpeed = s + 1;
        return 1;
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_SpeedNormal(KAVRO_HANDLE h) {
    return WithClient(h, [](ClientHandle* c) {
        c->replaySpeed = 0;
        return 1;
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_SpeedSlow(KAVRO_HANDLE h) {
    return WithClient(h, [](ClientHandle* c) {
        const int32_t s = c->replaySpeed;
        if (s <= -kMaxSpeed) return 0;
        c->replaySpeed = s - 1;
        return 1;
    });
}

extern "C" KAVRO_API uint32_t KAVRO_ReplayTotalTime(KAVRO_HANDLE h) {
    try {
        HandleRef client = AcquireClient(h);
        if (!client) return 0;
        return static_cast<uint32_t>(client->replayTotalTime.load());
    } catch (...) {
        return 0;
    }
}

extern "C" KAVRO_API uint32_t KAVRO_ReplayCurTime(KAVRO_HANDLE h) {
    try {
        HandleRef client = AcquireClient(h);
        if (!client) return 0;
        const auto cur = static_cast<uint32_t>(client->replayCurTime.load());
        const auto total = static_cast<uint32_t>(client->replayTotalTime.load());
        // The position is clamped to the total: cur 125 with total 120 gives 120, and an
        // unmeasured total of 0 always gives 0.
        return cur < total ? cur : total;
    } catch (...) {
        return 0;
    }
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ReplaySeek(KAVRO_HANDLE h, uint32_t seconds) {
    return WithClient(h, [seconds](ClientHandle* c) {
        const auto total = static_cast<uint32_t>(c->replayTotalTime.load());
        if (total == 0) return 0;  // not measured: nothing to seek in
        // For example, seeking to 500 in a 300-second file targets 300.
        const uint32_t target = seconds < total ? seconds : total;
        c->replaySeekTarget = static_cast<int32_t>(target);
        // Set at once, so KAVRO_ReplayCurTime reports the target before the replay thread reaches
        // it.
        c->replayCurTime = static_cast<int32_t>(target);
        // Target first: the replay thread reads it once it sees the request.
        c->replaySeekPending = 1;
        // Records only that plain pause (state 1) was in force when the seek was asked for.
        if (c->replayPause == 1) c->replaySeekPaused = 1;
        return 1;
    });
}
