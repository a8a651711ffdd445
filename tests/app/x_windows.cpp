// What becomes of the top-level windows of one title, for the end-to-end
// cases that check the viewer's window is made and mapped once:
//   x_windows TITLE
//     prints "watching" once it watches, then a line per change of a window
//     that bears TITLE: "named ID", "mapped ID", "unmapped ID", "destroyed ID"
//     (ID in decimal, as xdotool gives it), until it is killed.

#include <cstdio>
#include <cstring>
#include <set>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace
{

// A window may be gone before its title is read: that is no error here.
int ignoreErrors(Display*, XErrorEvent*)
{
  return 0;
}

bool titled(Display* display, Window window, const char* title)
{
  // SDL sets both; the UTF-8 one first, as a window manager reads it.
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* value = nullptr;
  bool same = false;
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &value) == Success &&
      value != nullptr)
  {
    same = type == utf8 && strlen(title) == count && memcmp(value, title, count) == 0;
    XFree(value);
  }
  char* name = nullptr;
  if (!same && XFetchName(display, window, &name) != 0 && name != nullptr)
  {
    same = strcmp(name, title) == 0;
    XFree(name);
  }
  return same;
}

void say(const char* what, Window window)
{
  printf("%s %lu\n", what, window);
  fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2)
  {
    fprintf(stderr, "usage: x_windows TITLE\n");
    return 2;
  }
  const char* title = argv[1];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
  {
    fprintf(stderr, "x_windows: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignoreErrors);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  printf("watching\n");
  fflush(stdout);

  std::set<Window> named;
  const auto check = [&](Window window)
  {
    if (named.count(window) == 0 && titled(display, window, title))
    {
      named.insert(window);
      say("named", window);
    }
  };
  for (;;)
  {
    XEvent event;
    XNextEvent(display, &event);
    // SDL withdraws its window with a synthetic UnmapNotify to the root, as
    // the ICCCM asks; only the server's own events are changes.
    if (event.xany.send_event)
    {
      continue;
    }
    switch (event.type)
    {
    case CreateNotify:
      // Watched first, then read: a title set in between is not missed.
      XSelectInput(display, event.xcreatewindow.window, PropertyChangeMask);
      check(event.xcreatewindow.window);
      break;
    case PropertyNotify:
      check(event.xproperty.window);
      break;
    case MapNotify:
      check(event.xmap.window);
      if (named.count(event.xmap.window) != 0)
      {
        say("mapped", event.xmap.window);
      }
      break;
    case UnmapNotify:
      if (named.count(event.xunmap.window) != 0)
      {
        say("unmapped", event.xunmap.window);
      }
      break;
    case DestroyNotify:
      if (named.count(event.xdestroywindow.window) != 0)
      {
        say("destroyed", event.xdestroywindow.window);
      }
      break;
    default:
      break;
    }
  }
}
