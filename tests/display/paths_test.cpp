// The two drawing paths side by side: every frame type and compression drawn
// through the window surface and through OpenGL, unscaled and letterboxed,
// read back from the X server and compared; the uncopied put from the
// region and its acknowledgement; the fallback where the X server cannot map
// the region; a window that another one covered and left; and the BLACK_RLE
// band.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "display_support.h"
#include "display/surface.h"
#include "display/view.h"

namespace
{

using Lines = std::vector<std::string>;

struct Step
{
  FrameDesc desc;
  std::vector<uint8_t> data;
};

// A run of frames drawn on both paths, each read back after it was
// acknowledged. `tolerance` is per channel between the two paths' pictures
// at 1:1: 0 where both are exact, SDL's YUV conversion against the OpenGL
// shader's otherwise.
struct Sequence
{
  std::string name;
  std::vector<Step> steps;
  int tolerance;
};

// The bilinear scalers of the two paths (OpenGL's texture filter, SDL's
// SDL_SoftStretchLinear) place their samples a little apart: on these
// pictures, whose neighbouring pixels differ by up to about 30 levels, they
// agree to within this many levels per channel.
constexpr int SCALED_TOLERANCE = 24;

constexpr uint32_t W = 64, H = 48;

std::vector<uint8_t> withZeroRows(std::vector<uint8_t> block, size_t rowBytes, size_t from,
                                  size_t to)
{
  // Whole 3-byte items, so the zeros become runs and the pixels keep what
  // they held.
  const size_t a = from * rowBytes / 3 * 3;
  const size_t b = to * rowBytes / 3 * 3;
  std::fill(block.begin() + static_cast<long>(a), block.begin() + static_cast<long>(b), 0);
  return block;
}

std::vector<uint8_t> yuvPlanes(uint32_t w, uint32_t h, uint32_t stride, unsigned seed)
{
  const size_t p = static_cast<size_t>(w) * h;
  std::vector<uint8_t> out(p + 2 * (stride / 2) * ((h + 1) / 2) + p, 0);
  for (uint32_t y = 0; y < h; ++y)
  {
    for (uint32_t x = 0; x < w; ++x)
    {
      out[static_cast<size_t>(y) * stride + x] =
          static_cast<uint8_t>(40 + (x * 3 + y * 2 + seed) % 170);
    }
  }
  for (size_t plane : {p, p + p / 4})
  {
    for (uint32_t y = 0; y < (h + 1) / 2; ++y)
    {
      for (uint32_t x = 0; x < (w + 1) / 2; ++x)
      {
        out[plane + static_cast<size_t>(y) * (stride / 2) + x] =
            static_cast<uint8_t>(90 + (x * 5 + y * 3 + seed + plane) % 80);
      }
    }
  }
  return out;
}

std::vector<Sequence> sequences()
{
  const std::vector<uint8_t> argbA = packARGB(pattern(W, H, 1), W, H, W);
  const std::vector<uint8_t> argbB = packARGB(pattern(W, H, 2), W, H, W);
  const std::vector<uint8_t> rgbA = packRGB(pattern(W, H, 3), W, H, W);
  const std::vector<uint8_t> rgbB = packRGB(pattern(W, H, 4), W, H, W);
  constexpr uint32_t OW = 63, OH = 47; // an RGB24 row that is no multiple of 4 bytes
  const FrameDesc argb{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  const FrameDesc argbRle{FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, W, H, W};
  const FrameDesc rgb{FRAME_TYPE_RGB, FRAME_COMP_NONE, W, H, W};
  const FrameDesc rgbRle{FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, W, H, W};
  const FrameDesc xorPlain{FRAME_TYPE_XOR, FRAME_COMP_NONE, W, H, W};
  const FrameDesc xorRle{FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, W, H, W};
  return {
      {"argb", {{argb, argbA}, {argb, argbB}}, 0},
      {"argb_rle_keeps_earlier_pixels",
       {{argbRle, rleEncode(argbA)}, {argbRle, rleEncode(withZeroRows(argbB, W * 4, 10, 30))}},
       0},
      {"rgb", {{rgb, rgbA}, {rgb, rgbB}}, 0},
      {"rgb_odd_width",
       {{{FRAME_TYPE_RGB, FRAME_COMP_NONE, OW, OH, OW}, packRGB(pattern(OW, OH, 5), OW, OH, OW)}},
       0},
      {"rgb_rle_keeps_earlier_pixels",
       {{rgbRle, rleEncode(rgbA)}, {rgbRle, rleEncode(withZeroRows(rgbB, W * 3, 5, 40))}},
       0},
      {"argb10_wide_stride",
       {{{FRAME_TYPE_ARGB10, FRAME_COMP_NONE, W, H, W + 8},
         packARGB10(pattern(W, H, 6), W, H, W + 8)}},
       0},
      {"argb10_rle_is_read_as_it_stands",
       {{{FRAME_TYPE_ARGB10, FRAME_COMP_BLACK_RLE, W, H, W},
         packARGB10(pattern(W, H, 7), W, H, W)}},
       0},
      {"yuv420p", {{{FRAME_TYPE_YUV420P, FRAME_COMP_NONE, W, H, W}, yuvPlanes(W, H, W, 1)}}, 3},
      {"yuv420p_wide_stride",
       {{{FRAME_TYPE_YUV420P, FRAME_COMP_NONE, W, H, W + 16}, yuvPlanes(W, H, W + 16, 2)}},
       3},
      // More than 576 rows (BT.709), and enough of them for the copy workers
      // to share the conversion in bands.
      {"yuv420p_bt709_in_bands",
       {{{FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 720, 580, 720}, yuvPlanes(720, 580, 720, 4)}},
       3},
      // The first XOR frame clears; the next ones combine with what is kept.
      {"xor_over_a_kept_picture",
       {{xorPlain, rgbA}, {xorPlain, rgbB}, {xorPlain, packRGB(pattern(W, H, 9), W, H, W)}},
       0},
      {"xor_rle_skips_keep_the_picture",
       {{xorRle, rleEncode(rgbA)}, {xorRle, rleEncode(withZeroRows(rgbB, W * 3, 0, 20))}},
       0},
      // Formats change from frame to frame.
      {"format_changes",
       {{argb, argbA},
        {rgbRle, rleEncode(rgbB)},
        {xorPlain, rgbA},
        {{FRAME_TYPE_ARGB10, FRAME_COMP_NONE, W, H, W}, packARGB10(pattern(W, H, 8), W, H, W)},
        {argbRle, rleEncode(withZeroRows(argbB, W * 4, 0, 24))}},
       0},
  };
}

bool sameFormat(const FrameDesc& a, const FrameDesc& b)
{
  return a.frameType == b.frameType && a.compType == b.compType && a.width == b.width &&
         a.height == b.height;
}

// Draws `seq` through `choice`, letterboxed in a window of three times the
// frame's width and twice its height from the second frame of each format
// on when `scaled`. With `reference` empty, returns what the window showed
// after each frame; otherwise checks each against it, within `tolerance`.
std::vector<Picture> drawAll(RenderChoice choice, const Sequence& seq, bool scaled,
                             const std::vector<Picture>& reference, int tolerance)
{
  size_t need = 0;
  for (const Step& s : seq.steps)
  {
    need = std::max(need, s.data.size());
  }
  ShmRegion region(ZORBIN_HEADER_SIZE + need + 4096);
  std::vector<Picture> shown;
  runViewer(
      region,
      [&](Guest& g)
      {
        for (size_t i = 0; i < seq.steps.size(); ++i)
        {
          const Step& s = seq.steps[i];
          SCOPED_TRACE("frame " + std::to_string(i + 1));
          const bool newFormat = i == 0 || !sameFormat(s.desc, seq.steps[i - 1].desc);
          if (scaled && !newFormat)
          {
            const int ww = static_cast<int>(s.desc.width) * 3;
            const int wh = static_cast<int>(s.desc.height) * 2;
            resizeFromOutside(x11WindowOf(state.window), ww, wh);
            // The X server has the new size before the viewer reads its
            // event: a frame drawn before then is shown 1:1, and reading it
            // back would take that for the letterboxed picture.
            const ViewRect fitted = viewFit(ww, wh, s.desc.width, s.desc.height);
            ASSERT_TRUE(waitFor([&] { return g.shown().width == ww && viewRect() == fitted; }));
          }
          const Picture before = g.shown();
          g.send(s.desc, i + 1, s.data);
          ASSERT_TRUE(g.drawn(i + 1));
          if (reference.empty())
          {
            // The window surface's path puts a frame on the window after its
            // acknowledgement; every frame here changes the picture.
            waitFor([&] { return g.shown().pixels != before.pixels; }, SHOWN_WAIT);
            shown.push_back(g.shown());
            continue;
          }
          const Picture& want = reference[i];
          waitFor(
              [&] {
                return screenMismatch(g.shown(), want.width, want.height, want.pixels, tolerance)
                    .empty();
              },
              SHOWN_WAIT);
          EXPECT_EQ(screenMismatch(g.shown(), want.width, want.height, want.pixels, tolerance), "");
        }
      },
      choice);
  return shown;
}

class BothPaths : public ::testing::TestWithParam<std::tuple<Sequence, bool>>
{
};

// The window surface's picture, read back, is OpenGL's.
TEST_P(BothPaths, ShowTheSamePicture)
{
  const auto& [seq, scaled] = GetParam();
  const std::vector<Picture> surface = drawAll(RENDER_CHOICE_SURFACE, seq, scaled, {}, 0);
  ASSERT_EQ(surface.size(), seq.steps.size());
  const int tolerance = scaled ? std::max(seq.tolerance, SCALED_TOLERANCE) : seq.tolerance;
  drawAll(RENDER_CHOICE_GL, seq, scaled, surface, tolerance);
}

INSTANTIATE_TEST_SUITE_P(Paths, BothPaths,
                         ::testing::Combine(::testing::ValuesIn(sequences()), ::testing::Bool()),
                         [](const auto& info)
                         {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "_letterboxed" : "_unscaled");
                         });

// Rows 500 to 502 of a BLACK_RLE frame change and nothing else: every other
// pixel stays as the frame before left it, and the window shows the whole
// new picture, on both paths (on each, only the band is uploaded and put).
TEST(Band, ThreeChangedRowsLeaveTheRestAsItWas)
{
  constexpr uint32_t BW = 32, BH = 600;
  const std::vector<Rgb> before = pattern(BW, BH, 1);
  const std::vector<uint8_t> beforeBlock = packARGB(before, BW, BH, BW);
  // The stream's 3-byte items over the 4-byte pixels: those wholly inside
  // rows 500 to 502 are literals of another picture, all others runs.
  std::vector<uint8_t> bandBlock(beforeBlock.size(), 0);
  const std::vector<uint8_t> other = packARGB(pattern(BW, BH, 2), BW, BH, BW);
  const size_t rowBytes = BW * 4;
  for (size_t i = (500 * rowBytes + 2) / 3 * 3; i + 3 <= 503 * rowBytes; i += 3)
  {
    memcpy(&bandBlock[i], &other[i], 3);
  }
  const std::vector<uint8_t> afterBlock = rleApply(beforeBlock, bandBlock);
  std::vector<Rgb> after(before.size());
  for (size_t i = 0; i < after.size(); ++i)
  {
    uint32_t v = 0;
    memcpy(&v, &afterBlock[i * 4], 4);
    after[i] = v & 0xFFFFFF;
  }
  ASSERT_NE(after, before);
  for (size_t i = 0; i < after.size(); ++i)
  {
    if (i / BW < 500 || i / BW > 502)
    {
      ASSERT_EQ(after[i], before[i]) << "pixel " << i << " is outside the band";
    }
  }
  const FrameDesc rle{FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, BW, BH, BW};
  for (RenderChoice choice : {RENDER_CHOICE_SURFACE, RENDER_CHOICE_GL})
  {
    SCOPED_TRACE(choice == RENDER_CHOICE_GL ? "OpenGL" : "window surface");
    ShmRegion region(ZORBIN_HEADER_SIZE + BW * BH * 4 * 2);
    runViewer(
        region,
        [&](Guest& g)
        {
          g.send(rle, 1, rleEncode(beforeBlock));
          ASSERT_TRUE(g.drawn(1));
          EXPECT_EQ(g.shows(BW, BH, before), "");
          const std::vector<uint8_t> stream = rleEncode(bandBlock);
          // A few runs and three rows of literals.
          EXPECT_LT(stream.size(), BW * 4 * 4);
          g.send(rle, 2, stream);
          ASSERT_TRUE(g.drawn(2));
          EXPECT_EQ(g.shows(BW, BH, after), "");
        },
        choice);
  }
}

// Plain ARGB frames shown 1:1 from a region the X server maps too go from
// the region to the window uncopied. The acknowledgement comes only after
// the X server has read the frame: a guest that rewrites the frame's bytes
// the moment it sees its number acknowledged never gets those bytes shown
// before it numbers them. The window may still show the frame before for a
// moment (the X server fills it after the acknowledgement), then this one.
TEST(ZeroCopy, TheAckComesAfterTheXServerReadTheFrame)
{
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4, ShmRegion::Memfd{});
  const FrameDesc argb{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  const std::vector<Rgb> laterPic = pattern(W, H, 100);
  const std::vector<uint8_t> later = packARGB(laterPic, W, H, W);
  LogCapture cap;
  runViewer(
      region,
      [&](Guest& g)
      {
        for (uint64_t n = 1; n <= 6; ++n)
        {
          SCOPED_TRACE("frame " + std::to_string(n));
          const Picture before = g.shown();
          const std::vector<Rgb> pic = pattern(W, H, static_cast<unsigned>(n));
          g.send(argb, n, packARGB(pic, W, H, W));
          // No pause between the acknowledgement and the overwrite.
          while (header_load_client_frame(region.header()) != n)
          {
          }
          memcpy(region.data(), later.data(), later.size());
          for (int look = 0; look < 5; ++look)
          {
            const Picture now = g.shown();
            EXPECT_NE(screenMismatch(now, W, H, laterPic), "") << "the bytes after the ack show";
            // The first frame comes with the window's resize and black.
            const std::string notThis = screenMismatch(now, W, H, pic);
            if (n > 1 && !notThis.empty())
            {
              EXPECT_EQ(screenMismatch(now, before.width, before.height, before.pixels), "")
                  << "neither this frame nor the one before: " << notThis;
            }
          }
          EXPECT_EQ(g.shows(W, H, pic), "");
        }
        EXPECT_TRUE(surfaceRegionAttached());
        EXPECT_GE(surfaceZeroCopyFrames(), 6u);
      },
      RENDER_CHOICE_SURFACE);
  // Attached without a word; only the rebuild's step.
  EXPECT_EQ(cap.chain(), (Lines{"I renderThread: dropped 0"}));
}

// A window resized after frames that went uncopied shows the last of them
// letterboxed, as the viewer was given it, and not what the guest wrote into
// the region once it was acknowledged. The reference is the same picture
// drawn letterboxed from a region the viewer copies from, so the two must
// agree exactly.
TEST(ZeroCopy, ALetterboxedReShowShowsTheAcknowledgedFrame)
{
  const FrameDesc argb{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  const std::vector<Rgb> pic = pattern(W, H, 5);
  const std::vector<uint8_t> later = packARGB(pattern(W, H, 100), W, H, W);
  constexpr int WW = W * 3, WH = H * 2;
  const ViewRect fitted = viewFit(WW, WH, W, H);
  auto letterbox = [&](Guest& g)
  {
    resizeFromOutside(x11WindowOf(state.window), WW, WH);
    return waitFor([&] { return g.shown().width == WW && viewRect() == fitted; });
  };

  Picture want;
  Picture wantLater;
  {
    ShmRegion copied(ZORBIN_HEADER_SIZE + W * H * 4);
    runViewer(
        copied,
        [&](Guest& g)
        {
          g.send(argb, 1, packARGB(pattern(W, H, 4), W, H, W));
          ASSERT_TRUE(g.drawn(1));
          ASSERT_TRUE(letterbox(g));
          g.send(argb, 2, packARGB(pic, W, H, W));
          ASSERT_TRUE(g.drawn(2));
          want = g.shown();
          g.send(argb, 3, later);
          ASSERT_TRUE(g.drawn(3));
          wantLater = g.shown();
        },
        RENDER_CHOICE_SURFACE);
  }
  ASSERT_EQ(want.width, WW);
  // The guest's later bytes would show as another picture.
  ASSERT_NE(screenMismatch(wantLater, want.width, want.height, want.pixels), "");

  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4, ShmRegion::Memfd{});
  runViewer(
      region,
      [&](Guest& g)
      {
        g.send(argb, 1, packARGB(pattern(W, H, 4), W, H, W));
        ASSERT_TRUE(g.drawn(1));
        g.send(argb, 2, packARGB(pic, W, H, W));
        ASSERT_TRUE(g.drawn(2));
        const uint64_t put = surfaceZeroCopyFrames();
        ASSERT_GE(put, 2u);
        memcpy(region.data(), later.data(), later.size());
        ASSERT_TRUE(letterbox(g));
        waitFor([&] { return screenMismatch(g.shown(), WW, WH, want.pixels).empty(); }, SHOWN_WAIT);
        EXPECT_EQ(screenMismatch(g.shown(), WW, WH, want.pixels), "");
        EXPECT_EQ(surfaceZeroCopyFrames(), put);
      },
      RENDER_CHOICE_SURFACE);
}

// A window that another one covered and then left shows the last frame
// again, as the viewer was given it: one covered after its frame came, and
// one covered while its frame came (whose contents the X server did not
// keep). The guest rewrites the region after each acknowledgement, so a
// picture taken from it again would show.
TEST(Exposed, AWindowUncoveredShowsTheAcknowledgedFrameAgain)
{
  const FrameDesc argb{FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W};
  // The X server reads the covered part of a window back as black.
  auto covered = [](Guest& g, const std::vector<Rgb>& pic)
  { return waitFor([&] { return !screenMismatch(g.shown(), W, H, pic).empty(); }, SHOWN_WAIT); };
  const std::vector<uint8_t> later = packARGB(pattern(W, H, 100), W, H, W);
  for (RenderChoice choice : {RENDER_CHOICE_SURFACE, RENDER_CHOICE_GL})
  {
    SCOPED_TRACE(choice == RENDER_CHOICE_GL ? "OpenGL" : "window surface");
    ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4, ShmRegion::Memfd{});
    runViewer(
        region,
        [&](Guest& g)
        {
          const std::vector<Rgb> first = pattern(W, H, 1);
          g.send(argb, 1, packARGB(first, W, H, W));
          ASSERT_TRUE(g.drawn(1));
          ASSERT_EQ(g.shows(W, H, first), "");
          memcpy(region.data(), later.data(), later.size());
          {
            Cover cover(x11WindowOf(state.window));
            ASSERT_TRUE(covered(g, first));
          }
          EXPECT_EQ(g.shows(W, H, first), "") << "after a cover over the frame";

          const std::vector<Rgb> second = pattern(W, H, 2);
          {
            Cover cover(x11WindowOf(state.window));
            ASSERT_TRUE(covered(g, first));
            g.send(argb, 2, packARGB(second, W, H, W));
            ASSERT_TRUE(g.drawn(2));
            memcpy(region.data(), later.data(), later.size());
          }
          EXPECT_EQ(g.shows(W, H, second), "") << "after a cover while the frame came";
          if (choice == RENDER_CHOICE_SURFACE)
          {
            EXPECT_GE(surfaceZeroCopyFrames(), 2u);
          }
        },
        choice);
  }
}

// Frames that the put cannot take (BLACK_RLE, a stride that is no multiple
// of 4 pixels, a letterboxed view) go the copy path from the same region.
TEST(ZeroCopy, FramesItCannotTakeAreCopied)
{
  ShmRegion region(ZORBIN_HEADER_SIZE + (W + 2) * H * 4 + 4096, ShmRegion::Memfd{});
  runViewer(
      region,
      [&](Guest& g)
      {
        const std::vector<Rgb> a = pattern(W, H, 1);
        g.send({FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W}, 1, packARGB(a, W, H, W));
        ASSERT_TRUE(g.drawn(1));
        const uint64_t put = surfaceZeroCopyFrames();
        EXPECT_GE(put, 1u);
        // Rows of 62 pixels: a stride of 62 is no multiple of 4.
        constexpr uint32_t NW = 62;
        const std::vector<Rgb> b = pattern(NW, H, 2);
        g.send({FRAME_TYPE_ARGB, FRAME_COMP_NONE, NW, H, NW}, 2, packARGB(b, NW, H, NW));
        ASSERT_TRUE(g.drawn(2));
        EXPECT_EQ(g.shows(NW, H, b), "");
        const std::vector<Rgb> c = pattern(W, H, 3);
        g.send({FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, W, H, W}, 3,
               rleEncode(packARGB(c, W, H, W)));
        ASSERT_TRUE(g.drawn(3));
        EXPECT_EQ(g.shows(W, H, c), "");
        EXPECT_EQ(surfaceZeroCopyFrames(), put);
      },
      RENDER_CHOICE_SURFACE);
}

// A region whose descriptor the X server cannot map (here a pipe's) is told
// in one line, and its frames are copied.
TEST(ZeroCopy, ARegionTheXServerCannotMapIsCopied)
{
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  LogCapture cap;
  const std::vector<Rgb> pic = pattern(W, H, 4);
  writeFrame(region, {FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W}, 1, packARGB(pic, W, H, W));
  region.setStandInFd(pipeFds[0]);
  runViewer(
      region,
      [&](Guest& g)
      {
        ASSERT_TRUE(g.drawn(1));
        EXPECT_EQ(g.shows(W, H, pic), "");
        EXPECT_FALSE(surfaceRegionAttached());
      },
      RENDER_CHOICE_SURFACE);
  close(pipeFds[0]);
  close(pipeFds[1]);
  const Lines chain = cap.chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].rfind("I followRegion: frames are copied into the window: the X server "
                           "cannot map the shared region (X error ",
                           0),
            0u)
      << chain[0];
  EXPECT_EQ(chain[1], "I renderThread: dropped 0");
}

} // namespace
