#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/OverlayCanvas.h"

namespace kavro {

// Geometry and pixel layout of an X11 window as the presenter needs them.
struct X11WindowInfo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    int32_t bitsPerPixel = 0;  // of the server's images at that depth
    uint32_t redMask = 0, greenMask = 0, blueMask = 0;
    bool littleEndian = false;  // the server's image byte order
};

// One X11 display connection and the drawing objects of one presenter: two picture images at the
// window's size (MIT-SHM when the server offers it, plain XImages otherwise) that the caller fills
// in turn, and a back pixmap at the window's size for pictures that carry overlay marks. A picture
// goes straight from its image to the window when nothing is drawn over it, else through the back
// pixmap, so the window never shows a picture without its marks.
//
// Nothing here waits for the server per picture: the size of the window being drawn into comes
// from its ConfigureNotify events, a destroyed window from DestroyNotify or the errors its drawing
// raises, and an image is written again only once the server has read it (its ShmCompletion, or
// any later reply). X errors on this connection are recorded, never passed to the host's error
// handler. Not thread-safe: the owner serialises all calls.
class X11Display {
public:
    X11Display();
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // XOpenDisplay(NULL). false when no X server can be reached.
    bool Open();
    void Close();
    bool IsOpen() const;
    // The server connection broke; Close and Open again to go on.
    bool IsLost() const;

    // Size, depth and pixel layout of a window (one round trip); false when it does not exist.
    bool QueryWindow(uint32_t window, X11WindowInfo* info);

    // Follows `window`'s size and existence from now on (instead of any window followed before).
    // The caller measures it afterwards, so that no change falls between the two.
    bool WatchWindow(uint32_t window, int32_t width, int32_t height);
    // Takes in what the server has sent, without waiting. false when the watched window changed
    // size or went away, or the server reported an error since the last call or round trip.
    bool WindowAsBuilt();

    // The window-sized back pixmap for `window`. Replaces an existing one.
    bool CreateBackBuffer(uint32_t window, int32_t width, int32_t height);
    void ReleaseBackBuffer();
    bool HasBackBuffer() const;

    // The two picture images of width x height in the format of `window`'s visual, all black.
    // Replaces existing ones.
    bool CreatePictureSurface(uint32_t window, int32_t width, int32_t height);
    void ReleasePictureSurface();
    bool HasPictureSurface() const;
    int32_t PicturePitch() const;
    int32_t PictureWidth() const;
    int32_t PictureHeight() const;
    bool UsesSharedMemory() const;
    // Memory of the image to fill next, once the server has read what it last showed from it;
    // null when it cannot be had (no images, the connection broke).
    uint8_t* NextPicture();
    // Memory of the image shown last, null before the first ShowPicture.
    const uint8_t* LastPicture() const;

    // The part of the window the picture covers, for the overlay's region marks.
    void SetPictureArea(int32_t x, int32_t y, int32_t width, int32_t height);
    // Drawing over the next picture shown, in window pixels; null without a back pixmap.
    IOverlayCanvas* Canvas();
    // Shows the image last handed out by NextPicture (or, with `again`, the one shown last) in
    // `window`, with whatever was drawn on the canvas since; sends it on without waiting.
    bool ShowPicture(uint32_t window, bool again);

    // One round trip: the server has handled every request sent before it returns.
    void Finish();

    // Sends an X11 ClientMessage (format 32) to `window` and waits for the server to take it.
    bool SendClientMessage(uint32_t window, uint32_t messageType, long data0, long data1);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavro
