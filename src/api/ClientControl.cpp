// Per-client exports: each resolves the handle first (0, unknown and closed handles fail with
// no effect), then writes a field a worker polls or forwards to the part that does the work.

#include <cstring>
#include <limits>
#include <string>

#include "api/HandleTable.h"
#include "audio/CTalk2VS.h"
#include "client/ClientHandle.h"
#include "control/MctpCommands.h"
#include "display/CAVDisplay.h"
#include "platform/Tick.h"
#include "source/CAVSource.h"

using namespace kavro;

namespace {

// Runs `body` on the resolved client; `failure` for a handle that does not resolve or when the
// body throws.
template <typename Result, typename Body>
Result WithClient(KAVRO_HANDLE h, Result failure, Body body) {
    // Every exception ends here and becomes `failure`, so none leaves through the extern "C"
    // exports; this includes exceptions from the body, such as a throwing std::string build in a
    // Refuse message.
    try {
        // `ref` stays in scope until the body returns, so the client pointer handed to the body
        // comes from a reference that is still held.
        HandleRef ref = AcquireClient(h);
        if (!ref) return failure;
        return body(ref.get());
    } catch (...) {
        return failure;
    }
}

// Reports the failure for the client and returns 0, so a check can end with `return Refuse(...)`
// in one statement.
KAVRO_BOOL Refuse(ClientHandle* c, int32_t code, const std::string& why) {
    ReportFailure(c, code, why);
    return 0;
}

// Null when the client has no source; the source's own display may also be null, so callers must
// test the result.
CAVDisplay* DisplayOf(ClientHandle* c) { return c->source != nullptr ? c->source->display : nullptr; }

int32_t DurationMs(int32_t seconds) {
    // 0 or less: no limit, as the chunk writer reads it. Long durations saturate.
    if (seconds <= 0) return 0;
    // Done in 64 bits because seconds * 1000 overflows int32 above 2,147,483 seconds; for example
    // 3,000,000 s gives 3,000,000,000 ms, which is above INT32_MAX and is stored as 2,147,483,647.
    const int64_t ms = static_cast<int64_t>(seconds) * 1000;
    return ms > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                    : static_cast<int32_t>(ms);
}

// Which recording an export works on.
struct RecordSide {
    // Pointer-to-member table that lets one start routine and one stop routine drive either
    // recording: the source's state, lock, start and stop calls, plus the client's path buffer,
    // start tick and duration fields.
    int (IRecord::*isActive)();
    void (IRecord::*lock)();
    void (IRecord::*unlock)();
    int (IRecord::*start)();
    int (IRecord::*stop)();
    char (ClientHandle::*path)[256];
    Shared<uint32_t> ClientHandle::*startTick;
    Shared<int32_t> ClientHandle::*durationMs;
};

// Plain recording: Start/StopRecording on the source with recordPath, recordStartTick and
// recordDurationMs on the client.
const RecordSide kNormalRecord = {&IRecord::IsRecording,          &IRecord::LockRecord,
                                  &IRecord::UnlockRecord,         &IRecord::StartRecord,
                                  &IRecord::StopRecord,           &ClientHandle::recordPath,
                                  &ClientHandle::recordStartTick, &ClientHandle::recordDurationMs};
// Alarm recording: the same shape, wired to the alarm variants of every call and field.
const RecordSide kAlarmRecord = {&IRecord::IsAlarmRecording,          &IRecord::LockAlarmRecord,
                                 &IRecord::UnlockAlarmRecord,         &IRecord::StartAlarmRecord,
                                 &IRecord::StopAlarmRecord,           &ClientHandle::alarmRecordPath,
                                 &ClientHandle::alarmRecordStartTick, &ClientHandle::alarmRecordDurationMs};

// Takes the chosen side's lock on construction and releases it on destruction, so each early
// `return Refuse(...)` and each exception from the start or stop call still unlocks.
class RecordLock {
public:
    RecordLock(CAVSource* s, const RecordSide& side) : s_(s), side_(side) { (s_->*side_.lock)(); }
    ~RecordLock() { (s_->*side_.unlock)(); }
    // Copying is deleted so the unlock runs exactly once per lock.
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    CAVSource* s_;
    // Held by reference, so the RecordSide must outlive the lock; the callers pass the
    // namespace-scope tables.
    const RecordSide& side_;
};

// Checks run in this order: source, replay, empty name, name length, then under the lock the
// running check. Only after all of them pass are the path, start tick and duration written and the
// start call made.
KAVRO_BOOL StartRecording(KAVRO_HANDLE h, const char* path, int32_t seconds, const RecordSide& side) {
    return WithClient<KAVRO_BOOL>(h, 0, [&](ClientHandle* c) -> KAVRO_BOOL {
        CAVSource* source = c->source;
        // A client without a source fails with 0 and reports nothing.
        if (source == nullptr) return 0;
        // A replay feeds no recording: the file would never receive media.
        if (c->isFile) return Refuse(c, KAVRO_ERR_FILE, "record: a replay cannot be recorded");
        if (path == nullptr || path[0] == '\0') return Refuse(c, KAVRO_ERR_FILE, "record: no file name");
        // Binds to the 256-byte path buffer of the chosen side inside this client.
        char(&field)[256] = c->*side.path;
        // A path cut to fit would record into a different file than asked for.
        const size_t n = strnlen(path, sizeof field);
        // strnlen stops at 256, so n == 256 means no terminator within the buffer. A 255-character
        // name gives n = 255 and still fits with its terminator at field[255].
        if (n >= sizeof field)
            return Refuse(c, KAVRO_ERR_FILE, "record: file name longer than 255 characters");
        // Held across check and start, so two hosts threads cannot both pass the check and
        // overwrite each other's path; the producers take the same lock per chunk.
        RecordLock lock(source, side);
        // This check must sit under the lock; otherwise two callers could both see "not running".
        if ((source->*side.isActive)())
            return Refuse(c, KAVRO_ERR_FILE,
                          std::string("record ") + path + ": this recording is already running");
        // Copies exactly n bytes and terminates explicitly, so no stale bytes from an earlier,
        // longer path remain readable.
        std::memcpy(field, path, n);
        field[n] = '\0';
        (c->*side.startTick).store(GetTick());
        (c->*side.durationMs).store(DurationMs(seconds));
        // Returns the source's own start result; the lock is released only after that call
        // returns.
        return (source->*side.start)();
    });
}

// Stopping a recording that is not running returns 0 without a report; the state test and the stop
// call share one lock hold.
KAVRO_BOOL StopRecording(KAVRO_HANDLE h, const RecordSide& side) {
    return WithClient<KAVRO_BOOL>(h, 0, [&](ClientHandle* c) -> KAVRO_BOOL {
        CAVSource* source = c->source;
        if (source == nullptr) return 0;
        RecordLock lock(source, side);
        if (!(source->*side.isActive)()) return 0;
        return (source->*side.stop)();
    });
}

}  // namespace

// ---- View, window and picture

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStartView(KAVRO_HANDLE h) {
    // Only sets the flag; whether anything appears depends on the display that polls it.
    return WithClient<KAVRO_BOOL>(h, 0, [](ClientHandle* c) -> KAVRO_BOOL {
        c->viewOn = 1;
        return 1;
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStopView(KAVRO_HANDLE h) {
    return WithClient<KAVRO_BOOL>(h, 0, [](ClientHandle* c) -> KAVRO_BOOL {
        // Busy is sampled before viewOn is cleared. If the display was idle at that instant, the
        // call returns at once without waiting.
        const bool busy = c->displayBusy.load() != 0;
        c->viewOn = 0;
        // The display clears displayBusy when it leaves the picture it is working on; after
        // that it sees viewOn = 0 and the host may reuse its window.
        if (busy) {
            while (c->displayBusy.load() != 0) SleepMs(1);
        }
        // The call always succeeds for a resolved handle, after any wait has ended.
        return 1;
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientSetWnd(KAVRO_HANDLE h, uint32_t wnd) {
    // The WithClient result is discarded, so this export returns 1 whether or not the handle
    // resolves or a display exists.
    WithClient<KAVRO_BOOL>(h, 1, [wnd](ClientHandle* c) -> KAVRO_BOOL {
        if (CAVDisplay* d = DisplayOf(c)) d->SetWindow(wnd);
        return 1;
    });
    return 1;
}

// Returns 0 when the view is off or there is no display; otherwise it returns the display's
// Refresh result.
extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientRefreshWnd(KAVRO_HANDLE h) {
    return WithClient<KAVRO_BOOL>(h, 0, [](ClientHandle* c) -> KAVRO_BOOL {
        if (c->viewOn.load() == 0) return 0;
        CAVDisplay* d = DisplayOf(c);
        return d != nullptr ? d->Refresh() : 0;
    });
}

// Ignores its arguments and returns 1 without resolving any handle.
extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientShowcallback(int32_t, int32_t, int32_t) { return 1; }

// On success the same handle is returned, and 0 on failure, so a caller can test the result like a
// handle.
extern "C" KAVRO_API KAVRO_HANDLE KAVRO_ClientVerticalFlip(KAVRO_HANDLE h, int32_t flag) {
    return WithClient<KAVRO_HANDLE>(h, 0, [h, flag](ClientHandle* c) -> KAVRO_HANDLE {
        c->verticalFlip = flag;
        return h;
    });
}

extern "C" KAVRO_API KAVRO_HANDLE KAVRO_ClientRotate180(KAVRO_HANDLE h, int32_t flag) {
    return WithClient<KAVRO_HANDLE>(h, 0, [h, flag](ClientHandle* c) -> KAVRO_HANDLE {
        c->rotate180 = flag;
        return h;
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientSetScaling(KAVRO_HANDLE h, int32_t mode) {
    // The mode is validated before the handle is resolved, so a value other than 0 or 1 fails even
    // for a valid handle and no failure is reported.
    if (mode != 0 && mode != 1) return 0;
    // The display thread picks the mode up with its next picture and rebuilds for it.
    return WithClient<KAVRO_BOOL>(h, 0, [mode](ClientHandle* c) -> KAVRO_BOOL {
        c->scaling = mode;
        return 1;
    });
}

// The value is stored unchecked, for the display side to read.
extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientShowMDRegion(KAVRO_HANDLE h, int32_t value) {
    return WithClient<KAVRO_BOOL>(h, 0, [value](ClientHandle* c) -> KAVRO_BOOL {
        c->showMdRegion = value;
        return 1;
    });
}

// Only a missing name is reported; with no display the call returns 0 silently, and otherwise it
// returns whatever RequestSnapshot gives.
extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientCapturePicture(KAVRO_HANDLE h, const char* path) {
    return WithClient<KAVRO_BOOL>(h, 0, [path](ClientHandle* c) -> KAVRO_BOOL {
        if (path == nullptr || path[0] == '\0') return Refuse(c, KAVRO_ERR_FILE, "snapshot: no file name");
        CAVDisplay* d = DisplayOf(c);
        return d != nullptr ? d->RequestSnapshot(path) : 0;
    });
}

// If either pointer is null, neither output is written and 0 is returned.
extern "C" KAVRO_API KAVRO_BOOL KAVRO_GetBitStreamInfo(KAVRO_HANDLE h, int32_t* kbps, int32_t* fps) {
    return WithClient<KAVRO_BOOL>(h, 0, [kbps, fps](ClientHandle* c) -> KAVRO_BOOL {
        if (kbps == nullptr || fps == nullptr) return 0;
        *kbps = c->measuredKbps.load();
        *fps = c->measuredFps.load();
        return 1;
    });
}

// ---- Sound and talk

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientPlayAudio(KAVRO_HANDLE h) {
    // Only sets the flag polled by the audio side.
    return WithClient<KAVRO_BOOL>(h, 0, [](ClientHandle* c) -> KAVRO_BOOL {
        c->audioOn = 1;
        return 1;
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStopAudio(KAVRO_HANDLE h) {
    return WithClient<KAVRO_BOOL>(h, 0, [](ClientHandle* c) -> KAVRO_BOOL {
        c->audioOn = 0;
        return 1;
    });
}

// Replays fail with 0 and no report; live clients get StartTalk's result.
extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStartTalk(KAVRO_HANDLE h) {
    // A replay has no camera to talk to; the session would retry for ever.
    return WithClient<KAVRO_BOOL>(h, 0,
                                  [](ClientHandle* c) -> KAVRO_BOOL { return c->isFile ? 0 : StartTalk(c); });
}

extern "C" KAVRO_API void KAVRO_ClientStopTalk(KAVRO_HANDLE h) {
    // int serves only as WithClient's result type; this export returns nothing, so a failure
    // cannot be seen by the caller.
    WithClient<int>(h, 0, [](ClientHandle* c) {
        StopTalk(c);
        return 0;
    });
}

// ---- Recording

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStartRecord(KAVRO_HANDLE h, const char* path, int32_t seconds) {
    // Normal recording; see StartRecording for the checks and their order.
    return StartRecording(h, path, seconds, kNormalRecord);
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStopRecord(KAVRO_HANDLE h) {
    // Normal recording stop; see StopRecording.
    return StopRecording(h, kNormalRecord);
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStartAlarmRecord(KAVRO_HANDLE h, const char* path,
                                                             int32_t seconds) {
    // Alarm recording, using the same checks as the normal one but its own lock, path and timing
    // fields.
    return StartRecording(h, path, seconds, kAlarmRecord);
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStopAlarmRecord(KAVRO_HANDLE h) {
    // Alarm recording stop.
    return StopRecording(h, kAlarmRecord);
}

// ---- Camera commands

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientPTZCtrl(KAVRO_HANDLE h, int32_t a, int32_t b) {
    // Both arguments are passed to PtzCommand as they stand.
    return WithClient<KAVRO_BOOL>(h, 0,
                                  [a, b](ClientHandle* c) -> KAVRO_BOOL { return PtzCommand(c, a, b); });
}

// The three values are forwarded unchecked.
extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientSetVideoParam(KAVRO_HANDLE h, int32_t x, int32_t y, int32_t z) {
    return WithClient<KAVRO_BOOL>(
        h, 0, [x, y, z](ClientHandle* c) -> KAVRO_BOOL { return SetVideoParams(c, x, y, z); });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientGetVideoParam(KAVRO_HANDLE h, uint8_t* x, uint8_t* y,
                                                          uint8_t* z) {
    return WithClient<KAVRO_BOOL>(h, 0, [x, y, z](ClientHandle* c) -> KAVRO_BOOL {
        // All three output pointers must be non-null before anything is read.
        if (x == nullptr || y == nullptr || z == nullptr) return 0;
        return GetVideoParams(c, x, y, z);
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientGetMDInfo(KAVRO_HANDLE h, void* table272) {
    return WithClient<KAVRO_BOOL>(h, 0, [table272](ClientHandle* c) -> KAVRO_BOOL {
        // Only null is rejected here; the buffer goes on to GetMdInfo as it stands.
        if (table272 == nullptr) return 0;
        return GetMdInfo(c, table272);
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientSaveMDInfo(KAVRO_HANDLE h, const void* table272) {
    return WithClient<KAVRO_BOOL>(h, 0, [table272](ClientHandle* c) -> KAVRO_BOOL {
        // Only null is rejected before SaveMdInfo receives the buffer.
        if (table272 == nullptr) return 0;
        return SaveMdInfo(c, table272);
    });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStartMD(KAVRO_HANDLE h) {
    // StartMd's result is returned directly.
    return WithClient<KAVRO_BOOL>(h, 0, [](ClientHandle* c) -> KAVRO_BOOL { return StartMd(c); });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStopMD(KAVRO_HANDLE h) {
    // StopMd's result is returned directly.
    return WithClient<KAVRO_BOOL>(h, 0, [](ClientHandle* c) -> KAVRO_BOOL { return StopMd(c); });
}

extern "C" KAVRO_API KAVRO_BOOL KAVRO_ClientStopAlarm(KAVRO_HANDLE h, int32_t alarmValue) {
    // The alarm value is forwarded unchecked.
    return WithClient<KAVRO_BOOL>(
        h, 0, [alarmValue](ClientHandle* c) -> KAVRO_BOOL { return StopAlarm(c, alarmValue); });
}
