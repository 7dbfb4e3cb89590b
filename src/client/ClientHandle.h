#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "kavro.h"

namespace kavro {

class CIConduit;
class CAVSource;
class CAVSound;
class CBitRate;
class CTalk2VS;
class Notifier;

// Fields one thread writes and others poll without a lock: atomic, so each write is one store.
template <typename T>
using Shared = std::atomic<T>;

struct PacingRecord {
    Shared<int32_t> fps{0};
    Shared<uint32_t> startMs{0};
    Shared<int32_t> shown{0};
    Shared<int32_t> speed{0};
};

// 16 enable bytes, then 16 rectangles of four signed 32-bit values; the camera's own layout.
struct MdRegionTable {
    uint8_t enable[16];
    int32_t rect[16][4];
};
static_assert(sizeof(MdRegionTable) == 272, "motion region table is 272 bytes");

// The reason of a client's most recent failure (KAVRO_ClientGetLastError). Fixed storage, so the
// handle stays trivially destructible and recording never allocates.
class LastError {
public:
    void Set(int32_t code, const char* text);
    // Copies the text as KAVRO_ClientGetLastError hands it out; returns the code.
    int32_t Get(char* text, int32_t size) const;

private:
    mutable std::mutex lock_;
    int32_t code_ = 0;
    char text_[256] = {};
};

// Where and how to reach the camera: the host's record as given, and the address taken apart.
struct CameraEndpoint {
    uint16_t transport = 0;
    uint8_t channel = 0;
    char address[161] = {};
    char userName[33] = {};
    char password[66] = {};
    char host[256] = {};     // name or address to connect to (IPv6 without brackets)
    char urlHost[258] = {};  // the host as a URL writes it (IPv6 in brackets)
    char urlPath[161] = {};  // the address without scheme and credentials: "host:port/path"
    char urlUser[161] = {};  // credentials of an address "rtsp://user:pass@host/...", decoded
    char urlPassword[161] = {};
    uint16_t port = 0;
    uint16_t controlPort = 0;
    uint8_t fullUrl = 0;
};

// What the stream carries: defaults until the camera describes it, then the description.
struct StreamInfo {
    Shared<int32_t> videoWidth{0};
    Shared<int32_t> videoHeight{0};
    Shared<int32_t> fps{0};
    Shared<int32_t> streamBitRate{0};
    Shared<uint8_t> videoPayloadType{0};
    Shared<uint8_t> audioCodec{0};
    Shared<uint8_t> audioBigEndian{0};  // G.726 packed first sample in the high bits (AAL2 names)

    StreamInfo() = default;
    // A description is handed over as a value; each field is copied as one load and one store.
    StreamInfo(const StreamInfo& other) { *this = other; }
    StreamInfo& operator=(const StreamInfo& other) {
        videoWidth = other.videoWidth.load();
        videoHeight = other.videoHeight.load();
        fps = other.fps.load();
        streamBitRate = other.streamBitRate.load();
        videoPayloadType = other.videoPayloadType.load();
        audioCodec = other.audioCodec.load();
        audioBigEndian = other.audioBigEndian.load();
        return *this;
    }
};

// The host's video window and how pictures are shown in it.
struct ViewState {
    Shared<uint16_t> viewOn{0};
    Shared<uint32_t> videoWnd{0};
    Shared<int32_t> wndWidth{0};
    Shared<int32_t> wndHeight{0};
    Shared<int32_t> verticalFlip{0};
    Shared<int32_t> rotate180{0};
    Shared<int32_t> scaling{0};  // KAVRO_ClientSetScaling: 0 stretch, 1 keep the aspect ratio
    Shared<int32_t> decodedWidth{0};
    Shared<int32_t> decodedHeight{0};
    Shared<int32_t> firstFrameShown{0};
    Shared<int32_t> displayBusy{0};
};

// A replayed file's speed, pause, step and position, and the pacing that follows them.
struct ReplayControl {
    Shared<int32_t> replaySpeed{0};
    Shared<int32_t> replayPause{0};
    Shared<int32_t> replayStep{0};
    Shared<int32_t> replayStartTime{0};
    Shared<int32_t> replayTotalTime{0};
    Shared<int32_t> replayCurTime{0};
    Shared<int32_t> replaySeekTarget{0};
    Shared<int32_t> replaySeekPending{0};
    Shared<int32_t> replaySeekPaused{0};
    PacingRecord pacing;
};

// The camera's motion regions and what it last reported about them.
struct MotionState {
    MdRegionTable mdRegions = {};
    std::mutex mdLock;  // guards mdRegions: camera replies, the event thread and the overlay share it
    Shared<uint32_t> mdTicks[16] = {};
    Shared<int32_t> showMdRegion{0};
    Shared<uint32_t> mdState{0};
    Shared<int32_t> mdEnabled{0};
};

// What arrived and how fast: written by the receivers, read by the meter and the host.
struct Counters {
    Shared<uint32_t> byteCount{0};
    Shared<int32_t> measuredKbps{0};
    Shared<uint32_t> frameCount{0};
    Shared<int32_t> measuredFps{0};
    Shared<int32_t> jitterFrames{0};
    Shared<int32_t> queuedFrames{0};
    Shared<uint32_t> lastAudioTick{0};  // when the last sound packet arrived, for loss reasons
};

// Recordings and snapshots the host asked for.
struct RecordRequests {
    char recordPath[256] = {};
    char snapshotPath[256] = {};
    char alarmRecordPath[256] = {};
    Shared<uint32_t> recordStartTick{0};
    Shared<int32_t> recordDurationMs{0};
    Shared<uint32_t> alarmRecordStartTick{0};
    Shared<int32_t> alarmRecordDurationMs{0};
};

// One per client. Starts with a copy of the host's client record; the workers keep a plain
// back-pointer to it. A unit that needs one part only takes that part.
struct ClientHandle : CameraEndpoint,
                      StreamInfo,
                      ViewState,
                      ReplayControl,
                      MotionState,
                      Counters,
                      RecordRequests {
    uint32_t notifyWnd = 0;
    uint32_t notifyMsg = 0;
    int32_t userData = 0;
    uint32_t self = 0;  // the handle value given to the host
    // Where this client's notifications go; none until the api connects it.
    Notifier* notifier = nullptr;
    Shared<int32_t> state{0};
    int32_t isFile = 0;
    char filePath[260] = {};
    Shared<int32_t> audioOn{0};
    Shared<int32_t> audioPlayerClosed{0};

    CIConduit* videoConduit = nullptr;
    CIConduit* audioConduit = nullptr;
    CAVSource* source = nullptr;
    CAVSound* sound = nullptr;
    CBitRate* bitRate = nullptr;
    std::atomic<CTalk2VS*> talk{nullptr};
    LastError lastError;
};

// Records why something of this client failed, and tells the host's log (warning, with the
// handle). The one place every failure of a client goes through; `line` never holds a password.
void ReportFailure(ClientHandle* client, int32_t code, const std::string& line);
// The same for calls that have no client to keep it: the calling thread's store for handle 0.
void ReportThreadFailure(int32_t code, const std::string& line);
// How many failures the calling thread recorded so far: a call that fails can tell whether one of
// its steps already gave a more precise reason.
uint64_t ThreadFailureCount();
// What ReportThreadFailure last stored on the calling thread.
const LastError& ThreadLastError();

}  // namespace kavro
