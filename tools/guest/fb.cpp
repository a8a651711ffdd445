// Opens /dev/fb0, checks that its pixel format can be widened, and turns
// its rows into the shared frame buffer's ARGB.

#include "fb.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

bool channelFits(const GuestChannel& c, uint32_t bits)
{
  return c.length >= 1 && c.length <= 8 && c.offset + c.length <= bits;
}

// The 8-bit value of a channel of `pixel`.
inline uint32_t widen(uint32_t pixel, const GuestChannel& c)
{
  uint32_t v = pixel >> c.offset & ((1u << c.length) - 1);
  v <<= 8 - c.length;
  // Repeat the top bits into the low ones: 5 bits 0x1F become 0xFF.
  for (uint32_t have = c.length; have < 8; have *= 2)
  {
    v |= v >> have;
  }
  return v;
}

} // namespace

bool guest_fb_format_supported(const GuestFbFormat& f)
{
  uint32_t b = f.bitsPerPixel;
  return (b == 16 || b == 24 || b == 32) && f.width > 0 && f.height > 0 &&
         f.lineLength / (b / 8) >= f.width && channelFits(f.red, b) && channelFits(f.green, b) &&
         channelFits(f.blue, b);
}

bool guest_fb_open(const char* path, GuestFb* fb)
{
  int fd = open(path, O_RDONLY);
  if (fd < 0)
  {
    LOG_ERROR("cannot open %s: %s", path, strerror(errno));
    return false;
  }
  fb_var_screeninfo var;
  fb_fix_screeninfo fix;
  if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0)
  {
    LOG_ERROR("cannot read the mode of %s: %s", path, strerror(errno));
    close(fd);
    return false;
  }
  GuestFbFormat f = {var.xres,
                     var.yres,
                     var.bits_per_pixel,
                     fix.line_length,
                     {var.red.offset, var.red.length},
                     {var.green.offset, var.green.length},
                     {var.blue.offset, var.blue.length}};
  if (fix.visual != FB_VISUAL_TRUECOLOR || !guest_fb_format_supported(f))
  {
    LOG_ERROR("%s: %ux%u, %u bits per pixel, visual %u, red %u:%u green %u:%u blue %u:%u is no "
              "mode this agent reads",
              path, f.width, f.height, f.bitsPerPixel, fix.visual, f.red.offset, f.red.length,
              f.green.offset, f.green.length, f.blue.offset, f.blue.length);
    close(fd);
    return false;
  }
  // The visible screen starts at the panning offset; vesafb never pans.
  size_t start = size_t{var.yoffset} * f.lineLength + size_t{var.xoffset} * (f.bitsPerPixel / 8);
  size_t length = start + size_t{f.height} * f.lineLength;
  void* m = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  int err = errno;
  close(fd);
  if (m == MAP_FAILED)
  {
    LOG_ERROR("cannot map %zu bytes of %s: %s", length, path, strerror(err));
    return false;
  }
  fb->format = f;
  fb->pixels = static_cast<const uint8_t*>(m) + start;
  fb->mapLength = length;
  return true;
}

void guest_fb_to_argb(const GuestFbFormat& f, const uint8_t* screen, uint32_t first, uint32_t rows,
                      uint32_t* argb, bool clearBlack)
{
  const uint32_t opaque = 0xFF000000u;
  for (uint32_t y = first; y < first + rows; ++y)
  {
    const uint8_t* in = screen + size_t{y} * f.lineLength;
    uint32_t* out = argb + size_t{y} * f.width;
    if (f.bitsPerPixel == 32 && f.red.offset == 16 && f.green.offset == 8 && f.blue.offset == 0 &&
        f.red.length == 8 && f.green.length == 8 && f.blue.length == 8)
    {
      // The layout of the VESA modes of 32 bits: already ARGB but for the
      // alpha byte, which the framebuffer leaves 0. A loop the compiler
      // vectorises, since this runs over the whole screen on an emulated CPU.
      for (uint32_t x = 0; x < f.width; ++x)
      {
        uint32_t px;
        memcpy(&px, in + size_t{x} * 4, 4);
        uint32_t rgb = px & 0x00FFFFFFu;
        out[x] = rgb | (clearBlack && rgb == 0 ? 0 : opaque);
      }
      continue;
    }
    const uint32_t bytes = f.bitsPerPixel / 8;
    for (uint32_t x = 0; x < f.width; ++x)
    {
      const uint8_t* p = in + size_t{x} * bytes;
      uint32_t pixel = p[0] | uint32_t{p[1]} << 8;
      if (bytes > 2)
      {
        pixel |= uint32_t{p[2]} << 16;
      }
      if (bytes > 3)
      {
        pixel |= uint32_t{p[3]} << 24;
      }
      uint32_t rgb = widen(pixel, f.red) << 16 | widen(pixel, f.green) << 8 | widen(pixel, f.blue);
      out[x] = rgb | (clearBlack && rgb == 0 ? 0 : opaque);
    }
  }
}
