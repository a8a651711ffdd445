// Xlib's error handlers of xwatch.h: an X error or a lost connection logs
// one line and stops the viewer in order instead of ending the process; and
// the guard on faults inside Mesa that a lost connection causes.
// Sections: the record and its lost line; the error handlers and the fault
// handler; xwatch's calls (the install, the guard's span, the lookups on
// SDL's X11 connection).

#include "display/xwatch.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include "io.h"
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
  // errors follow it. Atomic because the fault guard reads it.
  bool windowGone;
  std::atomic<bool> connectionLost;
  // The last other error logged, so a repeating one is one line.
  unsigned char lastErrorCode;
  unsigned char lastRequestCode;
  // The lost connection's line, made before anything can be lost, so that
  // the fault guard writes the very line the I/O error handler writes.
  char lostLine[160];
  size_t lostLen;
  // The guard's own connection to the window's X server, its descriptor
  // (-1 while the guard is off) and the fault action it replaced.
  Display* guardDisplay;
  std::atomic<int> guardFd;
  struct sigaction beforeGuard;
};

XWatch xwatch = {.display = nullptr,
                 .window = 0,
                 .windowGone = false,
                 .connectionLost = false,
                 .lastErrorCode = 0,
                 .lastRequestCode = 0,
                 .lostLine = {},
                 .lostLen = 0,
                 .guardDisplay = nullptr,
                 .guardFd = -1,
                 .beforeGuard = {}};

// Made by xwatchInstall, and by the first that needs it where that did not
// run (the tests of the render loop); never in a signal handler, which
// finds it made by xwatchGuardOn.
void makeLostLine()
{
  if (xwatch.lostLen == 0)
  {
    xwatch.lostLen = log_format(xwatch.lostLine, sizeof(xwatch.lostLine), 'W', "onXIOError",
                                __LINE__, "lost the connection to the X server");
  }
}

// Async-signal-safe once the line is made.
void writeLostLine()
{
  io_write_all(STDERR_FILENO, xwatch.lostLine, xwatch.lostLen);
}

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
  if (!xwatch.connectionLost.exchange(true))
  {
    makeLostLine();
    writeLostLine();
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

// A fault while the guard is on: the X server's loss seen first by Mesa,
// which then reads a reply it never got, when the connection is hung up;
// otherwise a crash, handed to the action the guard replaced. With that
// action back, the faulting instruction faults again and meets it; a
// signal that was sent, not caused, is raised again for it.
void onFault(int sig, siginfo_t* info, void*)
{
  const int fd = xwatch.guardFd.load();
  if (info->si_code > 0 && fd >= 0 && io_hung_up(fd))
  {
    if (!xwatch.connectionLost.exchange(true))
    {
      writeLostLine();
    }
    _exit(1);
  }
  sigaction(sig, &xwatch.beforeGuard, nullptr);
  if (info->si_code <= 0)
  {
    raise(sig);
  }
}

} // namespace

void xwatchInstall()
{
  makeLostLine();
  XSetErrorHandler(onXError);
  XSetIOErrorHandler(onXIOError);
}

void xwatchGuardOn()
{
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr || strcmp(driver, "x11") != 0)
  {
    return;
  }
  // A connection of its own, since the window's does not exist yet when
  // SDL makes a window for OpenGL: the server's death hangs up all of them.
  Display* watch = XOpenDisplay(nullptr);
  if (watch == nullptr)
  {
    return;
  }
  makeLostLine();
  struct sigaction action = {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &xwatch.beforeGuard) < 0)
  {
    LOG_WARN("no SIGSEGV guard (%s): an X server lost while OpenGL is set up may end the "
             "viewer in a crash",
             strerror(errno));
    XCloseDisplay(watch);
    return;
  }
  xwatch.guardDisplay = watch;
  xwatch.guardFd.store(ConnectionNumber(watch));
}

void xwatchGuardOff()
{
  const int fd = xwatch.guardFd.exchange(-1);
  if (fd < 0)
  {
    return;
  }
  sigaction(SIGSEGV, &xwatch.beforeGuard, nullptr);
  // Closing a connection to a server that is gone runs Xlib's I/O error
  // path for a connection nothing used: it is left to the process's end,
  // which the window's own connection brings about.
  if (!io_hung_up(fd))
  {
    XCloseDisplay(xwatch.guardDisplay);
  }
  xwatch.guardDisplay = nullptr;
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
  return xwatch.connectionLost.load();
}
