// Xlib's error handlers of xwatch.h: an X error or a lost connection logs
// one line and stops the viewer in order instead of ending the process.

#include "display/xwatch.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include "log.h"
#include "main/state.h"

namespace
{

struct XWatch
{
  // The watched window and its display; set by xwatchWindow.
  Display* display;
  Window window;
  // What has been told already: each ending is one line, however many
  // errors follow it.
  bool windowGone;
  bool connectionLost;
  // The last other error logged, so a repeating one is one line.
  unsigned char lastErrorCode;
  unsigned char lastRequestCode;
};

XWatch xwatch = {nullptr, 0, false, false, 0, 0};

int onXError(Display*, XErrorEvent* error)
{
  if (xwatch.windowGone || xwatch.connectionLost)
  {
    // The aftermath: every draw and the teardown touch what is gone.
    return 0;
  }
  if (xwatch.window != 0 && error->resourceid == xwatch.window)
  {
    xwatch.windowGone = true;
    LOG_WARN("the window was destroyed by another X client");
    stateStop();
    return 0;
  }
  if (error->error_code != xwatch.lastErrorCode || error->request_code != xwatch.lastRequestCode)
  {
    xwatch.lastErrorCode = error->error_code;
    xwatch.lastRequestCode = error->request_code;
    LOG_WARN("X error %u on request %u.%u, resource 0x%lx", error->error_code, error->request_code,
             error->minor_code, error->resourceid);
  }
  return 0;
}

int onXIOError(Display* display)
{
  if (!xwatch.connectionLost)
  {
    xwatch.connectionLost = true;
    LOG_WARN("lost the connection to the X server");
  }
  // The window system went away: a failure, unlike a window that the
  // window manager destroyed, which is the user's close.
  stateFail();
  // Xlib takes a display's exit handler before it calls this one, and the
  // process has connections the viewer never sees (SDL opens a second one of
  // its own, Mesa's may too): on any of them Xlib's default handler would
  // exit next, running the static destructors under threads still at work.
  // The server is gone, and with it the window; nothing the viewer holds
  // outlives the process, so it ends here, with the status of a failure.
  if (display != xwatch.display)
  {
    _exit(1);
  }
  return 0;
}

// Returning, instead of Xlib's exit(1), leaves the display marked dead; the
// viewer has been told to stop and ends in order.
void onXIOErrorExit(Display*, void*) {}

} // namespace

void xwatchInstall()
{
  XSetErrorHandler(onXError);
  XSetIOErrorHandler(onXIOError);
}

WindowSystem xwatchWindowSystem(SDL_Window* window)
{
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
  {
    return WindowSystem{.display = nullptr, .fd = -1, .window = 0};
  }
  return WindowSystem{.display = info.info.x11.display,
                      .fd = ConnectionNumber(info.info.x11.display),
                      .window = info.info.x11.window};
}

void xwatchDropUnreadInput(const WindowSystem& ws)
{
  XSync(ws.display, True);
}

void xwatchWindow(SDL_Window* window)
{
  const WindowSystem ws = xwatchWindowSystem(window);
  if (ws.display == nullptr)
  {
    return;
  }
  xwatch.display = ws.display;
  xwatch.window = ws.window;
  XSetIOErrorExitHandler(xwatch.display, onXIOErrorExit, nullptr);
}

bool xwatchConnectionLost()
{
  return xwatch.connectionLost;
}
