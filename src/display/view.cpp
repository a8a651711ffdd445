// Letterboxing the frame into the window, and window positions mapped back
// into frame pixels.

#include "display/view.h"

#include <mutex>

namespace
{

// The last view set; written by the render thread, read by the event thread.
struct View
{
  std::mutex lock;
  ViewRect rect;
  uint32_t frameW;
  uint32_t frameH;
};

View view;

int32_t toFrame(int at, int start, int shown, uint32_t frameSide)
{
  // In 64 bits: a 16384-pixel frame shown 16384 wide overflows 32.
  int64_t f = (static_cast<int64_t>(at) - start) * frameSide / shown;
  if (f < 0)
  {
    return 0;
  }
  if (f >= static_cast<int64_t>(frameSide))
  {
    return static_cast<int32_t>(frameSide - 1);
  }
  return static_cast<int32_t>(f);
}

} // namespace

ViewRect viewFit(int windowW, int windowH, uint32_t frameW, uint32_t frameH)
{
  if (windowW <= 0 || windowH <= 0 || frameW == 0 || frameH == 0)
  {
    return ViewRect{0, 0, 0, 0};
  }
  // Compare frameW / frameH with windowW / windowH by cross products, so the
  // side that fills the window is exact and only the other one is rounded.
  const int64_t byWidth = static_cast<int64_t>(frameW) * windowH;
  const int64_t byHeight = static_cast<int64_t>(frameH) * windowW;
  int w = windowW;
  int h = windowH;
  if (byWidth > byHeight)
  {
    // Wider than the window: full width, bars above and below.
    h = static_cast<int>((static_cast<int64_t>(frameH) * windowW + frameW / 2) / frameW);
  }
  else if (byWidth < byHeight)
  {
    // Taller: full height, bars left and right.
    w = static_cast<int>((static_cast<int64_t>(frameW) * windowH + frameH / 2) / frameH);
  }
  if (w < 1)
  {
    w = 1;
  }
  if (h < 1)
  {
    h = 1;
  }
  return ViewRect{(windowW - w) / 2, (windowH - h) / 2, w, h};
}

ViewRect viewSet(int windowW, int windowH, uint32_t frameW, uint32_t frameH)
{
  const ViewRect rect = viewFit(windowW, windowH, frameW, frameH);
  std::lock_guard<std::mutex> guard(view.lock);
  view.rect = rect;
  view.frameW = frameW;
  view.frameH = frameH;
  return rect;
}

ViewRect viewRect()
{
  std::lock_guard<std::mutex> guard(view.lock);
  return view.rect;
}

bool viewToFrame(int windowX, int windowY, int32_t* frameX, int32_t* frameY)
{
  std::lock_guard<std::mutex> guard(view.lock);
  if (view.rect.w <= 0 || view.rect.h <= 0)
  {
    *frameX = windowX;
    *frameY = windowY;
    return false;
  }
  *frameX = toFrame(windowX, view.rect.x, view.rect.w, view.frameW);
  *frameY = toFrame(windowY, view.rect.y, view.rect.h, view.frameH);
  return true;
}
