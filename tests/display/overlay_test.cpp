// The window's text through the render loop: the line that says what the
// window waits for before its first picture, and a status line set from
// another thread over the picture, read back from the X server.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <functional>
#include <string>
#include <vector>

#include "display_support.h"
#include "display/overlay.h"
#include "display/render.h"
#include "main/state.h"

namespace
{

// Pixels of `p` inside the rectangle that are lit (any channel above
// `floor`): text is white on a dark box, the empty window black.
int litPixels(const Picture& p, int x0, int y0, int x1, int y1, Rgb floor = 160)
{
  int lit = 0;
  for (int y = y0; y < y1 && y < p.height; ++y)
  {
    for (int x = x0; x < x1 && x < p.width; ++x)
    {
      const Rgb c = p.at(x, y);
      if (((c >> 16) & 0xFF) > floor && ((c >> 8) & 0xFF) > floor && (c & 0xFF) > floor)
      {
        ++lit;
      }
    }
  }
  return lit;
}

std::string statusNow()
{
  char buf[300];
  overlayStatus(buf, sizeof(buf));
  return buf;
}

class Overlay : public ::testing::Test
{
protected:
  // No stateReset between cases: the copy workers of the first run live on
  // and read the state's job slots.
  void SetUp() override
  {
    state.shmPath = "/run/vm/ivshmem.sock";
    state.title = STATE_TITLE_DEFAULT;
    overlaySetStatus(nullptr);
    overlayShowStats(false);
  }
  void TearDown() override { overlaySetStatus(nullptr); }
};

// The window over a dark picture of `width` x `height` in `colour` (frame
// 0), against which the overlay's white text tells: the viewer runs over it,
// and `body` gets the guest once the picture is shown, with the picture.
struct DarkPicture
{
  FrameDesc argb;
  std::vector<Rgb> pixels;
};

int runOverDarkPicture(int width, int height, Rgb colour,
                       const std::function<void(Guest&, const DarkPicture&)>& body)
{
  const DarkPicture dark{.argb = {FRAME_TYPE_ARGB, FRAME_COMP_NONE, static_cast<uint32_t>(width),
                                  static_cast<uint32_t>(height), static_cast<uint32_t>(width)},
                         .pixels = std::vector<Rgb>(static_cast<size_t>(width) * height, colour)};
  ShmRegion region(ZORBIN_HEADER_SIZE + static_cast<size_t>(width) * height * 4);
  writeFrame(region, dark.argb, 0, packARGB(dark.pixels, width, height, width));
  return runViewer(region,
                   [&](Guest& g)
                   {
                     ASSERT_TRUE(g.drawn(0));
                     ASSERT_EQ(g.shows(width, height, dark.pixels), "");
                     body(g, dark);
                   });
}

// Before the first frame the window is wide enough for a line of text, says
// what it waits for (the path, and whether the header is empty) in its
// middle, and leaves the corners black; the first frame replaces the line,
// which is not drawn over it.
TEST_F(Overlay, TheWindowSaysWhatItWaitsForUntilTheFirstFrame)
{
  constexpr int W = 320, H = 200;
  const FrameDesc argb{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4);
  const int rc = runViewer(
      region,
      [&](Guest& g)
      {
        ASSERT_TRUE(waitFor([] { return statusNow().find("empty header") != std::string::npos; }));
        EXPECT_EQ(statusNow(),
                  "waiting for the guest: the shared memory from /run/vm/ivshmem.sock has an "
                  "empty header");
        Picture p;
        ASSERT_TRUE(waitFor(
            [&]
            {
              p = g.shown();
              return litPixels(p, 0, 0, p.width, p.height) > 50;
            },
            SHOWN_WAIT));
        EXPECT_GE(p.width, 600);
        EXPECT_GE(p.height, 300);
        // The line sits in the middle band, nothing in the corners.
        EXPECT_EQ(litPixels(p, 0, 0, p.width, p.height / 3), 0);
        EXPECT_EQ(litPixels(p, 0, 2 * p.height / 3, p.width, p.height), 0);

        // A header with a frame number but no drawable frame yet.
        writeFrame(region, FrameDesc{FRAME_TYPE_INVALID, FRAME_COMP_NONE, W, H, W}, 1, {});
        ASSERT_TRUE(waitFor([] { return statusNow().find("first frame") != std::string::npos; }));
        EXPECT_EQ(statusNow(), "waiting for the guest's first frame in the shared memory from "
                               "/run/vm/ivshmem.sock");

        g.send(argb, 2, packARGB(pattern(W, H, 3), W, H, W));
        ASSERT_TRUE(g.drawn(2));
        EXPECT_EQ(statusNow(), "");
        EXPECT_EQ(g.shows(W, H, pattern(W, H, 3)), "");
      });
  EXPECT_EQ(rc, 0);
}

// Another thread's status line goes over the picture at once, with no new
// frame to bring it, and its clearing brings the picture back whole.
TEST_F(Overlay, AStatusLineFromAnotherThreadIsShownAndCleared)
{
  constexpr int W = 400, H = 240;
  const int rc =
      runOverDarkPicture(W, H, 0x00102030,
                         [&](Guest& g, const DarkPicture& dark)
                         {
                           overlaySetStatus("waiting for the SPICE server at 127.0.0.1:5900");
                           Picture p;
                           EXPECT_TRUE(waitFor(
                               [&]
                               {
                                 p = g.shown();
                                 return litPixels(p, 0, 0, W, H) > 50;
                               },
                               SHOWN_WAIT));
                           EXPECT_EQ(litPixels(p, 0, 0, W, H / 4), 0);
                           EXPECT_TRUE(g.stillAt(0));

                           overlaySetStatus("");
                           EXPECT_EQ(g.shows(W, H, dark.pixels), "");
                         });
  EXPECT_EQ(rc, 0);
}

// The stats overlay is drawn at the top left while it is shown, with the
// render loop's own figures once a second, and leaves the picture whole
// once hidden again.
TEST_F(Overlay, TheStatsOverlayIsDrawnOnlyWhileShown)
{
  constexpr int W = 480, H = 320;
  const int rc = runOverDarkPicture(
      W, H, 0x00203040,
      [&](Guest& g, const DarkPicture& dark)
      {
        overlayShowStats(true);
        // Frames keep coming, so the second's figures have frames in them.
        char lines[512] = "";
        uint64_t n = 1;
        ASSERT_TRUE(waitFor(
            [&]
            {
              g.send(dark.argb, n, packARGB(dark.pixels, W, H, W));
              g.drawn(n++);
              overlayStats(lines, sizeof(lines));
              return std::string(lines).find("ARGB 480x320, compression none") != std::string::npos;
            }));
        Picture p;
        EXPECT_TRUE(waitFor(
            [&]
            {
              p = g.shown();
              return litPixels(p, 0, 0, W / 2, H / 2) > 50;
            },
            SHOWN_WAIT));
        // Nothing at the bottom right: the overlay keeps to its corner.
        EXPECT_EQ(litPixels(p, W / 2, H / 2, W, H), 0);
        overlayShowStats(false);
        EXPECT_EQ(g.shows(W, H, dark.pixels), "");
      });
  EXPECT_EQ(rc, 0);
}

// The status line is a copy: the caller's buffer may change or go at once.
// A line longer than the record holds is cut, not overrun.
TEST(OverlayStatus, IsCopiedAndBounded)
{
  char text[] = "waiting for domain vm1";
  overlaySetStatus(text);
  text[0] = 'X';
  EXPECT_EQ(statusNow(), "waiting for domain vm1");
  const std::string longLine(1000, 'a');
  overlaySetStatus(longLine.c_str());
  EXPECT_EQ(statusNow(), std::string(255, 'a'));
  char small[4];
  overlayStatus(small, sizeof(small));
  EXPECT_STREQ(small, "aaa");
  overlaySetStatus(nullptr);
  EXPECT_EQ(statusNow(), "");
}

} // namespace
