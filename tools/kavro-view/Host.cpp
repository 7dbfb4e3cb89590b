/*
 * Drives the viewer tool: one library client per address, with a file replay placed first when one
 * is given. A poll loop on the main thread turns library notifications into printed lines, window
 * titles and an exit code, runs the --record and --snapshot tasks on the first camera, and hands
 * key and window events to Ui. Notifications arrive on another thread through OnNotification, are
 * queued under g_noteLock, and wake the loop through a non-blocking pipe that the signal handler
 * also writes. Run starts the library, opens the clients, loops until Finished says stop, then
 * Shutdown ends the recordings, waits briefly for late notes and closes every client before
 * KAVRO_Cleanup.
 */
#include "Host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

namespace kavroview {
namespace {

// Notifications arrive on the library's dispatcher thread; the main thread takes them from here.
// The pipe wakes the main loop's poll (and the signal handler uses it too).
struct Note {
    uint32_t handle;
    int32_t code;
    int32_t argument;
};
std::mutex g_noteLock;
std::deque<Note> g_notes;
// The pipe stays at -1 until Run creates it and is set back to -1 afterwards; Wake writes nothing
// while it is -1.
int g_wakePipe[2] = {-1, -1};
// Set only by the signal handler and read by Finished.
volatile sig_atomic_t g_signalled = 0;

void Wake() {
    if (g_wakePipe[1] >= 0) {
        char c = 1;
        // The write end is non-blocking, so a full pipe makes this fail instead of blocking the
        // caller.
        ssize_t r = write(g_wakePipe[1], &c, 1);  // a full pipe already wakes the loop
        (void)r;
    }
}

// Notes are copied under the lock so that the main thread handles them in arrival order; the
// return value is always 0.
int32_t OnNotification(uint32_t handle, int32_t code, int32_t argument, int32_t /*userValue*/) {
    {
        std::lock_guard<std::mutex> lock(g_noteLock);
        g_notes.push_back({handle, code, argument});
    }
    Wake();
    return 0;
}

// The handler neither locks nor allocates; it sets a flag and writes a single byte.
void OnSignal(int) {
    g_signalled = 1;
    Wake();
}

// Swapping out the whole queue keeps the lock short, so HandleNotification and the library calls
// it makes run without g_noteLock held.
std::deque<Note> TakeNotes() {
    std::lock_guard<std::mutex> lock(g_noteLock);
    std::deque<Note> out;
    out.swap(g_notes);
    return out;
}

// Because the read end is non-blocking, the loop stops as soon as the pipe is empty.
void DrainPipe() {
    char buf[64];
    while (read(g_wakePipe[0], buf, sizeof buf) > 0) {
    }
}

// -1 means the file does not exist (yet); CheckSnapshots relies on telling this apart from size 0.
long FileSize(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

// A JPEG file is whole once it ends with the end-of-image marker.
bool JpegComplete(const std::string& path, long size) {
    // Fewer than 4 bytes cannot hold both the FF D8 start marker and the FF D9 end marker.
    if (size < 4) return false;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char head[2] = {0, 0}, tail[2] = {0, 0};
    bool ok = fread(head, 1, 2, f) == 2 && fseek(f, size - 2, SEEK_SET) == 0 && fread(tail, 1, 2, f) == 2;
    fclose(f);
    return ok && head[0] == 0xFF && head[1] == 0xD8 && tail[0] == 0xFF && tail[1] == 0xD9;
}

long MsBetween(Clock::time_point a, Clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// A snapshot gives up after 15 s and is asked for again every 1.5 s while no file has appeared.
constexpr int kSnapshotTimeoutMs = 15000;
constexpr int kSnapshotRetryMs = 1500;
// Grace beyond --seconds before the tool stops a recording itself (the library's limit is checked
// only when media arrives).
constexpr int kRecordGraceMs = 5000;

}  // namespace

// Codes and arguments not listed here fall through to "notification code/argument".
std::string DescribeNotification(int32_t code, int32_t argument) {
    switch (code) {
        case KAVRO_CODE_CONNECTION:
            switch (argument) {
                case KAVRO_STATE_CONNECTED:
                    return "connected";
                case KAVRO_STATE_CONNECTING:
                    return "connecting";
                case KAVRO_STATE_ATTEMPT_FAILED:
                    return "connection attempt failed";
                case KAVRO_STATE_STREAM_LOST:
                    return "connection lost";
                case KAVRO_STATE_RETRYING:
                    return "reconnecting after the wait";
                case KAVRO_STATE_GAVE_UP:
                    return "gave up connecting";
            }
            break;
        case KAVRO_CODE_MOTION: {
            std::string regions;
            // The argument is a bit mask of regions 0 to 15; for example, 0x5 gives "motion in
            // regions 0,2", and 0 gives "motion ended".
            for (int i = 0; i < 16; ++i)
                if (static_cast<uint32_t>(argument) & (1u << i))
                    regions += (regions.empty() ? "" : ",") + std::to_string(i);
            return regions.empty() ? "motion ended" : "motion in regions " + regions;
        }
        case KAVRO_CODE_ALARM:
            return "alarm " + std::to_string(argument);
        case KAVRO_CODE_RECORD:
            switch (argument) {
                case KAVRO_RECORD_STARTED:
                    return "recording started";
                case KAVRO_RECORD_STOPPED:
                    return "recording stopped";
                case KAVRO_ALARM_RECORD_STARTED:
                    return "alarm recording started";
                case KAVRO_ALARM_RECORD_STOPPED:
                    return "alarm recording stopped";
                case KAVRO_RECORD_EXPIRED:
                    return "recording limit reached";
                case KAVRO_ALARM_RECORD_EXPIRED:
                    return "alarm recording limit reached";
            }
            break;
        case KAVRO_CODE_REPLAY_END:
            return "replay ended";
    }
    return "notification " + std::to_string(code) + "/" + std::to_string(argument);
}

Reason LastReason(KAVRO_HANDLE handle) {
    char text[512];
    Reason r;
    // The library fills text and returns the error code. Handle 0 asks for the error of a call
    // that produced no handle.
    r.code = KAVRO_ClientGetLastError(handle, text, sizeof text);
    r.text = text;
    return r;
}

// An empty string (for KAVRO_ERR_NONE or unknown codes) tells the callers to use their own
// fallback words.
std::string ReasonWords(int32_t code) {
    switch (code) {
        case KAVRO_ERR_ADDRESS:
            return "bad address";
        case KAVRO_ERR_RESOLVE:
            return "unknown host";
        case KAVRO_ERR_REFUSED:
            return "refused";
        case KAVRO_ERR_TIMEOUT:
            return "no answer";
        case KAVRO_ERR_AUTH:
            return "login rejected";
        case KAVRO_ERR_NOT_FOUND:
            return "not found";
        case KAVRO_ERR_UNSUPPORTED:
            return "not supported";
        case KAVRO_ERR_SERVER:
            return "refused by the server";
        case KAVRO_ERR_PROTOCOL:
            return "not understood";
        case KAVRO_ERR_STREAM_LOST:
            return "lost";
        case KAVRO_ERR_LOCAL:
            return "local failure";
        case KAVRO_ERR_FILE:
            return "file error";
        default:
            return "";
    }
}

namespace {

// Any level not listed prints as debug.
const char* LevelName(int32_t level) {
    switch (level) {
        case KAVRO_LOG_ERROR:
            return "error";
        case KAVRO_LOG_WARNING:
            return "warning";
        case KAVRO_LOG_INFO:
            return "info";
        default:
            return "debug";
    }
}

// --verbose: runs on the library's log thread; one fprintf per line keeps lines whole.
void PrintLibraryLog(int32_t level, KAVRO_HANDLE h, const char* message, void*) {
    // A handle of 0 marks a message not tied to any client.
    if (h != 0)
        std::fprintf(stderr, "kavro-view: [%s] client %u: %s\n", LevelName(level), h, message);
    else
        std::fprintf(stderr, "kavro-view: [%s] %s\n", LevelName(level), message);
}

}  // namespace

Host::Host(const Options& options) : options_(options), start_(Clock::now()) {}

void Host::Say(const std::string& line) {
    // The time printed is seconds since the Host was built, to one decimal place.
    double t = MsBetween(start_, Clock::now()) / 1000.0;
    std::printf("[%6.1f] %s\n", t, line.c_str());
    std::fflush(stdout);
}

void Host::Warn(const std::string& line) {
    // stdout is flushed first so that a warning appears after the lines printed before it when
    // both streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "kavro-view: %s\n", line.c_str());
}

// Only open cameras match, so late notes for a closed or reused handle are ignored.
int Host::FindCamera(uint32_t handle) const {
    for (size_t i = 0; i < cameras_.size(); ++i)
        if (cameras_[i].open && cameras_[i].handle == handle) return static_cast<int>(i);
    return -1;
}

int Host::OpenCount() const {
    int n = 0;
    for (const Camera& c : cameras_) n += c.open ? 1 : 0;
    return n;
}

// Characters other than letters, digits, '.' and '-' become '_'. For example, the label "cam:554"
// gives "cam_554-", then the local time as YYYYmmdd-HHMMSS, then the extension.
std::string Host::FileName(size_t i, const char* extension) const {
    std::string name;
    for (char c : cameras_[i].label) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-';
        name += plain ? c : '_';
    }
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string dir = options_.outDir;
    // An empty outDir leaves the name relative to the working directory.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + name + "-" + stamp + extension;
}

bool Host::OpenClients(Ui* ui) {
    // When a replay file is given it becomes cameras_[0], so the tasks and Finished's isFile check
    // apply to it.
    if (!options_.replayPath.empty()) {
        Camera c;
        c.label = options_.replayPath;
        c.isFile = true;
        cameras_.push_back(c);
    }
    for (const std::string& a : options_.addresses) {
        Camera c;
        c.label = a;
        cameras_.push_back(c);
    }
    // Windows are created before the clients so that each client can be given its window's id as
    // the video window.
    if (ui && !ui->CreateWindows(cameras_)) {
        Warn("cannot create the windows");
        return false;
    }
    for (size_t i = 0; i < cameras_.size(); ++i) {
        Camera& c = cameras_[i];
        if (c.isFile) {
            // A handle of 0 means failure.
            c.handle = KAVRO_OpenFile(c.label.c_str(), static_cast<uint32_t>(c.window), 0);
            if (!c.handle) {
                Warn("cannot replay '" + c.label + "': " + LastReason(0).text);
                return false;
            }
            c.open = true;
            // Replay audio is stopped when there is no window or when --mute is set.
            if (!ui || options_.mute) KAVRO_ClientStopAudio(c.handle);
            Say(c.label + ": replaying, " + std::to_string(KAVRO_ReplayTotalTime(c.handle)) + " s");
            continue;
        }
        KAVRO_CLIENT_RECORD rec;
        // The record is zeroed first, and each snprintf truncates to its field while always ending
        // it with a NUL.
        std::memset(&rec, 0, sizeof rec);
        rec.transport = options_.tcp ? 1 : 0;
        rec.viewOn = 1;
        rec.channel = static_cast<uint8_t>(options_.channel);
        rec.videoWnd = static_cast<uint32_t>(c.window);
        // The camera's index is passed as the client's user value.
        rec.userData = static_cast<int32_t>(i);
        std::snprintf(rec.address, sizeof rec.address, "%s", c.label.c_str());
        std::snprintf(rec.userName, sizeof rec.userName, "%s", options_.user.c_str());
        std::snprintf(rec.password, sizeof rec.password, "%s", options_.password.c_str());
        c.handle = KAVRO_ClientStart(&rec);
        if (!c.handle) {
            Warn("the library refused to start a client for '" + c.label + "': " + LastReason(0).text);
            return false;
        }
        c.open = true;
        // Over TCP the library announces every attempt (1/1); over UDP only the later ones (1/4).
        c.attempt = options_.tcp ? 0 : 1;
        c.status = "connecting (attempt 1)";
        if (ui && !options_.mute) KAVRO_ClientPlayAudio(c.handle);
        Say(c.label + ": client started (" + (options_.tcp ? "TCP" : "UDP") + ")");
    }
    // Tasks are armed only here; they start when camera 0 first reports that it is connected.
    if (!options_.recordPath.empty()) recordTask_ = Task::kWaiting;
    if (!options_.snapshotPath.empty()) snapshotTask_ = Task::kWaiting;
    return true;
}

void Host::HandleNotification(uint32_t handle, int32_t code, int32_t argument) {
    int index = FindCamera(handle);
    if (index < 0) return;  // a client already closed
    size_t i = static_cast<size_t>(index);
    Camera& c = cameras_[i];
    // ConnectionLine also updates c.status and c.attempt, so it must run for every connection
    // note.
    Say(c.label + ": " +
        (code == KAVRO_CODE_CONNECTION ? ConnectionLine(c, argument) : DescribeNotification(code, argument)));
    if (code == KAVRO_CODE_CONNECTION) {
        bool was = c.connected;
        // OnConnected runs on each change from not connected to connected, reconnects included;
        // the task states make sure each task starts only once.
        c.connected = argument == KAVRO_STATE_CONNECTED;
        if (c.connected && !was) OnConnected(i);
        if (argument == KAVRO_STATE_GAVE_UP) OnGaveUp(i);
    } else if (code == KAVRO_CODE_RECORD && argument == KAVRO_RECORD_STARTED) {
        c.recording = true;
        // Only camera 0 carries the --record task, and it advances only from kStarted to
        // kRecording, then to kDone.
        if (i == 0 && recordTask_ == Task::kStarted) recordTask_ = Task::kRecording;
    } else if (code == KAVRO_CODE_RECORD && argument == KAVRO_RECORD_STOPPED) {
        c.recording = false;
        if (i == 0 && recordTask_ == Task::kRecording) {
            recordTask_ = Task::kDone;
            Say(c.label + ": recording written: " + options_.recordPath + " (" +
                std::to_string(FileSize(options_.recordPath)) + " bytes)");
        }
    } else if (code == KAVRO_CODE_REPLAY_END) {
        c.ended = true;
    }
}

void Host::OnConnected(size_t i) {
    // The --record and --snapshot tasks concern only the first camera.
    if (i != 0) return;
    Camera& c = cameras_[0];
    if (recordTask_ == Task::kWaiting) {
        // A return of 1 means the library accepted the call. recordSeconds is handed on as the
        // library's own limit.
        if (KAVRO_ClientStartRecord(c.handle, options_.recordPath.c_str(), options_.recordSeconds) == 1) {
            recordTask_ = Task::kStarted;
            recordStarted_ = Clock::now();
        } else {
            recordTask_ = Task::kFailed;
            Warn("cannot record into '" + options_.recordPath + "': " + LastReason(c.handle).text);
            exitCode_ = kExitFailure;
        }
    }
    if (snapshotTask_ == Task::kWaiting) {
        snapshotTask_ = Task::kStarted;
        RequestSnapshot(0, options_.snapshotPath, true);
    }
}

std::string Host::ConnectionLine(Camera& c, int32_t argument) {
    std::string line = DescribeNotification(KAVRO_CODE_CONNECTION, argument);
    const Reason reason = LastReason(c.handle);
    // A reason is printed only when it differs from the last one shown, so an attempt that fails
    // the same way again adds no text.
    const bool newReason = reason.code != KAVRO_ERR_NONE && reason.text != c.shownReason;
    const std::string because = ReasonWords(reason.code) + " (" + reason.text + ")";
    switch (argument) {
        case KAVRO_STATE_CONNECTED:
            c.status = "connected";
            break;
        case KAVRO_STATE_CONNECTING:
            ++c.attempt;
            c.status = "connecting (attempt " + std::to_string(c.attempt) + ")";
            line += " (attempt " + std::to_string(c.attempt) + ")";
            break;
        case KAVRO_STATE_ATTEMPT_FAILED:
        case KAVRO_STATE_GAVE_UP:
            if (newReason) line += ": " + because;
            // For example, giving up after KAVRO_ERR_AUTH sets the status to "gave up: login
            // rejected". A code with no words gives "attempt failed".
            c.status = ReasonWords(reason.code);
            if (c.status.empty()) c.status = "attempt failed";
            if (argument == KAVRO_STATE_GAVE_UP) c.status = "gave up: " + c.status;
            break;
        case KAVRO_STATE_STREAM_LOST:
            if (newReason) line += ": " + reason.text;
            line += ", retrying in " + std::to_string(options_.retryIntervalSec) + " s";
            c.status = "lost, retrying in " + std::to_string(options_.retryIntervalSec) + " s";
            break;
        case KAVRO_STATE_RETRYING:
            // Over TCP a failed attempt is only followed by this one.
            if (newReason) line += ": " + because;
            // Over UDP a new attempt is counted here rather than on CONNECTING.
            if (!options_.tcp) {
                ++c.attempt;
                c.status = "connecting (attempt " + std::to_string(c.attempt) + ")";
            }
            break;
    }
    if (newReason && argument != 0 && argument != 1) c.shownReason = reason.text;
    return line;
}

// Each branch sets the exit code only while it is still kExitOk, so the first camera to fail
// decides it. The camera is then closed.
void Host::OnGaveUp(size_t i) {
    Camera& c = cameras_[i];
    const Reason reason = LastReason(c.handle);
    switch (reason.code) {
        case KAVRO_ERR_AUTH:
            Warn(c.label + ": login rejected (wrong user name or password?): " + reason.text);
            if (exitCode_ == kExitOk) exitCode_ = kExitRefused;
            CloseCamera(i);
            return;
        case KAVRO_ERR_NOT_FOUND:
        case KAVRO_ERR_UNSUPPORTED:
        case KAVRO_ERR_SERVER:
        case KAVRO_ERR_PROTOCOL:
            Warn(c.label + ": the camera refused: " + ReasonWords(reason.code) + ": " + reason.text);
            if (exitCode_ == kExitOk) exitCode_ = kExitRefused;
            CloseCamera(i);
            return;
        // With no reason recorded, the client is probed below instead.
        case KAVRO_ERR_NONE:
            break;
        default:
            Warn(c.label + ": cannot reach the camera, gave up: " + reason.text);
            if (exitCode_ == kExitOk) exitCode_ = kExitUnreachable;
            CloseCamera(i);
            return;
    }
    // No reason recorded (a library without them): a camera that still answers a harmless camera
    // command is there, so its refusal is most likely the login.
    uint8_t x = 0, y = 0, z = 0;
    // A return of 1 from this query counts as the camera answering.
    if (KAVRO_ClientGetVideoParam(c.handle, &x, &y, &z) == 1) {
        Warn(c.label +
             ": the camera answers but refused the video stream (wrong user name or password? "
             "no channel " +
             std::to_string(options_.channel) + "?)");
        if (exitCode_ == kExitOk) exitCode_ = kExitRefused;
    } else {
        Warn(c.label + ": cannot reach the camera, gave up");
        if (exitCode_ == kExitOk) exitCode_ = kExitUnreachable;
    }
    CloseCamera(i);
}

// The open flag makes a second call do nothing. Talk is stopped before the client is stopped, and
// the handle is then cleared so it no longer matches in FindCamera.
void Host::CloseCamera(size_t i) {
    Camera& c = cameras_[i];
    if (!c.open) return;
    c.open = false;
    if (c.talking) KAVRO_ClientStopTalk(c.handle);
    if (c.isFile)
        KAVRO_CloseFile(c.handle);
    else
        KAVRO_ClientStop(c.handle);
    c.handle = 0;
    c.connected = false;
    if (ui_ && c.window) ui_->DestroyWindow(c);
}

void Host::RequestSnapshot(size_t i, const std::string& path, bool isTask) {
    Camera& c = cameras_[i];
    // Removing the old file lets CheckSnapshots wait for a new file to appear instead of finding a
    // stale picture.
    unlink(path.c_str());  // the file is complete only once the new picture is in it
    if (KAVRO_ClientCapturePicture(c.handle, path.c_str()) != 1) {
        Warn(c.label + ": cannot take a snapshot: " + LastReason(c.handle).text);
        if (isTask) {
            snapshotTask_ = Task::kFailed;
            exitCode_ = kExitFailure;
        }
        return;
    }
    Clock::time_point now = Clock::now();
    // The deadline is 15 s from now, and lastSize starts at -1, so a file cannot count as done the
    // first time it is seen.
    snapshots_.push_back({i, path, isTask, now + std::chrono::milliseconds(kSnapshotTimeoutMs), now, -1});
}

void Host::CheckSnapshots(Clock::time_point now) {
    for (size_t k = 0; k < snapshots_.size();) {
        SnapshotWatch& w = snapshots_[k];
        Camera& c = cameras_[w.camera];
        long size = FileSize(w.path);
        // Done means the size is above 0, unchanged since the last check and the JPEG is complete.
        // A file still being written therefore needs at least two checks.
        bool done = size > 0 && size == w.lastSize && JpegComplete(w.path, size);
        // A snapshot fails once its deadline has passed or its camera has been closed.
        bool failed = !done && (now > w.deadline || !c.open);
        if (!done && !failed) {
            // The request is served with the next picture shown; ask again while none came.
            if (size < 0 && MsBetween(w.lastRequest, now) > kSnapshotRetryMs && c.open) {
                KAVRO_ClientCapturePicture(c.handle, w.path.c_str());
                w.lastRequest = now;
            }
            w.lastSize = size;
            ++k;
            continue;
        }
        if (done) {
            Say(c.label + ": snapshot written: " + w.path + " (" + std::to_string(size) + " bytes)");
        } else {
            Warn(c.label + ": no picture for the snapshot '" + w.path + "'");
            if (w.isTask) exitCode_ = kExitFailure;
        }
        if (w.isTask) snapshotTask_ = done ? Task::kDone : Task::kFailed;
        // k is not advanced here, because erasing moves the next watch into slot k.
        snapshots_.erase(snapshots_.begin() + static_cast<long>(k));
    }
}

void Host::CheckTasks(Clock::time_point now) {
    // The library checks its limit only when media arrives, so the tool stops the recording itself
    // once recordSeconds plus 5 s have passed.
    if ((recordTask_ == Task::kStarted || recordTask_ == Task::kRecording) && options_.recordSeconds > 0 &&
        MsBetween(recordStarted_, now) > options_.recordSeconds * 1000 + kRecordGraceMs && cameras_[0].open) {
        Say(cameras_[0].label + ": no media to end the recording, stopping it");
        // A failed stop counts as a task failure only while the library never reported that
        // recording began.
        if (KAVRO_ClientStopRecord(cameras_[0].handle) != 1 && recordTask_ == Task::kStarted) {
            recordTask_ = Task::kFailed;
            exitCode_ = kExitFailure;
        }
        recordStarted_ = now;  // ask once per grace period
    }
    CheckSnapshots(now);
}

// Order matters: a quit, a signal, no open clients or the end of --duration stop the loop even
// when windows are open.
bool Host::Finished(Clock::time_point now) {
    if (quit_ || g_signalled) return true;
    if (OpenCount() == 0) return true;
    if (options_.durationSec > 0 && MsBetween(start_, now) >= options_.durationSec * 1000L) {
        durationOver_ = true;
        return true;
    }
    if (ui_) return false;                       // windows stay until the user closes them
    // Without windows, a task failure ends the run at once.
    if (exitCode_ == kExitFailure) return true;  // a window stays until the user closes it
    if (cameras_[0].isFile) return cameras_[0].ended;
    bool hasTask = recordTask_ != Task::kNone || snapshotTask_ != Task::kNone;
    bool tasksDone = (recordTask_ == Task::kNone || recordTask_ == Task::kDone) &&
                     (snapshotTask_ == Task::kNone || snapshotTask_ == Task::kDone);
    // Without windows or --duration, the run ends once every armed task is done. With no task at
    // all it goes on until a signal arrives or every client has closed.
    return options_.durationSec == 0 && hasTask && tasksDone;
}

void Host::UpdateTitles(Ui* ui) {
    for (Camera& c : cameras_) {
        if (!c.open || !c.window) continue;
        std::string t = "kavro-view: " + c.label + "  ";
        if (c.isFile) {
            t += std::to_string(KAVRO_ReplayCurTime(c.handle)) + "/" +
                 std::to_string(KAVRO_ReplayTotalTime(c.handle)) + " s";
            if (c.paused) t += "  paused";
            if (c.speed != 0) t += "  speed " + std::string(c.speed > 0 ? "+" : "") + std::to_string(c.speed);
            if (c.ended) t += "  ended";
        } else if (c.connected) {
            int32_t kbps = 0, fps = 0;
            KAVRO_GetBitStreamInfo(c.handle, &kbps, &fps);
            t += std::to_string(kbps) + " kbit/s  " + std::to_string(fps) + " fps";
        } else {
            t += c.status.empty() ? "not connected" : c.status;
            // Between attempts the title says why the last one failed.
            const Reason reason = LastReason(c.handle);
            // rfind with position 0 is a starts-with test, so the last reason is added only while
            // the status begins with "connecting".
            if (c.status.rfind("connecting", 0) == 0 && reason.code != KAVRO_ERR_NONE)
                t += ", last: " + ReasonWords(reason.code);
        }
        if (c.recording) t += "  REC";
        if (c.talking) t += "  TALK";
        if (!c.viewOn) t += "  view off";
        ui->SetTitle(c, t);
    }
}

void Host::EverySecond(Ui* ui) {
    // Per-second lines are printed only when there are no windows; with windows the titles carry
    // the same figures.
    if (ui) return;
    for (Camera& c : cameras_) {
        if (!c.open) continue;
        if (c.isFile) {
            Say(c.label + ": time " + std::to_string(KAVRO_ReplayCurTime(c.handle)) + "/" +
                std::to_string(KAVRO_ReplayTotalTime(c.handle)) + " s");
        } else if (c.connected) {
            int32_t kbps = 0, fps = 0;
            if (KAVRO_GetBitStreamInfo(c.handle, &kbps, &fps) == 1)
                Say(c.label + ": " + std::to_string(kbps) + " kbit/s, " + std::to_string(fps) + " fps");
        }
    }
}

void Host::Shutdown(Ui* ui) {
    // Stop our recordings first so that their end is reported before the clients close.
    bool waitForStop = false;
    // waitForStop is set only for recordings whose stop the library accepted.
    for (Camera& c : cameras_)
        if (c.open && c.recording && KAVRO_ClientStopRecord(c.handle) == 1) waitForStop = true;
    // Notifications raised together (a record stop and its limit) may still be on their way.
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(waitForStop ? 1000 : 200);
    while (Clock::now() < until) {
        pollfd p{g_wakePipe[0], POLLIN, 0};
        poll(&p, 1, 100);
        DrainPipe();
        for (const Note& n : TakeNotes()) HandleNotification(n.handle, n.code, n.argument);
        bool recording = false;
        for (Camera& c : cameras_) recording = recording || (c.open && c.recording);
        // Once every recording reports that it stopped, the wait is cut to 200 ms more, for notes
        // that may follow the stop.
        if (waitForStop && !recording) {
            waitForStop = false;
            until = Clock::now() + std::chrono::milliseconds(200);
        }
    }
    for (size_t i = 0; i < cameras_.size(); ++i) {
        CloseCamera(i);
        if (ui && cameras_[i].window) ui->DestroyWindow(cameras_[i]);  // one never opened
    }
}

int Host::Run(Ui* ui) {
    // The pipe is created before the signal handlers are installed, so Wake always has somewhere
    // to write.
    if (pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Warn("cannot create a pipe");
        return kExitFailure;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The log callback is set before startup, so messages from KAVRO_Startup already reach stderr.
    if (options_.verbose) KAVRO_SetLogCallback(KAVRO_LOG_DEBUG, &PrintLibraryLog, nullptr);
    if (KAVRO_Startup(0, 0, OnNotification, 0) != 1) {
        Warn("the library did not start");
        return kExitFailure;
    }
    KAVRO_SetWaitTime(options_.connectTimeoutSec, options_.retries, options_.retryIntervalSec);
    ui_ = ui;
    const bool opened = OpenClients(ui);
    // If opening fails the loop is skipped, but Shutdown still closes whichever clients did open.
    if (!opened) exitCode_ = kExitFailure;

    Clock::time_point nextSecond = Clock::now() + std::chrono::seconds(1);
    Clock::time_point nextTitle = Clock::now();
    while (opened) {
        Clock::time_point now = Clock::now();
        if (Finished(now)) break;
        // Without a Ui, only the pipe is polled (count 1); the -1 entry is never passed.
        pollfd p[2] = {{g_wakePipe[0], POLLIN, 0}, {ui ? ui->Fd() : -1, POLLIN, 0}};
        // The wait is at most 200 ms, and shorter when the next per-second tick is due sooner.
        long wait = std::min<long>(200, std::max<long>(0, MsBetween(now, nextSecond)));
        poll(p, ui ? 2 : 1, static_cast<int>(wait));
        DrainPipe();
        for (const Note& n : TakeNotes()) HandleNotification(n.handle, n.code, n.argument);
        if (ui) ui->HandleEvents(*this);
        now = Clock::now();
        CheckTasks(now);
        if (now >= nextSecond) {
            nextSecond += std::chrono::seconds(1);
            // If the loop has fallen more than a second behind, the tick is set one second from
            // now instead of firing several times in a row.
            if (nextSecond < now) nextSecond = now + std::chrono::seconds(1);
            EverySecond(ui);
        }
        if (ui && now >= nextTitle) {
            nextTitle = now + std::chrono::milliseconds(250);
            UpdateTitles(ui);
        }
    }
    // A run stopped by --duration fails if a task was still in progress; waiting tasks and started
    // ones both count.
    if (durationOver_ && exitCode_ == kExitOk && !cameras_.empty()) {
        bool unfinished = recordTask_ == Task::kWaiting || recordTask_ == Task::kStarted ||
                          recordTask_ == Task::kRecording || snapshotTask_ == Task::kWaiting ||
                          snapshotTask_ == Task::kStarted;
        if (cameras_[0].isFile && !cameras_[0].ended && !ui) {
            Say(cameras_[0].label + ": stopped before the end (--duration)");
        }
        if (unfinished) {
            Warn("--duration ended before the --record/--snapshot tasks were done");
            exitCode_ = kExitFailure;
        }
    }
    Shutdown(ui);
    KAVRO_Cleanup();
    // The log callback is removed only after KAVRO_Cleanup, so messages during cleanup are still
    // printed.
    if (options_.verbose) KAVRO_SetLogCallback(KAVRO_LOG_DEBUG, nullptr, nullptr);
    close(g_wakePipe[0]);
    close(g_wakePipe[1]);
    g_wakePipe[0] = g_wakePipe[1] = -1;
    return exitCode_;
}

// --- key actions -----------------------------------------------------------------------------

void Host::ToggleRecord(size_t i) {
    Camera& c = cameras_[i];
    if (!c.open || c.isFile) return;
    // c.recording is cleared later, by the RECORD_STOPPED notification, not here.
    if (c.recording) {
        KAVRO_ClientStopRecord(c.handle);
        return;
    }
    std::string path = FileName(i, ".rec");
    // A recording started by key has no time limit (0) and goes to a file named by FileName with
    // ".rec".
    if (KAVRO_ClientStartRecord(c.handle, path.c_str(), 0) == 1)
        Say(c.label + ": recording into " + path);
    else
        Warn(c.label + ": cannot record into '" + path + "': " + LastReason(c.handle).text);
}

void Host::Snapshot(size_t i) {
    if (cameras_[i].open) RequestSnapshot(i, FileName(i, ".jpg"), false);
}

void Host::Ptz(size_t i, int32_t a, int32_t b) {
    Camera& c = cameras_[i];
    if (c.open && !c.isFile && KAVRO_ClientPTZCtrl(c.handle, a, b) != 1)
        Warn(c.label + ": the camera did not take the PTZ command: " + LastReason(c.handle).text);
}

void Host::ToggleTalk(size_t i) {
    Camera& c = cameras_[i];
    if (!c.open || c.isFile) return;
    if (c.talking) {
        KAVRO_ClientStopTalk(c.handle);
        c.talking = false;
        Say(c.label + ": talk off");
    } else if (KAVRO_ClientStartTalk(c.handle) == 1) {
        c.talking = true;
        Say(c.label + ": talk on");
    } else {
        Warn(c.label + ": talk did not start (camera or microphone)");
    }
}

void Host::ToggleView(size_t i) {
    Camera& c = cameras_[i];
    if (!c.open) return;
    c.viewOn = !c.viewOn;
    if (c.viewOn)
        KAVRO_ClientStartView(c.handle);
    else
        KAVRO_ClientStopView(c.handle);
}

void Host::ToggleRotate(size_t i) {
    Camera& c = cameras_[i];
    if (!c.open) return;
    c.rotated = !c.rotated;
    KAVRO_ClientRotate180(c.handle, c.rotated ? 1 : 0);
}

void Host::ToggleFlip(size_t i) {
    Camera& c = cameras_[i];
    if (!c.open) return;
    c.flipped = !c.flipped;
    KAVRO_ClientVerticalFlip(c.handle, c.flipped ? 1 : 0);
}

void Host::ToggleRegions(size_t i) {
    Camera& c = cameras_[i];
    if (!c.open || c.isFile) return;
    c.regionsShown = !c.regionsShown;
    // On: every region plus those with recent motion; off: nothing.
    KAVRO_ClientShowMDRegion(c.handle, c.regionsShown ? 3 : 0);
}

void Host::TogglePause(size_t i) {
    Camera& c = cameras_[i];
    if (!c.open || !c.isFile) return;
    c.paused = !c.paused;
    if (c.paused)
        KAVRO_ReplayPause(c.handle);
    else
        KAVRO_ReplayContinue(c.handle);
}

void Host::Step(size_t i) {
    Camera& c = cameras_[i];
    if (!c.open || !c.isFile) return;
    // A step always leaves replay paused, so the next pause key press resumes it.
    c.paused = true;
    KAVRO_ReplayStepByStep(c.handle);
}

void Host::Faster(size_t i) {
    Camera& c = cameras_[i];
    // c.speed moves only when the library accepts the change, so the title shows the steps
    // actually taken.
    if (c.open && c.isFile && KAVRO_SpeedFast(c.handle) == 1) ++c.speed;
}

void Host::Slower(size_t i) {
    Camera& c = cameras_[i];
    if (c.open && c.isFile && KAVRO_SpeedSlow(c.handle) == 1) --c.speed;
}

void Host::Seek(size_t i, int deltaSec) {
    Camera& c = cameras_[i];
    if (!c.open || !c.isFile) return;
    // Seeking back past the start clamps to 0. ended is cleared so that a replay can end again
    // after the seek.
    long target = static_cast<long>(KAVRO_ReplayCurTime(c.handle)) + deltaSec;
    if (target < 0) target = 0;
    KAVRO_ReplaySeek(c.handle, static_cast<uint32_t>(target));
    c.ended = false;
}

}  // namespace kavroview
