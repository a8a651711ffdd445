// The two decoders against byte patterns. Sources and destinations that
// matter sit at the very end of a mapped page with an inaccessible page
// behind it, so one byte read or written past the bound faults.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <SDL2/SDL.h>

#include "display/blackrle.h"
#include "display/convert.h"
#include "display/cpu.h"

namespace
{

constexpr uint8_t OLD = 0xEE; // what the destination held before the decode

// `size` usable bytes that end exactly where a PROT_NONE page begins.
class GuardedBuffer
{
public:
  explicit GuardedBuffer(size_t size) : size_(size)
  {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (size + page - 1) / page * page;
    mapLen_ = body + page;
    void* m = mmap(nullptr, mapLen_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
    {
      ADD_FAILURE() << "mmap failed";
      return;
    }
    map_ = static_cast<uint8_t*>(m);
    if (mprotect(map_ + body, page, PROT_NONE) != 0)
    {
      ADD_FAILURE() << "mprotect failed";
    }
    data_ = map_ + body - size;
  }
  ~GuardedBuffer()
  {
    if (map_ != nullptr)
    {
      munmap(map_, mapLen_);
    }
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  void fill(const std::vector<uint8_t>& bytes) { std::copy(bytes.begin(), bytes.end(), data_); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }

private:
  size_t size_;
  size_t mapLen_ = 0;
  uint8_t* map_ = nullptr;
  uint8_t* data_ = nullptr;
};

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeat(uint8_t v, size_t n)
{
  return Bytes(n, v);
}

// The stream as the guest would have to write it, decoded the plain way:
// one item at a time, stopping at the pixel count or the end of the source.
// `wrote` (may be null) gets the bytes from the first literal to the end of
// the last, {0, 0} for none.
void referenceDecode(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen,
                     RleSpan* wrote = nullptr)
{
  if (wrote != nullptr)
  {
    *wrote = RleSpan{0, 0};
  }
  const size_t pixels = len / 3;
  size_t i = 0;
  size_t s = 0;
  while (i < pixels && s + 3 <= srcLen)
  {
    if (src[s] == 0 && src[s + 1] == 0 && src[s + 2] == 0)
    {
      if (s + 5 > srcLen)
      {
        return;
      }
      i += src[s + 3] | src[s + 4] << 8;
      s += 5;
    }
    else
    {
      std::memcpy(dst + 3 * i, src + s, 3);
      if (wrote != nullptr)
      {
        *wrote = RleSpan{wrote->first == wrote->end ? 3 * i : wrote->first, 3 * i + 3};
      }
      ++i;
      s += 3;
    }
  }
}

// Every variant of the decoder the processor can run, and the one that
// compFunc_BLACK_RLE picks.
struct Variant
{
  const char* name;
  CompFunc decode;
  // The same decode, telling the bytes it wrote.
  void (*spanning)(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span);
};

std::vector<Variant> variants()
{
  std::vector<Variant> v = {{"chosen", compFunc_BLACK_RLE, blackRleSpan},
                            {"scalar", blackRleScalar, blackRleScalar}};
#if defined(__x86_64__)
  v.push_back({"sse2", blackRleSse2, blackRleSse2});
  if (cpuHasAvx2())
  {
    v.push_back({"avx2", blackRleAvx2, blackRleAvx2});
  }
#endif
  return v;
}

class BlackRle : public ::testing::TestWithParam<Variant>
{
};

INSTANTIATE_TEST_SUITE_P(Variants, BlackRle, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<Variant>& info)
                         { return info.param.name; });

struct RleCase
{
  const char* name;
  size_t len;
  Bytes stream; // placed at the end of its page; srcLen is its size
  Bytes expected;
};

TEST_P(BlackRle, DecodesTheStreamCases)
{
  const Bytes lit1 = {0x11, 0x22, 0x33};
  const Bytes lit2 = {0x44, 0x55, 0x66};
  const Bytes bait = {0x99, 0x99, 0x99}; // decoded only by a decoder that reads too far
  const RleCase cases[] = {
      {"literal, run of one, literal", 9, lit1 + Bytes{0, 0, 0, 1, 0} + lit2 + bait,
       lit1 + repeat(OLD, 3) + lit2},
      {"the third item is needed: 10 source bytes are not enough", 9,
       lit1 + Bytes{0, 0, 0, 1, 0} + Bytes{0x44, 0x55}, lit1 + repeat(OLD, 6)},
      {"run past the end writes nothing and stops", 6, Bytes{0, 0, 0, 0x0A, 0} + bait,
       repeat(OLD, 6)},
      {"run up to the end stops", 6, lit1 + Bytes{0, 0, 0, 1, 0} + bait, lit1 + repeat(OLD, 3)},
      {"run of length 0 does not move", 6, Bytes{0, 0, 0, 0, 0} + lit1 + lit2 + bait, lit1 + lit2},
      {"run length is little-endian", 3 * 258, Bytes{0, 0, 0, 0, 1} + lit1 + bait,
       repeat(OLD, 3 * 256) + lit1 + repeat(0x99, 3)},
      {"len 7 leaves byte 6 unwritten", 7, lit1 + lit2 + bait, lit1 + lit2 + repeat(OLD, 1)},
      {"len 2 decodes nothing", 2, lit1, repeat(OLD, 2)},
      {"run header cut off by the end of the source", 9, lit1 + Bytes{0, 0, 0, 1},
       lit1 + repeat(OLD, 6)},
      {"run header cut off after its marker", 9, lit1 + Bytes{0, 0, 0}, lit1 + repeat(OLD, 6)},
      {"literal cut off by the end of the source", 9, lit1 + Bytes{0x44, 0x55},
       lit1 + repeat(OLD, 6)},
      {"empty source", 9, Bytes{}, repeat(OLD, 9)},
      {"one zero byte is a literal byte", 6, Bytes{0, 0x22, 0x33, 0x44, 0, 0} + bait,
       Bytes{0, 0x22, 0x33, 0x44, 0, 0}},
  };
  for (const RleCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.expected.size(), c.len);
    GuardedBuffer src(c.stream.size());
    src.fill(c.stream);
    GuardedBuffer dst(c.len);
    dst.fill(repeat(OLD, c.len));
    GetParam().decode(dst.data(), src.data(), c.len, src.size());
    EXPECT_EQ(dst.bytes(), c.expected);
  }
}

// Long literal stretches take a different path from single items; compare
// both with the plain decode on streams that mix literals, black pixels
// inside a stretch at every position, and runs, with source and destination
// both ending at a guard page.
TEST_P(BlackRle, MatchesThePlainDecodeOnMixedStreams)
{
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round)
  {
    SCOPED_TRACE(round);
    Bytes stream;
    size_t pixels = 0;
    const size_t target = 1 + rng() % 400;
    while (pixels < target)
    {
      const unsigned kind = rng() % 8;
      if (kind == 0)
      {
        const unsigned run = rng() % 4 == 0 ? rng() % 70000 % 65536 : rng() % 40;
        stream = stream + Bytes{0, 0, 0, static_cast<uint8_t>(run), static_cast<uint8_t>(run >> 8)};
        pixels += run;
      }
      else
      {
        // A literal stretch; bytes of 0 inside a pixel, but not all three.
        const size_t n = 1 + rng() % 40;
        for (size_t k = 0; k < n; ++k)
        {
          Bytes px = {static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng()),
                      static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng()),
                      static_cast<uint8_t>(rng())};
          if (px[0] == 0 && px[1] == 0 && px[2] == 0)
          {
            px[2] = 1;
          }
          stream = stream + px;
        }
        pixels += n;
      }
    }
    // Cut some streams short, give others more pixels than they hold.
    const size_t srcLen = rng() % 5 == 0 ? rng() % (stream.size() + 1) : stream.size();
    const size_t len = (rng() % 3 == 0 ? target + rng() % 50 : target) * 3 + rng() % 3;

    GuardedBuffer src(srcLen);
    src.fill(Bytes(stream.begin(), stream.begin() + static_cast<long>(srcLen)));
    GuardedBuffer dst(len);
    dst.fill(repeat(OLD, len));
    Bytes expected = repeat(OLD, len);
    RleSpan wrote{};
    referenceDecode(expected.data(), src.data(), len, srcLen, &wrote);

    GetParam().decode(dst.data(), src.data(), len, srcLen);
    ASSERT_EQ(dst.bytes(), expected);

    // The span of what was written: the rows a draw uploads and shows.
    dst.fill(repeat(OLD, len));
    RleSpan span{1, 2};
    GetParam().spanning(dst.data(), src.data(), len, srcLen, &span);
    ASSERT_EQ(dst.bytes(), expected);
    EXPECT_EQ(span.first, wrote.first);
    EXPECT_EQ(span.end, wrote.end);
  }
}

TEST_P(BlackRle, StopsAtTheEndOfAStreamWithoutEnd)
{
  // Zero-length runs account for no pixel; only the end of the source stops
  // them. 1 MiB is not a multiple of 5, so the last header is cut off too.
  const size_t srcLen = 1 << 20;
  GuardedBuffer src(srcLen);
  src.fill(repeat(0, srcLen));
  const size_t len = 1920 * 1080 * 3;
  GuardedBuffer dst(len);
  dst.fill(repeat(OLD, len));
  GetParam().decode(dst.data(), src.data(), len, srcLen);
  EXPECT_EQ(dst.bytes(), repeat(OLD, len));
}

TEST_P(BlackRle, LiteralsUpToTheEndOfBothBuffers)
{
  // Every length near a multiple of the 16-pixel stretch, with both buffers
  // ending at a guard page: a read or write one byte too far faults.
  for (size_t px = 0; px < 70; ++px)
  {
    for (size_t extra = 0; extra < 3; ++extra)
    {
      SCOPED_TRACE(px * 3 + extra);
      Bytes stream;
      for (size_t k = 0; k < px * 3 + extra; ++k)
      {
        stream.push_back(static_cast<uint8_t>(k % 251 + 1));
      }
      const size_t len = stream.size();
      GuardedBuffer src(len);
      src.fill(stream);
      GuardedBuffer dst(len);
      dst.fill(repeat(OLD, len));
      GetParam().decode(dst.data(), src.data(), len, len);
      Bytes expected = stream;
      std::fill(expected.begin() + static_cast<long>(px * 3), expected.end(), OLD);
      EXPECT_EQ(dst.bytes(), expected);
    }
  }
}

// The pixel conversions against SDL's own, which is what the window showed
// when SDL converted these formats: every byte, from a destination of zeros
// as SDL's texture buffers start.
TEST(PixelConversions, GiveSDLsBytes)
{
  // Every 10-bit value in each colour (the other two run through it in a
  // different order) with every alpha, then random pixels.
  Bytes argb10;
  for (uint32_t a = 0; a < 4; ++a)
  {
    for (uint32_t v = 0; v < 1024; ++v)
    {
      const uint32_t p = a << 30 | v << 20 | ((v * 7) & 1023) << 10 | ((v * 13 + 5) & 1023);
      argb10.insert(argb10.end(), {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8),
                                   static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 24)});
    }
  }
  std::mt19937 rng(99);
  Bytes rgb24;
  for (int k = 0; k < 3 * 4099; ++k)
  {
    rgb24.push_back(static_cast<uint8_t>(rng()));
  }
  for (int k = 0; k < 4 * 4099; ++k)
  {
    argb10.push_back(static_cast<uint8_t>(rng()));
  }

  struct Case
  {
    const char* what;
    ConvFunc conv;
    Uint32 from;
    Uint32 to;
    const Bytes& src;
    int srcBytes;
  };
  const Case cases[] = {
      {"RGB24", convFunc_RGB24, SDL_PIXELFORMAT_RGB24, SDL_PIXELFORMAT_RGB888, rgb24, 3},
      // The reference of the other RGB24 variants, whichever one is chosen.
      {"RGB24, scalar", convertRgb24Scalar, SDL_PIXELFORMAT_RGB24, SDL_PIXELFORMAT_RGB888, rgb24,
       3},
      {"ARGB2101010", convFunc_ARGB2101010, SDL_PIXELFORMAT_ARGB2101010, SDL_PIXELFORMAT_ARGB8888,
       argb10, 4},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    const int pixels = static_cast<int>(c.src.size()) / c.srcBytes;
    Bytes sdl(static_cast<size_t>(pixels) * 4, 0);
    ASSERT_EQ(SDL_ConvertPixels(pixels, 1, c.from, c.src.data(), pixels * c.srcBytes, c.to,
                                sdl.data(), pixels * 4),
              0)
        << SDL_GetError();
    // The destination ends at a guard page: one byte too many faults.
    GuardedBuffer ours(sdl.size());
    ours.fill(repeat(0, sdl.size()));
    c.conv(ours.data(), c.src.data(), static_cast<size_t>(pixels));
    EXPECT_EQ(ours.bytes(), sdl);
  }
}

// Every RGB24 variant the processor can run against the scalar one (which
// the test above holds to SDL's bytes). Pixel counts around the 16- and
// 32-pixel blocks and the widths of real rows, each alone and as a tail;
// the source ends at a guard page, so a block that loads one byte too many
// faults, and the destination too, with bytes in front of it that no
// variant may touch.
// The XOR of RGB24 into kept pixels is the plain conversion combined by XOR,
// across the stretches it works in and their ragged ends.
TEST(PixelConversions, XorRgb24CombinesWithTheKeptPixels)
{
  std::mt19937 rng(11);
  for (size_t n : {0, 1, 2, 3, 255, 256, 257, 511, 1920})
  {
    SCOPED_TRACE(n);
    Bytes pixels(3 * n);
    Bytes kept(4 * n);
    for (uint8_t& b : pixels)
    {
      b = static_cast<uint8_t>(rng());
    }
    for (uint8_t& b : kept)
    {
      b = static_cast<uint8_t>(rng());
    }
    Bytes expected(4 * n);
    convertRgb24Scalar(expected.data(), pixels.data(), n);
    for (size_t i = 0; i < expected.size(); ++i)
    {
      expected[i] ^= kept[i];
    }
    GuardedBuffer src(pixels.size());
    src.fill(pixels);
    GuardedBuffer dst(kept.size());
    dst.fill(kept);
    convFunc_XOR_RGB24(dst.data(), src.data(), n);
    EXPECT_EQ(dst.bytes(), expected);
  }
}

TEST(PixelConversions, Rgb24VariantsMatchTheScalarOne)
{
  std::vector<std::pair<const char*, ConvFunc>> variants = {{"chosen", convFunc_RGB24}};
#if defined(__x86_64__)
  if (cpuHasSsse3())
  {
    variants.emplace_back("ssse3", convertRgb24Ssse3);
  }
  if (cpuHasAvx2())
  {
    variants.emplace_back("avx2", convertRgb24Avx2);
  }
#endif
  std::vector<size_t> counts;
  for (size_t n = 0; n <= 100; ++n)
  {
    counts.push_back(n);
  }
  for (size_t n : {641, 642, 1023, 1366, 1920, 1921, 3839, 3840})
  {
    counts.push_back(n);
  }

  constexpr size_t FRONT = 16;
  std::mt19937 rng(7);
  for (size_t n : counts)
  {
    SCOPED_TRACE(n);
    Bytes pixels(3 * n);
    for (uint8_t& b : pixels)
    {
      b = static_cast<uint8_t>(rng());
    }
    GuardedBuffer src(pixels.size());
    src.fill(pixels);
    Bytes expected = repeat(OLD, FRONT + 4 * n);
    convertRgb24Scalar(expected.data() + FRONT, src.data(), n);
    for (const auto& [name, conv] : variants)
    {
      SCOPED_TRACE(name);
      GuardedBuffer dst(FRONT + 4 * n);
      dst.fill(repeat(OLD, dst.size()));
      conv(dst.data() + FRONT, src.data(), n);
      EXPECT_EQ(dst.bytes(), expected);
    }
  }
}

} // namespace
