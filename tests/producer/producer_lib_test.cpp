// The producer's library: the BLACK_RLE encoder, the test pictures and their
// packing per frame type, and the acknowledgement statistics.

#include "frames.h"
#include "rle.h"
#include "stats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// BLACK_RLE encoder

// A decoder of our own, written from the stream's description and bounded by
// the stream's length, to check the encoder without trusting the viewer's.
// False when the stream ends early, has bytes left over, or a run overshoots.
bool decodeRLE(const Bytes& stream, size_t len, Bytes* dst)
{
  size_t pixels = len / 3, i = 0, at = 0;
  while (i < pixels)
  {
    if (stream.size() - at < 3)
    {
      return false;
    }
    if (stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 0)
    {
      if (stream.size() - at < 5)
      {
        return false;
      }
      size_t run = stream[at + 3] | stream[at + 4] << 8;
      if (run == 0 || i + run > pixels)
      {
        return false;
      }
      i += run;
      at += 5;
    }
    else
    {
      memcpy(dst->data() + i * 3, &stream[at], 3);
      ++i;
      at += 3;
    }
  }
  return at == stream.size();
}

Bytes zeros(size_t pixels)
{
  return Bytes(pixels * 3, 0);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes& p : parts)
  {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes run(uint16_t n)
{
  return {0, 0, 0, uint8_t(n), uint8_t(n >> 8)};
}

struct RLECase
{
  const char* name;
  Bytes plain;
  Bytes stream;
};

TEST(ProducerRLE, EncodesHandWrittenStreams)
{
  const Bytes lit1 = {0x11, 0x22, 0x33}, lit2 = {0x44, 0x55, 0x66};
  const RLECase cases[] = {
      {"empty", {}, {}},
      {"single black pixel is a run of 1", zeros(1), run(1)},
      {"literal", lit1, lit1},
      {"literal, run, literal", cat({lit1, zeros(1), lit2}), cat({lit1, run(1), lit2})},
      {"zero bytes that are not a whole pixel stay literal",
       {0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
       {0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"zeros across a pixel boundary are no run",
       {0x11, 0x00, 0x00, 0x00, 0x22, 0x33},
       {0x11, 0x00, 0x00, 0x00, 0x22, 0x33}},
      {"run length is little-endian", zeros(256), run(256)},
      {"longest single run", zeros(65535), run(65535)},
      {"65536 pixels split", zeros(65536), cat({run(65535), run(1)})},
      {"two full runs and a rest", zeros(65535 * 2 + 3), cat({run(65535), run(65535), run(3)})},
      {"runs at both ends", cat({zeros(2), lit1, zeros(70000)}),
       cat({run(2), lit1, run(65535), run(70000 - 65535)})},
      {"trailing partial pixel is dropped", cat({lit1, lit2, {0x77}}), cat({lit1, lit2})},
      {"trailing partial pixel after a run", cat({zeros(1), {0x77, 0x88}}), run(1)},
  };
  for (const RLECase& c : cases)
  {
    SCOPED_TRACE(c.name);
    Bytes out(producer_rle_bound(c.plain.size()) + 1, 0xEE);
    size_t len = 12345;
    ASSERT_TRUE(producer_rle_encode(c.plain.data(), c.plain.size(), out.data(), out.size(), &len));
    out.resize(len);
    EXPECT_EQ(out, c.stream);
    EXPECT_LE(len, producer_rle_bound(c.plain.size()));
  }
}

TEST(ProducerRLE, RefusesAStreamLongerThanTheRoom)
{
  // 3 + 5 + 3 bytes; every shorter room fails, whether it ends in a literal
  // or in a run, and nothing is written past it.
  const Bytes plain = {0x11, 0x22, 0x33, 0, 0, 0, 0x44, 0x55, 0x66};
  for (size_t cap = 0; cap <= 11; ++cap)
  {
    SCOPED_TRACE(cap);
    std::vector<uint8_t> heap(cap); // exact size: ASan catches a write past it
    size_t len;
    EXPECT_EQ(producer_rle_encode(plain.data(), plain.size(), heap.data(), cap, &len), cap == 11);
  }
}

// Deterministic pseudo-random pictures with a given share of black pixels.
Bytes picture(size_t pixels, unsigned blackPercent, uint32_t seed)
{
  Bytes out(pixels * 3);
  uint32_t x = seed;
  for (size_t i = 0; i < pixels; ++i)
  {
    x = x * 1664525u + 1013904223u;
    bool black = (x >> 8) % 100 < blackPercent;
    // Non-black pixels often carry zero bytes too.
    out[i * 3 + 0] = black ? 0 : uint8_t(x >> 24) & 0xF0;
    out[i * 3 + 1] = black ? 0 : uint8_t(x >> 16) & 0x0F;
    out[i * 3 + 2] = black ? 0 : uint8_t(x >> 12 | 1) & (x & 4 ? 0xFF : 0);
    if (!black && out[i * 3] == 0 && out[i * 3 + 1] == 0 && out[i * 3 + 2] == 0)
    {
      out[i * 3 + 1] = 1;
    }
  }
  return out;
}

TEST(ProducerRLE, RoundTripsThroughAnIndependentDecoder)
{
  for (unsigned black : {0u, 10u, 50u, 90u, 100u})
  {
    for (size_t pixels : {size_t{1}, size_t{7}, size_t{1000}, size_t{200000}})
    {
      SCOPED_TRACE(testing::Message() << black << "% black, " << pixels << " pixels");
      Bytes plain = picture(pixels, black, uint32_t(pixels * 31 + black));
      Bytes stream(producer_rle_bound(plain.size()));
      size_t len;
      ASSERT_TRUE(
          producer_rle_encode(plain.data(), plain.size(), stream.data(), stream.size(), &len));
      stream.resize(len);

      // Skipped pixels keep what the destination held: on a zeroed buffer
      // the picture comes back whole, on a filled one only black differs.
      Bytes fromZero(plain.size(), 0), fromFilled(plain.size(), 0xAA);
      ASSERT_TRUE(decodeRLE(stream, plain.size(), &fromZero));
      ASSERT_TRUE(decodeRLE(stream, plain.size(), &fromFilled));
      EXPECT_EQ(fromZero, plain);
      for (size_t i = 0; i < pixels; ++i)
      {
        bool isBlack = plain[i * 3] == 0 && plain[i * 3 + 1] == 0 && plain[i * 3 + 2] == 0;
        Bytes want = isBlack ? Bytes{0xAA, 0xAA, 0xAA}
                             : Bytes(plain.begin() + i * 3, plain.begin() + i * 3 + 3);
        ASSERT_EQ(Bytes(fromFilled.begin() + i * 3, fromFilled.begin() + i * 3 + 3), want) << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Pictures

ProducerRGB at(const Bytes& rgb, uint32_t width, uint32_t x, uint32_t y)
{
  size_t i = (size_t{y} * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

bool same(ProducerRGB a, ProducerRGB b)
{
  return a.r == b.r && a.g == b.g && a.b == b.b;
}

TEST(ProducerPicture, BarsCoverTheirColumns)
{
  // Widths that 8 divides and widths it does not.
  for (uint32_t width : {8u, 13u, 64u, 1366u})
  {
    SCOPED_TRACE(width);
    const uint32_t height = 3;
    Bytes rgb(size_t{width} * height * 3);
    producer_draw(PRODUCER_PATTERN_BARS, 99, width, height, rgb.data());
    for (int bar = 0; bar < 8; ++bar)
    {
      uint32_t first = bar * width / 8, end = (bar + 1) * width / 8;
      for (uint32_t x = first; x < end; ++x)
      {
        for (uint32_t y = 0; y < height; ++y)
        {
          ASSERT_TRUE(same(at(rgb, width, x, y), PRODUCER_BARS[bar]))
              << "bar " << bar << " x " << x;
        }
      }
    }
  }
  EXPECT_TRUE(same(PRODUCER_BARS[0], {0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(same(PRODUCER_BARS[5], {0xFF, 0x00, 0x00}));
  EXPECT_TRUE(same(PRODUCER_BARS[7], {0x00, 0x00, 0x00}));
}

// The bar that column x of a picture `width` wide belongs to.
int barOf(uint32_t x, uint32_t width)
{
  int bar = 0;
  while (bar < 7 && x >= (bar + 1) * width / 8)
  {
    ++bar;
  }
  return bar;
}

TEST(ProducerPicture, BoxMovesOverTheFirstSevenBarsOnly)
{
  ProducerBox box;
  // 160x42: side 10, bars 20 wide, 131 places for the box.
  ASSERT_TRUE(producer_box(160, 42, 0, &box));
  EXPECT_EQ(box.side, 10u);
  EXPECT_EQ(box.y, 16u);
  EXPECT_EQ(box.x, 0u);
  ASSERT_TRUE(producer_box(160, 42, 1, &box));
  EXPECT_EQ(box.x, PRODUCER_BOX_STEP);
  ASSERT_TRUE(producer_box(160, 42, 40, &box));
  EXPECT_EQ(box.x, 28u); // 160 mod 131 = 29, rounded down to even
  // Odd sizes are rounded down to even, for whole YUV chroma blocks.
  ASSERT_TRUE(producer_box(150, 46, 0, &box));
  EXPECT_EQ(box.side, 10u); // 11.5
  EXPECT_EQ(box.y, 18u);    // 18
  ASSERT_TRUE(producer_box(150, 47, 0, &box));
  EXPECT_EQ(box.y, 18u); // 18.5

  for (auto [width, height] : {std::pair{160u, 40u}, std::pair{150u, 41u}, std::pair{37u, 90u}})
  {
    Bytes rgb(size_t{width} * height * 3);
    for (uint64_t frame : {0ull, 1ull, 32ull, 130ull, 131ull, 1000ull, 0xFFFFFFFFFFFFFFFFull})
    {
      SCOPED_TRACE(testing::Message() << width << "x" << height << " frame " << frame);
      ASSERT_TRUE(producer_box(width, height, frame, &box));
      ASSERT_LE(box.x + box.side, 7 * width / 8);
      ASSERT_EQ(box.x % 2 + box.y % 2 + box.side % 2, 0u);
      producer_draw(PRODUCER_PATTERN_BOX, frame, width, height, rgb.data());
      for (uint32_t y = 0; y < height; ++y)
      {
        for (uint32_t x = 0; x < width; ++x)
        {
          bool inBox = x >= box.x && x < box.x + box.side && y >= box.y && y < box.y + box.side;
          ProducerRGB want = inBox ? PRODUCER_BOX : PRODUCER_BARS[barOf(x, width)];
          ASSERT_TRUE(same(at(rgb, width, x, y), want)) << x << "," << y;
        }
      }
    }
  }
  // Too small for a box: the bars alone.
  EXPECT_FALSE(producer_box(3, 100, 0, &box));
  EXPECT_FALSE(producer_box(100, 3, 0, &box));
}

// ---------------------------------------------------------------------------
// Packing per frame type

uint32_t get32(const uint8_t* p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

TEST(ProducerPack, FrameBytesPerType)
{
  struct
  {
    FrameType type;
    uint32_t w, h, stride;
    uint64_t bytes;
  } cases[] = {
      {FRAME_TYPE_ARGB, 1920, 1080, 1920, 1920ull * 1080 * 4},
      {FRAME_TYPE_RGB, 5, 3, 5, 45},
      {FRAME_TYPE_XOR, 5, 3, 5, 45},
      {FRAME_TYPE_YUV420P, 4, 2, 4, 12},
      {FRAME_TYPE_YUV420P, 5, 2, 5, 0},
      {FRAME_TYPE_YUV420P, 4, 3, 4, 0},
      {FRAME_TYPE_ARGB10, 800, 600, 1024, 599ull * 1024 * 4 + 800 * 4},
      {FRAME_TYPE_ARGB10, 800, 600, 799, 0},
      {FRAME_TYPE_INVALID, 8, 8, 8, 0},
      {FRAME_TYPE_MAX, 8, 8, 8, 0},
      {FRAME_TYPE_ARGB, 0, 8, 0, 0},
      {FRAME_TYPE_ARGB, 8, 0, 8, 0},
      // Beyond 32 bits, and beyond 64: nothing wraps into a small count.
      {FRAME_TYPE_ARGB, 65536, 65536, 65536, 1ull << 34},
      {FRAME_TYPE_ARGB, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT64_MAX},
      {FRAME_TYPE_ARGB10, 1, 65536, 65536, 65535ull * 65536 * 4 + 4},
      {FRAME_TYPE_ARGB10, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT64_MAX},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(producer_frame_bytes(c.type, c.w, c.h, c.stride), c.bytes)
        << c.type << " " << c.w << "x" << c.h << " stride " << c.stride;
  }
}

TEST(ProducerPack, ARGBIsLittleEndianAARRGGBBWithBlackAllZero)
{
  const uint32_t width = 8;
  Bytes rgb(width * 3);
  producer_draw(PRODUCER_PATTERN_BARS, 0, width, 1, rgb.data());
  Bytes out(width * 4); // exact size
  ASSERT_TRUE(producer_pack(FRAME_TYPE_ARGB, rgb.data(), width, 1, width, out.data()));
  const Bytes want = {
      0xFF, 0xFF, 0xFF, 0xFF, // white
      0x00, 0xFF, 0xFF, 0xFF, // yellow: B G R A
      0xFF, 0xFF, 0x00, 0xFF, // cyan
      0x00, 0xFF, 0x00, 0xFF, // green
      0xFF, 0x00, 0xFF, 0xFF, // magenta
      0x00, 0x00, 0xFF, 0xFF, // red
      0xFF, 0x00, 0x00, 0xFF, // blue
      0x00, 0x00, 0x00, 0x00, // black, alpha 0 too
  };
  EXPECT_EQ(out, want);
  EXPECT_EQ(producer_argb({0x12, 0x34, 0x56}), 0xFF123456u);
}

TEST(ProducerPack, RGBAndXORAreThePictureBytes)
{
  const uint32_t width = 13, height = 5;
  Bytes rgb(width * height * 3);
  producer_draw(PRODUCER_PATTERN_BOX, 2, width, height, rgb.data());
  for (FrameType t : {FRAME_TYPE_RGB, FRAME_TYPE_XOR})
  {
    Bytes out(rgb.size());
    ASSERT_TRUE(producer_pack(t, rgb.data(), width, height, width, out.data()));
    EXPECT_EQ(out, rgb);
  }
}

TEST(ProducerPack, ARGB10PacksTenBitChannelsInRowsStrideApart)
{
  // Bit layout: A 30-31, R 20-29, G 10-19, B 0-9; 8-bit values widened by
  // repeating their top two bits.
  uint32_t v = producer_argb10({0x12, 0x80, 0xFF});
  EXPECT_EQ(v >> 30, 3u);
  EXPECT_EQ(v >> 20 & 0x3FF, 0x048u);
  EXPECT_EQ(v >> 10 & 0x3FF, 0x202u);
  EXPECT_EQ(v & 0x3FF, 0x3FFu);
  EXPECT_EQ(producer_argb10({0, 0, 0}), 0u);
  EXPECT_EQ(producer_argb10({0xFF, 0, 0}), 0xC0000000u | 0x3FFu << 20);
  EXPECT_EQ(producer_argb10({0, 0xFF, 0}), 0xC0000000u | 0x3FFu << 10);
  EXPECT_EQ(producer_argb10({0, 0, 0xFF}), 0xC00003FFu);

  const uint32_t width = 3, height = 3, stride = 5;
  const Bytes rgb = {0xFF, 0,    0,    0,    0xFF, 0, 0,    0,    0xFF, // red green blue
                     0,    0,    0,    0xFF, 0xFF, 0, 0x12, 0x80, 0xFF,
                     0xFF, 0xFF, 0xFF, 0,    0,    0, 0x80, 0x80, 0x80};
  uint64_t bytes = producer_frame_bytes(FRAME_TYPE_ARGB10, width, height, stride);
  ASSERT_EQ(bytes, 2u * 5 * 4 + 3 * 4);
  Bytes out(bytes, 0xEE); // exact size: the last row's padding is not written
  ASSERT_TRUE(producer_pack(FRAME_TYPE_ARGB10, rgb.data(), width, height, stride, out.data()));
  for (uint32_t y = 0; y < height; ++y)
  {
    for (uint32_t x = 0; x < width; ++x)
    {
      size_t i = (y * width + x) * 3;
      EXPECT_EQ(get32(&out[(y * stride + x) * 4]),
                producer_argb10({rgb[i], rgb[i + 1], rgb[i + 2]}))
          << x << "," << y;
    }
    for (uint32_t x = width; y + 1 < height && x < stride; ++x)
    {
      EXPECT_EQ(get32(&out[(y * stride + x) * 4]), 0u) << "padding " << x << "," << y;
    }
  }
}

TEST(ProducerPack, YUVColoursAreBT601LimitedRange)
{
  // Published 8-bit values for 100% bars, within the integer formula's
  // rounding of one step.
  struct
  {
    ProducerRGB c;
    int y, u, v;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF}, 235, 128, 128}, {{0xFF, 0xFF, 0x00}, 210, 16, 146},
      {{0x00, 0xFF, 0xFF}, 170, 166, 16},  {{0x00, 0xFF, 0x00}, 145, 54, 34},
      {{0xFF, 0x00, 0xFF}, 106, 202, 222}, {{0xFF, 0x00, 0x00}, 81, 90, 240},
      {{0x00, 0x00, 0xFF}, 41, 240, 110},  {{0x00, 0x00, 0x00}, 16, 128, 128},
  };
  for (const auto& c : cases)
  {
    uint8_t y, u, v;
    producer_rgb_to_yuv(c.c, &y, &u, &v);
    EXPECT_NEAR(y, c.y, 1) << int(c.c.r) << " " << int(c.c.g) << " " << int(c.c.b);
    EXPECT_NEAR(u, c.u, 1);
    EXPECT_NEAR(v, c.v, 1);
  }
}

TEST(ProducerPack, YUVPlanesSitAtTheirOffsets)
{
  // 4x2: Y rows at 0 and 4, U at 8, V at 10, 12 bytes in all. The left 2x2
  // block is red (its top-left pixel decides the chroma), the right one blue.
  const ProducerRGB red = {0xFF, 0, 0}, blue = {0, 0, 0xFF}, white = {0xFF, 0xFF, 0xFF};
  const ProducerRGB px[8] = {red, white, blue, blue, white, red, blue, white};
  Bytes rgb;
  for (ProducerRGB c : px)
  {
    rgb.insert(rgb.end(), {c.r, c.g, c.b});
  }
  Bytes out(12);
  ASSERT_TRUE(producer_pack(FRAME_TYPE_YUV420P, rgb.data(), 4, 2, 4, out.data()));
  uint8_t y[8], u[8], v[8];
  for (int i = 0; i < 8; ++i)
  {
    producer_rgb_to_yuv(px[i], &y[i], &u[i], &v[i]);
  }
  const Bytes want = {y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7], // Y, pitch 4
                      u[0], u[2],                                     // U at P
                      v[0], v[2]};                                    // V at P + P/4
  EXPECT_EQ(out, want);

  // A larger frame: planes at P and P + P/4, chroma rows width/2 apart.
  const uint32_t w = 16, h = 6;
  Bytes big(w * h * 3);
  producer_draw(PRODUCER_PATTERN_BARS, 0, w, h, big.data());
  Bytes planes(producer_frame_bytes(FRAME_TYPE_YUV420P, w, h, w));
  ASSERT_EQ(planes.size(), 96u + 24 + 24);
  ASSERT_TRUE(producer_pack(FRAME_TYPE_YUV420P, big.data(), w, h, w, planes.data()));
  for (uint32_t cy = 0; cy < h / 2; ++cy)
  {
    for (uint32_t cx = 0; cx < w / 2; ++cx)
    {
      uint8_t yy, uu, vv;
      producer_rgb_to_yuv(PRODUCER_BARS[barOf(cx * 2, w)], &yy, &uu, &vv);
      EXPECT_EQ(planes[96 + cy * (w / 2) + cx], uu) << cx << "," << cy;
      EXPECT_EQ(planes[96 + 24 + cy * (w / 2) + cx], vv) << cx << "," << cy;
    }
  }
}

TEST(ProducerPack, XORChangesBuildTheNextPicture)
{
  // What the window shows after an XOR frame is the old picture XOR the
  // frame; a frame made as new XOR old therefore leaves the new picture.
  const uint32_t w = 64, h = 32;
  Bytes screen(w * h * 3, 0), frame(w * h * 3), prev(w * h * 3), next(w * h * 3);
  producer_draw(PRODUCER_PATTERN_BOX, 1, w, h, prev.data());
  producer_xor(screen.data(), prev.data(), screen.size(), screen.data()); // frame 1 on black
  for (uint64_t n = 2; n < 6; ++n)
  {
    producer_draw(PRODUCER_PATTERN_BOX, n, w, h, next.data());
    producer_xor(next.data(), prev.data(), next.size(), frame.data());
    producer_xor(screen.data(), frame.data(), screen.size(), screen.data());
    EXPECT_EQ(screen, next) << n;
    // Only the box's old and new places change.
    size_t changed = 0;
    for (size_t i = 0; i < frame.size(); i += 3)
    {
      changed += frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 0;
    }
    EXPECT_EQ(changed, 2u * PRODUCER_BOX_STEP * 8) << n; // side 8, moved by 4
    prev.swap(next);
  }
}

// ---------------------------------------------------------------------------
// Acknowledgement statistics

TEST(ProducerStats, NearestRankPercentiles)
{
  struct
  {
    std::vector<uint64_t> ns;
    ProducerLatency want;
  } cases[] = {
      {{5}, {5, 5, 5, 5}},
      {{20, 10}, {10, 10, 20, 20}},
      {{3, 1, 2}, {1, 2, 3, 3}},
  };
  for (auto& c : cases)
  {
    ProducerLatency l;
    ASSERT_TRUE(producer_latency(c.ns, &l));
    EXPECT_EQ(l.minNs, c.want.minNs);
    EXPECT_EQ(l.medianNs, c.want.medianNs);
    EXPECT_EQ(l.p99Ns, c.want.p99Ns);
    EXPECT_EQ(l.maxNs, c.want.maxNs);
  }
  // 1..200, shuffled: median 100, p99 198.
  std::vector<uint64_t> many;
  for (uint64_t i = 0; i < 200; ++i)
  {
    many.push_back((i * 77) % 200 + 1);
  }
  ProducerLatency l;
  ASSERT_TRUE(producer_latency(many, &l));
  EXPECT_EQ(l.minNs, 1u);
  EXPECT_EQ(l.medianNs, 100u);
  EXPECT_EQ(l.p99Ns, 198u);
  EXPECT_EQ(l.maxNs, 200u);

  std::vector<uint64_t> none;
  EXPECT_FALSE(producer_latency(none, &l));
}

TEST(ProducerStats, ReportLine)
{
  char buf[256];
  ProducerStats s = {};
  s.written = 4;
  s.timedOut = 4;
  EXPECT_STREQ(producer_report("summary", &s, buf, sizeof(buf)),
               "summary: frames 4, acked 0, not acked 4, ack latency us: none");
  s = {};
  s.written = 3;
  s.acked = 2;
  s.timedOut = 1;
  s.ackNs = {150'000, 42'500};
  EXPECT_STREQ(producer_report("frames 1-3", &s, buf, sizeof(buf)),
               "frames 1-3: frames 3, acked 2, not acked 1, ack latency us: min 42.5 median 42.5 "
               "p99 150.0 max 150.0");
  // A short buffer is cut, never overrun.
  char small[16];
  EXPECT_STREQ(producer_report("summary", &s, small, sizeof(small)), "summary: frames");
}
} // namespace
