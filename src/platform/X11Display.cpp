#include "platform/X11Display.h"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace kavro {

namespace {

// Xlib has one process-wide error handler. Errors on our own connections are counted here;
// those of the host's connections go on to whatever handler the host had installed.
std::mutex gTrapMutex;
std::map<Display*, std::atomic<int>*> gTrapped;
XErrorHandler gPreviousHandler = nullptr;
XIOErrorHandler gPreviousIOHandler = nullptr;
std::map<Display*, std::atomic<bool>*> gLost;

int TrapError(Display* dpy, XErrorEvent* ev) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> g(gTrapMutex);
        auto it = gTrapped.find(dpy);
        if (it != gTrapped.end()) {
            it->second->fetch_add(1);
            return 0;
        }
        previous = gPreviousHandler;
    }
    return previous ? previous(dpy, ev) : 0;
}

// A broken connection of ours is marked lost and the call returns; the default handler would
// end the whole process. Xlib then calls the connection's exit handler, which returns too.
int TrapIOError(Display* dpy) {
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> g(gTrapMutex);
        auto it = gLost.find(dpy);
        if (it != gLost.end()) {
            it->second->store(true);
            return 0;
        }
        previous = gPreviousIOHandler;
    }
    if (previous) return previous(dpy);
    std::exit(1);  // what Xlib's own handler does for the host's connections
}

void InstallErrorTrap() {
    static std::once_flag once;
    std::call_once(once, [] {
        XErrorHandler prev = XSetErrorHandler(TrapError);
        XIOErrorHandler prevIO = XSetIOErrorHandler(TrapIOError);
        std::lock_guard<std::mutex> g(gTrapMutex);
        gPreviousHandler = prev;
        gPreviousIOHandler = prevIO;
    });
}

void MarkLost(Display*, void* userData) { static_cast<std::atomic<bool>*>(userData)->store(true); }

// Xft keeps process-wide state per display without a lock of its own.
std::mutex gXftMutex;

XRenderColor RenderColor(uint16_t r, uint16_t g, uint16_t b) {
    XRenderColor c;
    c.red = r;
    c.green = g;
    c.blue = b;
    c.alpha = 0xFFFF;
    return c;
}

}  // namespace

struct X11Display::Impl : IOverlayCanvas {
    Display* dpy = nullptr;
    std::atomic<int> errors{0};
    std::atomic<bool> lost{false};
    bool shmAvailable = false;

    // The window drawn into, as last built for.
    uint32_t watched = 0;
    int32_t watchedWidth = 0, watchedHeight = 0;
    bool watchedChanged = false;

    // Back pixmap, for pictures with overlay marks.
    Pixmap backPixmap = 0;
    GC gc = nullptr;
    XftDraw* xftDraw = nullptr;
    Visual* backVisual = nullptr;
    Colormap backColormap = 0;
    int32_t backWidth = 0, backHeight = 0;
    XftFont* recFont = nullptr;
    XftFont* plainFont = nullptr;
    bool coloursMade = false;
    XftColor white{}, red{}, black{};
    OverlayArea area;

    // Picture images, filled in turn; `busy` is the request serial that last read one (0: free).
    struct Image {
        XImage* image = nullptr;
        XShmSegmentInfo shm{};
        unsigned long busy = 0;
    };
    Image images[2];
    bool usingShm = false;
    int32_t pictureWidth = 0, pictureHeight = 0;
    int next = 0;                 // image NextPicture hands out
    int shown = -1;               // image shown last
    int filled = -1;              // image handed out and not shown yet
    bool backHasPicture = false;  // the picture being shown is already in the back pixmap

    // Counts errors raised so far and forgets them; a round trip first makes them arrive.
    bool Sync() {
        if (!dpy || lost) return false;
        XSync(dpy, False);
        for (Image& i : images) i.busy = 0;  // the server has handled every request before the sync
        return errors.exchange(0) == 0 && !lost;
    }

    bool Window(uint32_t window, XWindowAttributes* attrs) {
        if (!dpy || lost || window == 0) return false;
        errors = 0;
        Status ok = XGetWindowAttributes(dpy, window, attrs);
        return ok != 0 && errors.exchange(0) == 0 && !lost;
    }

    // Reads whatever has arrived without blocking: size changes and destruction of the watched
    // window; completions need no handling of their own, since every event also tells which
    // request the server handled last.
    void TakeEvents() {
        if (!dpy || lost) return;
        while (XEventsQueued(dpy, QueuedAfterReading) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == ConfigureNotify && ev.xconfigure.window == watched) {
                if (ev.xconfigure.width != watchedWidth || ev.xconfigure.height != watchedHeight)
                    watchedChanged = true;
            } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == watched) {
                watchedChanged = true;
            }
        }
    }

    bool Read(const Image& i) const { return i.busy == 0 || LastKnownRequestProcessed(dpy) >= i.busy; }

    // Waits until the server has read image i. Its completion normally came long before; a
    // server that sends none (an error on the drawable ate it) costs one round trip.
    bool WaitRead(Image& i) {
        if (!dpy || lost) return false;
        constexpr int kWaitMs = 100;
        for (int waited = 0; !Read(i) && waited < kWaitMs; waited += 5) {
            XFlush(dpy);
            pollfd p{ConnectionNumber(dpy), POLLIN, 0};
            poll(&p, 1, 5);
            TakeEvents();
            if (lost) return false;
        }
        if (!Read(i)) {
            XSync(dpy, False);
            TakeEvents();
            if (lost) return false;
        }
        i.busy = 0;
        return true;
    }

    void FreeColours() {
        if (!coloursMade) return;
        XftColorFree(dpy, backVisual, backColormap, &white);
        XftColorFree(dpy, backVisual, backColormap, &red);
        XftColorFree(dpy, backVisual, backColormap, &black);
        coloursMade = false;
    }

    void ReleaseBack() {
        if (!dpy) return;
        std::lock_guard<std::mutex> g(gXftMutex);
        if (xftDraw) XftDrawDestroy(xftDraw);
        xftDraw = nullptr;
        FreeColours();
        if (gc) XFreeGC(dpy, gc);
        gc = nullptr;
        if (backPixmap) XFreePixmap(dpy, backPixmap);
        backPixmap = 0;
        backWidth = backHeight = 0;
        Sync();
    }

    void ReleasePicture() {
        if (!dpy) return;
        bool attached = false;
        for (Image& i : images)
            if (i.image && usingShm) {
                XShmDetach(dpy, &i.shm);
                attached = true;
            }
        // The server lets go of the segments (and has read them for the last time) before they go.
        if (attached) Sync();
        for (Image& i : images) {
            if (i.image) {
                XDestroyImage(i.image);  // frees the record, and the pixels of a plain image
                if (usingShm) shmdt(i.shm.shmaddr);
            }
            i = Image();
        }
        usingShm = false;
        pictureWidth = pictureHeight = 0;
        next = 0;
        shown = filled = -1;
    }

    // What is left to free once the server is gone: only our own memory.
    void DropPictureMemory() {
        for (Image& i : images) {
            if (!i.image) continue;
            if (usingShm) {
                shmdt(i.shm.shmaddr);
            } else {
                std::free(i.image->data);
            }
            i.image->data = nullptr;
            XFree(i.image);
            i = Image();
        }
        shown = filled = -1;
    }

    XImage* MakeSharedImage(Visual* visual, int depth, int32_t w, int32_t h, XShmSegmentInfo* shm) {
        XImage* img =
            XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, shm, unsigned(w), unsigned(h));
        if (!img) return nullptr;
        const size_t bytes = size_t(img->bytes_per_line) * size_t(img->height);
        // A new segment is all zeros: black in every true-colour layout.
        shm->shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm->shmid < 0) {
            XDestroyImage(img);
            return nullptr;
        }
        shm->shmaddr = img->data = static_cast<char*>(shmat(shm->shmid, nullptr, 0));
        shm->readOnly = False;
        if (shm->shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(shm->shmid, IPC_RMID, nullptr);
            img->data = nullptr;
            XDestroyImage(img);
            return nullptr;
        }
        errors = 0;
        XShmAttach(dpy, shm);
        const bool attached = Sync();
        // Marked for removal now: the segment goes away once both sides detach, on every path.
        shmctl(shm->shmid, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(shm->shmaddr);
            img->data = nullptr;
            XDestroyImage(img);
            return nullptr;
        }
        return img;
    }

    XImage* MakePlainImage(Visual* visual, int depth, int32_t w, int32_t h) {
        XImage* img =
            XCreateImage(dpy, visual, unsigned(depth), ZPixmap, 0, nullptr, unsigned(w), unsigned(h), 32, 0);
        if (!img) return nullptr;
        img->data = static_cast<char*>(std::calloc(size_t(img->bytes_per_line), size_t(h)));
        if (!img->data) {
            XDestroyImage(img);
            return nullptr;
        }
        return img;
    }

    // Sends image i to `drawable`; the request's serial says when the server has read it.
    void Put(Image& i, Drawable drawable) {
        i.busy = NextRequest(dpy);
        if (usingShm)
            XShmPutImage(dpy, drawable, gc, i.image, 0, 0, 0, 0, unsigned(pictureWidth),
                         unsigned(pictureHeight), True);
        else
            XPutImage(dpy, drawable, gc, i.image, 0, 0, 0, 0, unsigned(pictureWidth),
                      unsigned(pictureHeight));
        // Xlib has copied a plain image into its request already.
        if (!usingShm) i.busy = 0;
    }

    int Showing() const { return filled >= 0 ? filled : shown; }

    // The first mark over a picture moves the picture into the back pixmap, where the marks go.
    bool PictureInBack() {
        if (backHasPicture) return true;
        const int s = Showing();
        if (s < 0 || !backPixmap || !gc || backWidth != pictureWidth || backHeight != pictureHeight)
            return false;
        Put(images[s], backPixmap);
        backHasPicture = true;
        return true;
    }

    bool FontsAndColours() {
        if (!xftDraw) return false;
        std::lock_guard<std::mutex> g(gXftMutex);
        if (!recFont) recFont = XftFontOpenName(dpy, DefaultScreen(dpy), "Arial:bold:pixelsize=15");
        if (!plainFont) plainFont = XftFontOpenName(dpy, DefaultScreen(dpy), "sans:pixelsize=13");
        if (!coloursMade) {
            XRenderColor w = RenderColor(0xFFFF, 0xFFFF, 0xFFFF), r = RenderColor(0xFFFF, 0, 0),
                         b = RenderColor(0, 0, 0);
            coloursMade = XftColorAllocValue(dpy, backVisual, backColormap, &w, &white) &&
                          XftColorAllocValue(dpy, backVisual, backColormap, &r, &red) &&
                          XftColorAllocValue(dpy, backVisual, backColormap, &b, &black);
        }
        return recFont && plainFont && coloursMade;
    }

    // IOverlayCanvas
    bool Ready() override { return FontsAndColours(); }

    OverlayArea PictureArea() override { return area; }

    void FrameRect(int32_t l, int32_t t, int32_t r, int32_t b, OverlayColour colour) override {
        if (!gc || r <= l || b <= t || !PictureInBack()) return;
        XSetForeground(dpy, gc, colour == OverlayColour::kRed ? red.pixel : white.pixel);
        XDrawRectangle(dpy, backPixmap, gc, l, t, unsigned(r - l - 1), unsigned(b - t - 1));
    }

    int32_t TextWidth(XftFont* font, const char* s, size_t n) {
        if (!font || n == 0) return 0;
        std::lock_guard<std::mutex> g(gXftMutex);
        XGlyphInfo ext;
        XftTextExtentsUtf8(dpy, font, reinterpret_cast<const FcChar8*>(s), int(n), &ext);
        return ext.xOff;
    }

    void Text(XftFont* font, const XftColor& fg, const XftColor* bg, int32_t x, int32_t y, const char* s,
              size_t n) {
        if (!xftDraw || !font || n == 0 || !PictureInBack()) return;
        const int32_t width = TextWidth(font, s, n);
        std::lock_guard<std::mutex> g(gXftMutex);
        const FcChar8* text = reinterpret_cast<const FcChar8*>(s);
        if (bg) XftDrawRect(xftDraw, bg, x, y, unsigned(width), unsigned(font->ascent + font->descent));
        XftDrawStringUtf8(xftDraw, &fg, font, x, y + font->ascent, text, int(n));
    }

    // Region numbers: black on an opaque white cell, the plain text settings of a fresh drawing context.
    void DrawPlainText(int32_t x, int32_t y, const char* s, size_t n) override {
        Text(plainFont, black, &white, x, y, s, n);
    }
    void DrawRecordingText(int32_t x, int32_t y, const char* s, size_t n) override {
        Text(recFont, red, nullptr, x, y, s, n);
    }
    int32_t RecordingTextWidth(const char* s, size_t n) override { return TextWidth(recFont, s, n); }
};

X11Display::X11Display() : impl_(new Impl) {}

X11Display::~X11Display() { Close(); }

bool X11Display::Open() {
    if (impl_->dpy) return !impl_->lost;
    InstallErrorTrap();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    {
        std::lock_guard<std::mutex> g(gTrapMutex);
        gTrapped[dpy] = &impl_->errors;
        gLost[dpy] = &impl_->lost;
    }
    impl_->lost = false;
    impl_->errors = 0;
    // A broken server connection must not end the host's process from inside our connection.
    XSetIOErrorExitHandler(dpy, MarkLost, &impl_->lost);
    impl_->dpy = dpy;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    impl_->shmAvailable = XShmQueryVersion(dpy, &major, &minor, &pixmaps) != 0;
    return true;
}

void X11Display::Close() {
    Impl& d = *impl_;
    if (!d.dpy) return;
    if (!d.lost) {
        d.ReleasePicture();
        d.ReleaseBack();
        std::lock_guard<std::mutex> g(gXftMutex);
        if (d.recFont) XftFontClose(d.dpy, d.recFont);
        if (d.plainFont) XftFontClose(d.dpy, d.plainFont);
    } else {
        d.DropPictureMemory();
    }
    d.recFont = d.plainFont = nullptr;
    d.xftDraw = nullptr;
    d.gc = nullptr;
    d.backPixmap = 0;
    d.coloursMade = false;
    d.watched = 0;
    d.watchedChanged = false;
    XCloseDisplay(d.dpy);
    {
        std::lock_guard<std::mutex> g(gTrapMutex);
        gTrapped.erase(d.dpy);
        gLost.erase(d.dpy);
    }
    d.dpy = nullptr;
}

bool X11Display::IsOpen() const { return impl_->dpy != nullptr; }

bool X11Display::IsLost() const { return impl_->lost; }

bool X11Display::QueryWindow(uint32_t window, X11WindowInfo* info) {
    XWindowAttributes a;
    if (!impl_->Window(window, &a)) return false;
    *info = X11WindowInfo();
    info->width = a.width;
    info->height = a.height;
    info->depth = a.depth;
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(impl_->dpy, &count);
    for (int i = 0; formats && i < count; ++i)
        if (formats[i].depth == a.depth) info->bitsPerPixel = formats[i].bits_per_pixel;
    if (formats) XFree(formats);
    if (const Visual* v = a.visual) {
        info->redMask = uint32_t(v->red_mask);
        info->greenMask = uint32_t(v->green_mask);
        info->blueMask = uint32_t(v->blue_mask);
    }
    info->littleEndian = ImageByteOrder(impl_->dpy) == LSBFirst;
    return true;
}

bool X11Display::WatchWindow(uint32_t window, int32_t width, int32_t height) {
    Impl& d = *impl_;
    if (!d.dpy || d.lost || window == 0) return false;
    if (d.watched != window) {
        // Events of a window left behind would only be read and dropped. Its errors (it may be
        // gone), and those of drawing into it, are taken in and forgotten here, so that they are
        // not taken for errors of the new window.
        if (d.watched != 0) XSelectInput(d.dpy, d.watched, NoEventMask);
        XSync(d.dpy, False);
        for (Impl::Image& i : d.images) i.busy = 0;
        d.errors = 0;
        XSelectInput(d.dpy, window, StructureNotifyMask);
    }
    d.watched = window;
    d.watchedWidth = width;
    d.watchedHeight = height;
    d.watchedChanged = false;
    return !d.lost;
}

bool X11Display::WindowAsBuilt() {
    Impl& d = *impl_;
    if (!d.dpy || d.lost || d.watched == 0) return false;
    d.TakeEvents();
    if (d.errors.exchange(0) != 0) d.watchedChanged = true;
    return !d.watchedChanged && !d.lost;
}

bool X11Display::CreateBackBuffer(uint32_t window, int32_t width, int32_t height) {
    Impl& d = *impl_;
    d.ReleaseBack();
    XWindowAttributes a;
    if (width <= 0 || height <= 0 || !d.Window(window, &a)) return false;
    d.backPixmap = XCreatePixmap(d.dpy, window, unsigned(width), unsigned(height), unsigned(a.depth));
    XGCValues gv;
    gv.graphics_exposures = False;
    d.gc = XCreateGC(d.dpy, d.backPixmap, GCGraphicsExposures, &gv);
    d.backVisual = a.visual;
    d.backColormap = a.colormap;
    {
        std::lock_guard<std::mutex> g(gXftMutex);
        d.xftDraw = XftDrawCreate(d.dpy, d.backPixmap, a.visual, a.colormap);
    }
    d.backWidth = width;
    d.backHeight = height;
    d.area = OverlayArea{0, 0, width, height};
    if (!d.xftDraw || !d.Sync()) {
        d.ReleaseBack();
        return false;
    }
    return true;
}

void X11Display::ReleaseBackBuffer() { impl_->ReleaseBack(); }

bool X11Display::HasBackBuffer() const { return impl_->backPixmap != 0; }

bool X11Display::CreatePictureSurface(uint32_t window, int32_t width, int32_t height) {
    Impl& d = *impl_;
    d.ReleasePicture();
    XWindowAttributes a;
    if (width <= 0 || height <= 0 || !d.Window(window, &a)) return false;
    d.usingShm = d.shmAvailable;
    for (Impl::Image& i : d.images) {
        if (d.usingShm) i.image = d.MakeSharedImage(a.visual, a.depth, width, height, &i.shm);
        if (!i.image && d.usingShm && &i == &d.images[0]) d.usingShm = false;  // plain images throughout
        if (!i.image && !d.usingShm) i.image = d.MakePlainImage(a.visual, a.depth, width, height);
        if (!i.image) {
            d.ReleasePicture();
            return false;
        }
    }
    d.pictureWidth = width;
    d.pictureHeight = height;
    return true;
}

void X11Display::ReleasePictureSurface() { impl_->ReleasePicture(); }

bool X11Display::HasPictureSurface() const { return impl_->images[0].image != nullptr; }

int32_t X11Display::PicturePitch() const {
    return impl_->images[0].image ? impl_->images[0].image->bytes_per_line : 0;
}

int32_t X11Display::PictureWidth() const { return impl_->pictureWidth; }

int32_t X11Display::PictureHeight() const { return impl_->pictureHeight; }

bool X11Display::UsesSharedMemory() const { return impl_->usingShm; }

uint8_t* X11Display::NextPicture() {
    Impl& d = *impl_;
    if (!d.dpy || d.lost || !d.images[0].image) return nullptr;
    Impl::Image& i = d.images[d.next];
    if (!d.WaitRead(i)) return nullptr;
    d.filled = d.next;
    d.next ^= 1;
    return reinterpret_cast<uint8_t*>(i.image->data);
}

const uint8_t* X11Display::LastPicture() const {
    const Impl& d = *impl_;
    return d.shown >= 0 && d.images[d.shown].image
               ? reinterpret_cast<const uint8_t*>(d.images[d.shown].image->data)
               : nullptr;
}

void X11Display::SetPictureArea(int32_t x, int32_t y, int32_t width, int32_t height) {
    impl_->area = OverlayArea{x, y, width, height};
}

IOverlayCanvas* X11Display::Canvas() { return impl_->xftDraw ? impl_.get() : nullptr; }

bool X11Display::ShowPicture(uint32_t window, bool again) {
    Impl& d = *impl_;
    const int s = again ? d.shown : d.filled;
    const bool viaBack = d.backHasPicture;
    d.backHasPicture = false;
    d.filled = -1;
    if (!d.dpy || d.lost || window == 0 || s < 0 || !d.gc) return false;
    if (viaBack)
        XCopyArea(d.dpy, d.backPixmap, window, d.gc, 0, 0, unsigned(d.backWidth), unsigned(d.backHeight), 0,
                  0);
    else
        d.Put(d.images[s], window);
    d.shown = s;
    // The next image to fill is the other one, also after showing this one again.
    d.next = s ^ 1;
    XFlush(d.dpy);
    return !d.lost;
}

void X11Display::Finish() {
    Impl& d = *impl_;
    if (!d.dpy || d.lost) return;
    XSync(d.dpy, False);
    for (Impl::Image& i : d.images) i.busy = 0;
}

bool X11Display::SendClientMessage(uint32_t window, uint32_t messageType, long data0, long data1) {
    Impl& d = *impl_;
    if (!d.dpy || d.lost || window == 0) return false;
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = messageType;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = data0;
    ev.xclient.data.l[1] = data1;
    d.errors = 0;
    const Status sent = XSendEvent(d.dpy, window, False, NoEventMask, &ev);
    return d.Sync() && sent != 0;
}

}  // namespace kavro
