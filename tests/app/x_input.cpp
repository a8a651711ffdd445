// What the input end-to-end cases need from the X server beyond xdotool:
//   x_input grabbed
//     exit 0 when another client holds the pointer grab (the viewer captures
//     the pointer in the server mouse mode), 1 when nobody does.
//   x_input burst KEYCODE PAIRS SECONDS
//     presses and releases KEYCODE PAIRS times with XTest, spread evenly
//     over SECONDS, as fast as a flood of synthetic input comes; prints the
//     pairs sent and the time taken.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace
{

int grabbed(Display* display)
{
  // The probe's own grab fails while another client holds one; if it
  // succeeds it is given back at once (SDL retries a grab it is refused).
  const int result = XGrabPointer(display, DefaultRootWindow(display), False, 0, GrabModeAsync,
                                  GrabModeAsync, None, None, CurrentTime);
  if (result == GrabSuccess)
  {
    XUngrabPointer(display, CurrentTime);
    XSync(display, False);
    return 1;
  }
  return result == AlreadyGrabbed ? 0 : 1;
}

int burst(Display* display, unsigned keycode, long pairs, double seconds)
{
  // Flushed in slices, each sent when its share of the time has come, so
  // the events arrive at a steady rate instead of in one lump.
  constexpr long SLICE = 500;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (long done = 0; done < pairs;)
  {
    const long n = std::min(SLICE, pairs - done);
    for (long i = 0; i < n; ++i)
    {
      XTestFakeKeyEvent(display, keycode, True, CurrentTime);
      XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    }
    XFlush(display);
    done += n;
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    seconds * static_cast<double>(done) / static_cast<double>(pairs))));
  }
  XSync(display, False);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  printf("sent %ld key pairs in %.2f s\n", pairs, took);
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  const bool isGrabbed = argc == 2 && strcmp(argv[1], "grabbed") == 0;
  const bool isBurst = argc == 5 && strcmp(argv[1], "burst") == 0;
  if (!isGrabbed && !isBurst)
  {
    fprintf(stderr, "usage: x_input grabbed | x_input burst KEYCODE PAIRS SECONDS\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
  {
    fprintf(stderr, "x_input: cannot open display\n");
    return 2;
  }
  int rc = 0;
  if (isGrabbed)
  {
    rc = grabbed(display);
  }
  else
  {
    rc = burst(display, static_cast<unsigned>(strtoul(argv[2], nullptr, 0)),
               strtol(argv[3], nullptr, 0), strtod(argv[4], nullptr));
  }
  XCloseDisplay(display);
  return rc;
}
