#pragma once
// Test pictures of the frame producer and their packing into the frame data
// layout of each frame type. Pure functions on caller-owned buffers; any
// thread.
//
// A picture is the canonical form every frame starts from: width x height
// pixels, 3 bytes each (R, G, B), rows back to back. The packers turn it into
// the bytes a frame type puts in the frame data area:
//   ARGB     4 bytes per pixel, little-endian 0xAARRGGBB (B, G, R, A in memory)
//   RGB/XOR  3 bytes per pixel, R, G, B
//   YUV420P  Y plane at 0 (pitch stride), U at P = w*h and V at P + P/4
//            (pitch stride/2), one chroma byte per 2x2 pixels taken from the
//            pixel at the block's top left
//   ARGB10   little-endian 32-bit, A bits 30-31, R 20-29, G 10-19, B 0-9,
//            rows stride*4 bytes apart
// Black is written as all-zero bytes in every type (alpha 0 included), so
// that BLACK_RLE can skip it; every other colour is opaque (alpha 0xFF, or 3
// for ARGB10). 8-bit values widen to 10 bits by repeating their top bits
// (v << 2 | v >> 6), so 0xFF becomes 0x3FF and 0x80 becomes 0x202.

#include "ZORBINHeader.h"

#include <cstddef>
#include <cstdint>

struct ProducerRGB
{
  uint8_t r, g, b;
};

// The eight colour bars, left to right, full intensity. Bar i covers the
// columns [i * width / 8, (i + 1) * width / 8).
inline constexpr ProducerRGB PRODUCER_BARS[8] = {
    {0xFF, 0xFF, 0xFF}, // white
    {0xFF, 0xFF, 0x00}, // yellow
    {0x00, 0xFF, 0xFF}, // cyan
    {0x00, 0xFF, 0x00}, // green
    {0xFF, 0x00, 0xFF}, // magenta
    {0xFF, 0x00, 0x00}, // red
    {0x00, 0x00, 0xFF}, // blue
    {0x00, 0x00, 0x00}, // black
};

// The moving box: grey, so it shows on every bar.
inline constexpr ProducerRGB PRODUCER_BOX = {0x80, 0x80, 0x80};
// Pixels the box moves right per frame.
inline constexpr uint32_t PRODUCER_BOX_STEP = 4;

enum ProducerPattern : uint32_t
{
  PRODUCER_PATTERN_BARS = 0, // the colour bars alone, the same every frame
  PRODUCER_PATTERN_BOX = 1,  // the bars with the grey box moving over them
  PRODUCER_PATTERN_MAX = 2,
};

// Where the box of frame `frame` stands in a width x height picture. The box
// is square, min(width, height) / 4 pixels on a side rounded down to even,
// vertically centred with its corner on even coordinates; it moves
// PRODUCER_BOX_STEP pixels a frame (x = frame * step mod places, rounded
// down to even) over the first seven bars only: it never touches the black
// bar, so black pixels never change and a BLACK_RLE frame, which cannot
// write black, still leaves the right picture. False when the picture is too
// small to hold a box.
struct ProducerBox
{
  uint32_t x, y, side;
};
bool producer_box(uint32_t width, uint32_t height, uint64_t frame, ProducerBox* box);

// Draws frame `frame` of `pattern` into `rgb` (width * height * 3 bytes).
void producer_draw(ProducerPattern pattern, uint64_t frame, uint32_t width, uint32_t height,
                   uint8_t* rgb);

// BT.601 limited-range conversion in integer arithmetic:
//   Y = ((66R + 129G + 25B + 128) >> 8) + 16
//   U = ((-38R - 74G + 112B + 128) >> 8) + 128
//   V = ((112R - 94G - 18B + 128) >> 8) + 128
void producer_rgb_to_yuv(ProducerRGB c, uint8_t* y, uint8_t* u, uint8_t* v);
// The ARGB10 value of an 8-bit colour (black all zero, others A = 3).
uint32_t producer_argb10(ProducerRGB c);
// The ARGB value of a colour (black all zero, others A = 0xFF).
uint32_t producer_argb(ProducerRGB c);

// Bytes of plain frame data a frame of this type and size fills (what the
// viewer reads), in 64 bits and saturating at UINT64_MAX, so nothing wraps;
// 0 for a type without data, a zero size, a stride below the width or a
// YUV420P frame with an odd width or height.
uint64_t producer_frame_bytes(FrameType type, uint32_t width, uint32_t height, uint32_t stride);

// Writes the picture `rgb` as plain frame data of `type` into `out`, which
// must hold producer_frame_bytes(type, width, height, stride) bytes. Stride
// is used by ARGB10 only; the other types take it equal to width. For XOR
// frames `rgb` is the change to apply (see producer_xor). False, writing
// nothing, when producer_frame_bytes is 0.
bool producer_pack(FrameType type, const uint8_t* rgb, uint32_t width, uint32_t height,
                   uint32_t stride, uint8_t* out);

// out[i] = a[i] ^ b[i] for `len` bytes; out may be a or b.
void producer_xor(const uint8_t* a, const uint8_t* b, size_t len, uint8_t* out);
