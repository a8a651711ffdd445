// The render loop's set-up when the video subsystem cannot start (the test
// runs with a video driver that does not exist).

#include <gtest/gtest.h>

#include "log_capture.h"
#include "main/render.h"
#include "main/state.h"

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

} // namespace
