// The display tests' helpers that need Xlib or SDL's window internals:
// the X window behind an SDL window, a resize from outside, the screen
// reader and runViewer.

#include "display_support.h"

#include "display/render.h"
#include "main/state.h"
#include "viewer_window.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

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

void resizeFromOutside(unsigned long window, int width, int height)
{
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr)
  {
    return;
  }
  XResizeWindow(d, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d, False);
  XCloseDisplay(d);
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
  return windowPicture(static_cast<Display*>(display_), window);
}

int runViewer(ShmRegion& region, const std::function<void(Guest&)>& guest, RenderChoice choice)
{
  state.shm = region.header();
  state.shmSize = region.size();
  state.shmFd = region.fd();
  state.renderChoice = choice;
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
  destroyViewerWindow();
  state.videoReady.store(false);
  return rc;
}
