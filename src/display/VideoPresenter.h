#pragma once
#include <cstdint>
#include <memory>

#include "codec/DecodedPicture.h"
#include "display/Overlay.h"

namespace kavro {

struct ViewState;

// Overlay drawing the presenter runs on the window-sized back buffer before it reaches the
// window. Called inside the presenter's lock, on the thread that presents.
using PresenterDrawCallback = int (*)(IOverlayCanvas* canvas, void* context);

// Puts decoded pictures into the host's video window: the picture scaled to the window (filling
// it, or in its own proportions between black bars), overlays, one copy to the window. The display thread
// calls Draw; host threads call Refresh and SetWindow. Every operation takes the presenter's own recursive
// lock, so they may be called from any thread and from inside one another.
class VideoPresenter {
public:
    virtual ~VideoPresenter() = default;

    // The client's view, whose wndWidth/wndHeight are written and whose scaling and verticalFlip
    // are read, and the overlay drawing with its context. Called once before the first Draw.
    virtual void Attach(ViewState* view, PresenterDrawCallback callback, void* context) = 0;
    // Builds the surfaces for a picture of width x height in `window`; recreateVideo = false
    // keeps the picture surface (and the last picture in it).
    virtual bool Create(int32_t width, int32_t height, uint32_t window, bool recreateVideo) = 0;
    // Frees the surfaces; the picture surface only when `all`.
    virtual void ReleaseSurfaces(bool all) = 0;
    // The display thread's entry: converts the picture and presents it, building what is missing;
    // rotate180 shows it turned by 180 degrees.
    virtual void Draw(uint32_t window, const DecodedPicture& picture, bool rotate180) = 0;
    void Draw(uint32_t window, const DecodedPicture& picture) { Draw(window, picture, false); }
    // Shows the picture surface in the window; false when nothing could be shown.
    virtual bool Present() = 0;
    // Shows the last picture again (after a resize at the new size); 0 before any picture.
    virtual int32_t Refresh() = 0;
    // Points the presenter at another window; the next Draw builds everything anew.
    virtual void SetWindow(uint32_t window) = 0;
    virtual bool IsReady() const = 0;
};

// Used where no X server can be reached: draws nothing, Refresh returns 0.
class NullPresenter : public VideoPresenter {
public:
    void Attach(ViewState*, PresenterDrawCallback, void*) override {}
    bool Create(int32_t, int32_t, uint32_t, bool) override { return false; }
    void ReleaseSurfaces(bool) override {}
    using VideoPresenter::Draw;
    void Draw(uint32_t, const DecodedPicture&, bool) override {}
    bool Present() override { return false; }
    int32_t Refresh() override { return 0; }
    void SetWindow(uint32_t) override {}
    bool IsReady() const override { return false; }
};

// The X11 presenter when an X server answers (DISPLAY), else a NullPresenter.
std::unique_ptr<VideoPresenter> MakeVideoPresenter();

}  // namespace kavro
