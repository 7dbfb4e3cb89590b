/*
 * Draws the overlay onto the video picture. Defined motion regions get numbered white frames,
 * regions with recent motion get red frames, and a "Rec" mark goes at the top right during manual
 * recording. Region coordinates are given in a 704×576 space and scaled to the picture area the
 * canvas reports, or to the whole window when the canvas reports no area. The region table is
 * copied under mdLock, so drawing happens without holding that lock. The red marking also clears a
 * region's motion bit once its tick is kMotionShowMs old.
 */
#include "display/Overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "client/ClientHandle.h"

namespace kavro {

namespace {

// A region whose four coordinates are all zero counts as undefined.
bool Defined(const int32_t* r) { return r[0] != 0 || r[1] != 0 || r[2] != 0 || r[3] != 0; }

void MarkRegion(IOverlayCanvas* canvas, int index, const int32_t* r, const OverlayArea& a,
                OverlayColour colour) {
    const int32_t left = a.x + ScaleRegionX(r[0], a.width), top = a.y + ScaleRegionY(r[1], a.height);
    const int32_t right = a.x + ScaleRegionX(r[2], a.width), bottom = a.y + ScaleRegionY(r[3], a.height);
    // The buffer holds indexes up to 15, as two digits plus the terminator.
    char number[4];
    const int n = std::snprintf(number, sizeof number, "%d", index);
    canvas->DrawPlainText(left + 5, top + 5, number, size_t(n));
    canvas->FrameRect(left, top, right, bottom, colour);
}

}  // namespace

int32_t ScaleRegionX(int32_t x, int32_t windowWidth) {
    // For example, x = 352 in a window 1280 wide gives 352 × 1280 / 704 = 640.
    return int32_t(double(x) * double(float(windowWidth)) / 704.0);
}

int32_t ScaleRegionY(int32_t y, int32_t windowHeight) {
    // For example, y = 288 in a window 720 high gives 288 × 720 / 576 = 360.
    return int32_t(double(y) * double(float(windowHeight)) / 576.0);
}

namespace {

// The drawing once the canvas is known to be ready.
int DrawOn(IOverlayCanvas* canvas, MotionState& motion, int32_t w, int32_t h, bool manualRecording,
           uint32_t now) {
    OverlayArea area = canvas->PictureArea();
    if (area.width <= 0 || area.height <= 0) area = OverlayArea{0, 0, w, h};
    // Bit 1 shows every defined region and bit 2 shows regions with motion; both can be set
    // together.
    const int32_t show = motion.showMdRegion;
    MdRegionTable regions;
    {
        std::lock_guard<std::mutex> g(motion.mdLock);
        regions = motion.mdRegions;
    }

    if (show & 1) {
        for (int i = 0; i < 16; ++i) {
            const int32_t* r = regions.rect[i];
            if (Defined(r)) MarkRegion(canvas, i, r, area, OverlayColour::kWhite);
        }
    }
    if (show & 2) {
        for (int i = 0; i < 16; ++i) {
            const int32_t* r = regions.rect[i];
            const uint32_t bit = 1u << i;
            if (!Defined(r) || !(motion.mdState.load() & bit)) continue;
            // Ticks wrap: the distance is the smaller way round.
            const uint32_t age = now - motion.mdTicks[i].load();
            // For example, now = 100 with a tick of 150 gives an age of 0xFFFFFFCE, which is above
            // half the range, so the distance is 50.
            const uint32_t distance = age > 0x80000000u ? 0u - age : age;
            if (distance >= kMotionShowMs) {
                // fetch_and clears only this region's bit, so bits set meanwhile by other threads
                // are kept.
                motion.mdState.fetch_and(~bit);
                continue;
            }
            MarkRegion(canvas, i, r, area, OverlayColour::kRed);
        }
    }
    if (manualRecording) {
        const int32_t width = canvas->RecordingTextWidth("Rec", 3);
        // The mark is placed by the window width w rather than the picture area, and is clamped to
        // x = 0 when the text is wider than the window.
        canvas->DrawRecordingText(std::max(0, w - width - kRecMarkMargin), 0, "Rec", 3);
    }
    return 0;
}

}  // namespace

int DrawOverlay(IOverlayCanvas* canvas, MotionState& motion, int32_t windowWidth, int32_t windowHeight,
                bool manualRecording, uint32_t now) {
    if (!canvas || !canvas->Ready()) return 0;
    return DrawOn(canvas, motion, windowWidth, windowHeight, manualRecording, now);
}

int DrawOverlay(IOverlayCanvas* canvas, ClientHandle* client, bool manualRecording, uint32_t now) {
    if (!canvas || !client || !canvas->Ready()) return 0;
    if (client->videoWnd == 0 || client->self == 0) return 0;
    // The client itself is passed as the MotionState, together with its measured window size.
    return DrawOn(canvas, *client, client->wndWidth, client->wndHeight, manualRecording, now);
}

}  // namespace kavro
