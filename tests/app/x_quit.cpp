// Asks an X window to close, as a window manager's close button does
// (WM_DELETE_WINDOW), and then presses and releases the given X keycodes
// with XTest, all sent in one flush, so the viewer finds the quit request
// and the keys behind it in the same batch.
// Usage: x_quit WINDOW-ID [KEYCODE...]

#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

int main(int argc, char** argv)
{
  if (argc < 2)
  {
    fprintf(stderr, "usage: x_quit WINDOW-ID [KEYCODE...]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
  {
    fprintf(stderr, "x_quit: cannot open display\n");
    return 1;
  }
  Window window = strtoul(argv[1], nullptr, 0);

  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  for (int i = 2; i < argc; ++i)
  {
    unsigned keycode = static_cast<unsigned>(strtoul(argv[i], nullptr, 0));
    XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
