// The test pictures (colour bars, the moving box) and their packing into
// each frame type's layout, the XOR frame and the YUV conversion included.

#include "frames.h"

#include <cstring>

namespace
{
bool isBlack(ProducerRGB c)
{
  return c.r == 0 && c.g == 0 && c.b == 0;
}

uint32_t widen10(uint8_t v)
{
  return static_cast<uint32_t>(v) << 2 | static_cast<uint32_t>(v) >> 6;
}
} // namespace

bool producer_box(uint32_t width, uint32_t height, uint64_t frame, ProducerBox* box)
{
  // Even side and corner, so that the box covers whole 2x2 chroma blocks of
  // a YUV420P frame and shows there without fringes.
  uint32_t side = (width < height ? width : height) / 4 & ~1u;
  uint32_t barsEnd = static_cast<uint32_t>(uint64_t{7} * width / 8);
  if (side == 0 || side > barsEnd)
  {
    return false;
  }
  uint64_t positions = uint64_t{barsEnd} - side + 1;
  box->side = side;
  box->x = static_cast<uint32_t>(frame % positions * PRODUCER_BOX_STEP % positions) & ~1u;
  box->y = (height - side) / 2 & ~1u;
  return true;
}

void producer_draw(ProducerPattern pattern, uint64_t frame, uint32_t width, uint32_t height,
                   uint8_t* rgb)
{
  size_t rowBytes = size_t{width} * 3;
  // One row of bars, repeated: the bars do not change down the picture.
  for (uint64_t bar = 0; bar < 8; ++bar)
  {
    ProducerRGB c = PRODUCER_BARS[bar];
    for (uint64_t x = bar * width / 8; x < (bar + 1) * width / 8; ++x)
    {
      rgb[x * 3 + 0] = c.r;
      rgb[x * 3 + 1] = c.g;
      rgb[x * 3 + 2] = c.b;
    }
  }
  for (uint32_t y = 1; y < height; ++y)
  {
    memcpy(rgb + y * rowBytes, rgb, rowBytes);
  }

  ProducerBox box;
  if (pattern != PRODUCER_PATTERN_BOX || !producer_box(width, height, frame, &box))
  {
    return;
  }
  for (uint32_t y = box.y; y < box.y + box.side; ++y)
  {
    uint8_t* p = rgb + y * rowBytes + size_t{box.x} * 3;
    for (uint32_t x = 0; x < box.side; ++x, p += 3)
    {
      p[0] = PRODUCER_BOX.r;
      p[1] = PRODUCER_BOX.g;
      p[2] = PRODUCER_BOX.b;
    }
  }
}

void producer_rgb_to_yuv(ProducerRGB c, uint8_t* y, uint8_t* u, uint8_t* v)
{
  int r = c.r, g = c.g, b = c.b;
  *y = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  *u = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  *v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

uint32_t producer_argb10(ProducerRGB c)
{
  if (isBlack(c))
  {
    return 0;
  }
  return 3u << 30 | widen10(c.r) << 20 | widen10(c.g) << 10 | widen10(c.b);
}

uint32_t producer_argb(ProducerRGB c)
{
  if (isBlack(c))
  {
    return 0;
  }
  return 0xFF000000u | uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b;
}

namespace
{
// a * b + c, or UINT64_MAX when that does not fit in 64 bits: such a frame
// fits no region.
uint64_t mulAdd(uint64_t a, uint64_t b, uint64_t c)
{
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r))
  {
    return UINT64_MAX;
  }
  return r;
}
} // namespace

uint64_t producer_frame_bytes(FrameType type, uint32_t width, uint32_t height, uint32_t stride)
{
  if (width == 0 || height == 0)
  {
    return 0;
  }
  uint64_t pixels = uint64_t{width} * height; // below 2^64
  switch (type)
  {
  case FRAME_TYPE_ARGB:
    return mulAdd(pixels, 4, 0);
  case FRAME_TYPE_RGB:
  case FRAME_TYPE_XOR:
    return mulAdd(pixels, 3, 0);
  case FRAME_TYPE_YUV420P:
    if (width % 2 != 0 || height % 2 != 0)
    {
      return 0;
    }
    return mulAdd(pixels / 4, 2, pixels);
  case FRAME_TYPE_ARGB10:
    if (stride < width)
    {
      return 0;
    }
    // The last row ends at its last pixel: nothing reads its padding.
    return mulAdd(uint64_t{height - 1} * stride, 4, uint64_t{width} * 4);
  default:
    return 0;
  }
}

namespace
{
ProducerRGB pixelAt(const uint8_t* rgb, size_t i)
{
  return {rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]};
}

void put32(uint8_t* p, uint32_t v)
{
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void packYUV(const uint8_t* rgb, uint32_t width, uint32_t height, uint8_t* out)
{
  size_t planeY = size_t{width} * height;
  uint8_t* uPlane = out + planeY;
  uint8_t* vPlane = uPlane + planeY / 4;
  uint8_t u, v;
  for (size_t i = 0; i < planeY; ++i)
  {
    producer_rgb_to_yuv(pixelAt(rgb, i), &out[i], &u, &v);
  }
  uint32_t cw = width / 2;
  for (uint32_t cy = 0; cy < height / 2; ++cy)
  {
    for (uint32_t cx = 0; cx < cw; ++cx)
    {
      uint8_t y;
      size_t at = size_t{cy} * cw + cx;
      producer_rgb_to_yuv(pixelAt(rgb, size_t{cy} * 2 * width + size_t{cx} * 2), &y, &uPlane[at],
                          &vPlane[at]);
    }
  }
}
} // namespace

bool producer_pack(FrameType type, const uint8_t* rgb, uint32_t width, uint32_t height,
                   uint32_t stride, uint8_t* out)
{
  uint64_t bytes = producer_frame_bytes(type, width, height, stride);
  if (bytes == 0)
  {
    return false;
  }
  size_t pixels = size_t{width} * height;
  switch (type)
  {
  case FRAME_TYPE_ARGB:
    for (size_t i = 0; i < pixels; ++i)
    {
      put32(out + i * 4, producer_argb(pixelAt(rgb, i)));
    }
    return true;
  case FRAME_TYPE_RGB:
  case FRAME_TYPE_XOR:
    memcpy(out, rgb, pixels * 3);
    return true;
  case FRAME_TYPE_YUV420P:
    packYUV(rgb, width, height, out);
    return true;
  case FRAME_TYPE_ARGB10:
    for (uint32_t y = 0; y < height; ++y)
    {
      uint8_t* row = out + size_t{y} * stride * 4;
      for (uint32_t x = 0; x < width; ++x)
      {
        put32(row + size_t{x} * 4, producer_argb10(pixelAt(rgb, size_t{y} * width + x)));
      }
      if (y + 1 < height)
      {
        // Padding is not part of the picture; keep it defined.
        memset(row + size_t{width} * 4, 0, size_t{stride - width} * 4);
      }
    }
    return true;
  default:
    return false;
  }
}

void producer_xor(const uint8_t* a, const uint8_t* b, size_t len, uint8_t* out)
{
  for (size_t i = 0; i < len; ++i)
  {
    out[i] = a[i] ^ b[i];
  }
}
