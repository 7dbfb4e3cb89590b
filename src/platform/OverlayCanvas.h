#pragma once
#include <cstddef>
#include <cstdint>

namespace kavro {

enum class OverlayColour { kWhite, kRed };

// A rectangle in window pixels.
struct OverlayArea {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// What the overlay needs of a drawing layer, in window pixels of the window-sized back buffer.
class IOverlayCanvas {
public:
    virtual ~IOverlayCanvas() = default;
    // false when the layer's font or colours cannot be made; nothing is drawn then.
    virtual bool Ready() = 0;
    // The part of the window the picture covers: the whole window, unless bars keep its aspect.
    virtual OverlayArea PictureArea() = 0;
    // One-pixel outline just inside [left, right) x [top, bottom); nothing for an empty rectangle.
    virtual void FrameRect(int32_t left, int32_t top, int32_t right, int32_t bottom,
                           OverlayColour colour) = 0;
    // Text whose cell starts at (x, y) top-left, in the layer's plain settings (region numbers).
    virtual void DrawPlainText(int32_t x, int32_t y, const char* text, size_t length) = 0;
    // Red text in "Arial" bold 15 px on a transparent background, cell top-left at (x, y).
    virtual void DrawRecordingText(int32_t x, int32_t y, const char* text, size_t length) = 0;
    // Width in pixels of `text` as DrawRecordingText writes it.
    virtual int32_t RecordingTextWidth(const char* text, size_t length) = 0;
};

}  // namespace kavro
