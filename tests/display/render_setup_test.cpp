// The render loop's set-up when the video subsystem cannot start (the test
// runs with a video driver that does not exist).

#include <gtest/gtest.h>

#include "log_capture.h"
#include "display/render.h"
#include "main/state.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{

// Each entry fails on its own and says so; nothing is left behind and the
// event thread is never told that video is ready.
TEST(RenderSetUp, FailsWhenVideoCannotStart)
{
  stateReset();
  state.running.store(true);
  LogCapture cap;
  EXPECT_EQ(renderThread(nullptr), -1);
  EXPECT_EQ(renderThread(nullptr), -1);
  EXPECT_EQ(cap.chain(), (std::vector<std::string>{"E renderThread: SDL_Init Failed",
                                                   "E renderThread: SDL_Init Failed"}));
  EXPECT_EQ(state.window, nullptr);
  EXPECT_EQ(state.renderer, nullptr);
  EXPECT_FALSE(state.videoReady.load());
}

// With no window system to reach (no DISPLAY, no Wayland), SDL starts on a
// driver that shows nothing. The viewer says so once and stops the
// application, unless that driver was asked for by name.
TEST(RenderSetUp, StopsWhenNoWindowSystemCanBeReached)
{
  struct Case
  {
    const char* driver; // SDL_VIDEODRIVER, or null for SDL's own choice
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {nullptr,
       {"E renderThread: no window system to open the window on: set DISPLAY (X11) or "
        "WAYLAND_DISPLAY (SDL found neither and fell back to its offscreen driver, which shows "
        "nothing)"}},
      // The window surface, which is not on X11.
      {"offscreen",
       {"I renderThread: drawing through the window surface: OpenGL is a software rasteriser",
        "I followRegion: frames are copied into the window: the window is not on X11"}},
  };
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // A region without a header: the loop only waits.
  alignas(8) static uint8_t region[4096];
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.driver != nullptr ? c.driver : "SDL's choice");
    if (c.driver != nullptr)
    {
      setenv("SDL_VIDEODRIVER", c.driver, 1);
    }
    else
    {
      unsetenv("SDL_VIDEODRIVER");
    }
    stateReset();
    state.shm = reinterpret_cast<ZORBINHeader*>(region);
    state.shmSize = sizeof(region);
    state.running.store(true);
    int rc = 0;
    {
      LogCapture cap;
      // Asked for, the driver runs the loop until it is stopped.
      std::thread stopper(
          []
          {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stateStop();
          });
      rc = renderThread(nullptr);
      stopper.join();
      EXPECT_EQ(cap.chain(), c.log);
    }
    EXPECT_EQ(rc, c.driver != nullptr ? 0 : -1);
    EXPECT_FALSE(state.running.load());
    // The window stays to the end, and SDL is not shut down: either would
    // unload the GL libraries, whose leak reports could then no longer be
    // told apart from the viewer's own.
  }
}

} // namespace
