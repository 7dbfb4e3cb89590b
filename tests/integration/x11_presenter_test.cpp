/*
 * Drives X11Presenter against a private Xvfb server at depths 24, 16 and 15, and checks what
 * reaches the window by reading its pixels back through a separate X client. Each test builds
 * 4:2:0 pictures from RGB blocks and hands them to Draw or Refresh. Read then calls the
 * presenter's Finish before the host reads, so the read sees everything that was sent. The fixture
 * shares one ClientHandle with the presenter: tests change its scaling, flip and overlay fields
 * between draws, and read back the window size the presenter stores in it. Two standalone tests
 * cover a missing server and a server that stops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientHandle.h"
#include "display/Overlay.h"
#include "display/X11Presenter.h"
#include "support/x11_window.h"
#include "support/x11_xvfb.h"

using namespace kavro;
using kavro::test::Pixel;

namespace {

struct Rgb {
    int r, g, b;
};

// A 4:2:0 picture built from RGB blocks, with BT.601 limited-range values.
struct TestPicture {
    // pic only points into these vectors, so the TestPicture must stay alive for as long as pic is
    // drawn.
    int32_t width, height;
    std::vector<uint8_t> y, u, v;
    DecodedPicture pic;
    TestPicture(int32_t w, int32_t h) : width(w), height(h) {
        // Starts all black: luma 16 with neutral chroma 128, which is what Fill's formula gives
        // for (0,0,0), since int(16.5) = 16 and int(128.5) = 128.
        y.assign(size_t(w) * h, 16);
        u.assign(size_t(w / 2) * (h / 2), 128);
        v.assign(size_t(w / 2) * (h / 2), 128);
        pic.y = y.data();
        pic.u = u.data();
        pic.v = v.data();
        pic.width = w;
        pic.height = h;
        pic.yStride = w;
        pic.uvStride = w / 2;
    }
    // Fills [x0, x1) x [y0, y1); even bounds keep chroma exact.
    void Fill(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rgb c) {
        const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
        // Rounded by adding 0.5 before truncation. White gives Y = int(235.5) = 235 and U = V =
        // int(128.5) = 128.
        const int yy = int(16 + 65.481 * r + 128.553 * g + 24.966 * b + 0.5);
        const int uu = int(128 - 37.797 * r - 74.203 * g + 112.0 * b + 0.5);
        const int vv = int(128 + 112.0 * r - 93.786 * g - 18.214 * b + 0.5);
        for (int32_t row = y0; row < y1; ++row)
            for (int32_t x = x0; x < x1; ++x) y[size_t(row) * width + x] = uint8_t(yy);
        // Each chroma sample covers a 2x2 luma block, so the bounds are halved. With an odd x0 of
        // 3, chroma starts at column 1, which also covers luma column 2 outside the fill.
        for (int32_t row = y0 / 2; row < y1 / 2; ++row)
            for (int32_t x = x0 / 2; x < x1 / 2; ++x) {
                u[size_t(row) * (width / 2) + x] = uint8_t(uu);
                v[size_t(row) * (width / 2) + x] = uint8_t(vv);
            }
    }
};

// Eight full-saturation bars from left to right, ending in black; ExpectBars and the aspect test
// look them up by bar number.
const Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

TestPicture ColourBars(int32_t w, int32_t h) {
    TestPicture p(w, h);
    // Bar i spans [w*i/8, w*(i+1)/8). For w = 320 each bar is 40 pixels wide, so every bound is
    // even and the chroma is exact.
    for (int i = 0; i < 8; ++i) p.Fill(w * i / 8, 0, w * (i + 1) / 8, h, kBars[i]);
    return p;
}

// Each channel must lie within tol; a tol of 0 demands an exact match, as the black-bar check
// uses.
bool Near(const Pixel& p, Rgb c, int tol) {
    return std::abs(p.r - c.r) <= tol && std::abs(p.g - c.g) <= tol && std::abs(p.b - c.b) <= tol;
}

std::string Show(const Pixel& p) {
    return "(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + ")";
}

struct WindowPixels {
    int width = 0, height = 0;
    std::vector<Pixel> px;
    // Row-major pixels as read from the window; at does no bounds checking.
    const Pixel& at(int x, int y) const { return px[size_t(y) * width + x]; }
};

// Overlay callback for Attach: the context carries the ClientHandle, and the overlay is drawn with
// manualRecording set.
int OverlayCallback(IOverlayCanvas* canvas, void* context) {
    auto* client = static_cast<ClientHandle*>(context);
    return DrawOverlay(canvas, client, /*manualRecording=*/true, 0);
}

class X11PresenterTest : public testing::TestWithParam<int> {
protected:
    test::XvfbServer xvfb;
    std::unique_ptr<test::X11TestClient> host;
    ClientHandle client;
    X11Presenter presenter;

    void SetUp() override {
        // A test skips when Xvfb cannot start, but a host client of another depth fails it.
        if (!xvfb.Start(1024, 768, GetParam())) GTEST_SKIP() << xvfb.Error();
        host.reset(new test::X11TestClient);
        ASSERT_TRUE(host->ok());
        ASSERT_EQ(GetParam(), host->Depth());
        ASSERT_TRUE(presenter.Open());
        client.self = 1;
        // Attached with no overlay callback; the overlay test attaches again with one.
        presenter.Attach(&client, nullptr, nullptr);
    }
    void TearDown() override {
        // Surfaces are released while the host still holds its connection. The presenter and Xvfb
        // are destroyed afterwards in reverse member order, presenter first.
        presenter.ReleaseSurfaces(true);
        host.reset();
    }
    WindowPixels Read(uint32_t w) {
        // The presenter does not wait for the server per picture; the host's read must not
        // overtake what it sent.
        presenter.Finish();
        WindowPixels r;
        r.px = host->Read(w, &r.width, &r.height);
        return r;
    }
    // Lower depths keep fewer bits per channel, so the allowed error widens from 12 to 28.
    int Tolerance() const { return GetParam() == 24 ? 12 : 28; }
    // Every bar shows in its eighth of the window, at the top, middle and bottom.
    void ExpectBars(uint32_t wnd, int width, int height) {
        const WindowPixels got = Read(wnd);
        ASSERT_EQ(width, got.width);
        ASSERT_EQ(height, got.height);
        for (int i = 0; i < 8; ++i)
            for (int row : {2, height / 2, height - 3}) {
                // Centre of bar i's eighth: for width 640, bar 0 is sampled at x = 40 and bar 7 at
                // x = 600.
                const int x = width * (2 * i + 1) / 16;
                EXPECT_TRUE(Near(got.at(x, row), kBars[i], Tolerance()))
                    << "bar " << i << " at (" << x << "," << row << ") " << Show(got.at(x, row));
            }
        // The picture reaches the window's edges.
        EXPECT_TRUE(Near(got.at(0, 0), kBars[0], Tolerance())) << Show(got.at(0, 0));
        EXPECT_TRUE(Near(got.at(width - 1, height - 1), kBars[7], Tolerance()));
    }
};

}  // namespace

TEST_P(X11PresenterTest, ColourBarsFillTheWindowInTheServersFormat) {
    const uint32_t wnd = host->CreateWindow(640, 360);
    TestPicture bars = ColourBars(320, 240);
    presenter.Draw(wnd, bars.pic);
    ASSERT_TRUE(presenter.IsReady());
    // The expected format is 32-bit RGB at depth 24, RGB565 at 16 and RGB555 at 15.
    const int expectFormat = GetParam() == 24   ? kFormatRGB32
                             : GetParam() == 16 ? kFormatRGB565
                                                : kFormatRGB555;
    EXPECT_EQ(expectFormat, presenter.VideoFormat());
    // Draw publishes the window's size to the ClientHandle it was attached to.
    EXPECT_EQ(640, client.wndWidth.load());
    EXPECT_EQ(360, client.wndHeight.load());
    ExpectBars(wnd, 640, 360);
}

TEST_P(X11PresenterTest, RefreshBeforeAnyPictureReturnsZero) {
    // With no picture there is nothing to repaint, so Refresh returns 0 both without a window and
    // after SetWindow.
    EXPECT_EQ(0, presenter.Refresh());
    const uint32_t wnd = host->CreateWindow(64, 64);
    presenter.SetWindow(wnd);
    EXPECT_EQ(0, presenter.Refresh());
}

TEST_P(X11PresenterTest, ResizedWindowIsFilledAgain) {
    const uint32_t wnd = host->CreateWindow(640, 360);
    TestPicture bars = ColourBars(320, 240);
    presenter.Draw(wnd, bars.pic);
    host->Resize(wnd, 400, 300);
    // The next picture is shown at the new size...
    presenter.Draw(wnd, bars.pic);
    if (!presenter.IsReady()) presenter.Draw(wnd, bars.pic);  // the first one may only see the change
    ExpectBars(wnd, 400, 300);
    EXPECT_EQ(400, client.wndWidth.load());
    // ...and so is a refresh without a new picture.
    host->Resize(wnd, 240, 200);
    // With a picture already shown, Refresh returns 1 and repaints at the window's new size.
    EXPECT_EQ(1, presenter.Refresh());
    ExpectBars(wnd, 240, 200);
    EXPECT_EQ(200, client.wndHeight.load());
}

TEST_P(X11PresenterTest, NewPictureSizeRebuildsTheSurface) {
    const uint32_t wnd = host->CreateWindow(320, 180);
    TestPicture bars = ColourBars(320, 240);
    presenter.Draw(wnd, bars.pic);
    TestPicture red(176, 144);
    red.Fill(0, 0, 176, 144, {255, 0, 0});
    // A picture of a new size must get a new surface: the 176x144 red picture has to cover the
    // 320x180 window at its left edge, middle and right edge.
    presenter.Draw(wnd, red.pic);
    const WindowPixels got = Read(wnd);
    for (int x : {0, 160, 319})
        EXPECT_TRUE(Near(got.at(x, 90), {255, 0, 0}, Tolerance())) << Show(got.at(x, 90));
}

TEST_P(X11PresenterTest, DrawingMovesToAnotherWindow) {
    const uint32_t first = host->CreateWindow(200, 100);
    const uint32_t second = host->CreateWindow(300, 150, 400, 300);
    TestPicture green(64, 32), blue(64, 32);
    green.Fill(0, 0, 64, 32, {0, 255, 0});
    blue.Fill(0, 0, 64, 32, {0, 0, 255});
    presenter.Draw(first, green.pic);
    presenter.SetWindow(second);
    presenter.Draw(second, blue.pic);
    // After drawing moves to the second window, the first keeps the green picture it last
    // received.
    EXPECT_TRUE(Near(Read(first).at(100, 50), {0, 255, 0}, Tolerance()));
    EXPECT_TRUE(Near(Read(second).at(299, 149), {0, 0, 255}, Tolerance()));
    EXPECT_EQ(300, client.wndWidth.load());
    // The display thread handing over another window does the same without SetWindow.
    presenter.Draw(first, blue.pic);
    EXPECT_TRUE(Near(Read(first).at(100, 50), {0, 0, 255}, Tolerance()));
}

TEST_P(X11PresenterTest, VerticalFlipTurnsThePictureUpsideDown) {
    const uint32_t wnd = host->CreateWindow(160, 120);
    TestPicture p(64, 48);
    p.Fill(0, 0, 64, 24, {255, 255, 255});  // top half white, bottom black
    // verticalFlip is read from the client on each Draw, so the same picture comes out upright and
    // then upside down.
    for (int flip : {0, 1}) {
        client.verticalFlip = flip;
        presenter.Draw(wnd, p.pic);
        const WindowPixels got = Read(wnd);
        const Rgb top = flip ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
        const Rgb bottom = flip ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
        EXPECT_TRUE(Near(got.at(80, 10), top, Tolerance())) << "flip " << flip << Show(got.at(80, 10));
        EXPECT_TRUE(Near(got.at(80, 110), bottom, Tolerance())) << "flip " << flip << Show(got.at(80, 110));
    }
}

TEST_P(X11PresenterTest, WindowDestroyedWhileDrawingIsSurvived) {
    uint32_t wnd = host->CreateWindow(320, 240);
    TestPicture bars = ColourBars(320, 240);
    std::atomic<bool> stop{false};
    std::atomic<int> drawn{0};
    // Draws back to back on their own thread, so the window is destroyed between or during draws.
    std::thread display([&] {
        while (!stop) {
            presenter.Draw(wnd, bars.pic);
            ++drawn;
        }
    });
    while (drawn < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    host->Destroy(wnd);
    // Five more draws after the destroy make sure the presenter has met the lost window before the
    // checks.
    const int before = drawn;
    while (drawn < before + 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    display.join();
    EXPECT_FALSE(presenter.IsReady());
    presenter.Refresh();  // on a lost window: must neither crash nor raise an X error to the process

    // A new window afterwards is drawn into normally.
    const uint32_t next = host->CreateWindow(320, 240);
    presenter.SetWindow(next);
    presenter.Draw(next, bars.pic);
    EXPECT_TRUE(presenter.IsReady());
    ExpectBars(next, 320, 240);
}

TEST_P(X11PresenterTest, OverlayFramesAndRecAtTheirWindowPositions) {
    const uint32_t wnd = host->CreateWindow(352, 288);
    client.videoWnd = wnd;
    client.showMdRegion = 1;
    int32_t* r = client.mdRegions.rect[0];
    // The region is given as 352,288 to 704,576, and the test expects its frame at half those
    // values in this 352x288 window.
    r[0] = 352, r[1] = 288, r[2] = 704, r[3] = 576;
    presenter.Attach(&client, OverlayCallback, &client);
    TestPicture black(176, 144);
    presenter.Draw(wnd, black.pic);
    const WindowPixels got = Read(wnd);
    const Rgb white{255, 255, 255}, dark{0, 0, 0};
    const int tol = Tolerance();
    // One-pixel frame just inside (176,144)-(352,288).
    for (auto xy : {std::pair<int, int>{176, 200}, {351, 200}, {300, 144}, {300, 287}, {176, 287}})
        EXPECT_TRUE(Near(got.at(xy.first, xy.second), white, tol)) << xy.first << "," << xy.second;
    // Pixels one step outside and one step inside the frame line, plus one far from it, must stay
    // black.
    for (auto xy :
         {std::pair<int, int>{175, 200}, {177, 200}, {300, 143}, {300, 145}, {300, 286}, {100, 100}})
        EXPECT_TRUE(Near(got.at(xy.first, xy.second), dark, tol)) << xy.first << "," << xy.second;
    // The region number sits on its white cell at (181, 149).
    int lightInCell = 0;
    // A 5x11 block, 55 pixels; more than 10 white ones count as the number's cell being there.
    for (int y = 149; y < 160; ++y)
        for (int x = 181; x < 186; ++x) lightInCell += Near(got.at(x, y), white, tol);
    EXPECT_GT(lightInCell, 10);
    // "Rec" in red at the top right, all of it inside the window (its last column short of the
    // edge: a mark cut off by the edge has red in the window's last column); no red elsewhere.
    int redInside = 0, redOutside = 0, rightmost = -1;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            const Pixel& p = got.at(x, y);
            const bool red = p.r > 150 && p.g < 80 && p.b < 80;
            if (!red) continue;
            // The Rec area is the 40 rightmost columns of the top 20 rows; any red pixel elsewhere
            // counts as stray.
            if (x >= 352 - 40 && y < 20) {
                ++redInside;
                rightmost = std::max(rightmost, x);
            } else {
                ++redOutside;
            }
        }
    EXPECT_GT(redInside, 15);
    EXPECT_EQ(0, redOutside);
    EXPECT_LE(rightmost, 352 - 2) << "the Rec mark reaches the window's edge";
}

TEST_P(X11PresenterTest, KeepAspectShowsThePictureBetweenBlackBars) {
    // A 4:3 picture: in a wide window bars left and right, in a tall one above and below; the
    // picture keeps its proportions (each colour bar an eighth of the picture's width).
    struct Case {
        int width, height;
        int x, y, w, h;  // where the picture must be
    } cases[] = {{640, 360, 80, 0, 480, 360}, {300, 400, 0, 87, 300, 225}, {400, 300, 0, 0, 400, 300}};
    TestPicture bars = ColourBars(320, 240);
    client.scaling = 1;
    for (const Case& c : cases) {
        const uint32_t wnd = host->CreateWindow(c.width, c.height);
        presenter.Draw(wnd, bars.pic);
        const WindowPixels got = Read(wnd);
        ASSERT_EQ(c.width, got.width);
        const Rgb black{0, 0, 0};
        const std::string at = std::to_string(c.width) + "x" + std::to_string(c.height) + " ";
        for (int i = 0; i < 8; ++i) {
            const int x = c.x + c.w * (2 * i + 1) / 16;
            for (int y : {c.y + 2, c.y + c.h / 2, c.y + c.h - 3})
                EXPECT_TRUE(Near(got.at(x, y), kBars[i], Tolerance()))
                    << at << "bar " << i << " at (" << x << "," << y << ") " << Show(got.at(x, y));
        }
        // Bars: every pixel outside the picture is black.
        int lit = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
                // The bars must be exactly black, hence a tolerance of 0.
                if (!inside && !Near(got.at(x, y), black, 0)) ++lit;
            }
        EXPECT_EQ(0, lit) << at << "pixels not black in the bars";
        // The picture reaches the bars: its first and last columns (rows) are the outer colour bars.
        EXPECT_TRUE(Near(got.at(c.x, c.y + c.h / 2), kBars[0], Tolerance())) << at << Show(got.at(c.x, c.y));
        EXPECT_TRUE(Near(got.at(c.x + c.w - 1, c.y + c.h - 1), kBars[7], Tolerance())) << at;
        // Each case uses a fresh window, destroyed before the next.
        host->Destroy(wnd);
    }
    // Back to stretching: the next picture fills the window again, bars gone.
    const uint32_t wnd = host->CreateWindow(640, 360);
    presenter.Draw(wnd, bars.pic);
    // The first draw here still keeps the aspect; the second, after scaling returns to 0, must
    // fill the window.
    client.scaling = 0;
    presenter.Draw(wnd, bars.pic);
    ExpectBars(wnd, 640, 360);
}

TEST_P(X11PresenterTest, RotationAndFlipTurnThePictureInTheSamePass) {
    // Quadrants white / red on top, blue / black below; each orientation puts them elsewhere.
    TestPicture p(64, 48);
    p.Fill(0, 0, 32, 24, {255, 255, 255});
    p.Fill(32, 0, 64, 24, {255, 0, 0});
    p.Fill(0, 24, 32, 48, {0, 0, 255});
    const Rgb w{255, 255, 255}, r{255, 0, 0}, b{0, 0, 255}, k{0, 0, 0};
    struct Case {
        bool rotate;
        int flip;
        Rgb topLeft, topRight, bottomLeft, bottomRight;
    } cases[] = {
        {false, 0, w, r, b, k}, {true, 0, k, b, r, w}, {false, 1, b, k, w, r}, {true, 1, r, w, k, b}};
    // One window for all four cases, so each draw must fully overwrite the previous orientation.
    const uint32_t wnd = host->CreateWindow(200, 100);
    for (const Case& c : cases) {
        client.verticalFlip = c.flip;
        presenter.Draw(wnd, p.pic, c.rotate);
        const WindowPixels got = Read(wnd);
        const std::string what =
            std::string("rotate ") + (c.rotate ? "1" : "0") + " flip " + std::to_string(c.flip);
        // Sample points are the centres of the four quadrants of the 200x100 window.
        EXPECT_TRUE(Near(got.at(50, 25), c.topLeft, Tolerance())) << what << Show(got.at(50, 25));
        EXPECT_TRUE(Near(got.at(150, 25), c.topRight, Tolerance())) << what << Show(got.at(150, 25));
        EXPECT_TRUE(Near(got.at(50, 75), c.bottomLeft, Tolerance())) << what << Show(got.at(50, 75));
        EXPECT_TRUE(Near(got.at(150, 75), c.bottomRight, Tolerance())) << what << Show(got.at(150, 75));
    }
}

TEST_P(X11PresenterTest, ABurstOfPicturesEndsWithTheLastOneShown) {
    // Pictures in a row with no round trip of their own: the last one must still reach the
    // window whole, not stay in a buffer or be overtaken by an earlier one.
    const uint32_t wnd = host->CreateWindow(320, 240);
    TestPicture red(160, 120), green(160, 120);
    red.Fill(0, 0, 160, 120, {255, 0, 0});
    green.Fill(0, 0, 160, 120, {0, 255, 0});
    // Fifty alternating pictures end with i = 49 green, then a final red one follows, so any green
    // left behind means an earlier picture landed last.
    for (int i = 0; i < 50; ++i) presenter.Draw(wnd, (i % 2 ? green : red).pic);
    presenter.Draw(wnd, red.pic);
    const WindowPixels got = Read(wnd);
    int wrong = 0;
    // A sparse grid every 7 pixels, 46 columns by 35 rows, covers the whole window.
    for (int y = 0; y < 240; y += 7)
        for (int x = 0; x < 320; x += 7) wrong += !Near(got.at(x, y), {255, 0, 0}, Tolerance());
    EXPECT_EQ(0, wrong);
    EXPECT_TRUE(presenter.UsesSharedMemory()) << "Xvfb offers MIT-SHM";
}

// Runs every TEST_P at depths 24, 16 and 15, named Depth24, Depth16 and Depth15.
INSTANTIATE_TEST_SUITE_P(Depths, X11PresenterTest, testing::Values(24, 16, 15),
                         [](const testing::TestParamInfo<int>& i) {
                             return "Depth" + std::to_string(i.param);
                         });

TEST(X11PresenterFactory, NoServerGivesANullPresenter) {
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    // DISPLAY is swapped only around MakeVideoPresenter, then restored, or removed if it was
    // unset, before any assertion can return early.
    setenv("DISPLAY", ":9999", 1);  // nothing listens there
    std::unique_ptr<VideoPresenter> p = MakeVideoPresenter();
    if (old)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
    // Without a server the factory still returns a presenter, just not an X11Presenter. That
    // presenter accepts a Draw, stays not ready and has nothing to refresh.
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(nullptr, dynamic_cast<X11Presenter*>(p.get()));
    TestPicture pic(16, 16);
    p->Draw(5, pic.pic);
    EXPECT_FALSE(p->IsReady());
    EXPECT_EQ(0, p->Refresh());
}

TEST(X11PresenterServerLoss, ServerGoingAwayDoesNotEndTheProcess) {
    test::XvfbServer xvfb;
    if (!xvfb.Start(320, 240, 24)) GTEST_SKIP() << xvfb.Error();
    X11Presenter presenter;
    ASSERT_TRUE(presenter.Open());
    TestPicture bars = ColourBars(64, 32);
    uint32_t wnd = 0;
    {
        // The host exists only inside this block, so its connection is gone before Xvfb stops.
        test::X11TestClient host;
        ASSERT_TRUE(host.ok());
        wnd = host.CreateWindow(100, 100);
        presenter.Draw(wnd, bars.pic);
        ASSERT_TRUE(presenter.IsReady());
    }
    // Once the server has stopped, Draw and Refresh must return and leave IsReady false rather
    // than end the process.
    xvfb.Stop();
    presenter.Draw(wnd, bars.pic);
    EXPECT_FALSE(presenter.IsReady());
    presenter.Refresh();
    presenter.Draw(wnd, bars.pic);
    EXPECT_FALSE(presenter.IsReady());
}
