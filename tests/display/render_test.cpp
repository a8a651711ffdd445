// The render loop against a shared region that a guest thread writes: what
// it draws, what it acknowledges in clientFrame, when it rebuilds, and the
// "dropped" lines it logs. The window is read back from the X server.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "display_support.h"
#include "ivshmem/ivshmem.h"
#include "log_capture.h"
#include "display/render.h"
#include "main/state.h"
#include "display/view.h"
#include "temp_dir.h"
#include "viewer_window.h"

namespace
{

constexpr uint64_t SENTINEL = 0xC1C1C1C1C1C1C1C1;

using Lines = std::vector<std::string>;

Lines dropped(uint64_t n)
{
  return {"I renderThread: dropped " + std::to_string(n)};
}

// How many of this process's threads bear `name`.
int threadsNamed(const std::string& name)
{
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr)
  {
    return -1;
  }
  while (const dirent* task = readdir(tasks))
  {
    std::string comm;
    std::ifstream(std::string("/proc/self/task/") + task->d_name + "/comm") >> comm;
    count += comm == name ? 1 : 0;
  }
  closedir(tasks);
  return count;
}

// A thread leaves /proc a moment after its join has returned.
bool copyWorkersGone()
{
  return waitFor([] { return threadsNamed("copyThread") == 0; });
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

        // Type 7: nothing is drawn or acknowledged, and the window keeps its
        // picture; the format is logged when it comes, not for the next number.
        for (int i = 0; i < 2; ++i)
        {
          g.send({7, FRAME_COMP_NONE, 320, 200, 320}, ++n, packARGB(pic(320, 200), 320, 200, 320));
          EXPECT_TRUE(g.stillAt(n - 1 - i));
          EXPECT_EQ(g.shows(320, 200, last), "");
          const Lines logged = i == 0 ? Lines{"W renderThread: frames of type 7 with "
                                              "compression 0 are not drawn",
                                              "I renderThread: dropped 0"}
                                      : Lines{};
          EXPECT_EQ(lines.await(logged.size()), logged);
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

// Blocks of 80 x 80 pixels, each of its own colour, so a scaled picture has
// areas whose colour is known exactly away from their edges.
std::vector<Rgb> blocks(int width, int height, unsigned seed)
{
  std::vector<Rgb> pic(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
  {
    for (int x = 0; x < width; ++x)
    {
      const uint32_t b = static_cast<uint32_t>(x / 80 + 16 * (y / 80)) * 37 + seed * 101;
      pic[static_cast<size_t>(y) * width + x] = ((b * 53 + 40) & 0xFF) << 16 |
                                                ((b * 97 + 80) & 0xFF) << 8 |
                                                ((b * 29 + 120) & 0xFF) | 0x101010;
    }
  }
  return pic;
}

// Reading back a window of a few million pixels takes a while under
// ThreadSanitizer on a busy machine.
constexpr std::chrono::milliseconds FITTED_WAIT{10000};

// Empty when `s` shows the width x height picture `pic` scaled into `view`,
// black around it: every pixel outside the view, and the middle of every
// block inside it (its edges are blended by the scaling). The picture is
// made of whole blocks.
std::string showsFitted(const Picture& s, const ViewRect& view, int winW, int winH,
                        const std::vector<Rgb>& pic, int width, int height)
{
  if (s.width != winW || s.height != winH)
  {
    return "window is " + std::to_string(s.width) + "x" + std::to_string(s.height);
  }
  for (int y = 0; y < winH; ++y)
  {
    for (int x = 0; x < winW; ++x)
    {
      const bool inside = x >= view.x && x < view.x + view.w && y >= view.y && y < view.y + view.h;
      if (!inside && s.at(x, y) != 0)
      {
        return "bar pixel " + std::to_string(x) + "," + std::to_string(y) + " is not black";
      }
    }
  }
  for (int by = 0; by * 80 < height; ++by)
  {
    for (int bx = 0; bx * 80 < width; ++bx)
    {
      const Rgb want = pic[static_cast<size_t>(by * 80 + 40) * width + bx * 80 + 40];
      // The block's middle third, in window pixels.
      const int x0 = view.x + (bx * 80 + 27) * view.w / width;
      const int x1 = view.x + (bx * 80 + 53) * view.w / width;
      const int y0 = view.y + (by * 80 + 27) * view.h / height;
      const int y1 = view.y + (by * 80 + 53) * view.h / height;
      for (int y = y0; y < y1; ++y)
      {
        for (int x = x0; x < x1; ++x)
        {
          if (s.at(x, y) != want)
          {
            char buf[96];
            snprintf(buf, sizeof(buf), "(%d,%d) is %06x, expected %06x", x, y, s.at(x, y), want);
            return buf;
          }
        }
      }
    }
  }
  return "";
}

// The user or the window manager resizes the window to 1280 x 600 while the
// guest sends nothing: the 640 x 480 picture is shown again at once at
// 800 x 600, centred, with black bars left and right. The next frame of the
// same format keeps that view; a frame of a new format resizes the window to
// itself, as it always has.
TEST(RenderLoop, AResizedWindowShowsThePictureLetterboxed)
{
  constexpr int W = 640, H = 480;
  const FrameDesc argb{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4);
  const int rc = runViewer(
      region,
      [&](Guest& g)
      {
        const std::vector<Rgb> first = blocks(W, H, 1);
        g.send(argb, 1, packARGB(first, W, H, W));
        ASSERT_TRUE(g.drawn(1));
        EXPECT_EQ(g.shows(W, H, first), "");

        const unsigned long window = x11WindowOf(state.window);
        resizeFromOutside(window, 1280, 600);
        const ViewRect view{240, 0, 800, 600};
        auto fitted = [&](const std::vector<Rgb>& pic)
        {
          waitFor([&] { return showsFitted(g.shown(), view, 1280, 600, pic, W, H).empty(); },
                  FITTED_WAIT);
          return showsFitted(g.shown(), view, 1280, 600, pic, W, H);
        };
        EXPECT_EQ(fitted(first), "");
        EXPECT_EQ(viewRect(), view);

        const std::vector<Rgb> second = blocks(W, H, 2);
        g.send(argb, 2, packARGB(second, W, H, W));
        ASSERT_TRUE(g.drawn(2));
        EXPECT_EQ(fitted(second), "");

        const std::vector<Rgb> small = pattern(320, 240, 3);
        g.send({FRAME_TYPE_RGB, FRAME_COMP_NONE, 320, 240, 320}, 3, packRGB(small, 320, 240, 320));
        ASSERT_TRUE(g.drawn(3));
        EXPECT_EQ(g.shows(320, 240, small), "");
      });
  EXPECT_EQ(rc, 0);
}

// Started fullscreen, the window takes the whole display (the test's X
// screen is 2560 x 1600) and keeps it: each frame is fitted into it, a new
// format changes only the view.
TEST(RenderLoop, FullscreenFitsEveryFormatToTheDisplay)
{
  ShmRegion region(ZORBIN_HEADER_SIZE + (4 << 20));
  state.fullscreen = true;
  const int rc = runViewer(
      region,
      [&](Guest& g)
      {
        struct Step
        {
          int w, h;
          ViewRect view;
        };
        const Step steps[] = {{640, 480, {213, 0, 2133, 1600}}, {1040, 400, {0, 307, 2560, 985}}};
        uint64_t n = 0;
        for (const Step& st : steps)
        {
          SCOPED_TRACE(std::to_string(st.w) + "x" + std::to_string(st.h));
          const std::vector<Rgb> pic = blocks(st.w, st.h, static_cast<unsigned>(n));
          g.send({FRAME_TYPE_ARGB, FRAME_COMP_NONE, static_cast<uint32_t>(st.w),
                  static_cast<uint32_t>(st.h), static_cast<uint32_t>(st.w)},
                 ++n, packARGB(pic, st.w, st.h, st.w));
          ASSERT_TRUE(g.drawn(n));
          waitFor([&]
                  { return showsFitted(g.shown(), st.view, 2560, 1600, pic, st.w, st.h).empty(); },
                  FITTED_WAIT);
          EXPECT_EQ(showsFitted(g.shown(), st.view, 2560, 1600, pic, st.w, st.h), "");
          EXPECT_EQ(viewRect(), st.view);
        }
      });
  state.fullscreen = false;
  EXPECT_EQ(rc, 0);
}

// Cleared while no header was ever found: nothing drawn, nothing written
// into the region, nothing logged, 0 returned.
// The copy workers serve the loop alone and end with it: nothing that runs
// after it (the rest of the stop, the exit) runs beside them.
TEST(RenderLoop, EndsItsCopyWorkersWithIt)
{
  constexpr int W = 64, H = 48;
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4);
  writeFrame(region, {FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W}, 1,
             packARGB(pattern(W, H, 2), W, H, W));
  const int rc =
      runViewer(region,
                [&](Guest& g)
                {
                  ASSERT_TRUE(g.drawn(1));
                  EXPECT_TRUE(waitFor([] { return threadsNamed("copyThread") == COPY_THREADS; }));
                });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(copyWorkersGone());
}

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

// XOR frames are combined on the CPU, so a renderer other than OpenGL's
// draws them too: the second frame shows the XOR of both, without a word.
TEST(RenderLoop, XorFramesCombineOnARendererOtherThanOpenGL)
{
  constexpr int W = 64, H = 48;
  const std::vector<Rgb> a = pattern(W, H, 3);
  const std::vector<Rgb> b = pattern(W, H, 8);
  std::vector<Rgb> both(a.size());
  for (size_t i = 0; i < a.size(); ++i)
  {
    both[i] = a[i] ^ b[i];
  }
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 3);
  const FrameDesc xorFrame{FRAME_TYPE_XOR, FRAME_COMP_NONE, W, H, W};
  writeFrame(region, xorFrame, 1, packRGB(a, W, H, W));
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  LogCapture cap;
  const int rc = runViewer(region,
                           [&](Guest& g)
                           {
                             ASSERT_TRUE(g.drawn(1));
                             EXPECT_EQ(g.shows(W, H, a), "");
                             g.send(xorFrame, 2, packRGB(b, W, H, W));
                             ASSERT_TRUE(g.drawn(2));
                             EXPECT_EQ(g.shows(W, H, both), "");
                           });
  SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cap.chain(), Lines{"I renderThread: dropped 0"});
}

// The file under the region is cut to nothing while a frame is shown: the
// render loop, which faults reading the header, ends its run with one line
// and RENDER_REGION_LOST instead of dying of SIGBUS, and leaves the window
// for whoever attaches again.
TEST(RenderLoop, ARegionThatShrinksEndsTheRunInOrder)
{
  constexpr int W = 64, H = 48;
  TempDir dir("zorbin-render");
  const std::string path = dir.path + "/region";
  {
    ShmRegion frame(ZORBIN_HEADER_SIZE + W * H * 4);
    writeFrame(frame, {FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W}, 1,
               packARGB(pattern(W, H, 5), W, H, W));
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(write(fd, frame.header(), frame.size()), static_cast<ssize_t>(frame.size()));
    close(fd);
  }
  ASSERT_TRUE(ivshmem_attach_file(path.c_str()));
  LogCapture cap;
  state.shm = static_cast<ZORBINHeader*>(ivshmem_get_map());
  state.shmSize = ivshmem_get_map_size();
  state.videoReady.store(false);
  state.running.store(true);
  std::atomic<bool> drawn{false};
  std::thread owner(
      [&]
      {
        drawn = waitFor([] { return header_load_client_frame(state.shm) == 1; });
        // As the file's owner does, from outside the viewer.
        EXPECT_EQ(truncate(path.c_str(), 0), 0);
        // A run that misses the loss must still end.
        if (!waitFor([] { return ivshmem_lost(); }))
        {
          state.running.store(false);
        }
      });
  const int rc = renderThread(nullptr);
  owner.join();
  EXPECT_TRUE(drawn.load());
  EXPECT_EQ(rc, RENDER_REGION_LOST);
  EXPECT_TRUE(state.running.load()) << "the caller, not the loop, decides what follows";
  EXPECT_TRUE(copyWorkersGone());
  EXPECT_NE(state.window, nullptr);
  EXPECT_EQ(cap.chain().back(), "E renderThread: the shared memory shrank under the viewer: the "
                                "shared-memory file " +
                                    path + " no longer holds the guest's frames");
  state.running.store(false);
  destroyViewerWindow();
  state.videoReady.store(false);
  ivshmem_close();
  state.shm = nullptr;
}

} // namespace
