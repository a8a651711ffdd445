#include "display_support.h"

#include "main/render.h"
#include "main/state.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

unsigned long x11WindowOf(SDL_Window* window)
{
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
  {
    return 0;
  }
  return info.info.x11.window;
}

ScreenReader::ScreenReader() : display_(XOpenDisplay(nullptr)) {}

ScreenReader::~ScreenReader()
{
  if (display_ != nullptr)
  {
    XCloseDisplay(static_cast<Display*>(display_));
  }
}

Picture ScreenReader::read(unsigned long window)
{
  Picture s;
  Display* display = static_cast<Display*>(display_);
  XWindowAttributes attrs;
  if (display == nullptr || window == 0 || !XGetWindowAttributes(display, window, &attrs))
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

int runViewer(ShmRegion& region, const std::function<void(Guest&)>& guest)
{
  state.shm = region.header();
  state.shmSize = region.size();
  state.videoReady.store(false);
  state.running.store(true);
  std::thread t(
      [&]
      {
        Guest g(region);
        if (waitFor([] { return state.videoReady.load(); }))
        {
          g.setWindow(x11WindowOf(state.window));
          guest(g);
        }
        state.running.store(false);
      });
  int rc = renderThread(nullptr);
  // A set-up that failed returns while the flag is still set.
  state.running.store(false);
  t.join();
  if (state.renderer != nullptr)
  {
    SDL_DestroyRenderer(state.renderer);
  }
  if (state.window != nullptr)
  {
    SDL_DestroyWindow(state.window);
  }
  state.renderer = nullptr;
  state.window = nullptr;
  state.videoReady.store(false);
  return rc;
}
