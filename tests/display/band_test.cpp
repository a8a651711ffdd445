// BLACK_RLE frames that change a few rows, presented as those rows alone on
// the OpenGL path (a copy of the back buffer's band to the window), read back
// from the X server: the window shows the whole new picture, nothing outside
// the band is put, and an expose brings the whole picture back.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "display_support.h"
#include "log_capture.h"
#include "display/draw.h"
#include "display/overlay.h"

// Last: Xlib's macros (None, Bool, True) would reach everything after it.
#include <X11/Xlib.h>

namespace
{

constexpr uint32_t BW = 32, BH = 600;
const FrameDesc RLE{FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, BW, BH, BW};

// A BLACK_RLE frame over `picture` that writes rows [first, end) of the
// picture of `seed` and skips every other row; `picture` becomes what the
// window is to show after it.
std::vector<uint8_t> bandFrame(std::vector<Rgb>* picture, uint32_t first, uint32_t end,
                               unsigned seed)
{
  const std::vector<uint8_t> other = packARGB(pattern(BW, BH, seed), BW, BH, BW);
  std::vector<uint8_t> block(other.size(), 0);
  const size_t rowBytes = BW * 4;
  // The stream's 3-byte items over the 4-byte pixels: those wholly inside
  // the band are literals, all others runs.
  for (size_t i = (first * rowBytes + 2) / 3 * 3; i + 3 <= end * rowBytes; i += 3)
  {
    memcpy(&block[i], &other[i], 3);
  }
  const std::vector<uint8_t> after = rleApply(packARGB(*picture, BW, BH, BW), block);
  for (size_t i = 0; i < picture->size(); ++i)
  {
    uint32_t v = 0;
    memcpy(&v, &after[i * 4], 4);
    (*picture)[i] = v & 0xFFFFFF;
  }
  return rleEncode(block);
}

// Another client's drawing: rows [y, y + h) of `window` filled with
// `colour` over a connection of its own, as pixels the viewer never drew.
void paintFromOutside(unsigned long window, int y, int h, Rgb colour)
{
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  GC gc = XCreateGC(d, window, 0, nullptr);
  XSetForeground(d, gc, colour);
  XFillRectangle(d, window, gc, 0, y, BW, static_cast<unsigned>(h));
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

// Paints the mark (paintFromOutside) until it is still there a while later:
// the expose of the window's mapping may come late on a busy machine, and
// the viewer rightly paints its picture over the mark then.
bool markStays(Guest& g, int y, int h, Rgb colour, const std::vector<Rgb>& marked)
{
  for (int tries = 0; tries < 20; ++tries)
  {
    paintFromOutside(x11WindowOf(state.window), y, h, colour);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (screenMismatch(g.shown(), BW, BH, marked).empty())
    {
      return true;
    }
  }
  return false;
}

// Asks the X server to expose the whole window, as when a window over it
// goes away: the viewer is told its pixels are lost.
void exposeFromOutside(unsigned long window)
{
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XClearArea(d, window, 0, 0, 0, 0, True);
  XSync(d, False);
  XCloseDisplay(d);
}

// Runs the viewer on `choice` with a first frame of every pixel a literal
// shown, then `body` with the picture the window is to show.
void afterFirstFrame(RenderChoice choice,
                     const std::function<void(Guest&, std::vector<Rgb>& picture)>& body)
{
  ShmRegion region(ZORBIN_HEADER_SIZE + BW * BH * 4 * 2);
  runViewer(
      region,
      [&](Guest& g)
      {
        std::vector<Rgb> picture = pattern(BW, BH, 1);
        g.send(RLE, 1, rleEncode(packARGB(picture, BW, BH, BW)));
        ASSERT_TRUE(g.drawn(1));
        ASSERT_EQ(g.shows(BW, BH, picture), "");
        body(g, picture);
      },
      choice);
}

// Sends frame `n`, which writes rows [first, end) anew (bandFrame), and
// returns how many band presents it made: 1 for a band, 0 for a whole
// window.
uint64_t sendBand(Guest& g, std::vector<Rgb>* picture, uint64_t n, uint32_t first, uint32_t end)
{
  const std::vector<Rgb> before = *picture;
  const std::vector<uint8_t> stream = bandFrame(picture, first, end, static_cast<unsigned>(n) + 1);
  EXPECT_NE(*picture, before);
  const uint64_t bands = drawBandPresents();
  g.send(RLE, n, stream);
  EXPECT_TRUE(g.drawn(n));
  return drawBandPresents() - bands;
}

// The top left `width` x `height` of a picture of BW x BH.
std::vector<Rgb> crop(const std::vector<Rgb>& picture, uint32_t width, uint32_t height)
{
  std::vector<Rgb> out;
  for (uint32_t y = 0; y < height; ++y)
  {
    out.insert(out.end(), picture.begin() + y * BW, picture.begin() + y * BW + width);
  }
  return out;
}

// Halves the window from outside; true once the viewer shows `picture`
// scaled into it. The X server cuts the window at once, so its top left
// shows until the viewer has seen the new size.
bool shrinkUntilScaled(Guest& g, const std::vector<Rgb>& picture)
{
  constexpr int w = BW / 2, h = BH / 2;
  resizeFromOutside(x11WindowOf(state.window), w, h);
  const std::vector<Rgb> cut = crop(picture, w, h);
  return waitFor(
      [&]
      {
        const Picture p = g.shown();
        return p.width == w && p.height == h && !screenMismatch(p, w, h, cut).empty();
      });
}

struct Band
{
  const char* where;
  uint32_t first, end;
};

// The edges check the flip between the window's rows, counted from the
// top, and GL's, counted from the bottom.
constexpr Band BANDS[] = {
    {.where = "rows 500 to 502", .first = 500, .end = 503},
    {.where = "the top row", .first = 0, .end = 1},
    {.where = "the bottom rows", .first = BH - 3, .end = BH},
    {.where = "rows 500 to 502 again", .first = 500, .end = 503},
    {.where = "rows 10 to 12", .first = 10, .end = 13},
};

// Each frame is presented as its band alone, and the X server shows the
// whole new picture: the band in its place, every other pixel as it was.
TEST(GlBand, EachBandAloneIsPresentedAndTheWindowShowsTheWholePicture)
{
  afterFirstFrame(RENDER_CHOICE_GL,
                  [](Guest& g, std::vector<Rgb>& picture)
                  {
                    uint64_t n = 1;
                    for (const Band& b : BANDS)
                    {
                      SCOPED_TRACE(b.where);
                      EXPECT_EQ(sendBand(g, &picture, ++n, b.first, b.end), 1u);
                      EXPECT_EQ(g.shows(BW, BH, picture), "");
                    }
                  });
}

// What another client drew outside the band stays after a band present (so
// nothing but the band was put), and an expose makes the viewer show its
// whole picture again, with the band, on either path.
TEST(GlBand, ABandPutsOnlyItsRowsAndAnExposeShowsTheWholePictureAgain)
{
  constexpr int MARK_Y = 100, MARK_H = 10;
  constexpr Rgb MARK = 0xFF0000;
  for (RenderChoice choice : {RENDER_CHOICE_GL, RENDER_CHOICE_SURFACE})
  {
    SCOPED_TRACE(choice == RENDER_CHOICE_GL ? "OpenGL" : "window surface");
    afterFirstFrame(choice,
                    [&](Guest& g, std::vector<Rgb>& picture)
                    {
                      auto withMark = [&]
                      {
                        std::vector<Rgb> marked = picture;
                        std::fill(marked.begin() + MARK_Y * BW,
                                  marked.begin() + (MARK_Y + MARK_H) * BW, MARK);
                        return marked;
                      };
                      ASSERT_TRUE(markStays(g, MARK_Y, MARK_H, MARK, withMark()));
                      sendBand(g, &picture, 2, 500, 503);
                      EXPECT_EQ(g.shows(BW, BH, withMark()), "");
                      exposeFromOutside(x11WindowOf(state.window));
                      EXPECT_EQ(g.shows(BW, BH, picture), "");
                    });
  }
}

// Where the window shows more than the picture at 1:1 (text over it, a
// scaled view), a band frame presents the whole window. (A failure comes
// from the guest's thread, without the trace: the text case runs first.)
TEST(GlBand, TextOrAScaledViewPresentTheWholeWindow)
{
  for (const char* what : {"text", "scaled"})
  {
    SCOPED_TRACE(what);
    afterFirstFrame(RENDER_CHOICE_GL,
                    [what](Guest& g, std::vector<Rgb>& picture)
                    {
                      // The text or the new size is shown before the band comes.
                      if (strcmp(what, "text") == 0)
                      {
                        overlaySetStatus("a status line over the picture");
                        ASSERT_TRUE(waitFor([&] { return g.shown().pixels != picture; }));
                      }
                      else
                      {
                        ASSERT_TRUE(shrinkUntilScaled(g, picture));
                      }
                      EXPECT_EQ(sendBand(g, &picture, 2, 500, 503), 0u);
                      overlaySetStatus(nullptr);
                    });
  }
}

// Through EGL, which has no copy of a band, every frame presents the whole
// window, the picture is as right, and one line at start says why.
TEST(GlBand, WithoutGlxEveryFramePresentsTheWholeWindowAfterOneLine)
{
  // Kept loaded after SDL lets them go, so that what Mesa's EGL leaves
  // allocated is seen as theirs (lsan.supp), not an unknown module's.
  for (const char* lib : {"libEGL.so.1", "libEGL_mesa.so.0"})
  {
    dlopen(lib, RTLD_NOW | RTLD_NODELETE);
  }
  SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
  LogCapture cap;
  afterFirstFrame(RENDER_CHOICE_GL,
                  [](Guest& g, std::vector<Rgb>& picture)
                  {
                    EXPECT_EQ(sendBand(g, &picture, 2, 500, 503), 0u);
                    EXPECT_EQ(g.shows(BW, BH, picture), "");
                  });
  SDL_ResetHint(SDL_HINT_VIDEO_X11_FORCE_EGL);
  EXPECT_EQ(cap.chain(), (std::vector<std::string>{
                             "I drawPathOpen: every frame presents the whole window: the OpenGL "
                             "context is not GLX's",
                             "I renderThread: dropped 0"}));
}

} // namespace
