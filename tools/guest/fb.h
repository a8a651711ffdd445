#pragma once
// The guest's framebuffer (/dev/fb0) and its pixels turned into the shared
// frame buffer's ARGB (0xAARRGGBB, little-endian: B, G, R, A in memory).
// Pure functions on caller-owned memory, any thread, except guest_fb_open.

#include <cstddef>
#include <cstdint>

struct GuestChannel
{
  uint32_t offset; // lowest bit of the channel in the pixel's value
  uint32_t length; // bits, 1 to 8
};

// One framebuffer mode as the kernel describes it. A pixel is
// bitsPerPixel / 8 bytes, read as one little-endian value.
struct GuestFbFormat
{
  uint32_t width, height;
  uint32_t bitsPerPixel; // 16, 24 or 32
  uint32_t lineLength;   // bytes from one row's start to the next
  GuestChannel red, green, blue;
};

struct GuestFb
{
  GuestFbFormat format;
  const uint8_t* pixels; // the visible screen, height rows lineLength apart
  size_t mapLength;
};

// Opens the framebuffer device at `path`, reads its mode and maps its visible
// screen read-only. False (logged) when the device cannot be opened, asked or
// mapped, or its mode is one guest_fb_format_supported rejects.
bool guest_fb_open(const char* path, GuestFb* fb);

// True for packed true-colour modes of 16, 24 or 32 bits whose channels are
// 1 to 8 bits wide and lie inside the pixel, and whose rows hold the width.
bool guest_fb_format_supported(const GuestFbFormat& f);

// Converts `rows` rows, starting at row `first`, of the screen at `screen`
// (row 0's start, rows f.lineLength apart) into ARGB pixels at `argb` (row 0's
// start, rows f.width pixels apart). Channels narrower than 8 bits are widened
// by repeating their top bits, so full intensity stays 0xFF. Every pixel is
// opaque (alpha 0xFF), except that with `clearBlack` a black pixel becomes 0
// whole, alpha included: that is the only pixel a BLACK_RLE stream can leave
// out, and the viewer's blending shows it black all the same.
void guest_fb_to_argb(const GuestFbFormat& f, const uint8_t* screen, uint32_t first, uint32_t rows,
                      uint32_t* argb, bool clearBlack);
