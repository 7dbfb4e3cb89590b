/*
 * Checks DrawOverlay against a canvas that records each mark as a line of text, in order. Motion
 * regions are given on a 704 x 576 grid and scaled to the window, or to the picture area inside
 * it. A showMdRegion of 1 draws every defined region in white, 2 draws only the regions with
 * motion in the last three seconds in red and clears the expired bits, and 3 draws both. The "Rec"
 * mark appears only when the third argument is true, and nothing is drawn, or cleared, without a
 * window, a handle and a ready canvas.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ClientHandle.h"
#include "display/Overlay.h"

using namespace kavro;

namespace {

// Records every mark in order as text, e.g. "frame white 176 144 352 288" or "text 181 149 3".
class RecordingCanvas : public IOverlayCanvas {
public:
    bool ready = true;
    OverlayArea area;       // empty: the whole window
    int32_t recWidth = 28;  // "Rec" in bold 15 px
    std::vector<std::string> marks;
    bool Ready() override { return ready; }
    OverlayArea PictureArea() override { return area; }
    // Only the three-letter "Rec" gets a width; any other text measures 0.
    int32_t RecordingTextWidth(const char*, size_t n) override { return n == 3 ? recWidth : 0; }
    void FrameRect(int32_t l, int32_t t, int32_t r, int32_t b, OverlayColour c) override {
        marks.push_back(std::string("frame ") + (c == OverlayColour::kRed ? "red " : "white ") +
                        std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(r) + " " +
                        std::to_string(b));
    }
    void DrawPlainText(int32_t x, int32_t y, const char* s, size_t n) override {
        marks.push_back("text " + std::to_string(x) + " " + std::to_string(y) + " " + std::string(s, n));
    }
    void DrawRecordingText(int32_t x, int32_t y, const char* s, size_t n) override {
        marks.push_back("rec " + std::to_string(x) + " " + std::to_string(y) + " " + std::string(s, n));
    }
};

struct OverlayTest : testing::Test {
    ClientHandle client;
    RecordingCanvas canvas;
    void SetUp() override {
        // A nonzero window and handle are needed for anything to be drawn. The window is 352 x
        // 288, exactly half the region grid.
        client.videoWnd = 0x400001;
        client.self = 0x10001;
        client.wndWidth = 352;
        client.wndHeight = 288;
    }
    // Stores left, top, right and bottom on the 704 x 576 grid; an all-zero rectangle counts as
    // undefined.
    void SetRegion(int i, int32_t l, int32_t t, int32_t r, int32_t b) {
        int32_t* rect = client.mdRegions.rect[i];
        rect[0] = l;
        rect[1] = t;
        rect[2] = r;
        rect[3] = b;
    }
    // Marks region i as having motion at `tick`.
    void Motion(int i, uint32_t tick) {
        client.mdState |= 1u << i;
        client.mdTicks[i] = tick;
    }
};

using Marks = std::vector<std::string>;

}  // namespace

TEST_F(OverlayTest, RegionsScaleFromTheFixedGridToTheWindow) {
    client.showMdRegion = 1;
    // Scaled by half: (352, 288, 704, 576) becomes (176, 144, 352, 288), and the label sits 5 px
    // in at (181, 149), drawn before its frame.
    SetRegion(3, 352, 288, 704, 576);
    SetRegion(7, 0, 0, 0, 0);  // undefined
    SetRegion(9, 0, 0, 10, 10);
    DrawOverlay(&canvas, &client, false, 1000);
    EXPECT_EQ((Marks{"text 181 149 3", "frame white 176 144 352 288", "text 5 5 9", "frame white 0 0 5 5"}),
              canvas.marks);
}

TEST_F(OverlayTest, RegionsFollowThePictureBetweenBars) {
    // A 4:3 picture kept in its proportions in a 640 x 360 window: 480 x 360 from x = 80.
    canvas.area = OverlayArea{80, 0, 480, 360};
    client.wndWidth = 640;
    client.wndHeight = 360;
    client.showMdRegion = 1;
    SetRegion(1, 352, 288, 704, 576);
    DrawOverlay(&canvas, &client, false, 0);
    EXPECT_EQ((Marks{"text 325 185 1", "frame white 320 180 560 360"}), canvas.marks);
}

TEST(OverlayScale, TruncatesTowardZero) {
    struct Case {
        int32_t v, size, x, y;
    } cases[] = {{704, 640, 640, 782},
                 {1, 640, 0, 1},
                 {703, 1920, 1917, 2343},
                 {-10, 352, -5, -6},
                 {576, 360, 294, 360}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.x, ScaleRegionX(c.v, c.size)) << c.v << " on " << c.size;
        EXPECT_EQ(c.y, ScaleRegionY(c.v, c.size)) << c.v << " on " << c.size;
    }
}

TEST_F(OverlayTest, RecentMotionIsRedUntilThreeSecondsThenCleared) {
    client.showMdRegion = 2;
    SetRegion(0, 0, 0, 352, 288);
    SetRegion(1, 352, 0, 704, 288);
    const uint32_t now = 50000;
    // An age of 2900 ms is still shown; at 3000 ms the region is dropped and its bit cleared,
    // leaving only bit 0.
    Motion(0, now - 2900);
    Motion(1, now - 3000);
    DrawOverlay(&canvas, &client, false, now);
    EXPECT_EQ((Marks{"text 5 5 0", "frame red 0 0 176 144"}), canvas.marks);
    EXPECT_EQ(1u, client.mdState.load());

    canvas.marks.clear();
    // 100 ms later, region 0 reaches 3000 ms and is cleared as well.
    DrawOverlay(&canvas, &client, false, now + 100);
    EXPECT_TRUE(canvas.marks.empty());
    EXPECT_EQ(0u, client.mdState.load());
}

TEST_F(OverlayTest, MotionAgeSurvivesTickWrap) {
    client.showMdRegion = 2;
    SetRegion(4, 0, 0, 704, 576);
    Motion(4, 0xFFFFFF00u);
    // Unsigned subtraction gives 0x100 - 0xFFFFFF00 = 0x200 = 512 ms, not a negative or huge age.
    DrawOverlay(&canvas, &client, false, 0x100);  // 512 ms later, across the wrap
    EXPECT_EQ((Marks{"text 5 5 4", "frame red 0 0 352 288"}), canvas.marks);
    EXPECT_EQ(1u << 4, client.mdState.load());
}

TEST_F(OverlayTest, BothBitsDrawWhiteThenRedOverIt) {
    client.showMdRegion = 3;
    SetRegion(2, 0, 0, 704, 576);
    // Halving truncates, so (70, 57, 140, 115) becomes (35, 28, 70, 57).
    SetRegion(5, 70, 57, 140, 115);
    Motion(2, 1000);
    DrawOverlay(&canvas, &client, false, 1500);
    EXPECT_EQ((Marks{"text 5 5 2", "frame white 0 0 352 288", "text 40 33 5", "frame white 35 28 70 57",
                     "text 5 5 2", "frame red 0 0 352 288"}),
              canvas.marks);
}

TEST_F(OverlayTest, RecStandsTopRightInsideTheWindowOnlyWhileAManualRecordingRuns) {
    // Placed by the measured width of the text, so that its last pixel stays inside the window.
    struct Case {
        int32_t windowWidth, textWidth;
        const char* mark;
    } cases[] = {{352, 28, "rec 320 0 Rec"},
                 {640, 28, "rec 608 0 Rec"},
                 {640, 40, "rec 596 0 Rec"},
                 {20, 28, "rec 0 0 Rec"}};
    for (const Case& c : cases) {
        client.wndWidth = c.windowWidth;
        canvas.recWidth = c.textWidth;
        canvas.marks.clear();
        DrawOverlay(&canvas, &client, true, 0);
        EXPECT_EQ((Marks{c.mark}), canvas.marks) << c.windowWidth << " wide, text " << c.textWidth;
    }
    canvas.marks.clear();
    // Without a manual recording there is no mark.
    DrawOverlay(&canvas, &client, false, 0);
    EXPECT_TRUE(canvas.marks.empty());
}

TEST_F(OverlayTest, DrawsNothingWithoutWindowHandleOrCanvas) {
    client.showMdRegion = 3;
    SetRegion(0, 0, 0, 704, 576);
    Motion(0, 0);
    struct Case {
        const char* what;
        uint32_t wnd, self;
        bool ready;
    } cases[] = {{"no window", 0, 7, true}, {"no handle", 5, 0, true}, {"canvas not ready", 5, 7, false}};
    for (const Case& c : cases) {
        client.videoWnd = c.wnd;
        client.self = c.self;
        canvas.ready = c.ready;
        canvas.marks.clear();
        DrawOverlay(&canvas, &client, true, 10000);
        EXPECT_TRUE(canvas.marks.empty()) << c.what;
        // The expired motion bit survives because a draw that stops early never checks ages.
        EXPECT_EQ(1u, client.mdState.load()) << c.what;  // nothing looked at, nothing cleared
    }
    EXPECT_EQ(0, DrawOverlay(nullptr, &client, true, 0));
}
