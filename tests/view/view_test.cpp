// Where the frame lands in the window, and pointer positions mapped back.

#include "display/view.h"

#include <gtest/gtest.h>

namespace
{

struct FitCase
{
  int windowW, windowH;
  uint32_t frameW, frameH;
  ViewRect want;
};

} // namespace

// Found by googletest through the argument's namespace, the global one.
void PrintTo(const ViewRect& r, std::ostream* os)
{
  *os << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
}

TEST(ViewFit, LetterboxesKeepingTheAspectRatio)
{
  const FitCase cases[] = {
      {640, 480, 640, 480, {0, 0, 640, 480}},        // the window the viewer makes
      {1280, 600, 640, 480, {240, 0, 800, 600}},     // wider window: bars left and right
      {640, 800, 640, 480, {0, 160, 640, 480}},      // taller window: bars above and below
      {1920, 1080, 1024, 768, {240, 0, 1440, 1080}}, // fullscreen on 16:9
      {1280, 960, 640, 480, {0, 0, 1280, 960}},      // same ratio, twice the size
      {101, 100, 3, 2, {0, 16, 101, 67}},            // the long side exact, the other rounded
      {100, 100, 16384, 1, {0, 49, 100, 1}},         // never thinner than a pixel
      {0, 100, 640, 480, {0, 0, 0, 0}},
      {100, 100, 0, 480, {0, 0, 0, 0}},
  };
  for (const FitCase& c : cases)
  {
    SCOPED_TRACE(testing::Message()
                 << c.frameW << "x" << c.frameH << " in " << c.windowW << "x" << c.windowH);
    EXPECT_EQ(viewFit(c.windowW, c.windowH, c.frameW, c.frameH), c.want);
  }
}

TEST(ViewToFrame, MapsWindowPositionsBackToFramePixels)
{
  int32_t x = 0;
  int32_t y = 0;
  // Nothing known yet: positions pass through.
  EXPECT_FALSE(viewToFrame(7, 9, &x, &y));
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, 9);

  // The frame fills the window: every position is its own pixel.
  EXPECT_EQ(viewSet(640, 480, 640, 480), (ViewRect{0, 0, 640, 480}));
  for (const auto& [wx, wy] : {std::pair{0, 0}, {1, 1}, {319, 240}, {639, 479}})
  {
    ASSERT_TRUE(viewToFrame(wx, wy, &x, &y));
    EXPECT_EQ(x, wx);
    EXPECT_EQ(y, wy);
  }

  // 640x480 shown at 800x600 from x 240 in a 1280x600 window.
  viewSet(1280, 600, 640, 480);
  EXPECT_EQ(viewRect(), (ViewRect{240, 0, 800, 600}));
  struct
  {
    int wx, wy;
    int32_t fx, fy;
  } const cases[] = {
      {640, 300, 320, 240},  // the window's centre is the frame's
      {240, 0, 0, 0},        // the picture's corners
      {1039, 599, 639, 479}, //
      {100, 300, 0, 240},    // over the left bar: the nearest edge
      {1200, -5, 639, 0},    // right bar, above the window
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.wx << "," << c.wy);
    ASSERT_TRUE(viewToFrame(c.wx, c.wy, &x, &y));
    EXPECT_EQ(x, c.fx);
    EXPECT_EQ(y, c.fy);
  }
}
