/*
 * Shows decoded pictures in an X11 window: PictureScaler converts and scales each one straight
 * into the window-sized picture surface, at the area FitPicture picks, the draw callback paints
 * overlays, and X11Display shows the result. Every public method takes lock_, and Draw and Refresh
 * call Create and Present while already holding it. ready_ falls when the window, picture size or
 * scaling changes, WindowAsBuilt fails or a show fails; Draw then rebuilds anew, while Refresh
 * rebuilds keeping the last picture, copied into kept_ and rescaled.
 */
#include "display/X11Presenter.h"

#include <algorithm>
#include <cstring>

#include "client/ClientHandle.h"

namespace kavro {

namespace {

// The window visual's layout as a surface format; only little-endian true colour is written.
int32_t SurfaceFormatOf(const X11WindowInfo& i) {
    // A visual not matched here yields kFormatNone, for which Draw writes no pixels but still
    // presents.
    if (!i.littleEndian) return kFormatNone;
    if (i.bitsPerPixel == 32 && i.redMask == 0xFF0000 && i.blueMask == 0xFF) return kFormatRGB32;
    if (i.bitsPerPixel == 24 && i.redMask == 0xFF0000 && i.blueMask == 0xFF) return kFormatRGB24;
    // 16-bit layouts are told apart by the red mask alone: 0xF800 is 5-6-5, 0x7C00 is 5-5-5.
    if (i.bitsPerPixel == 16 && i.redMask == 0xF800) return kFormatRGB565;
    if (i.bitsPerPixel == 16 && i.redMask == 0x7C00) return kFormatRGB555;
    return kFormatNone;
}

PackedPixels PackedOf(int32_t format) {
    switch (format) {
        // On little-endian, 0xFF0000 red with 0xFF blue puts blue in the lowest byte, hence the
        // BGR byte orders.
        case kFormatRGB24:
            return PackedPixels::kBGR24;
        case kFormatRGB565:
            return PackedPixels::kRGB565;
        case kFormatRGB555:
            return PackedPixels::kRGB555;
        default:
            return PackedPixels::kBGR0;
    }
}

template <typename Pixel>
void MirrorRow(uint8_t* row, int32_t width) {
    Pixel* p = reinterpret_cast<Pixel*>(row);
    std::reverse(p, p + width);
}

}  // namespace

OverlayArea FitPicture(int32_t pw, int32_t ph, int32_t ww, int32_t wh, int32_t mode) {
    OverlayArea a{0, 0, ww, wh};
    if (mode != kScalingKeepAspect || pw <= 0 || ph <= 0 || ww <= 0 || wh <= 0) return a;
    // Rounded to the nearest pixel; 64-bit products, since sides go up to 8192.
    if (int64_t(ww) * ph > int64_t(wh) * pw) {
        // Window 1000 x 600, picture 704 x 576: 1000*576 > 600*704, so width = (600*704*2 + 576) /
        // 1152 = 733 and x = (1000 - 733) / 2 = 133.
        a.width = std::max<int32_t>(1, int32_t((int64_t(wh) * pw * 2 + ph) / (2 * ph)));
        a.x = (ww - a.width) / 2;
    } else {
        a.height = std::max<int32_t>(1, int32_t((int64_t(ww) * ph * 2 + pw) / (2 * pw)));
        a.y = (wh - a.height) / 2;
    }
    return a;
}

void MirrorRows(uint8_t* pixels, int32_t pitch, int32_t width, int32_t height, int32_t bpp) {
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* row = pixels + size_t(r) * size_t(pitch);
        if (bpp == 4) {
            MirrorRow<uint32_t>(row, width);
        } else if (bpp == 2) {
            MirrorRow<uint16_t>(row, width);
        } else {
            // Other sizes, such as 3-byte pixels, swap whole pixels from both ends toward the
            // middle.
            for (int32_t i = 0, j = width - 1; i < j; ++i, --j)
                std::swap_ranges(row + size_t(i) * bpp, row + size_t(i + 1) * bpp, row + size_t(j) * bpp);
        }
    }
}

X11Presenter::X11Presenter() { lock_.Init(); }

X11Presenter::~X11Presenter() {
    JMutexAutoLock g(lock_);
    ReleaseSurfaces(true);
    display_.Close();
}

bool X11Presenter::Open() {
    JMutexAutoLock g(lock_);
    return display_.Open();
}

void X11Presenter::Attach(ViewState* view, PresenterDrawCallback callback, void* context) {
    JMutexAutoLock g(lock_);
    view_ = view;
    drawCallback_ = callback;
    drawContext_ = context;
}

int32_t X11Presenter::ScalingOfClient() const {
    // Only keep-aspect is passed through; any other value, or no view yet, counts as stretch, so
    // Draw compares just these two modes.
    return view_ && view_->scaling.load() == kScalingKeepAspect ? kScalingKeepAspect : kScalingStretch;
}

void X11Presenter::ReleaseSurfaces(bool all) {
    JMutexAutoLock g(lock_);
    if (all) {
        display_.ReleasePictureSurface();
        // The format and pictureFilled_ belong to the picture surface, so they are forgotten with
        // it.
        videoFormat_ = kFormatNone;
        pictureFilled_ = false;
    }
    display_.ReleaseBackBuffer();
    backWidth_ = backHeight_ = 0;
}

bool X11Presenter::Create(int32_t width, int32_t height, uint32_t window, bool recreateVideo) {
    JMutexAutoLock g(lock_);
    // The images are window-sized: keeping the picture means keeping a copy of its pixels to
    // scale into the new ones.
    const uint8_t* last = recreateVideo ? nullptr : display_.LastPicture();
    // Copied before anything is released: ReleaseSurfaces below frees the surface that `last`
    // points into, and area_ is recomputed.
    const OverlayArea keptArea = area_;
    const int32_t keptFormat = videoFormat_, keptPitch = display_.PicturePitch();
    const bool keep = last && keptFormat != kFormatNone && keptArea.width > 0 && keptArea.height > 0;
    if (keep) {
        // Only the picture's area is kept, packed row after row without the surface's pitch.
        const size_t rowBytes = size_t(keptArea.width) * size_t(BytesPerPixel(keptFormat));
        kept_.resize(rowBytes * size_t(keptArea.height));
        for (int32_t r = 0; r < keptArea.height; ++r)
            std::memcpy(kept_.data() + size_t(r) * rowBytes,
                        last + size_t(keptArea.y + r) * size_t(keptPitch) +
                            size_t(keptArea.x) * size_t(BytesPerPixel(keptFormat)),
                        rowBytes);
    }
    ReleaseSurfaces(true);
    // Each failure from here on returns with the surfaces released; Draw and Refresh turn false
    // into ready_ = false.
    if (window == 0 || width <= 0 || height <= 0) return false;
    if (width > PixelConverter::kMaxSide || height > PixelConverter::kMaxSide) return false;
    // A connection the server dropped is made again rather than left dead for good.
    if (display_.IsLost()) display_.Close();
    if (!display_.Open()) return false;
    window_ = window;
    pictureWidth_ = width;
    pictureHeight_ = height;
    scaling_ = ScalingOfClient();

    // Followed first, measured second: a change after the measurement is not missed.
    X11WindowInfo info;
    if (!display_.WatchWindow(window, 0, 0) || !display_.QueryWindow(window, &info) || info.width <= 0 ||
        info.height <= 0)
        return false;
    display_.WatchWindow(window, info.width, info.height);
    backWidth_ = info.width;
    backHeight_ = info.height;
    if (view_) {
        view_->wndWidth = info.width;
        view_->wndHeight = info.height;
    }
    if (!display_.CreateBackBuffer(window, info.width, info.height)) return false;
    if (!display_.CreatePictureSurface(window, info.width, info.height)) return false;
    // Taken from the window's visual; kFormatNone still counts as a successful build.
    videoFormat_ = SurfaceFormatOf(info);
    area_ = FitPicture(width, height, info.width, info.height, scaling_);
    display_.SetPictureArea(area_.x, area_.y, area_.width, area_.height);
    // Kept pixels are usable only in the same format; they are scaled from the old area to the new
    // one, and pictureFilled_ makes the next Present show them as a new picture.
    if (keep && keptFormat == videoFormat_) {
        const int32_t bpp = BytesPerPixel(videoFormat_);
        uint8_t* dst = display_.NextPicture();
        if (dst)
            pictureFilled_ = scaler_.Rescale(
                PackedOf(videoFormat_), kept_.data(), keptArea.width * bpp, keptArea.width, keptArea.height,
                dst + size_t(area_.y) * size_t(display_.PicturePitch()) + size_t(area_.x) * size_t(bpp),
                display_.PicturePitch(), area_.width, area_.height);
    }
    return true;
}

void X11Presenter::Draw(uint32_t window, const DecodedPicture& picture, bool rotate180) {
    JMutexAutoLock g(lock_);
    // Any change from what the surfaces were built for forces a rebuild; recreateVideo true drops
    // the old picture since a new one follows.
    if (ready_ && (window != window_ || picture.width != pictureWidth_ || picture.height != pictureHeight_ ||
                   ScalingOfClient() != scaling_ || !display_.WindowAsBuilt()))
        ready_ = false;
    if (!ready_) {
        ready_ = Create(picture.width, picture.height, window, true);
        if (!ready_) return;
    }
    uint8_t* dst = display_.NextPicture();
    if (!dst) {
        ready_ = false;
        return;
    }
    // Set before scaling, so Present shows a new image rather than the last one again.
    pictureFilled_ = true;
    if (videoFormat_ != kFormatNone) {
        // A turn by 180 degrees is a flip plus a mirror; a flip on top of it leaves the mirror.
        const bool flip = (view_ && view_->verticalFlip.load() != 0) != rotate180;
        const int32_t bpp = BytesPerPixel(videoFormat_), pitch = display_.PicturePitch();
        uint8_t* at = dst + size_t(area_.y) * size_t(pitch) + size_t(area_.x) * size_t(bpp);
        if (!scaler_.Scale(picture, PackedOf(videoFormat_), at, pitch, area_.width, area_.height, flip))
            return;
        // Example: rotate180 with verticalFlip off scales flipped, then mirrors each row, which
        // together make the turn.
        if (rotate180) MirrorRows(at, pitch, area_.width, area_.height, bpp);
    }
    Present();
}

bool X11Presenter::Present() {
    JMutexAutoLock g(lock_);
    if (!display_.HasBackBuffer() || !display_.HasPictureSurface()) return false;
    // Nothing new was drawn: the last picture is shown again, which needs one to exist.
    const bool again = !pictureFilled_;
    if (again && !display_.LastPicture()) return false;
    // Overlays are painted on every show, repeats included, before pictureFilled_ is consumed.
    if (drawCallback_) {
        if (IOverlayCanvas* canvas = display_.Canvas()) drawCallback_(canvas, drawContext_);
    }
    pictureFilled_ = false;
    // A failed show clears ready_, so the next Draw or Refresh rebuilds.
    if (!display_.ShowPicture(window_, again)) {
        ready_ = false;
        return false;
    }
    return true;
}

int32_t X11Presenter::Refresh() {
    JMutexAutoLock g(lock_);
    // 0 only when there is nothing to show; every later path returns 1, failures included.
    if (!display_.HasBackBuffer() || !display_.HasPictureSurface() || !display_.LastPicture()) return 0;
    // The host asks rarely: a round trip to measure the window costs nothing that matters here.
    X11WindowInfo info;
    const bool asBuilt = display_.WindowAsBuilt();
    if (!display_.QueryWindow(window_, &info)) {
        ready_ = false;
        return 1;
    }
    // A resize, a window not as built or a pending rebuild (SetWindow, a failed show) is rebuilt
    // at the measured size with recreateVideo false, carrying the last picture over.
    if (!asBuilt || !ready_ || info.width != backWidth_ || info.height != backHeight_) {
        ready_ = Create(pictureWidth_, pictureHeight_, window_, false);
        if (!ready_) return 1;
    }
    Present();
    return 1;
}

void X11Presenter::SetWindow(uint32_t window) {
    JMutexAutoLock g(lock_);
    // Only recorded: the surfaces stay until the next Draw or Refresh rebuilds them for this
    // window.
    window_ = window;
    ready_ = false;
}

bool X11Presenter::IsReady() const {
    JMutexAutoLock g(lock_);
    return ready_;
}

void X11Presenter::Finish() {
    JMutexAutoLock g(lock_);
    display_.Finish();
}

int32_t X11Presenter::VideoFormat() const {
    JMutexAutoLock g(lock_);
    return videoFormat_;
}

bool X11Presenter::UsesSharedMemory() const {
    JMutexAutoLock g(lock_);
    return display_.UsesSharedMemory();
}

}  // namespace kavro
