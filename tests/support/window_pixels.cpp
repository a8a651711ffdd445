// Reads a window's pixels back from the X server (XGetImage), as the
// screen shows them.

#include "window_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

Picture windowPicture(Display* display, unsigned long window)
{
  Picture s;
  XWindowAttributes attrs;
  if (display == nullptr || window == 0 || !XGetWindowAttributes(display, window, &attrs) ||
      attrs.map_state != IsViewable)
  {
    return s;
  }
  XImage* image = XGetImage(display, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image == nullptr)
  {
    return s;
  }
  s.width = attrs.width;
  s.height = attrs.height;
  s.pixels.resize(static_cast<size_t>(s.width) * s.height);
  for (int y = 0; y < s.height; ++y)
  {
    for (int x = 0; x < s.width; ++x)
    {
      s.pixels[static_cast<size_t>(y) * s.width + x] = XGetPixel(image, x, y) & 0xFFFFFF;
    }
  }
  XDestroyImage(image);
  return s;
}
