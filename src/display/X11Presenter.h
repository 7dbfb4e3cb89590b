#pragma once
#include <cstdint>
#include <vector>

#include "codec/PictureScaler.h"
#include "display/PixelConversion.h"
#include "display/VideoPresenter.h"
#include "platform/JMutex.h"
#include "platform/X11Display.h"

namespace kavro {

// How a picture is fitted into its window: the client's `scaling`.
enum ScalingMode : int32_t {
    kScalingStretch = 0,     // fills the whole window
    kScalingKeepAspect = 1,  // keeps the picture's proportions, black bars on two sides
};

// The part of a window of windowWidth x windowHeight that a picture of pictureWidth x
// pictureHeight covers in `mode`; never empty for non-empty sizes.
OverlayArea FitPicture(int32_t pictureWidth, int32_t pictureHeight, int32_t windowWidth, int32_t windowHeight,
                       int32_t mode);

// Reverses the order of the pixels in each of `height` rows (a mirror image left to right).
void MirrorRows(uint8_t* pixels, int32_t pitch, int32_t width, int32_t height, int32_t bytesPerPixel);

// The presenter on an X11 server, with a display connection of its own. Each picture is
// converted and scaled in one pass straight to the window's size and pixel format, into one of
// two shared images that the server reads in turn, so only window-sized pixels reach the server
// and nothing waits for it per picture. Rebuilds its surfaces on the first picture, a new
// picture size, another scaling mode, a resized window, another window, and after the window or
// the server connection was lost.
class X11Presenter : public VideoPresenter {
public:
    X11Presenter();
    ~X11Presenter() override;

    // Connects to the X server; false when there is none.
    bool Open();

    using VideoPresenter::Draw;
    void Attach(ViewState* view, PresenterDrawCallback callback, void* context) override;
    bool Create(int32_t width, int32_t height, uint32_t window, bool recreateVideo) override;
    void ReleaseSurfaces(bool all) override;
    void Draw(uint32_t window, const DecodedPicture& picture, bool rotate180) override;
    bool Present() override;
    int32_t Refresh() override;
    void SetWindow(uint32_t window) override;
    bool IsReady() const override;

    // Waits until the server has handled everything sent so far (the last picture is in the
    // window once this returns).
    void Finish();

    int32_t VideoFormat() const;
    bool UsesSharedMemory() const;

private:
    int32_t ScalingOfClient() const;

    mutable JMutex lock_;
    X11Display display_;
    PictureScaler scaler_;
    ViewState* view_ = nullptr;
    PresenterDrawCallback drawCallback_ = nullptr;
    void* drawContext_ = nullptr;
    uint32_t window_ = 0;
    bool ready_ = false;
    bool pictureFilled_ = false;  // an image holds a picture not shown yet
    int32_t pictureWidth_ = 0, pictureHeight_ = 0;
    int32_t backWidth_ = 0, backHeight_ = 0;
    int32_t scaling_ = kScalingStretch;
    OverlayArea area_;
    int32_t videoFormat_ = kFormatNone;
    std::vector<uint8_t> kept_;  // the last picture while its window is rebuilt at another size
};

}  // namespace kavro
