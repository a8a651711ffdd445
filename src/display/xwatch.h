#pragma once
// The window system going away is an ending, not a crash. Xlib's default
// handlers end the process with status 1 on any X error (a window that
// another client destroyed gives BadWindow at the next draw) and on a lost
// connection, with a line outside the log format. These handlers log one
// line instead and stop the viewer, so it ends in order: with status 0 for a
// window destroyed from outside (the window manager's close), with status 1
// for a lost connection (stateFail).
//
// Only the main (render) thread makes X calls: SDL's video and Mesa's GLX
// both run there, so the handlers run there too and need no lock. The
// viewer's own X calls on SDL's connection come through here as well: the
// one lookup of the window's display, and the drop of its unread input.

struct SDL_Window;
typedef struct _XDisplay Display;

// The X11 connection and window that SDL shows an SDL window on: what the
// render loop sleeps on, the window surface's path draws through and the
// pump drops input from.
struct WindowSystem
{
  Display* display; // null when the window is not on X11 (or there is none)
  int fd;           // the connection's descriptor; -1 without a display
  unsigned long window;
};

// The window system of `window` (may be null). Render thread.
WindowSystem xwatchWindowSystem(SDL_Window* window);

// Throws away the events the X server has queued for the connection and not
// yet delivered. Render thread; `ws` from xwatchWindowSystem, with a display.
void xwatchDropUnreadInput(const WindowSystem& ws);

// A lost connection other than the window's (one that SDL or Mesa opened
// for itself) would be followed by Xlib's exit, which runs the static
// destructors under threads still at work: the handler ends the process
// itself there, at once and with status 1, after its line.
//
// Installs the process's X error and I/O error handlers. Main thread,
// before the video subsystem starts; SDL's own X11 safety net chains to them.
void xwatchInstall();
// Lets a lost connection on the display of `window` (SDL's own connection)
// return into the viewer instead of exiting: Xlib then marks the display dead
// and every later call on it returns at once, so the render loop and the
// teardown run to their end. Also notes the window's id, so errors on it
// tell that it is gone. Render thread, once the window exists; does nothing
// for a window that is not on X11.
void xwatchWindow(SDL_Window* window);
// True once the connection to the X server is lost. Main thread, at
// shutdown: SDL's window teardown then cannot complete and must be skipped.
bool xwatchConnectionLost();

// Some of a lost connection is seen first where nobody checks. Mesa's GLX
// asks the server for MIT-SHM through XCB while OpenGL is set up (for a
// window made for OpenGL, inside SDL_CreateWindow) and reads the reply
// unchecked: a server that dies just before leaves a null reply, and a
// SIGSEGV inside Mesa before Xlib, and so the handlers above, hear of the
// loss. And a request whose buffer Xlib flushes to a dead server is not
// given at all: libXext's XShmPutImage (the window surface's present)
// writes into it regardless. While the guard is on, a fault with the X
// server's end hung up ends the process at once with the lost connection's
// line (unless the handler above wrote it) and status 1: the ordered stop
// cannot be had from inside those libraries. Any other fault is handed to
// the action before the guard, so that a real crash stays one.
//
// Render thread, around the set-up of the window: xwatchGuardOn after
// SDL_Init, before the window is made (does nothing unless SDL's video is
// on X11; the guard watches a connection of its own to the server),
// xwatchGuardOff after the first present, or when the set-up fails. Not
// nested.
void xwatchGuardOn();
void xwatchGuardOff();
