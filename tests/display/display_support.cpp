// The display tests' helpers that need Xlib or SDL's window internals:
// the X window behind an SDL window, a resize and a cover from outside, the
// screen reader and runViewer.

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

Cover::Cover(unsigned long window) : display_(XOpenDisplay(nullptr))
{
  Display* d = static_cast<Display*>(display_);
  XWindowAttributes attrs;
  Window child = 0;
  int x = 0;
  int y = 0;
  if (d == nullptr || XGetWindowAttributes(d, window, &attrs) == 0 ||
      !XTranslateCoordinates(d, window, attrs.root, 0, 0, &x, &y, &child))
  {
    return;
  }
  XSetWindowAttributes set{};
  set.override_redirect = True;
  set.background_pixel = WhitePixel(d, DefaultScreen(d));
  cover_ = XCreateWindow(d, attrs.root, x, y, static_cast<unsigned>(attrs.width),
                         static_cast<unsigned>(attrs.height), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWBackPixel, &set);
  XMapRaised(d, cover_);
  XSync(d, False);
}

Cover::~Cover()
{
  uncover();
  if (display_ != nullptr)
  {
    XCloseDisplay(static_cast<Display*>(display_));
  }
}

void Cover::uncover()
{
  if (cover_ != 0)
  {
    XDestroyWindow(static_cast<Display*>(display_), cover_);
    XSync(static_cast<Display*>(display_), False);
    cover_ = 0;
  }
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
