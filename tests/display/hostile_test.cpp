// Frames a hostile guest writes: sizes whose byte counts overflow 32 bits,
// data that would reach past the region, BLACK_RLE streams without end, and
// a header rewritten while frames are drawn. The region ends right before a
// PROT_NONE page, so a read past it faults even inside SDL or Mesa, and the
// texture buffers are checked by AddressSanitizer. The viewer must skip what
// does not fit, log it once per change, and go on drawing.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <X11/Xlib.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "display_support.h"
#include "log_capture.h"
#include "display/render.h"
#include "main/state.h"

// SDL's texture and window sizing, interposed: they note the largest size
// asked for, so a test can tell that a format was refused before any of it.
namespace
{
std::atomic<int> largestTexture{0};
std::atomic<int> largestWindow{0};
// Render loop passes since its last idle sleep, and the most seen in a row.
std::atomic<int> awakePasses{0};
std::atomic<int> longestAwake{0};

void noteLargest(std::atomic<int>& largest, int w, int h)
{
  const int side = std::max(w, h);
  int old = largest.load();
  while (side > old && !largest.compare_exchange_weak(old, side))
  {
  }
}

template <typename F>
F real(const char* name)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C"
{
  SDL_Texture* SDL_CreateTexture(SDL_Renderer* renderer, Uint32 format, int access, int w, int h)
  {
    static auto fn =
        real<SDL_Texture* (*)(SDL_Renderer*, Uint32, int, int, int)>("SDL_CreateTexture");
    noteLargest(largestTexture, w, h);
    return fn(renderer, format, access, w, h);
  }
  // The window surface's path holds its picture in a surface of the frame's
  // size instead.
  SDL_Surface* SDL_CreateRGBSurfaceWithFormat(Uint32 flags, int w, int h, int depth, Uint32 format)
  {
    static auto fn =
        real<SDL_Surface* (*)(Uint32, int, int, int, Uint32)>("SDL_CreateRGBSurfaceWithFormat");
    noteLargest(largestTexture, w, h);
    return fn(flags, w, h, depth, format);
  }
  // Or over pixels that the X server maps too.
  SDL_Surface* SDL_CreateRGBSurfaceWithFormatFrom(void* pixels, int w, int h, int depth, int pitch,
                                                  Uint32 format)
  {
    static auto fn = real<SDL_Surface* (*)(void*, int, int, int, int, Uint32)>(
        "SDL_CreateRGBSurfaceWithFormatFrom");
    noteLargest(largestTexture, w, h);
    return fn(pixels, w, h, depth, pitch, format);
  }
  void SDL_SetWindowSize(SDL_Window* window, int w, int h)
  {
    static auto fn = real<void (*)(SDL_Window*, int, int)>("SDL_SetWindowSize");
    noteLargest(largestWindow, w, h);
    fn(window, w, h);
  }
  // The render loop reads the clock once a pass and asks Xlib for queued
  // events before each idle sleep: passes in a row without that question
  // are passes that never idle.
  Uint64 SDL_GetTicks64(void)
  {
    static auto fn = real<Uint64 (*)(void)>("SDL_GetTicks64");
    const int run = ++awakePasses;
    int old = longestAwake.load();
    while (run > old && !longestAwake.compare_exchange_weak(old, run))
    {
    }
    return fn();
  }
  int XEventsQueued(Display* display, int mode)
  {
    static auto fn = real<int (*)(Display*, int)>("XEventsQueued");
    awakePasses = 0;
    return fn(display, mode);
  }
}

namespace
{

using Lines = std::vector<std::string>;

std::string notDrawn(uint64_t n, const std::string& why)
{
  return "W renderThread: frame " + std::to_string(n) + " not drawn: " + why;
}

const std::string DROPPED_0 = "I renderThread: dropped 0";

// Each hostile frame is skipped (nothing acknowledged) with the log lines
// given, and a good frame after it is drawn. The same offending values sent
// again are not logged again.
TEST(HostileFrames, OversizedAndOverflowingFramesAreSkipped)
{
  constexpr uint32_t W = 64, H = 48;
  const FrameDesc good{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  const std::vector<Rgb> pic = pattern(W, H, 1);
  ShmRegion region(ZORBIN_HEADER_SIZE + (1 << 20));
  LogCapture cap;
  NewLines lines(cap);

  struct Case
  {
    FrameDesc frame;
    bool rebuilds;   // a format other than the good one
    std::string why; // the warning, or empty when the format is refused
    std::string error;
  };
  const Case cases[] = {
      // 0x40000010 x 4 is 64 in 32 bits: exactly one texture row.
      {{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, 0x40000010},
       false,
       "stride 1073741840 makes rows of 4294967360 bytes, the texture's hold 256",
       ""},
      {{FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, W, H, 0x40000010},
       true,
       "stride 1073741840 makes rows of 4294967360 bytes, the texture's hold 256",
       ""},
      // 0x55555556 x 3 is 2 in 32 bits.
      {{FRAME_TYPE_RGB, FRAME_COMP_NONE, W, H, 0x55555556},
       true,
       "stride 1431655766 makes rows of 4294967298 bytes, the texture's hold 192",
       ""},
      {{FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, W, H, 0xFFFFFFFF},
       true,
       "stride 4294967295 makes rows of 12884901885 bytes, the texture's hold 192",
       ""},
      // 0x40000000 x 4 is 0 in 32 bits.
      {{FRAME_TYPE_ARGB10, FRAME_COMP_NONE, W, H, 0x40000000},
       true,
       "stride 1073741824 does not suit width 64",
       ""},
      {{FRAME_TYPE_YUV420P, FRAME_COMP_NONE, W, H, 0x7FFFFFFF},
       true,
       "stride 2147483647 does not suit width 64",
       ""},
      {{FRAME_TYPE_YUV420P, FRAME_COMP_NONE, W, H, 0x1FFFFFFF},
       true,
       "25232932881 bytes of frame data, the frame data area holds 1048576",
       ""},
      // More data than the region holds: refused when announced.
      {{FRAME_TYPE_ARGB, FRAME_COMP_NONE, 1024, 1024, 1024},
       true,
       "",
       "W renderThread: frames of type 1 at 1024x1024 are not drawn: 4194304 bytes of frame data "
       "at the least, the frame data area holds 1048576"},
      // 65536 x 65536 is 0 in 32 bits.
      {{FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 65536, 65536, 65536},
       true,
       "",
       "E renderThread: frames of 65536x65536 are not drawn"},
      {{FRAME_TYPE_ARGB, FRAME_COMP_NONE, 0x80000000, 2, 0x80000000},
       true,
       "",
       "E renderThread: frames of 2147483648x2 are not drawn"},
      {{FRAME_TYPE_ARGB, FRAME_COMP_NONE, 0, H, 0},
       true,
       "",
       "E renderThread: frames of 0x48 are not drawn"},
  };

  const int rc = runViewer(region,
                           [&](Guest& g)
                           {
                             EXPECT_EQ(lines.await(pathStartLines().size()), pathStartLines());
                             uint64_t n = 1;
                             g.send(good, n, packARGB(pic, W, H, W));
                             ASSERT_TRUE(g.drawn(n));
                             EXPECT_EQ(lines.await(1), Lines{DROPPED_0});

                             for (const Case& c : cases)
                             {
                               SCOPED_TRACE(c.why + c.error);
                               // Sent three times with new numbers: logged once.
                               for (int i = 0; i < 3; ++i)
                               {
                                 g.send(c.frame, ++n, packARGB(pic, W, H, W));
                                 EXPECT_TRUE(g.stillAt(n - 1 - i));
                               }
                               Lines expect;
                               if (c.rebuilds)
                               {
                                 if (!c.error.empty())
                                 {
                                   expect.push_back(c.error);
                                 }
                                 expect.push_back(DROPPED_0);
                               }
                               if (!c.why.empty())
                               {
                                 expect.push_back(notDrawn(n - 2, c.why));
                               }
                               EXPECT_EQ(lines.await(expect.size()), expect);

                               g.send(good, ++n, packARGB(pic, W, H, W));
                               ASSERT_TRUE(g.drawn(n));
                               EXPECT_EQ(g.shows(W, H, pic), "");
                               EXPECT_EQ(lines.await(c.rebuilds ? 1 : 0),
                                         c.rebuilds ? Lines{DROPPED_0} : Lines{});
                             }

                             // The same offending values after a frame that
                             // fitted are news again.
                             for (int i = 0; i < 2; ++i)
                             {
                               g.send(cases[0].frame, ++n, packARGB(pic, W, H, W));
                               EXPECT_EQ(lines.await(1), Lines{notDrawn(n, cases[0].why)});
                               EXPECT_TRUE(g.stillAt(n - 1));
                               g.send(good, ++n, packARGB(pic, W, H, W));
                               ASSERT_TRUE(g.drawn(n));
                               EXPECT_EQ(lines(), Lines{});
                             }
                           });
  EXPECT_EQ(rc, 0);
}

// A frame of a type or compression the viewer does not know, with a new
// number, then left standing: its number is taken, it is logged once per
// change and the loop idles as for any frame it does not draw; the good
// frame after it is drawn at once.
TEST(HostileFrames, UnknownTypesAndCompressionsAreTakenAndIdledOn)
{
  constexpr uint32_t W = 64, H = 48;
  const FrameDesc good{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  ShmRegion region(ZORBIN_HEADER_SIZE + (1 << 20));
  LogCapture cap;
  NewLines lines(cap);
  struct Case
  {
    uint32_t type;
    uint32_t comp;
  };
  const Case cases[] = {{FRAME_TYPE_INVALID, FRAME_COMP_NONE},
                        {99, FRAME_COMP_NONE},
                        {FRAME_TYPE_ARGB, 7},
                        {FRAME_TYPE_XOR, FRAME_COMP_MAX}};

  const int rc = runViewer(
      region,
      [&](Guest& g)
      {
        EXPECT_EQ(lines.await(pathStartLines().size()), pathStartLines());
        uint64_t n = 1;
        g.send(good, n, packARGB(pattern(W, H, 0), W, H, W));
        ASSERT_TRUE(g.drawn(n));
        EXPECT_EQ(lines.await(1), Lines{DROPPED_0});
        for (const Case& c : cases)
        {
          SCOPED_TRACE("type " + std::to_string(c.type) + " compression " + std::to_string(c.comp));
          const FrameDesc bad{static_cast<FrameType>(c.type), static_cast<FrameComp>(c.comp), W, H,
                              W};
          g.send(bad, ++n, std::vector<uint8_t>(W * H * 4, 0x55));
          EXPECT_EQ(lines.await(2),
                    (Lines{"W renderThread: frames of type " + std::to_string(c.type) +
                               " with compression " + std::to_string(c.comp) + " are not drawn",
                           DROPPED_0}));
          // Left standing: the loop sleeps between passes.
          longestAwake = 0;
          EXPECT_TRUE(g.stillAt(n - 1));
          EXPECT_LT(longestAwake.load(), 20);
          // The same format again is no news for the log.
          g.send(bad, ++n, std::vector<uint8_t>(W * H * 4, 0x55));
          EXPECT_TRUE(g.stillAt(n - 2));
          ++n;
          g.send(good, n, packARGB(pattern(W, H, n), W, H, W));
          ASSERT_TRUE(g.drawn(n));
          EXPECT_EQ(g.shows(W, H, pattern(W, H, n)), "");
          EXPECT_EQ(lines.await(1), Lines{DROPPED_0});
        }
      });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(lines(), Lines{});
}

// A guest announces a plain format that can never fit in its region (a
// 16384 x 16384 ARGB frame takes 1 GiB, the region 32 MiB), sends it a few
// times, then goes back to a good one. The format is refused when it comes,
// with one line and no texture or window of its size, and the good frame
// after it is drawn as the next one.
TEST(HostileFrames, AnImpossibleFormatIsRefusedWhenAnnounced)
{
  constexpr uint32_t W = 64, H = 48, HUGE_SIDE = 16384;
  const FrameDesc good{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  const std::vector<Rgb> pic = pattern(W, H, 3);
  ShmRegion region(ZORBIN_HEADER_SIZE + (32 << 20));
  LogCapture cap;
  NewLines lines(cap);

  const int rc = runViewer(
      region,
      [&](Guest& g)
      {
        EXPECT_EQ(lines.await(pathStartLines().size()), pathStartLines());
        g.send(good, 1, packARGB(pic, W, H, W));
        ASSERT_TRUE(g.drawn(1));
        EXPECT_EQ(lines.await(1), Lines{DROPPED_0});
        largestTexture = 0;
        largestWindow = 0;

        for (uint64_t n = 2; n <= 4; ++n)
        {
          g.send({FRAME_TYPE_ARGB, FRAME_COMP_NONE, HUGE_SIDE, HUGE_SIDE, HUGE_SIDE}, n, {});
          EXPECT_TRUE(g.stillAt(1));
        }
        EXPECT_EQ(lines.await(2),
                  (Lines{"W renderThread: frames of type 1 at 16384x16384 are not drawn: "
                         "1073741824 bytes of frame data at the least, the frame data area "
                         "holds 33554432",
                         DROPPED_0}));

        const std::vector<Rgb> next = pattern(W, H, 4);
        g.send(good, 5, packARGB(next, W, H, W));
        ASSERT_TRUE(g.drawn(5));
        EXPECT_EQ(g.shows(W, H, next), "");
        EXPECT_EQ(lines.await(1), Lines{DROPPED_0});
        EXPECT_EQ(largestTexture.load(), static_cast<int>(W));
        EXPECT_EQ(largestWindow.load(), static_cast<int>(W));
      });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(lines(), Lines{});
}

// Frame data that ends exactly at the region's end is drawn; one byte less
// of region and the frame is skipped: refused with its format when even a
// frame whose rows are no longer than its width cannot fit, else skipped
// when it comes.
TEST(HostileFrames, DataReachingPastTheRegionIsNotRead)
{
  struct Case
  {
    FrameDesc frame;
    size_t need; // bytes of frame data the draw reads
  };
  const Case cases[] = {
      {{FRAME_TYPE_ARGB, FRAME_COMP_NONE, 64, 48, 64}, 64 * 48 * 4},
      {{FRAME_TYPE_RGB, FRAME_COMP_NONE, 64, 48, 64}, 64 * 48 * 3},
      {{FRAME_TYPE_RGB, FRAME_COMP_NONE, 9, 7, 9}, 9 * 7 * 3},
      {{FRAME_TYPE_XOR, FRAME_COMP_NONE, 64, 48, 64}, 64 * 48 * 3},
      {{FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 64, 48, 80}, 47 * 80 * 4 + 64 * 4},
      {{FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 64, 48, 64}, 64 * 48 * 3 / 2},
      {{FRAME_TYPE_YUV420P, FRAME_COMP_BLACK_RLE, 64, 48, 64}, 64 * 48 * 3 / 2},
  };
  for (const Case& c : cases)
  {
    for (size_t dataLen : {c.need, c.need - 1})
    {
      SCOPED_TRACE("type " + std::to_string(c.frame.frameType) + " width " +
                   std::to_string(c.frame.width) + " data area " + std::to_string(dataLen));
      ShmRegion region(ZORBIN_HEADER_SIZE + dataLen);
      std::vector<uint8_t> data(dataLen);
      for (size_t i = 0; i < dataLen; ++i)
      {
        data[i] = static_cast<uint8_t>(0x40 + i % 97);
      }
      writeFrame(region, c.frame, 1, data);
      LogCapture cap;
      const int rc = runViewer(region,
                               [&](Guest& g)
                               {
                                 if (dataLen == c.need)
                                 {
                                   EXPECT_TRUE(g.drawn(1));
                                 }
                                 else
                                 {
                                   EXPECT_TRUE(g.stillAt(0));
                                 }
                               });
      EXPECT_EQ(rc, 0);
      Lines expect = pathStartLines();
      expect.push_back(DROPPED_0);
      const std::string have = ", the frame data area holds " + std::to_string(dataLen);
      if (dataLen < c.need && c.frame.stride == c.frame.width)
      {
        expect.insert(expect.end() - 1,
                      "W renderThread: frames of type " + std::to_string(c.frame.frameType) +
                          " at " + std::to_string(c.frame.width) + "x" +
                          std::to_string(c.frame.height) + " are not drawn: " +
                          std::to_string(c.need) + " bytes of frame data at " + "the least" + have);
      }
      else if (dataLen < c.need)
      {
        expect.push_back(notDrawn(1, std::to_string(c.need) + " bytes of frame data" + have));
      }
      EXPECT_EQ(cap.chain(), expect);
    }
  }
}

// BLACK_RLE streams that never account for the frame's pixels: zero-length
// runs to the end of the region, literals that run out, a run far past the
// frame. Each is decoded as far as the region goes and drawn.
TEST(HostileFrames, BlackRleStreamsWithoutEnd)
{
  constexpr uint32_t W = 64, H = 48;
  ShmRegion region(ZORBIN_HEADER_SIZE + 104);
  struct Case
  {
    const char* what;
    FrameDesc frame;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"zero-length runs only",
       {FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, W, H, W},
       std::vector<uint8_t>(104, 0)},
      {"literals that run out",
       {FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, W, H, W},
       std::vector<uint8_t>(104, 0x11)},
      {"literals then half a run",
       {FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, W, H, W},
       []
       {
         std::vector<uint8_t> d(104, 0x22);
         d[101] = d[102] = d[103] = 0;
         return d;
       }()},
      {"a run past the frame",
       {FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, W, H, W},
       std::vector<uint8_t>{0, 0, 0, 0xFF, 0xFF}},
  };
  LogCapture cap;
  NewLines lines(cap);
  const int rc = runViewer(region,
                           [&](Guest& g)
                           {
                             lines.await(pathStartLines().size());
                             uint64_t n = 0;
                             for (const Case& c : cases)
                             {
                               SCOPED_TRACE(c.what);
                               g.send(c.frame, ++n, c.data);
                               EXPECT_TRUE(g.drawn(n));
                               // Each new format logs its "dropped 0"; waiting
                               // for it keeps the next one its own line.
                               const bool rebuilt =
                                   n == 1 || c.frame.frameType != cases[n - 2].frame.frameType;
                               lines.await(rebuilt ? 1 : 0);
                             }
                           });
  EXPECT_EQ(rc, 0);
  Lines expect = pathStartLines();
  expect.insert(expect.end(), {DROPPED_0, DROPPED_0, DROPPED_0});
  EXPECT_EQ(cap.chain(), expect);
}

// While frames are drawn, another thread keeps rewriting width, height,
// stride, frameType and compType with values that would make a draw that
// re-reads them write past the texture or read past the region. The viewer
// draws what it checked; once the header is sane again it draws that.
TEST(HostileFrames, HeaderRewrittenDuringTheDraw)
{
  constexpr uint32_t W = 64, H = 48;
  const FrameDesc good{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  const std::vector<Rgb> pic = pattern(W, H, 2);
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4);
  LogCapture cap;

  const int rc = runViewer(
      region,
      [&](Guest& g)
      {
        std::atomic<bool> flipping{true};
        std::thread flipper(
            [&]
            {
              std::mt19937 rng(7);
              const uint32_t sizes[] = {1, 2, 47, 48, 63, 64, 65, 0x10000, 0x40000010, 0xFFFFFFFF};
              const uint32_t strides[] = {0,   1,          63,         64,         65,
                                          100, 0x40000000, 0x40000010, 0x55555556, 0xFFFFFFFF};
              const uint32_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFF};
              const uint32_t comps[] = {0, 1, 2, 0xFFFFFFFF};
              ZORBINHeader* h = region.header();
              while (flipping.load())
              {
                storeField(h->width, sizes[rng() % 10]);
                storeField(h->height, sizes[rng() % 10]);
                storeField(h->stride, strides[rng() % 10]);
                storeField(h->frameType, static_cast<FrameType>(types[rng() % 9]));
                storeField(h->compType, static_cast<FrameComp>(comps[rng() % 4]));
              }
            });

        // The producer goes on numbering frames the whole time, as fast as the
        // viewer takes them.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        uint64_t n = 0;
        while (std::chrono::steady_clock::now() < end)
        {
          g.send(good, ++n, packARGB(pic, W, H, W));
          g.drawn(n, std::chrono::milliseconds(5));
        }
        flipping.store(false);
        flipper.join();

        g.send(good, ++n, packARGB(pic, W, H, W));
        EXPECT_TRUE(g.drawn(n));
        EXPECT_EQ(g.shows(W, H, pic), "");
      });
  EXPECT_EQ(rc, 0);
}

} // namespace
