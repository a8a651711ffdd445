// A frame's byte arithmetic behind frame.h: the conversions a texture may
// need, the fill of its buffer (decode, rows out to the pitch, conversion)
// and the bounds every draw is checked against. No renderer is touched here.

#include "display/frame.h"

#include <SDL2/SDL_pixels.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "display/blackrle.h"
#include "display/convert.h"
#include "display/copy.h"

// Bytes per pixel of the types that pass through a decoder; 0 for the others.
uint32_t frameDecodedBytesPerPixel(FrameType type)
{
  switch (type)
  {
  case FRAME_TYPE_ARGB:
    return 4;
  case FRAME_TYPE_RGB:
  case FRAME_TYPE_XOR:
    return 3;
  default:
    return 0;
  }
}

namespace
{

// The pixel format and conversion for a renderer that lacks a frame type's
// own format. SDL converts RGB24 and ARGB2101010 itself where the renderer
// lacks them, on one thread at every unlock; the copy workers do it instead,
// into a format the renderer takes, with the same bytes. XOR frames are
// converted whatever the renderer takes: their conversion XORs the frame
// into the picture the texture keeps.
struct FrameConv
{
  uint32_t nativeFormat;
  ConvFunc conv;
};

constexpr FrameConv frameConvs[] = {
    {.nativeFormat = SDL_PIXELFORMAT_UNKNOWN, .conv = nullptr},               // FRAME_TYPE_INVALID
    {.nativeFormat = SDL_PIXELFORMAT_UNKNOWN, .conv = nullptr},               // FRAME_TYPE_ARGB
    {.nativeFormat = SDL_PIXELFORMAT_RGB888, .conv = convFunc_RGB24},         // FRAME_TYPE_RGB
    {.nativeFormat = SDL_PIXELFORMAT_UNKNOWN, .conv = nullptr},               // FRAME_TYPE_YUV420P
    {.nativeFormat = SDL_PIXELFORMAT_ARGB8888, .conv = convFunc_ARGB2101010}, // FRAME_TYPE_ARGB10
    {.nativeFormat = SDL_PIXELFORMAT_RGB888, .conv = convFunc_XOR_RGB24},     // FRAME_TYPE_XOR
};
static_assert(sizeof(frameConvs) / sizeof(frameConvs[0]) == FRAME_TYPE_MAX);

// Bytes of frame data that one row of the buffer a decoder writes holds:
// the texture's own rows, or the staging buffer's.
size_t decodePitch(const DrawTexture& tex)
{
  return tex.conv == nullptr ? tex.pitch
                             : static_cast<size_t>(tex.width) * frameDecodedBytesPerPixel(tex.type);
}

// Row r of the decoded block starts at r * rowBytes, row r of the buffer
// at r * pitch, and rowBytes < pitch. Spreading runs from the last row up so
// no row is overwritten before it has moved; gathering runs the other way.
// What lies past each row once it has moved is bytes of the block's later
// rows: zeroed, so a row shorter than the texture's leaves no picture of its
// own past it (and nothing an XOR frame would combine).
void rowsToPitch(uint8_t* buf, size_t rowBytes, size_t pitch, uint32_t rows)
{
  for (size_t r = rows; r-- > 0;)
  {
    if (r > 0)
    {
      memmove(buf + r * pitch, buf + r * rowBytes, rowBytes);
    }
    memset(buf + r * pitch + rowBytes, 0, pitch - rowBytes);
  }
}

void rowsToBlock(uint8_t* buf, size_t rowBytes, size_t pitch, uint32_t rows)
{
  for (size_t r = 1; r < rows; ++r)
  {
    memmove(buf + r * rowBytes, buf + r * pitch, rowBytes);
  }
}

// Decodes the frame into `buf`, whose rows are `pitch` bytes apart. The
// frame's rows are stride pixels apart; these differ where the buffer pads
// its rows (an RGB24 texture's rows are rounded up to 4 bytes, so widths of
// 4k+1 and 4k+2 never line up) or the frame's are short. The decoders write
// one block, so the block is decoded in place and its rows are then moved
// out to the pitch. A BLACK_RLE stream leaves skipped pixels as they are,
// and those hold the previous picture at the buffer's rows: gather the rows
// into block order first, so each skipped pixel keeps its own old bytes.
// Returns the rows the frame changed: all of them for a plain copy, those
// its literals wrote for a BLACK_RLE stream.
DrawBand decodeFrame(CompFunc compFunc, uint8_t* buf, size_t pitch, FrameType type,
                     const ZORBINHeader& frame, const uint8_t* src, size_t srcLen)
{
  const size_t rowBytes = static_cast<size_t>(frame.stride) * frameDecodedBytesPerPixel(type);
  const size_t len = rowBytes * frame.height;
  const bool rle = compFunc == compFunc_BLACK_RLE;
  RleSpan span{0, len};
  if (rowBytes != pitch && compFunc != compFunc_NONE)
  {
    rowsToBlock(buf, rowBytes, pitch, frame.height);
  }
  if (rle)
  {
    blackRleSpan(buf, src, len, srcLen, &span);
  }
  else
  {
    compFunc(buf, src, len, srcLen);
  }
  if (rowBytes != pitch)
  {
    // The moves leave copies behind them: every row may have changed.
    rowsToPitch(buf, rowBytes, pitch, frame.height);
    return DrawBand{0, frame.height};
  }
  return frameBandOfSpan(span.first, span.end, rowBytes, frame.height);
}

// With the effective row pitch: a row length of 0 makes OpenGL take the rows
// as packed, so a zero pitch reads like one of `rowLen`.
uint64_t planeExtent(uint64_t rows, uint64_t pitch, uint64_t rowLen)
{
  const uint64_t step = pitch != 0 ? pitch : rowLen;
  return (rows - 1) * step + rowLen;
}

// Bytes a draw of `frame` reads from the frame data area, in 64 bits; 0 for
// a BLACK_RLE stream, which the decoder bounds by itself.
uint64_t frameReadBytes(const ZORBINHeader& frame)
{
  const uint64_t width = frame.width;
  const uint64_t height = frame.height;
  const uint64_t stride = frame.stride;
  if (const uint64_t bpp = frameDecodedBytesPerPixel(frame.frameType); bpp != 0)
  {
    return frame.compType == FRAME_COMP_NONE ? stride * bpp * height : 0;
  }
  if (frame.frameType == FRAME_TYPE_ARGB10)
  {
    return planeExtent(height, stride * 4, width * 4);
  }
  // FRAME_TYPE_YUV420P
  const uint64_t p = width * height;
  const uint64_t chroma = planeExtent((height + 1) / 2, stride / 2, (width + 1) / 2);
  uint64_t need = planeExtent(height, stride, width);
  need = p + chroma > need ? p + chroma : need;
  return p + p / 4 + chroma > need ? p + p / 4 + chroma : need;
}

} // namespace

// Puts the frame's pixels into the texture's buffer. A plain frame is
// converted straight from shared memory, row by row in the slices the copy
// workers share; a BLACK_RLE frame is decoded into the staging buffer, which
// keeps the pixels its runs skip, and converted from there, the rows it
// changed only. ARGB10 frames come here only to be converted, and are read
// as they stand.
DrawBand frameFill(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                   const uint8_t* src, size_t srcLen)
{
  const DrawBand all{0, frame.height};
  if (tex.type == FRAME_TYPE_ARGB10)
  {
    copyConvertRows(tex.conv, tex.pixels, tex.pitch, src, static_cast<size_t>(frame.stride) * 4,
                    frame.width, frame.height);
    return all;
  }
  if (tex.conv == nullptr)
  {
    return decodeFrame(compFunc, tex.pixels, tex.pitch, tex.type, frame, src, srcLen);
  }
  const size_t bpp = frameDecodedBytesPerPixel(tex.type);
  if (compFunc == compFunc_NONE)
  {
    copyConvertRows(tex.conv, tex.pixels, tex.pitch, src, frame.stride * bpp, frame.stride,
                    frame.height);
    return all;
  }
  const DrawBand band =
      decodeFrame(compFunc, tex.staging, tex.stagingPitch, tex.type, frame, src, srcLen);
  // Rows moved out to the pitch leave copies behind them: then every row
  // may have changed. An XOR buffer converted without combining holds this
  // frame's pixels alone, zero where it skips, in every row.
  const bool keeps = tex.type != FRAME_TYPE_XOR || tex.conv == convFunc_XOR_RGB24;
  const DrawBand moved = static_cast<size_t>(frame.stride) * bpp == tex.stagingPitch && keeps
                             ? band
                             : DrawBand{0, tex.height};
  copyConvertRows(tex.conv, tex.pixels + moved.first * tex.pitch, tex.pitch,
                  tex.staging + moved.first * tex.stagingPitch, tex.stagingPitch, tex.width,
                  moved.end - moved.first);
  return moved;
}

DrawBand frameBandOfSpan(size_t first, size_t end, size_t rowBytes, uint32_t rows)
{
  if (first >= end || rowBytes == 0)
  {
    return DrawBand{0, 0};
  }
  const size_t a = first / rowBytes;
  const size_t b = (end + rowBytes - 1) / rowBytes;
  const uint32_t lo = static_cast<uint32_t>(std::min<size_t>(a, rows));
  const uint32_t hi = static_cast<uint32_t>(std::min<size_t>(b, rows));
  return DrawBand{lo, hi};
}

bool frameConvForType(uint32_t frameType, uint32_t* nativeFormat, ConvFunc* conv)
{
  if (frameType >= FRAME_TYPE_MAX || frameConvs[frameType].conv == nullptr)
  {
    return false;
  }
  *nativeFormat = frameConvs[frameType].nativeFormat;
  *conv = frameConvs[frameType].conv;
  return true;
}

bool frameFits(const ZORBINHeader& frame, const DrawTexture& tex, size_t srcLen, char* why,
               size_t whyLen)
{
  if (!drawTextureMade(tex))
  {
    snprintf(why, whyLen, "no texture");
    return false;
  }
  if (frame.frameType != tex.type || frame.width != tex.width || frame.height != tex.height)
  {
    snprintf(why, whyLen, "type %u %ux%u does not match the texture's type %u %ux%u",
             frame.frameType, frame.width, frame.height, tex.type, tex.width, tex.height);
    return false;
  }

  const uint64_t width = frame.width;
  const uint64_t stride = frame.stride;

  if (const uint64_t bpp = frameDecodedBytesPerPixel(tex.type); bpp != 0)
  {
    // With the height the texture's own, rows no longer than the pitch are
    // the same test as a block no longer than the buffer, without a product
    // that could wrap.
    const uint64_t rowBytes = stride * bpp;
    if (rowBytes > decodePitch(tex))
    {
      snprintf(why, whyLen, "stride %u makes rows of %lu bytes, the texture's hold %zu",
               frame.stride, rowBytes, decodePitch(tex));
      return false;
    }
    // A converted BLACK_RLE frame is decoded into the staging buffer.
    if (tex.conv != nullptr && frame.compType != FRAME_COMP_NONE && tex.staging == nullptr)
    {
      snprintf(why, whyLen, "compression %u does not match the texture's %u", frame.compType,
               tex.comp);
      return false;
    }
  }
  // Uploads take their row pitch as an int, and rows shorter than the width
  // would be read overlapping; neither is a layout a producer can mean.
  else if (stride < width || stride * 4 > INT_MAX)
  {
    snprintf(why, whyLen, "stride %u does not suit width %u", frame.stride, frame.width);
    return false;
  }
  else if (const uint64_t p = width * frame.height; tex.type == FRAME_TYPE_YUV420P && p > srcLen)
  {
    snprintf(why, whyLen, "%lu bytes of luma, the frame data area holds %zu", p, srcLen);
    return false;
  }

  // A BLACK_RLE decoder stops at the end of the frame data area by itself;
  // every other draw needs its whole extent there.
  if (const uint64_t need = frameReadBytes(frame); need > srcLen)
  {
    snprintf(why, whyLen, "%lu bytes of frame data, the frame data area holds %zu", need, srcLen);
    return false;
  }
  return true;
}

bool frameFormatFits(const ZORBINHeader& format, size_t srcLen, char* why, size_t whyLen)
{
  ZORBINHeader smallest = format;
  smallest.stride = format.width;
  if (const uint64_t need = frameReadBytes(smallest); need > srcLen)
  {
    snprintf(why, whyLen, "%lu bytes of frame data at the least, the frame data area holds %zu",
             need, srcLen);
    return false;
  }
  return true;
}

bool areFormatsSame(ZORBINHeader s1, ZORBINHeader s2)
{
  return s1.version == s2.version && s1.frameType == s2.frameType && s1.compType == s2.compType &&
         s1.width == s2.width && s1.height == s2.height;
}
