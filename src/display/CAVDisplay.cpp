/*
 * Runs one client's display thread. It reads encoded video from the client's conduit, decodes it
 * as an H.264/H.265 stream or as whole JPEG frames, and draws each picture into the client's
 * window through a presenter. It also saves a snapshot of a picture when one has been requested.
 * Host threads change shared ClientHandle fields such as viewOn, videoWnd, rotate180, fps, jitter
 * and the replay pause, step and seek flags, and the loops reread these on every pass. A snapshot
 * request reaches the thread through snapshotRequested and snapshotPath under the lock.
 * StopAndWait raises stopRequested, joins the thread and then releases the decoders; ResetDecoder
 * clears the flag again so the display can run once more.
 */
#include "display/CAVDisplay.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "client/ClientHandle.h"
#include "codec/DecoderLocks.h"
#include "codec/H264Decoder.h"
#include "codec/H265Decoder.h"
#include "codec/MjpegDecoder.h"
#include "conduit/CIConduit.h"
#include "display/Overlay.h"
#include "display/Pacing.h"
#include "display/VideoPresenter.h"
#include "platform/Log.h"
#include "platform/Tick.h"
#include "platform/WholeFile.h"
#include "platform/X11Display.h"
#include "record/Snapshot.h"
#include "source/CAVSource.h"
#include "source/SdpParser.h"

namespace kavro {

namespace {

constexpr char kNotAFile[] = "exists and is not a regular file; left as it is";
constexpr int kH264ChunkSize = 16384;
// The limit on one JPEG frame, used as the size of the frame buffer and of each read into it.
constexpr int kJpegFrameSize = 0x100000;
// A replay reads the stream in pieces of this size, with no regard for frame boundaries.
constexpr int kReplayPieceSize = 1024;
constexpr uint32_t kReadTimeoutMs = 60;
// Longest single sleep of the loops, so that a stop request is seen quickly.
constexpr uint32_t kSleepSliceMs = 10;
constexpr uint32_t kFrameWaitMs = 20;

}  // namespace

// Deriving from PaceClock lets Pace use this object's Now and Sleep, so pacing waits also end on a
// stop request.
struct CAVDisplay::Impl : PaceClock {
    // The decoder's planes are read-only (later pictures are predicted from them): turn a copy.
    // Only a snapshot needs the turned picture itself; the window gets it turned by the presenter,
    // in the pass that scales it, at the window's size.
    std::vector<uint8_t> rotated;
    // Returns the input unchanged when a size or plane is missing. Otherwise it packs the planes
    // tightly into the reused buffer. For a 5×3 picture, cw is 3 and ch is 2, so y starts at 0, u
    // at 15 and v at 21, in a 27-byte buffer. The result points into `rotated` and stays valid
    // only until the next call.
    DecodedPicture RotatedCopy(const DecodedPicture& in) {
        DecodedPicture out = in;
        // Chroma of odd sizes has the extra column and row that readers of the picture expect.
        const int32_t cw = (in.width + 1) / 2, ch = (in.height + 1) / 2;
        const size_t ySize = size_t(in.width) * size_t(in.height), cSize = size_t(cw) * size_t(ch);
        if (in.width <= 0 || in.height <= 0 || !in.y || !in.u || !in.v) return in;
        // The buffer only grows, so pictures of the same size allocate nothing more.
        if (rotated.size() < ySize + 2 * cSize) rotated.resize(ySize + 2 * cSize);
        out.y = rotated.data();
        out.u = out.y + ySize;
        out.v = out.u + cSize;
        out.yStride = in.width;
        out.uvStride = cw;
        for (int32_t r = 0; r < in.height; ++r)
            std::memcpy(out.y + size_t(r) * out.yStride, in.y + size_t(r) * in.yStride, size_t(in.width));
        for (int32_t r = 0; r < ch; ++r) {
            std::memcpy(out.u + size_t(r) * out.uvStride, in.u + size_t(r) * in.uvStride, size_t(cw));
            std::memcpy(out.v + size_t(r) * out.uvStride, in.v + size_t(r) * in.uvStride, size_t(cw));
        }
        Rotate180(out);
        return out;
    }

    // The JMutex has to be initialised before TakeRequest or RequestSnapshot lock it.
    explicit Impl(CAVDisplay* o) : owner(o), presenter(MakeVideoPresenter()) { lock.Init(); }

    CAVDisplay* owner;
    ClientHandle* client = nullptr;
    CIConduit* conduit = nullptr;
    CAVSource* source = nullptr;
    H264Decoder* h264 = nullptr;
    H265Decoder* h265 = nullptr;  // instead of h264 for H.265 streams
    MjpegDecoder* mjpeg = nullptr;
    std::unique_ptr<VideoPresenter> presenter;
    // An atomic flag lets TakeRequest skip the lock on the common path where no snapshot has been
    // requested.
    std::atomic<int32_t> snapshotRequested{0};
    JMutex lock;  // snapshotRequested and the client's snapshotPath
    uint8_t h264Chunk[kH264ChunkSize];
    std::unique_ptr<uint8_t[]> jpegFrame;  // lives as long as a JPEG decoder is wanted

    // Window measuring for host threads and decoder creation; its own server connection.
    std::mutex measureLock;
    // The display is opened on first use and opened again once it reports being lost. A failed
    // open leaves the last measured size in place, and the next call tries again.
    std::unique_ptr<X11Display> measureDisplay;

    bool Stopping() const { return owner->stopRequested.load() != 0; }

    uint32_t Now() override { return GetTick(); }
    // Sleeps in short slices and gives up once a stop is requested.
    void Sleep(uint32_t ms) override {
        // For example, Sleep(35) runs as slices of 10, 10, 10 and 5 ms, and a stop request between
        // slices ends it early.
        while (ms > 0 && !Stopping()) {
            const uint32_t slice = std::min(ms, kSleepSliceMs);
            SleepMs(slice);
            ms -= slice;
        }
    }

    static int DrawCallback(IOverlayCanvas* canvas, void* context) {
        // The context is the Impl that Attach handed to the presenter along with this callback.
        Impl* self = static_cast<Impl*>(context);
        const bool recording = self->source && self->source->IsRecording();
        return DrawOverlay(canvas, self->client, recording, GetTick());
    }

    void MeasureWindow(uint32_t wnd) {
        if (wnd == 0 || !client) return;
        std::lock_guard<std::mutex> g(measureLock);
        if (measureDisplay && measureDisplay->IsLost()) measureDisplay.reset();
        if (!measureDisplay) {
            std::unique_ptr<X11Display> d(new X11Display);
            if (!d->Open()) return;
            measureDisplay = std::move(d);
        }
        X11WindowInfo info;
        if (!measureDisplay->QueryWindow(wnd, &info)) return;
        // These sizes are what DrawOverlay uses as the window's width and height.
        client->wndWidth = info.width;
        client->wndHeight = info.height;
    }

    bool IsJpeg() const { return client && client->videoPayloadType.load() == KAVRO_VIDEO_JPEG; }

    bool IsH265() const { return client && client->videoPayloadType.load() == KAVRO_VIDEO_H265; }

    bool HasStreamDecoder() const { return h264 != nullptr || h265 != nullptr; }

    // Returns true at once if either stream decoder already exists. The payload type decides
    // between H.265 and H.264, and the window is measured only after the shared decoder lock has
    // been released.
    bool CreateH264() {
        if (HasStreamDecoder()) return true;
        const H264DecCreateRecord rec = MakeH264DecCreateRecord(
            client->videoWidth.load(), client->videoHeight.load(), client->streamBitRate.load());
        {
            std::lock_guard<std::mutex> g(H264DecoderLock());
            if (IsH265())
                h265 = HiH265DecCreate(&rec);
            else
                h264 = Hi264DecCreate(&rec);
        }
        MeasureWindow(client->videoWnd.load());
        return HasStreamDecoder();
    }

    int32_t DecodeStream(const uint8_t* data, uint32_t length, DecodedPicture* picture, uint32_t flags) {
        // The caller must make sure a decoder exists. Calling with null data and length 0 is how
        // further pictures are drained out of the decoder.
        if (h265) return HiH265DecFrame(h265, data, length, 0, picture, flags);
        return Hi264DecFrame(h264, data, length, 0, picture, flags);
    }

    bool CreateJpegOnly() {
        if (mjpeg) return true;
        const MjpegDecCreateRecord rec =
            MakeMjpegDecCreateRecord(client->videoWidth.load(), client->videoHeight.load());
        std::lock_guard<std::mutex> g(JpegDecoderLock());
        mjpeg = HiMJPEGDecCreate(&rec);
        return mjpeg != nullptr;
    }

    void DestroyH264() {
        if (!HasStreamDecoder()) return;
        std::lock_guard<std::mutex> g(H264DecoderLock());
        Hi264DecDestroy(h264);
        h264 = nullptr;
        HiH265DecDestroy(h265);
        h265 = nullptr;
    }

    void DestroyJpegOnly() {
        if (!mjpeg) return;
        std::lock_guard<std::mutex> g(JpegDecoderLock());
        HiMJPEGDecDestroy(mjpeg);
        mjpeg = nullptr;
    }

    // Returns 1 or 0. For JPEG, the frame buffer is allocated first without throwing, and a failed
    // allocation returns 0 before any decoder is made.
    int CreateDecoder() {
        if (!client) return 0;
        if (IsJpeg()) {
            if (!jpegFrame) jpegFrame.reset(new (std::nothrow) uint8_t[kJpegFrameSize]);
            if (!jpegFrame) return 0;
            return CreateJpegOnly() ? 1 : 0;
        }
        return CreateH264() ? 1 : 0;
    }

    void ReleaseDecoder() {
        DestroyH264();
        DestroyJpegOnly();
        // JpegLoop allocates the buffer again if it finds it released.
        jpegFrame.reset();
    }

    // Takes the pending snapshot request, if any: copies the path out and clears the request.
    bool TakeRequest(char (&path)[kSnapshotPathSize]) {
        // The flag is checked again under the lock, because RequestSnapshot writes both the path
        // and the flag while holding it.
        if (!snapshotRequested.load() || !client) return false;
        JMutexAutoLock g(lock);
        if (!snapshotRequested.load()) return false;
        snapshotRequested = 0;
        const size_t n = strnlen(client->snapshotPath, sizeof client->snapshotPath);
        // A path is cut to fit the caller's buffer, keeping room for the terminator.
        const size_t m = std::min(n, sizeof path - 1);
        memcpy(path, client->snapshotPath, m);
        path[m] = '\0';
        return true;
    }

    void SnapshotPicture(const DecodedPicture& picture, bool rotate180) {
        char path[kSnapshotPathSize];
        if (!TakeRequest(path)) return;
        // errno is cleared so that SnapshotFailed can tell a system error from an encoding
        // failure, which leaves errno at 0.
        errno = 0;
        if (!TakeSnapshot(path, rotate180 ? RotatedCopy(picture) : picture)) SnapshotFailed(path, errno);
    }

    void SnapshotFrame(const uint8_t* frame, int n) {
        char path[kSnapshotPathSize];
        if (!TakeRequest(path)) return;
        errno = 0;
        // An empty frame is reported as a failure without any attempt to write it.
        if (n <= 0 || !TakeFrameSnapshot(path, frame, static_cast<size_t>(n))) SnapshotFailed(path, errno);
    }

    // The host learns of a snapshot only through the file; without this it could not tell why
    // none appeared.
    void SnapshotFailed(const char* path, int error) {
        // Something else may have taken the path since the request.
        const bool notAFile = KindOfPath(path) == PathKind::kOther;
        ReportFailure(client, KAVRO_ERR_FILE,
                      std::string("snapshot ") + path + ": " +
                          (notAFile     ? std::string(kNotAFile)
                           : error != 0 ? ErrorText(error)
                                        : std::string("the picture could not be encoded")));
    }

    // Draws when the view is on. displayBusy goes up before viewOn is looked at, so that a host
    // thread that clears viewOn and then sees displayBusy at 0 knows no drawing can follow.
    void Present(const DecodedPicture& picture, bool rotate180) {
        client->displayBusy = 1;
        if (client->viewOn.load() == 1) {
            const uint32_t wnd = client->videoWnd.load();
            if (wnd != 0) presenter->Draw(wnd, picture, rotate180);
        }
        client->displayBusy = 0;
    }

    // Replay: holds while paused, one picture per step request. `snapshot` serves a request
    // from the picture on screen meanwhile.
    template <typename Snapshot>
    void PauseHandling(Snapshot snapshot) {
        // In mode 1 the loop holds until the pause ends. If a seek was made while paused, it waits
        // up to ten 100 ms slices for the seek to finish and then leaves so the new position gets
        // shown. Mode 2 leaves after one step request.
        bool waited = false;
        while (client->replayPause.load() == 1 && !Stopping()) {
            waited = true;
            if (client->replaySeekPaused.load()) {
                client->replaySeekPaused = 0;
                for (int i = 0; i < 10 && client->replaySeekPending.load() && !Stopping(); ++i) Sleep(100);
                break;
            }
            snapshot();
            Sleep(100);
        }
        while (client->replayPause.load() == 2 && !Stopping()) {
            waited = true;
            snapshot();
            Sleep(100);
            if (client->replayStep.load()) {
                client->replayStep = 0;
                break;
            }
        }
        if (waited) {
            // The time spent waiting is not made up afterwards.
            client->pacing.shown = 0;
            client->pacing.startMs = Now();
        }
    }

    void H264Loop();
    void JpegLoop();
};

void CAVDisplay::Impl::H264Loop() {
    // The clamped rate is written back so the host sees the rate actually used. For example, a
    // rate of 25 gives an interval of 40 ms.
    const int32_t fps = ClampLiveFps(client->fps.load());
    client->fps = fps;
    client->jitterFrames = 0;
    const uint32_t interval = static_cast<uint32_t>(1000 / fps);
    LiveQueueState queue;
    uint32_t count = 0;
    // base and count form the timing baseline for live pacing; last is when the last picture was
    // presented.
    uint32_t base = GetTick();
    uint32_t last = 0;

    while (!Stopping()) {
        const bool live = client->isFile == 0;
        int n = 0;
        if (live) {
            const int32_t queued = conduit ? conduit->GetFrameCount() : 0;
            client->queuedFrames = queued;
            const int32_t jitter = client->jitterFrames.load();
            // When too few frames are queued for the jitter setting, nothing is read on this pass.
            if (!LiveShouldRead(queued, jitter, queue)) {
                // Bounded, so a new jitter setting or a stop is seen soon.
                if (conduit)
                    conduit->WaitFrames(LiveFramesWanted(jitter, queue), kFrameWaitMs);
                else
                    SleepMs(kFrameWaitMs);
                continue;
            }
            if (conduit) n = conduit->ReadFrame(h264Chunk, kH264ChunkSize, nullptr, kReadTimeoutMs);
            queue.minQueue = 2;
        } else if (conduit) {
            n = conduit->Read(h264Chunk, kReplayPieceSize, nullptr, kReadTimeoutMs);
        }
        if (n <= 0) {
            Sleep(10);
            continue;
        }
        // With the view off, data is still read and then dropped. The decoder is destroyed, so it
        // is created again, with a resync, once the view returns.
        if (client->viewOn.load() != 1) {
            DestroyH264();
            client->displayBusy = 0;
            continue;
        }
        if (!HasStreamDecoder()) {
            // A new decoder restarts live timing from its first picture instead of catching up on
            // the time lost.
            queue.resync = 1;
            if (!CreateH264()) continue;
        }

        DecodedPicture picture;
        // A live read shorter than the buffer is the tail of a whole frame from the conduit.
        const uint32_t flags = live && n < kH264ChunkSize ? kH264DecEndOfPicture : 0;
        int32_t r = DecodeStream(h264Chunk, static_cast<uint32_t>(n), &picture, flags);
        // The decoder is drained until it asks for input. Any code that is not a picture also
        // continues with the draining call. kH264DecEnd, or a failed re-creation, ends the whole
        // loop and so the thread.
        for (;;) {
            if (r == kH264DecNeedInput) break;
            if (r == kH264DecEnd) return;
            if (r == kH264DecRecreate) {
                DestroyH264();
                if (!CreateH264()) return;
                break;
            }
            if (Stopping()) break;
            if (r == kH264DecPicture) {
                client->decodedWidth = picture.width;
                client->decodedHeight = picture.height;
                client->firstFrameShown = 1;
                // Read once, so that the window and a snapshot of this picture agree.
                const bool rotate = client->rotate180.load() != 0;
                if (live) {
                    const uint32_t now = GetTick();
                    if (queue.resync) {
                        // After a resync, the sleep is worked out from the time since the last
                        // picture and the excess that was queued. Then the baseline starts again.
                        const uint32_t sleep = LiveResyncSleepMs(now - last, queue.excess);
                        if (sleep) Sleep(sleep);
                        base = GetTick();
                        count = 0;
                        queue.resync = 0;
                    } else {
                        const int32_t wait = LiveWaitMs(interval, count, base, now);
                        // Waits shorter than 10 ms are skipped.
                        if (wait >= 10) Sleep(static_cast<uint32_t>(wait));
                    }
                    ++count;
                }
                last = GetTick();
                Present(picture, rotate);
                SnapshotPicture(picture, rotate);
                client->frameCount.fetch_add(1);
                // Only a replay pauses and is paced by replay speed; live pictures were already
                // timed above.
                if (!live) {
                    PauseHandling([&] { SnapshotPicture(picture, rotate); });
                    Pace(client->pacing, client->replaySpeed.load(), *this);
                }
            }
            r = DecodeStream(nullptr, 0, &picture, 0);
        }
    }
}

void CAVDisplay::Impl::JpegLoop() {
    // Replay pacing starts from the client's fps and the time the loop starts.
    client->pacing.fps = client->fps.load();
    client->pacing.startMs = Now();
    client->pacing.shown = 0;

    while (!Stopping()) {
        // Allocation is retried on each pass. While it keeps failing, n stays 0 and the loop only
        // sleeps.
        if (!jpegFrame) jpegFrame.reset(new (std::nothrow) uint8_t[kJpegFrameSize]);
        int framesLeft = 0;
        int n = 0;
        if (jpegFrame && conduit)
            n = conduit->ReadFrame(jpegFrame.get(), kJpegFrameSize, &framesLeft, kReadTimeoutMs);
        if (n <= 0) {
            Sleep(10);
            continue;
        }
        const bool live = client->isFile == 0;
        // Live: while more than one further frame waits, pictures follow at double rate.
        const int32_t speed = live ? (framesLeft > 1 ? 1 : 0) : client->replaySpeed.load();
        if (client->viewOn.load() != 1) {
            DestroyJpegOnly();
            client->displayBusy = 0;
            continue;
        }
        if (!mjpeg && !CreateJpegOnly()) continue;

        DecodedPicture picture;
        // A frame that does not decode to a picture is dropped without being shown, saved or
        // paced.
        if (HiMJPEGDecFrame(mjpeg, jpegFrame.get(), static_cast<uint32_t>(n), 0, &picture, 0) !=
            kMjpegDecPicture)
            continue;
        Present(picture, client->rotate180.load() != 0);
        // The received JPEG bytes are saved as they are, so rotate180 does not affect this
        // snapshot.
        SnapshotFrame(jpegFrame.get(), n);
        Pace(client->pacing, speed, *this);
        if (!live) PauseHandling([&] { SnapshotFrame(jpegFrame.get(), n); });
    }
}

CAVDisplay::CAVDisplay() : impl_(new Impl(this)) {}

CAVDisplay::~CAVDisplay() {
    // The thread is stopped and the decoders are released before the presenter it draws with is
    // destroyed.
    StopAndWait();
    impl_->presenter.reset();
}

// This must run before the thread starts, because Thread returns at once when there is no client.
// The conduit is taken from the client at this point.
void CAVDisplay::Attach(ClientHandle* client, CAVSource* source) {
    impl_->client = client;
    impl_->conduit = client ? client->videoConduit : nullptr;
    impl_->source = source;
    impl_->presenter->Attach(client, &Impl::DrawCallback, impl_.get());
}

int CAVDisplay::CreateDecoder() { return impl_->CreateDecoder(); }

void CAVDisplay::ReleaseDecoder() { impl_->ReleaseDecoder(); }

int CAVDisplay::ResetDecoder() {
    ReleaseDecoder();
    // Cleared so that a display stopped by StopAndWait can run its loop again.
    stopRequested = 0;
    return CreateDecoder();
}

void CAVDisplay::StopAndWait() {
    // The order matters: decoders are destroyed only after the thread that uses them has been
    // joined.
    stopRequested = 1;
    Join();
    ReleaseDecoder();
}

int CAVDisplay::RequestSnapshot(const char* path) {
    if (!impl_->client) return 0;
    errno = 0;
    if (!PrepareSnapshotPath(path)) {
        // errno is saved at once, because the calls that choose the message may change it.
        const int error = errno;
        if (path == nullptr || path[0] == '\0') {
            ReportFailure(impl_->client, KAVRO_ERR_FILE, "snapshot: no file name");
            return 0;
        }
        // The checks run from most to least specific: no name, then a name too long for the
        // buffer, then a path that is something other than a regular file, and otherwise a folder
        // that could not be created.
        const bool tooLong = strnlen(path, kSnapshotPathSize) >= kSnapshotPathSize;
        if (!tooLong && KindOfPath(path) == PathKind::kOther) {
            ReportFailure(impl_->client, KAVRO_ERR_FILE, std::string("snapshot ") + path + ": " + kNotAFile);
            return 0;
        }
        ReportFailure(impl_->client, KAVRO_ERR_FILE,
                      tooLong ? std::string("snapshot: file name longer than 255 characters")
                              : std::string("snapshot ") + path + ": cannot create its folder" +
                                    (error != 0 ? std::string(": ") + ErrorText(error) : std::string()));
        return 0;
    }
    // Path and flag are written under the lock, so TakeRequest never copies half a path.
    JMutexAutoLock g(impl_->lock);
    char* dst = impl_->client->snapshotPath;
    const size_t n = strnlen(path, sizeof impl_->client->snapshotPath);
    if (n >= sizeof impl_->client->snapshotPath) return 0;
    memcpy(dst, path, n + 1);
    impl_->snapshotRequested = 1;
    return 1;
}

void CAVDisplay::SetWindow(uint32_t wnd) {
    ClientHandle* client = impl_->client;
    if (!client) return;
    // The window is measured even when it is unchanged, since its size may have changed. Only a
    // new, non-zero window is passed to the presenter.
    if (wnd != 0) impl_->MeasureWindow(wnd);
    if (wnd == client->videoWnd.load()) return;
    client->videoWnd = wnd;
    if (wnd != 0) impl_->presenter->SetWindow(wnd);
}

int CAVDisplay::Refresh() { return impl_->presenter->Refresh(); }

void* CAVDisplay::Thread() {
    ThreadStarted();
    if (!impl_->client) return nullptr;
    // The codec is chosen once, when the thread starts, from the payload type.
    if (impl_->IsJpeg())
        impl_->JpegLoop();
    else
        impl_->H264Loop();
    return nullptr;
}

}  // namespace kavro
