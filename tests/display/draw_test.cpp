// The draw functions in a real window on Xvfb with Mesa's OpenGL: each frame
// is drawn the way the render loop draws it and the window's contents are
// read back from the X server. Frame data sits right before a guard page, so
// an upload that reads one byte too many faults.
//
// Sections: patterns and what SDL's own conversion shows; the DrawTest
// fixture (a window, draw, read back); each type's frames, converted frames,
// the back buffer, strides and plane offsets, XOR, every RGB width; then
// frameFits's 64-bit bounds, which need no window.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "display_support.h"
#include "display/blackrle.h"
#include "display/convert.h"
#include "display/copy.h"
#include "display/draw.h"
#include "main/state.h"
#include "display/view.h"
#include "viewer_window.h"

// SDL_RenderClear, interposed: counted, so a test can tell which draws
// clear.
namespace
{
std::atomic<int> clears{0};
} // namespace

extern "C" int SDL_RenderClear(SDL_Renderer* renderer)
{
  static auto fn = reinterpret_cast<int (*)(SDL_Renderer*)>(dlsym(RTLD_NEXT, "SDL_RenderClear"));
  ++clears;
  return fn(renderer);
}

namespace
{

using Bytes = std::vector<uint8_t>;

// A picture with a black block in it, so BLACK_RLE streams carry runs.
std::vector<Rgb> patternWithHole(int width, int height, unsigned seed)
{
  std::vector<Rgb> pic = pattern(width, height, seed);
  for (int y = height / 4; y < height * 3 / 4; ++y)
  {
    for (int x = width / 5; x < width * 3 / 5; ++x)
    {
      pic[static_cast<size_t>(y) * width + x] = 0;
    }
  }
  return pic;
}

std::vector<Rgb> xorOf(const std::vector<Rgb>& a, const std::vector<Rgb>& b)
{
  std::vector<Rgb> out(a.size());
  for (size_t i = 0; i < a.size(); ++i)
  {
    out[i] = a[i] ^ b[i];
  }
  return out;
}

// The colours a decoded texture buffer shows, rows `pitch` bytes apart.
std::vector<Rgb> shownBy(const Bytes& buf, FrameType type, int width, int height, size_t pitch)
{
  std::vector<Rgb> out(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
  {
    for (int x = 0; x < width; ++x)
    {
      Rgb c;
      if (type == FRAME_TYPE_ARGB)
      {
        const uint8_t* p = &buf[y * pitch + x * 4];
        c = (p[2] << 16) | (p[1] << 8) | p[0];
      }
      else
      {
        const uint8_t* p = &buf[y * pitch + x * 3];
        c = (p[0] << 16) | (p[1] << 8) | p[2];
      }
      out[static_cast<size_t>(y) * width + x] = c;
    }
  }
  return out;
}

// What SDL's own conversion of a width x height block of `format` (rows
// packed) into the RGB888 or ARGB8888 texture SDL chose for it gives.
Bytes sdlConverted(const Bytes& block, Uint32 format, int width, int height)
{
  const int bpp = SDL_BYTESPERPIXEL(format);
  const Uint32 native =
      format == SDL_PIXELFORMAT_RGB24 ? SDL_PIXELFORMAT_RGB888 : SDL_PIXELFORMAT_ARGB8888;
  Bytes out(static_cast<size_t>(width) * height * 4, 0);
  EXPECT_EQ(SDL_ConvertPixels(width, height, format, block.data(), width * bpp, native, out.data(),
                              width * 4),
            0);
  return out;
}

class DrawTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    state.window = SDL_CreateWindow("ZORBIN Test", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                    100, 100, SDL_WINDOW_BORDERLESS);
    ASSERT_NE(state.window, nullptr) << SDL_GetError();
    state.renderer = SDL_CreateRenderer(state.window, -1, 0);
    ASSERT_NE(state.renderer, nullptr) << SDL_GetError();
    SDL_RendererInfo info;
    ASSERT_EQ(SDL_GetRendererInfo(state.renderer, &info), 0);
    ASSERT_STREQ(info.name, "opengl");
    SDL_RenderClear(state.renderer);
    SDL_RenderPresent(state.renderer);
    ASSERT_TRUE(startCopyThreads());
  }

  static void TearDownTestSuite()
  {
    stopCopyThreads();
    destroyViewerWindow();
    // No SDL_Quit: it unloads the GL and X libraries, and leak reports from
    // inside them could no longer be told apart from the viewer's own.
  }

  void TearDown() override { drawTextureDestroy(&tex_); }

  // What a reconfiguration does: the texture, then the window at its size.
  void configure(FrameType type, FrameComp comp, int width, int height)
  {
    drawTextureDestroy(&tex_);
    uint32_t sdlFormat = 0;
    ASSERT_TRUE(drawFuncForType(type, &sdlFormat, &draw_));
    ASSERT_TRUE(drawTextureCreate(&tex_, type, comp, sdlFormat, width, height));
    SDL_SetWindowSize(state.window, width, height);
    SDL_SetWindowPosition(state.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    SDL_PumpEvents();
    SDL_RenderClear(state.renderer);
    SDL_RenderPresent(state.renderer);
    viewSet(width, height, width, height);
  }

  // What one pass does with a frame that fits: the data in a frame data area
  // of exactly its size, the draw.
  void draw(FrameComp comp, uint32_t stride, uint64_t frames, const Bytes& data)
  {
    ShmRegion region(ZORBIN_HEADER_SIZE + data.size());
    memcpy(region.data(), data.data(), data.size());
    ZORBINHeader h{};
    h.frameType = tex_.type;
    h.compType = comp;
    h.width = tex_.width;
    h.height = tex_.height;
    h.stride = stride;
    h.frames = frames;
    char why[192] = "";
    ASSERT_TRUE(frameFits(h, tex_, region.dataLen(), why, sizeof(why))) << why;
    draw_(comp == FRAME_COMP_NONE ? compFunc_NONE : compFunc_BLACK_RLE, tex_, h, region.data(),
          region.dataLen());
  }

  void expectShown(const std::vector<Rgb>& expect, int tolerance = 0)
  {
    const int w = static_cast<int>(tex_.width);
    const int h = static_cast<int>(tex_.height);
    const unsigned long window = x11WindowOf(state.window);
    waitFor([&] { return screenMismatch(reader_.read(window), w, h, expect, tolerance).empty(); },
            SHOWN_WAIT);
    EXPECT_EQ(screenMismatch(reader_.read(window), w, h, expect, tolerance), "");
  }

  Bytes buffer() const { return Bytes(tex_.pixels, tex_.pixels + tex_.pitch * tex_.height); }
  // The buffer a BLACK_RLE stream of this texture decodes into.
  Bytes decodeBuffer() const
  {
    return tex_.staging != nullptr
               ? Bytes(tex_.staging, tex_.staging + tex_.stagingPitch * tex_.height)
               : buffer();
  }

  DrawTexture tex_{};
  DrawFunc draw_ = nullptr;
  ScreenReader reader_;
};

// Two frames of each type on one texture, as a stream of one format brings
// them: the second shows whole, and where a BLACK_RLE stream skips pixels
// they keep the first frame's bytes. Types that upload straight from shared
// memory ignore the compression.
TEST_F(DrawTest, EachTypeShowsItsFrames)
{
  constexpr int W = 64, H = 48;
  struct Case
  {
    FrameType type;
    FrameComp comp;
  };
  const Case cases[] = {
      {FRAME_TYPE_ARGB, FRAME_COMP_NONE},    {FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE},
      {FRAME_TYPE_RGB, FRAME_COMP_NONE},     {FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE},
      {FRAME_TYPE_XOR, FRAME_COMP_NONE},     {FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE},
      {FRAME_TYPE_ARGB10, FRAME_COMP_NONE},  {FRAME_TYPE_ARGB10, FRAME_COMP_BLACK_RLE},
      {FRAME_TYPE_YUV420P, FRAME_COMP_NONE}, {FRAME_TYPE_YUV420P, FRAME_COMP_BLACK_RLE},
  };
  const std::vector<Rgb> a = pattern(W, H, 1);
  const std::vector<Rgb> b = patternWithHole(W, H, 2);

  for (const Case& c : cases)
  {
    SCOPED_TRACE("type " + std::to_string(c.type) + " comp " + std::to_string(c.comp));
    configure(c.type, c.comp, W, H);
    const bool rle = c.comp == FRAME_COMP_BLACK_RLE;

    switch (c.type)
    {
    case FRAME_TYPE_ARGB:
    case FRAME_TYPE_RGB:
    {
      const bool argb = c.type == FRAME_TYPE_ARGB;
      const Bytes blockA = argb ? packARGB(a, W, H, W) : packRGB(a, W, H, W);
      const Bytes blockB = argb ? packARGB(b, W, H, W) : packRGB(b, W, H, W);
      draw(c.comp, W, 1, rle ? rleEncode(blockA) : blockA);
      expectShown(a);
      draw(c.comp, W, 2, rle ? rleEncode(blockB) : blockB);
      const Bytes left = rle ? rleApply(blockA, blockB) : blockB;
      expectShown(shownBy(left, c.type, W, H, argb ? W * 4 : W * 3));
      // RGB frames are converted for the renderer, into what SDL's own
      // conversion gave.
      EXPECT_EQ(buffer(), argb ? left : sdlConverted(left, SDL_PIXELFORMAT_RGB24, W, H));
      break;
    }
    case FRAME_TYPE_XOR:
    {
      const Bytes blockA = packRGB(a, W, H, W);
      const Bytes blockB = packRGB(b, W, H, W);
      draw(c.comp, W, 1, rle ? rleEncode(blockA) : blockA);
      expectShown(a);
      draw(c.comp, W, 2, rle ? rleEncode(blockB) : blockB);
      expectShown(xorOf(a, b));
      break;
    }
    case FRAME_TYPE_ARGB10:
      draw(c.comp, W, 1, packARGB10(a, W, H, W));
      expectShown(a);
      draw(c.comp, W, 2, packARGB10(b, W, H, W));
      expectShown(b);
      break;
    default: // FRAME_TYPE_YUV420P: grey levels, neutral chroma
    {
      Bytes data(W * H * 3 / 2, 128);
      std::vector<Rgb> expect(W * H);
      for (int i = 0; i < W * H; ++i)
      {
        data[i] = static_cast<uint8_t>(16 + (i * 37) % 220);
        expect[i] = yuvToRgb(data[i], 128, 128);
      }
      draw(c.comp, W, 1, data);
      expectShown(expect, 3);
      break;
    }
    }
  }
}

// The colours of a block of ARGB8888 or RGB888 pixels, rows packed.
std::vector<Rgb> colours(const Bytes& bgrx)
{
  std::vector<Rgb> out(bgrx.size() / 4);
  for (size_t i = 0; i < out.size(); ++i)
  {
    out[i] = bgrx[4 * i + 2] << 16 | bgrx[4 * i + 1] << 8 | bgrx[4 * i];
  }
  return out;
}

// RGB24 and ARGB2101010 frames used to reach the window through SDL's own
// conversion at each unlock; now the copy workers convert them. The same
// frames go both ways: the old way, a texture of the frame's own format
// updated from the picture the frames leave (BLACK_RLE runs keep earlier
// pixels, so the picture persists); the new way, the draw function. The
// window must show the same pixels both ways, and the texture's buffer hold
// exactly the bytes SDL's conversion gives. Large frames go through the
// workers, small ones through the calling thread; an odd width has rows
// that SDL pads.
TEST_F(DrawTest, ConvertedFramesShowWhatSDLsConversionShowed)
{
  struct Case
  {
    FrameType type;
    FrameComp comp;
    int w, h, stride;
  };
  const Case cases[] = {
      {FRAME_TYPE_RGB, FRAME_COMP_NONE, 642, 9, 642},
      {FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, 642, 9, 642},
      {FRAME_TYPE_RGB, FRAME_COMP_NONE, 1920, 1080, 1920},
      {FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, 1920, 1080, 1920},
      {FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 64, 48, 64},
      {FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 1920, 1080, 2000},
  };
  std::mt19937 rng(2024);
  for (const Case& c : cases)
  {
    SCOPED_TRACE("type " + std::to_string(c.type) + " comp " + std::to_string(c.comp) + " " +
                 std::to_string(c.w) + "x" + std::to_string(c.h));
    configure(c.type, c.comp, c.w, c.h);
    ASSERT_NE(tex_.conv, nullptr) << "the renderer takes the format itself";
    const Uint32 own =
        c.type == FRAME_TYPE_RGB ? SDL_PIXELFORMAT_RGB24 : SDL_PIXELFORMAT_ARGB2101010;
    SDL_Texture* old =
        SDL_CreateTexture(state.renderer, own, SDL_TEXTUREACCESS_STREAMING, c.w, c.h);
    ASSERT_NE(old, nullptr) << SDL_GetError();

    // What the frames leave, as the old texture's buffer held it: zeros
    // first, as SDL's buffers start.
    const int bpp = SDL_BYTESPERPIXEL(own);
    Bytes picture(static_cast<size_t>(c.stride) * c.h * bpp, 0);
    for (uint64_t n = 1; n <= 3; ++n)
    {
      SCOPED_TRACE("frame " + std::to_string(n));
      Bytes data;
      if (c.type == FRAME_TYPE_RGB)
      {
        // Black holes in different places, so the runs of frames 2 and 3
        // keep pixels of both frames before them.
        std::vector<Rgb> pic = n == 1 ? pattern(c.w, c.h, 20) : patternWithHole(c.w, c.h, 20 + n);
        if (n == 3)
        {
          std::rotate(pic.begin(), pic.begin() + static_cast<long>(pic.size() / 3), pic.end());
        }
        const Bytes block = packRGB(pic, c.w, c.h, c.stride);
        data = c.comp == FRAME_COMP_NONE ? block : rleEncode(block);
        picture = c.comp == FRAME_COMP_NONE ? block : rleApply(picture, block);
      }
      else
      {
        // Every bit of every channel and alpha in play.
        data.resize(picture.size());
        for (uint8_t& b : data)
        {
          b = static_cast<uint8_t>(rng());
        }
        picture = data;
      }
      const int pitch = c.stride * bpp;
      Bytes sdl(static_cast<size_t>(c.w) * c.h * 4, 0);
      ASSERT_EQ(SDL_ConvertPixels(c.w, c.h, own, picture.data(), pitch,
                                  c.type == FRAME_TYPE_RGB ? SDL_PIXELFORMAT_RGB888
                                                           : SDL_PIXELFORMAT_ARGB8888,
                                  sdl.data(), c.w * 4),
                0);
      const std::vector<Rgb> expect = colours(sdl);

      SDL_UpdateTexture(old, nullptr, picture.data(), pitch);
      SDL_RenderClear(state.renderer);
      SDL_RenderCopy(state.renderer, old, nullptr, nullptr);
      SDL_RenderPresent(state.renderer);
      expectShown(expect);

      draw(c.comp, static_cast<uint32_t>(c.stride), n, data);
      expectShown(expect);
      EXPECT_TRUE(buffer() == sdl) << "the texture's bytes differ from SDL's conversion";
    }
    SDL_DestroyTexture(old);
  }
}

// With its texture covering the window, a draw replaces every pixel of the
// back buffer, whatever it held (a window's back buffer is not promised to
// keep anything across a present), so it does not clear it first. Where the
// view leaves bars, the bars are cleared black. The back buffer is painted
// magenta before each draw to show both.
TEST_F(DrawTest, DrawsOverWhateverTheBackBufferHolds)
{
  constexpr int W = 64, H = 48, BAR = 20;
  const std::vector<Rgb> pic = pattern(W, H, 30);
  const FrameType types[] = {FRAME_TYPE_ARGB, FRAME_TYPE_RGB, FRAME_TYPE_ARGB10, FRAME_TYPE_XOR,
                             FRAME_TYPE_YUV420P};
  auto paintBackBuffer = []
  {
    SDL_SetRenderDrawColor(state.renderer, 255, 0, 255, 255);
    SDL_RenderFillRect(state.renderer, nullptr);
    SDL_SetRenderDrawColor(state.renderer, 0, 0, 0, 255);
  };
  for (FrameType type : types)
  {
    for (bool bars : {false, true})
    {
      SCOPED_TRACE("type " + std::to_string(type) + (bars ? " letterboxed" : ""));
      configure(type, FRAME_COMP_NONE, W, H);
      Bytes data;
      std::vector<Rgb> expect = pic;
      switch (type)
      {
      case FRAME_TYPE_ARGB:
        data = packARGB(pic, W, H, W);
        break;
      case FRAME_TYPE_ARGB10:
        data = packARGB10(pic, W, H, W);
        break;
      case FRAME_TYPE_YUV420P:
        data.assign(W * H * 3 / 2, 128);
        for (int i = 0; i < W * H; ++i)
        {
          data[i] = static_cast<uint8_t>(16 + (i * 37) % 220);
          expect[i] = yuvToRgb(data[i], 128, 128);
        }
        break;
      default:
        data = packRGB(pic, W, H, W);
        break;
      }
      int shownW = W;
      if (bars)
      {
        shownW = W + 2 * BAR;
        SDL_SetWindowSize(state.window, shownW, H);
        SDL_PumpEvents();
        viewSet(shownW, H, W, H);
        std::vector<Rgb> framed(static_cast<size_t>(shownW) * H, 0);
        for (int y = 0; y < H; ++y)
        {
          std::copy(expect.begin() + y * W, expect.begin() + (y + 1) * W,
                    framed.begin() + y * shownW + BAR);
        }
        expect = framed;
      }
      paintBackBuffer();
      clears = 0;
      draw(FRAME_COMP_NONE, W, 1, data);
      EXPECT_EQ(clears.load(), bars ? 1 : 0);
      const unsigned long window = x11WindowOf(state.window);
      const int tolerance = type == FRAME_TYPE_YUV420P ? 3 : 0;
      waitFor(
          [&]
          { return screenMismatch(reader_.read(window), shownW, H, expect, tolerance).empty(); },
          SHOWN_WAIT);
      EXPECT_EQ(screenMismatch(reader_.read(window), shownW, H, expect, tolerance), "");
    }
  }
}

// 800 x 600 with stride 1024: each row starts 4096 bytes after the one
// before; the 224 pixels past the width are a colour that must not show.
TEST_F(DrawTest, ARGB10RowsAreStrideTimesFourApart)
{
  constexpr int W = 800, H = 600, STRIDE = 1024;
  configure(FRAME_TYPE_ARGB10, FRAME_COMP_NONE, W, H);
  const std::vector<Rgb> pic = pattern(W, H, 3);
  const Bytes data = packARGB10(pic, W, H, STRIDE);
  // The frame data area ends where the last row's 800th pixel does.
  const Bytes trimmed(data.begin(), data.begin() + (H - 1) * STRIDE * 4 + W * 4);
  draw(FRAME_COMP_NONE, STRIDE, 1, trimmed);
  expectShown(pic);
}

// 4 x 2, stride 4: Y rows at offsets 0 and 4, U at 8, V at 10, 12 bytes in
// all, the last one right before the guard page.
TEST_F(DrawTest, YUVPlaneOffsets)
{
  configure(FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 4, 2);
  const Bytes data = {40, 90, 140, 190, 60, 110, 160, 210, 90, 200, 60, 220};
  std::vector<Rgb> expect(8);
  for (int y = 0; y < 2; ++y)
  {
    for (int x = 0; x < 4; ++x)
    {
      expect[y * 4 + x] = yuvToRgb(data[y * 4 + x], data[8 + x / 2], data[10 + x / 2]);
    }
  }
  draw(FRAME_COMP_NONE, 4, 1, data);
  expectShown(expect, 3);
}

// XOR frames combine with the picture the XOR frames before them left. Only
// a frame numbered exactly 1 clears it first: not the first frame drawn, not
// frame 2. After every XOR frame the texture buffer is zero, so a BLACK_RLE
// frame's skipped pixels change nothing.
TEST_F(DrawTest, XORAccumulatesAndClearsOnlyAtFrameOne)
{
  constexpr int W = 40, H = 30;
  const std::vector<Rgb> pics[] = {pattern(W, H, 4), patternWithHole(W, H, 5), pattern(W, H, 6),
                                   patternWithHole(W, H, 7)};
  for (FrameComp comp : {FRAME_COMP_NONE, FRAME_COMP_BLACK_RLE})
  {
    SCOPED_TRACE("comp " + std::to_string(comp));
    configure(FRAME_TYPE_XOR, comp, W, H);
    const uint64_t numbers[] = {2, 3, 1, 2};
    const std::vector<Rgb> expect[] = {pics[0], xorOf(pics[0], pics[1]), pics[2],
                                       xorOf(pics[2], pics[3])};
    for (int i = 0; i < 4; ++i)
    {
      SCOPED_TRACE("frame " + std::to_string(numbers[i]));
      const Bytes block = packRGB(pics[i], W, H, W);
      draw(comp, W, numbers[i], comp == FRAME_COMP_NONE ? block : rleEncode(block));
      expectShown(expect[i]);
      if (comp == FRAME_COMP_BLACK_RLE)
      {
        EXPECT_EQ(decodeBuffer(), Bytes(decodeBuffer().size(), 0));
      }
    }
  }
}

// An XOR frame whose rows are shorter than the texture's (stride below the
// width) combines only what its rows hold: past each short row the picture
// before it stays as it was, plain and BLACK_RLE alike.
TEST_F(DrawTest, XORRowsShorterThanTheWidthLeaveThePictureBesideThem)
{
  constexpr int W = 40, H = 30, S = 27;
  const std::vector<Rgb> first = pattern(W, H, 11);
  const std::vector<Rgb> shortRows = patternWithHole(S, H, 12);
  std::vector<Rgb> expect = first;
  for (int y = 0; y < H; ++y)
  {
    for (int x = 0; x < S; ++x)
    {
      expect[static_cast<size_t>(y) * W + x] ^= shortRows[static_cast<size_t>(y) * S + x];
    }
  }
  for (FrameComp comp : {FRAME_COMP_NONE, FRAME_COMP_BLACK_RLE})
  {
    SCOPED_TRACE("comp " + std::to_string(comp));
    configure(FRAME_TYPE_XOR, comp, W, H);
    auto enc = [&](const Bytes& block)
    { return comp == FRAME_COMP_NONE ? block : rleEncode(block); };
    draw(comp, W, 1, enc(packRGB(first, W, H, W)));
    expectShown(first);
    draw(comp, S, 2, enc(packRGB(shortRows, S, H, S)));
    expectShown(expect);
  }
}

// The RGB24 texture's rows are width x 3 rounded up to 4 bytes, so for
// widths of 4k+1 and 4k+2 the frame's rows (stride x 3 apart) never line up
// with the texture's; every width must still show right, plain, BLACK_RLE
// (skipped pixels keep the frame before) and XOR.
TEST_F(DrawTest, EveryRGBWidthShowsRight)
{
  constexpr int H = 9;
  for (int w : {8, 9, 10, 11, 13, 641, 642})
  {
    const std::vector<Rgb> a = pattern(w, H, 8);
    const std::vector<Rgb> b = patternWithHole(w, H, 9);
    std::vector<Rgb> kept = b;
    for (size_t i = 0; i < kept.size(); ++i)
    {
      kept[i] = b[i] != 0 ? b[i] : a[i];
    }
    for (FrameType type : {FRAME_TYPE_RGB, FRAME_TYPE_XOR})
    {
      for (FrameComp comp : {FRAME_COMP_NONE, FRAME_COMP_BLACK_RLE})
      {
        SCOPED_TRACE("width " + std::to_string(w) + " type " + std::to_string(type) + " comp " +
                     std::to_string(comp));
        configure(type, comp, w, H);
        auto enc = [&](const std::vector<Rgb>& pic)
        {
          Bytes block = packRGB(pic, w, H, w);
          return comp == FRAME_COMP_NONE ? block : rleEncode(block);
        };
        draw(comp, w, 1, enc(a));
        expectShown(a);
        draw(comp, w, 2, enc(b));
        if (type == FRAME_TYPE_XOR)
        {
          expectShown(xorOf(a, b));
        }
        else
        {
          expectShown(comp == FRAME_COMP_NONE ? b : kept);
        }
      }
    }
  }
}

// The fill step on a buffer of the frame's own format (a renderer that
// takes RGB24 or ARGB8888 itself) and on the staging buffer of a converted
// BLACK_RLE texture: rows shorter than the texture's leave zero past them,
// as an XOR frame needs, whatever the block's later rows held. The buffers
// start zero, as an XOR frame leaves them.
TEST(FillTexture, PastAShortRowTheBufferIsZero)
{
  struct Case
  {
    FrameType type;
    FrameComp comp;
    bool converted;
  };
  const Case cases[] = {
      {FRAME_TYPE_XOR, FRAME_COMP_NONE, false},       {FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, false},
      {FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, true},   {FRAME_TYPE_ARGB, FRAME_COMP_NONE, false},
      {FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, false},
  };
  constexpr uint32_t W = 21, H = 7, S = 13;
  for (const Case& c : cases)
  {
    SCOPED_TRACE("type " + std::to_string(c.type) + " comp " + std::to_string(c.comp) +
                 (c.converted ? " converted" : ""));
    const size_t bpp = c.type == FRAME_TYPE_ARGB ? 4 : 3;
    // An own-format RGB24 texture pads its rows to 4 bytes.
    const size_t pitch = c.converted ? W * 4 : (W * bpp + 3) / 4 * 4;
    Bytes pixels(pitch * H, 0);
    Bytes staging(c.converted ? W * bpp * H : 0, 0);
    int standIn = 0;
    DrawTexture tex{};
    tex.texture = reinterpret_cast<SDL_Texture*>(&standIn);
    tex.pixels = pixels.data();
    tex.pitch = pitch;
    tex.width = W;
    tex.height = H;
    tex.type = c.type;
    tex.comp = c.comp;
    if (c.converted)
    {
      tex.conv = convFunc_RGB24;
      tex.staging = staging.data();
      tex.stagingPitch = W * bpp;
    }
    const std::vector<Rgb> pic = pattern(S, H, 13);
    const Bytes block = bpp == 4 ? packARGB(pic, S, H, S) : packRGB(pic, S, H, S);
    const Bytes data = c.comp == FRAME_COMP_NONE ? block : rleEncode(block);
    ZORBINHeader frame{};
    frame.frameType = c.type;
    frame.compType = c.comp;
    frame.width = W;
    frame.height = H;
    frame.stride = S;
    char why[192] = "";
    ASSERT_TRUE(frameFits(frame, tex, data.size(), why, sizeof(why))) << why;
    frameFill(c.comp == FRAME_COMP_NONE ? compFunc_NONE : compFunc_BLACK_RLE, tex, frame,
              data.data(), data.size());

    const Bytes& decoded = c.converted ? staging : pixels;
    const size_t decodedPitch = c.converted ? W * bpp : pitch;
    for (uint32_t y = 0; y < H; ++y)
    {
      SCOPED_TRACE("row " + std::to_string(y));
      const uint8_t* row = decoded.data() + y * decodedPitch;
      // A BLACK_RLE stream is of 3-byte items: over 4-byte pixels its last
      // item cannot reach the block's last byte.
      const size_t last = c.comp == FRAME_COMP_NONE ? block.size() : block.size() / 3 * 3;
      const size_t from = y * S * bpp;
      const size_t rowLen = std::min(S * bpp, last - std::min(last, from));
      EXPECT_TRUE(std::equal(row, row + rowLen, block.begin() + from));
      EXPECT_EQ(Bytes(row + S * bpp, row + decodedPitch), Bytes(decodedPitch - S * bpp, 0));
    }
  }
}

// frameFits against texture sizes and frame data areas; only the
// texture's recorded size and pitch are consulted, so no texture is made.
TEST(DrawFrameFits, BoundsEveryByteCountIn64Bits)
{
  struct Case
  {
    const char* what;
    FrameType texType;
    uint32_t texW, texH;
    size_t pitch;
    FrameType type;
    FrameComp comp;
    uint32_t w, h, stride;
    size_t srcLen;
    bool fits;
  };
  const Case cases[] = {
      {"ARGB exact", FRAME_TYPE_ARGB, 64, 48, 256, FRAME_TYPE_ARGB, FRAME_COMP_NONE, 64, 48, 64,
       12288, true},
      {"ARGB one byte short", FRAME_TYPE_ARGB, 64, 48, 256, FRAME_TYPE_ARGB, FRAME_COMP_NONE, 64,
       48, 64, 12287, false},
      {"ARGB stride past the pitch", FRAME_TYPE_ARGB, 64, 48, 256, FRAME_TYPE_ARGB, FRAME_COMP_NONE,
       64, 48, 65, 1 << 20, false},
      {"ARGB stride x 4 wraps to the pitch in 32 bits", FRAME_TYPE_ARGB, 64, 48, 256,
       FRAME_TYPE_ARGB, FRAME_COMP_NONE, 64, 48, 0x40000040, 1 << 20, false},
      {"ARGB BLACK_RLE reads are bounded by the decoder", FRAME_TYPE_ARGB, 64, 48, 256,
       FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, 64, 48, 64, 5, true},
      {"ARGB BLACK_RLE still bounded by the pitch", FRAME_TYPE_ARGB, 64, 48, 256, FRAME_TYPE_ARGB,
       FRAME_COMP_BLACK_RLE, 64, 48, 0x40000040, 1 << 20, false},
      {"RGB width 5, padded pitch", FRAME_TYPE_RGB, 5, 3, 16, FRAME_TYPE_RGB, FRAME_COMP_NONE, 5, 3,
       5, 45, true},
      {"RGB width 5, stride 6 past the pitch", FRAME_TYPE_RGB, 5, 3, 16, FRAME_TYPE_RGB,
       FRAME_COMP_NONE, 5, 3, 6, 1 << 20, false},
      {"RGB stride x 3 wraps in 32 bits", FRAME_TYPE_RGB, 64, 48, 192, FRAME_TYPE_RGB,
       FRAME_COMP_NONE, 64, 48, 0x55555556, 1 << 20, false},
      {"XOR exact", FRAME_TYPE_XOR, 64, 48, 192, FRAME_TYPE_XOR, FRAME_COMP_NONE, 64, 48, 64, 9216,
       true},
      {"type differs from the texture's", FRAME_TYPE_RGB, 64, 48, 192, FRAME_TYPE_XOR,
       FRAME_COMP_NONE, 64, 48, 64, 1 << 20, false},
      {"height differs from the texture's", FRAME_TYPE_ARGB, 64, 48, 256, FRAME_TYPE_ARGB,
       FRAME_COMP_NONE, 64, 4800, 64, 1 << 30, false},
      {"ARGB10 800x600 stride 1024 exact", FRAME_TYPE_ARGB10, 800, 600, 3200, FRAME_TYPE_ARGB10,
       FRAME_COMP_NONE, 800, 600, 1024, 599 * 4096 + 3200, true},
      {"ARGB10 one byte short", FRAME_TYPE_ARGB10, 800, 600, 3200, FRAME_TYPE_ARGB10,
       FRAME_COMP_NONE, 800, 600, 1024, 599 * 4096 + 3199, false},
      {"ARGB10 stride below the width", FRAME_TYPE_ARGB10, 800, 600, 3200, FRAME_TYPE_ARGB10,
       FRAME_COMP_NONE, 800, 600, 799, 1 << 30, false},
      {"ARGB10 stride x 4 wraps to 0 in 32 bits", FRAME_TYPE_ARGB10, 800, 600, 3200,
       FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 800, 600, 0x40000000, 1 << 30, false},
      {"ARGB10 stride x 4 past an int", FRAME_TYPE_ARGB10, 800, 600, 3200, FRAME_TYPE_ARGB10,
       FRAME_COMP_NONE, 800, 600, 0x20000000, SIZE_MAX, false},
      {"YUV 4x2 stride 4 exact", FRAME_TYPE_YUV420P, 4, 2, 4, FRAME_TYPE_YUV420P, FRAME_COMP_NONE,
       4, 2, 4, 12, true},
      {"YUV 4x2 one byte short", FRAME_TYPE_YUV420P, 4, 2, 4, FRAME_TYPE_YUV420P, FRAME_COMP_NONE,
       4, 2, 4, 11, false},
      // P 15, chroma 3 x 2 read at pitch 2: V from 18 to 23.
      {"YUV 5x3 odd sizes exact", FRAME_TYPE_YUV420P, 5, 3, 5, FRAME_TYPE_YUV420P,
       FRAME_COMP_BLACK_RLE, 5, 3, 5, 23, true},
      {"YUV 5x3 one byte short", FRAME_TYPE_YUV420P, 5, 3, 5, FRAME_TYPE_YUV420P, FRAME_COMP_NONE,
       5, 3, 5, 22, false},
      // A wider stride pushes the last Y row past P.
      {"YUV 4x2 stride 20: Y ends past the V plane", FRAME_TYPE_YUV420P, 4, 2, 4,
       FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 4, 2, 20, 23, false},
      {"YUV 4x2 stride 20 exact", FRAME_TYPE_YUV420P, 4, 2, 4, FRAME_TYPE_YUV420P, FRAME_COMP_NONE,
       4, 2, 20, 24, true},
      // 65536 x 65536 is 0 in 32 bits.
      {"YUV width x height wraps in 32 bits", FRAME_TYPE_YUV420P, 65536, 65536, 65536,
       FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 65536, 65536, 65536, 1 << 30, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    int dummy = 0;
    DrawTexture tex{};
    tex.texture = reinterpret_cast<SDL_Texture*>(&dummy);
    tex.type = c.texType;
    tex.width = c.texW;
    tex.height = c.texH;
    tex.pitch = c.pitch;
    ZORBINHeader h{};
    h.frameType = c.type;
    h.compType = c.comp;
    h.width = c.w;
    h.height = c.h;
    h.stride = c.stride;
    char why[192] = "";
    EXPECT_EQ(frameFits(h, tex, c.srcLen, why, sizeof(why)), c.fits) << why;
    EXPECT_EQ(why[0] == '\0', c.fits) << why;
  }

  DrawTexture none{};
  ZORBINHeader h{};
  char why[192] = "";
  EXPECT_FALSE(frameFits(h, none, 1 << 20, why, sizeof(why)));
}

} // namespace
