// The render loop against a shared region that a guest thread writes: what
// it draws, what it acknowledges in clientFrame, when it rebuilds, and the
// "dropped" lines it logs. The window is read back from the X server.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display_support.h"
#include "log_capture.h"
#include "main/render.h"
#include "main/state.h"

namespace
{

constexpr uint64_t SENTINEL = 0xC1C1C1C1C1C1C1C1;

using Lines = std::vector<std::string>;

Lines dropped(uint64_t n)
{
  return {"I renderThread: dropped " + std::to_string(n)};
}

// The frame already in the region at start is drawn at once, numbered 0,
// and whole at its own size although the window starts at 100 x 100. Every
// new number after it is drawn and acknowledged; any step but one is logged
// with the difference, modulo 2^64.
TEST(RenderLoop, DrawsEveryNewNumberAndLogsTheSteps)
{
  constexpr int W = 320, H = 240;
  const FrameDesc argb{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4);
  writeFrame(region, argb, 0, packARGB(pattern(W, H, 0), W, H, W));
  header_store_client_frame(region.header(), SENTINEL);

  LogCapture cap;
  NewLines lines(cap);
  const int rc = runViewer(region,
                           [&](Guest& g)
                           {
                             ASSERT_TRUE(g.drawn(0));
                             EXPECT_EQ(g.shows(W, H, pattern(W, H, 0)), "");
                             lines.await(1);

                             // With the step each frame logs. Steps that come
                             // closer together than the log's pace are summed
                             // into one line, so each line is awaited before
                             // the next step.
                             const std::pair<uint64_t, size_t> numbers[] = {
                                 {1, 0}, {2, 0},  {3, 0}, {4, 0},          {5, 0}, {8, 1},
                                 {9, 0}, {10, 0}, {1, 1}, {UINT64_MAX, 1}, {0, 0}};
                             unsigned seed = 1;
                             for (auto [n, logs] : numbers)
                             {
                               SCOPED_TRACE("frame " + std::to_string(n));
                               g.send(argb, n, packARGB(pattern(W, H, seed), W, H, W));
                               ASSERT_TRUE(g.drawn(n));
                               EXPECT_EQ(g.shows(W, H, pattern(W, H, seed)), "");
                               EXPECT_EQ(lines.await(logs).size(), logs);
                               ++seed;
                             }
                           });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cap.chain(), (Lines{"I renderThread: dropped 0", "I renderThread: dropped 3",
                                "I renderThread: dropped 18446744073709551607",
                                "I renderThread: dropped 18446744073709551614"}));
}

// A guest that skips a number on every frame: every frame is drawn, but the
// "dropped" lines come at most a few times a second, each with the sum of
// the steps since the line before, so together they count every step.
TEST(RenderLoop, SkippedNumbersAreLoggedAsSumsAtAFewLinesASecond)
{
  constexpr int W = 64, H = 48;
  const FrameDesc argb{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4);
  LogCapture cap;
  uint64_t last = 0;
  std::chrono::steady_clock::duration took{};

  const int rc = runViewer(region,
                           [&](Guest& g)
                           {
                             const auto start = std::chrono::steady_clock::now();
                             const std::vector<uint8_t> data = packARGB(pattern(W, H, 5), W, H, W);
                             for (uint64_t n = 1; n <= 1001; n += 2)
                             {
                               g.send(argb, n, data);
                               ASSERT_TRUE(g.drawn(n));
                               last = n;
                             }
                             took = std::chrono::steady_clock::now() - start;
                           });
  EXPECT_EQ(rc, 0);

  const Lines chain = cap.chain();
  uint64_t sum = 0;
  for (const std::string& line : chain)
  {
    const std::string prefix = "I renderThread: dropped ";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    sum += std::stoull(line.substr(prefix.size()));
  }
  // Frame 1 is the first, so it is a rebuild's "dropped 0"; every other is
  // a step of 2.
  EXPECT_EQ(sum, last - 1);
  // One line at the first step and then at most one per 250 ms, the last one
  // when the loop ends.
  const auto quarters = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 250;
  EXPECT_GE(chain.size(), 1u);
  EXPECT_LE(chain.size(), static_cast<size_t>(quarters) + 3) << "in " << quarters << " quarters";
  EXPECT_LT(chain.size(), 100u);
}

// Which changes rebuild the texture: a rebuild takes the live number into
// its copy of the header, so its frame logs "dropped 0" even for a step of
// one; a frame drawn on the kept texture logs nothing.
TEST(RenderLoop, RebuildsOnlyWhenTheFormatChanges)
{
  ShmRegion region(ZORBIN_HEADER_SIZE + (1 << 20));
  LogCapture cap;
  NewLines lines(cap);

  const int rc = runViewer(
      region,
      [&](Guest& g)
      {
        uint64_t n = 0;
        unsigned seed = 10;
        // Sends the next frame and checks it was drawn, shown whole, and logged
        // as `expectLog`.
        auto step = [&](const FrameDesc& d, const std::vector<uint8_t>& data,
                        const std::vector<Rgb>& pic, const Lines& expectLog)
        {
          SCOPED_TRACE("frame " + std::to_string(n + 1));
          g.send(d, ++n, data);
          ASSERT_TRUE(g.drawn(n));
          EXPECT_EQ(g.shows(static_cast<int>(d.width), static_cast<int>(d.height), pic), "");
          EXPECT_EQ(lines.await(expectLog.size()), expectLog);
        };
        auto pic = [&](int w, int h) { return pattern(w, h, seed++); };

        std::vector<Rgb> p = pic(200, 150);
        step({FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 200, 150, 200}, packARGB10(p, 200, 150, 200), p,
             dropped(0));
        // A new stride alone keeps the texture.
        p = pic(200, 150);
        step({FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 200, 150, 256}, packARGB10(p, 200, 150, 256), p,
             {});
        // A new version alone rebuilds it at the same size.
        p = pic(200, 150);
        step({FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 200, 150, 256, 2}, packARGB10(p, 200, 150, 256),
             p, dropped(0));
        // A new size: the first frame after the resize shows whole.
        p = pic(320, 200);
        step({FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 320, 200, 320, 2}, packARGB10(p, 320, 200, 320),
             p, dropped(0));
        p = pic(320, 200);
        const FrameDesc argb{FRAME_TYPE_ARGB, FRAME_COMP_NONE, 320, 200, 320};
        step(argb, packARGB(p, 320, 200, 320), p, dropped(0));
        const std::vector<Rgb> last = p;

        // Type 7: nothing is drawn, acknowledged or logged, and the window keeps
        // its picture; also for the next number.
        for (int i = 0; i < 2; ++i)
        {
          g.send({7, FRAME_COMP_NONE, 320, 200, 320}, ++n, packARGB(pic(320, 200), 320, 200, 320));
          EXPECT_TRUE(g.stillAt(n - 1 - i));
          EXPECT_EQ(g.shows(320, 200, last), "");
          EXPECT_EQ(lines(), Lines{});
        }
        // A supported frame after it is drawn on a new texture.
        p = pic(320, 200);
        step(argb, packARGB(p, 320, 200, 320), p, dropped(0));

        // The magic's 17th byte must be NUL: with any other the header is not
        // there and nothing is drawn.
        writeMagicByte(region, 16, '!');
        std::vector<Rgb> hidden = pic(320, 200);
        writeFrame(region, argb, ++n, packARGB(hidden, 320, 200, 320), false);
        EXPECT_TRUE(g.stillAt(n - 1));
        EXPECT_EQ(g.shows(320, 200, p), "");
        // With the magic back the frame is drawn on the kept texture.
        writeMagicByte(region, 16, '\0');
        ASSERT_TRUE(g.drawn(n));
        EXPECT_EQ(g.shows(320, 200, hidden), "");
        EXPECT_EQ(lines(), Lines{});

        // A format whose frames do not fit (stride past the texture's rows) is
        // taken, its frame skipped and logged; the next format is drawn whole
        // at its own size although the window was resized twice in a row.
        g.send({FRAME_TYPE_ARGB, FRAME_COMP_NONE, 400, 300, 500}, ++n,
               packARGB(pic(400, 300), 400, 300, 500));
        const std::string misfit = "W renderThread: frame " + std::to_string(n) +
                                   " not drawn: stride 500 makes rows of 2000 bytes, the "
                                   "texture's hold 1600";
        EXPECT_EQ(lines.await(2), (Lines{"I renderThread: dropped 0", misfit}));
        EXPECT_TRUE(g.stillAt(n - 1));
        p = pic(240, 180);
        step({FRAME_TYPE_ARGB, FRAME_COMP_NONE, 240, 180, 240}, packARGB(p, 240, 180, 240), p,
             dropped(0));

        // XOR frames through the loop build on each other; the plain frame
        // after them is drawn with the logic op off.
        const FrameDesc xorDesc{FRAME_TYPE_XOR, FRAME_COMP_NONE, 240, 180, 240};
        const std::vector<Rgb> a = pic(240, 180);
        step(xorDesc, packRGB(a, 240, 180, 240), a, dropped(0));
        const std::vector<Rgb> b = pic(240, 180);
        std::vector<Rgb> ab(a.size());
        for (size_t i = 0; i < a.size(); ++i)
        {
          ab[i] = a[i] ^ b[i];
        }
        step(xorDesc, packRGB(b, 240, 180, 240), ab, {});
        p = pic(240, 180);
        step({FRAME_TYPE_RGB, FRAME_COMP_NONE, 240, 180, 240}, packRGB(p, 240, 180, 240), p,
             dropped(0));
      });
  EXPECT_EQ(rc, 0);
}

// Cleared while no header was ever found: nothing drawn, nothing written
// into the region, nothing logged, 0 returned.
TEST(RenderLoop, EndsWithoutEverFindingAHeader)
{
  ShmRegion region(ZORBIN_HEADER_SIZE + 4096);
  header_store_client_frame(region.header(), SENTINEL);
  LogCapture cap;
  const int rc =
      runViewer(region, [](Guest&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(header_load_client_frame(region.header()), SENTINEL);
  EXPECT_EQ(cap.chain(), Lines{});
}

// A set-up whose renderer failed leaves its window in state.window; the
// next entry must not lose it under a new one.
TEST(RenderLoop, DestroysTheWindowAFailedSetUpLeft)
{
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0);
  state.window = SDL_CreateWindow("left over", 0, 0, 50, 50, SDL_WINDOW_BORDERLESS);
  ASSERT_NE(state.window, nullptr);
  const Uint32 leftOver = SDL_GetWindowID(state.window);
  ShmRegion region(ZORBIN_HEADER_SIZE + 4096);
  const int rc = runViewer(region, [&](Guest&) {});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(SDL_GetWindowFromID(leftOver), nullptr);
}

// With a renderer other than OpenGL's the logic op does nothing; that is
// said once, and plain frames are still drawn.
TEST(RenderLoop, WarnsWhenTheRendererIsNotOpenGL)
{
  constexpr int W = 64, H = 48;
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4);
  writeFrame(region, {FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W}, 1,
             packARGB(pattern(W, H, 3), W, H, W));
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  LogCapture cap;
  const int rc = runViewer(region,
                           [&](Guest& g)
                           {
                             ASSERT_TRUE(g.drawn(1));
                             EXPECT_EQ(g.shows(W, H, pattern(W, H, 3)), "");
                           });
  SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cap.chain(),
            (Lines{"W renderThread: renderer is software, not opengl: XOR frames will be drawn as "
                   "plain copies",
                   "I renderThread: dropped 0"}));
}

} // namespace
