#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/OverlayCanvas.h"

namespace kavro {

struct ClientHandle;
struct MotionState;

// How long a region stays red after its last motion report.
constexpr uint32_t kMotionShowMs = 3000;

// Gap between the "Rec" mark and the window's right edge.
constexpr int32_t kRecMarkMargin = 4;

// Marks motion regions (on the picture's part of the window) and a running manual recording (at
// the window's top right, placed by its measured width so that it is never cut off) over the picture.
// `manualRecording` is the source's IsRecording (alarm recordings do not count); `now` a tick count. Clears
// the mdState bit of a region whose motion report is kMotionShowMs or more old. Returns 0.
int DrawOverlay(IOverlayCanvas* canvas, MotionState& motion, int32_t windowWidth, int32_t windowHeight,
                bool manualRecording, uint32_t now);
// The same for a client's window: nothing while it has no window or no handle value yet.
int DrawOverlay(IOverlayCanvas* canvas, ClientHandle* client, bool manualRecording, uint32_t now);

// Region coordinates are given on a 704 x 576 grid whatever the picture size.
int32_t ScaleRegionX(int32_t x, int32_t windowWidth);
int32_t ScaleRegionY(int32_t y, int32_t windowHeight);

}  // namespace kavro
