// The producer and the viewer's own render loop together, on a private Xvfb:
// the producer attaches the region through the ivshmem server, the render
// loop through the viewer's ivshmem client, and what the window shows after
// the last frame of each run is read back from the X server and compared
// with the producer's picture. Every run goes through the formats before its
// last one, so format changes (XOR pictures starting afresh, resizes) are
// exercised on the way.

#include "frames.h"
#include "producer_support.h"
#include "viewer_window.h"
#include "window_pixels.h"

#include "ZORBINHeader.h"
#include "ivshmem/ivshmem.h"
#include "display/copy.h"
#include "display/render.h"
#include "main/state.h"

#include <SDL2/SDL.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace producer_test;

namespace
{

// The window titled "ZORBIN Test" on `d`, or 0.
Window findWindow(Display* d, Window w)
{
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr)
  {
    bool match = strcmp(name, "ZORBIN Test") == 0;
    XFree(name);
    if (match)
    {
      return w;
    }
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) != 0)
  {
    for (unsigned i = 0; i < n && found == 0; ++i)
    {
      found = findWindow(d, children[i]);
    }
    XFree(children);
  }
  return found;
}

// The window's pixels as 0xRRGGBB, row by row; empty when it cannot be read
// or is not width x height.
std::vector<uint32_t> readWindow(Display* d, uint32_t width, uint32_t height)
{
  Picture p = windowPicture(d, findWindow(d, DefaultRootWindow(d)));
  if (uint32_t(p.width) != width || uint32_t(p.height) != height)
  {
    return {};
  }
  return p.pixels;
}

// How far the window is from the picture: the largest channel difference,
// or -1 when the window cannot be read at this size.
int distance(const std::vector<uint32_t>& shown, const Bytes& rgb)
{
  if (shown.empty() || shown.size() * 3 != rgb.size())
  {
    return -1;
  }
  int worst = 0;
  for (size_t i = 0; i < shown.size(); ++i)
  {
    for (int c = 0; c < 3; ++c)
    {
      int d = int(shown[i] >> (16 - 8 * c) & 0xFF) - int(rgb[i * 3 + c]);
      worst = std::max(worst, d < 0 ? -d : d);
    }
  }
  return worst;
}

} // namespace

TEST(ProducerViewer, TheWindowShowsTheProducersPictures)
{
  IvshmemServer server;
  server.start();
  ASSERT_NE(server.map, nullptr);

  LogCapture quietViewer; // the render loop logs every restart of the numbering
  stateReset();
  state.running = true;
  ASSERT_TRUE(ivshmem_connect(server.socketPath.c_str()));
  state.shm = static_cast<ZORBINHeader*>(ivshmem_get_map());
  state.shmSize = ivshmem_get_map_size();
  ASSERT_NE(state.shm, nullptr);

  // --cycle 3 at 96x64: argb 1-3, argb+rle 4-6, rgb 7-9, rgb+rle 10-12,
  // yuv420p 13-15, argb10 16-18, xor 19-21, xor+rle 22-24, then the same at
  // 48x32 from 25.
  struct Run
  {
    uint64_t count;
    FrameType type;
    FrameComp comp;
    uint32_t width, height;
    int tolerance; // SDL's own YUV conversion rounds
  };
  const FrameComp NONE = FRAME_COMP_NONE, RLE = FRAME_COMP_BLACK_RLE;
  const Run runs[] = {
      {3, FRAME_TYPE_ARGB, NONE, 96, 64, 0},     {6, FRAME_TYPE_ARGB, RLE, 96, 64, 0},
      {9, FRAME_TYPE_RGB, NONE, 96, 64, 0},      {12, FRAME_TYPE_RGB, RLE, 96, 64, 0},
      {15, FRAME_TYPE_YUV420P, NONE, 96, 64, 2}, {18, FRAME_TYPE_ARGB10, NONE, 96, 64, 0},
      {21, FRAME_TYPE_XOR, NONE, 96, 64, 0},     {24, FRAME_TYPE_XOR, RLE, 96, 64, 0},
      {27, FRAME_TYPE_ARGB, NONE, 48, 32, 0},    {45, FRAME_TYPE_XOR, NONE, 48, 32, 0},
      {48, FRAME_TYPE_XOR, RLE, 48, 32, 0},
  };

  // The render loop must own the main thread; the producer runs and the
  // checks happen beside it, and end it.
  std::vector<std::string> failures;
  std::thread checker(
      [&]
      {
        Display* d = XOpenDisplay(nullptr);
        for (const Run& r : runs)
        {
          std::string what = "type " + std::to_string(r.type) + " comp " + std::to_string(r.comp) +
                             " after " + std::to_string(r.count);
          Result p = {-1, "", ""};
          Proc proc;
          if (spawn(toolPath("PRODUCER"),
                    {"-S", server.socketPath, "--cycle", "3", "--size", "96x64", "--stride", "100",
                     "-n", std::to_string(r.count), "--fps", "0", "--ack-timeout", "5000",
                     "--report", "0"},
                    &proc))
          {
            p.rc = finish(&proc, &p.out, &p.err);
          }
          Summary s;
          if (p.rc != 0 || !parseSummary(p.out, &s))
          {
            failures.push_back(what + ": producer failed: " + p.err);
            continue;
          }
          // The viewer acknowledges every frame of the run, each in time.
          if (s.frames != r.count || s.acked != r.count || s.notAcked != 0)
          {
            failures.push_back(what + ": " + p.out);
          }
          const ZORBINHeader* h = server.header();
          if (h->frameType != r.type || h->compType != r.comp || h->width != r.width ||
              h->height != r.height || header_load_client_frame(server.header()) != r.count)
          {
            failures.push_back(what + ": the run ended in another format or unacknowledged");
          }
          Bytes want(size_t{r.width} * r.height * 3);
          producer_draw(PRODUCER_PATTERN_BOX, r.count, r.width, r.height, want.data());
          // The window reaches the X server a little after the present.
          int dist = -1;
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while ((dist < 0 || dist > r.tolerance) && std::chrono::steady_clock::now() < until)
          {
            dist = d != nullptr ? distance(readWindow(d, r.width, r.height), want) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (dist < 0 || dist > r.tolerance)
          {
            failures.push_back(what + ": window differs from the picture by " +
                               std::to_string(dist));
          }
        }
        if (d != nullptr)
        {
          XCloseDisplay(d);
        }
        state.running = false;
      });

  while (state.running.load())
  {
    renderThread(nullptr);
  }
  checker.join();
  stopCopyThreads();
  destroyViewerWindow();
  // No SDL_Quit: it would unload Mesa's driver before the leak check, and the
  // driver's allocations would lose the names the suppressions match.
  ivshmem_close();
  server.stop();

  for (const std::string& f : failures)
  {
    ADD_FAILURE() << f;
  }
}
