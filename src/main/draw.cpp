// The draw functions of draw.h and the texture's lifetime.
// Sections: the frame-type table; decoding a frame into the texture's buffer
// (fillTexture) and presenting it; the draw functions; the texture's
// creation and destruction; the byte arithmetic that bounds every draw
// (frameReadBytes, drawFrameFits, drawFormatFits), which needs no SDL.

#include "main/draw.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <GL/gl.h>
#include <SDL2/SDL.h>

#include "log.h"
#include "main/overlay.h"
#include "main/state.h"
#include "main/surface.h"
#include "main/view.h"

DrawTimes drawTimes;

namespace
{

// Marks the steps of one draw into drawTimes.
struct StepClock
{
  uint64_t last;
  StepClock() : last(SDL_GetPerformanceCounter()) {}
  uint64_t step()
  {
    const uint64_t now = SDL_GetPerformanceCounter();
    const uint64_t took = now - last;
    last = now;
    return took;
  }
};

struct DrawType
{
  uint32_t sdlFormat;
  DrawFunc drawFunc;
  // The format and conversion for a renderer that lacks sdlFormat.
  uint32_t nativeFormat;
  ConvFunc conv;
};

// SDL converts RGB24 and ARGB2101010 itself where the renderer lacks them,
// on one thread at every unlock; the copy workers do it instead, into a
// format the renderer takes, with the same bytes.
constexpr DrawType drawTypes[] = {
    {SDL_PIXELFORMAT_UNKNOWN, nullptr, SDL_PIXELFORMAT_UNKNOWN, nullptr}, // FRAME_TYPE_INVALID
    {SDL_PIXELFORMAT_ARGB8888, drawFunc_ARGB, SDL_PIXELFORMAT_UNKNOWN, nullptr}, // FRAME_TYPE_ARGB
    {SDL_PIXELFORMAT_RGB24, drawFunc_RGB, SDL_PIXELFORMAT_RGB888, convFunc_RGB24}, // FRAME_TYPE_RGB
    {SDL_PIXELFORMAT_YV12, drawFunc_YUV420P, SDL_PIXELFORMAT_UNKNOWN,
     nullptr}, // FRAME_TYPE_YUV420P
    {SDL_PIXELFORMAT_ARGB2101010, drawFunc_ARGB10, SDL_PIXELFORMAT_ARGB8888,
     convFunc_ARGB2101010}, // FRAME_TYPE_ARGB10
    {SDL_PIXELFORMAT_RGB24, drawFunc_XOR, SDL_PIXELFORMAT_RGB888, convFunc_RGB24}, // FRAME_TYPE_XOR
};
static_assert(sizeof(drawTypes) / sizeof(drawTypes[0]) == FRAME_TYPE_MAX);

// Bytes per pixel of the types that pass through a decoder; 0 for the others.
constexpr uint32_t decodedBytesPerPixel(FrameType type)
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

// Bytes of frame data that one row of the buffer a decoder writes holds:
// the texture's own rows, or the staging buffer's.
size_t decodePitch(const DrawTexture& tex)
{
  return tex.conv == nullptr ? tex.pitch
                             : static_cast<size_t>(tex.width) * decodedBytesPerPixel(tex.type);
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
  const size_t rowBytes = static_cast<size_t>(frame.stride) * decodedBytesPerPixel(type);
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
  return drawBandOfSpan(span.first, span.end, rowBytes, frame.height);
}

} // namespace

// Puts the frame's pixels into the texture's buffer. A plain frame is
// converted straight from shared memory, row by row in the slices the copy
// workers share; a BLACK_RLE frame is decoded into the staging buffer, which
// keeps the pixels its runs skip, and converted from there, the rows it
// changed only. ARGB10 frames come here only to be converted, and are read
// as they stand.
DrawBand fillTexture(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                     const uint8_t* src, size_t srcLen)
{
  const DrawBand all{0, frame.height};
  if (tex.type == FRAME_TYPE_ARGB10)
  {
    convertRows(tex.conv, tex.pixels, tex.pitch, src, static_cast<size_t>(frame.stride) * 4,
                frame.width, frame.height);
    return all;
  }
  if (tex.conv == nullptr)
  {
    return decodeFrame(compFunc, tex.pixels, tex.pitch, tex.type, frame, src, srcLen);
  }
  const size_t bpp = decodedBytesPerPixel(tex.type);
  if (compFunc == compFunc_NONE)
  {
    convertRows(tex.conv, tex.pixels, tex.pitch, src, frame.stride * bpp, frame.stride,
                frame.height);
    return all;
  }
  const DrawBand band =
      decodeFrame(compFunc, tex.staging, tex.stagingPitch, tex.type, frame, src, srcLen);
  // Rows moved out to the pitch leave copies behind them: then every row
  // may have changed. The OpenGL path's XOR buffer must hold this frame's
  // pixels alone, zero where it skips, in every row.
  const bool keeps = tex.type != FRAME_TYPE_XOR || tex.conv == convFunc_XOR_RGB24;
  const DrawBand moved = static_cast<size_t>(frame.stride) * bpp == tex.stagingPitch && keeps
                             ? band
                             : DrawBand{0, tex.height};
  convertRows(tex.conv, tex.pixels + moved.first * tex.pitch, tex.pitch,
              tex.staging + moved.first * tex.stagingPitch, tex.stagingPitch, tex.width,
              moved.end - moved.first);
  return moved;
}

DrawBand drawBandOfSpan(size_t first, size_t end, size_t rowBytes, uint32_t rows)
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

namespace
{

// Copies `texture` (its `src` part, or all of it) into the view. Every
// texture is drawn with blending off, so the copy replaces whatever it
// covers: the window is cleared first only where the view leaves bars,
// which must be black.
void present(SDL_Texture* texture, const SDL_Rect* src = nullptr)
{
  const ViewRect v = viewRect();
  int outW = 0;
  int outH = 0;
  SDL_GetRendererOutputSize(state.renderer, &outW, &outH);
  const bool covers = v.x == 0 && v.y == 0 && v.w == outW && v.h == outH;
  if (!covers)
  {
    SDL_RenderClear(state.renderer);
  }
  const SDL_Rect dst{v.x, v.y, v.w, v.h};
  SDL_RenderCopy(state.renderer, texture, src, v.w > 0 ? &dst : nullptr);
  overlayDraw(outW, outH, overlayPutRenderer);
  SDL_RenderPresent(state.renderer);
}

// The part of the XOR frames' render target that holds the picture of `tex`.
SDL_Rect xorPart(const DrawTexture& tex)
{
  return SDL_Rect{0, 0, static_cast<int>(tex.width), static_cast<int>(tex.height)};
}

// With the effective row pitch: a row length of 0 makes OpenGL take the rows
// as packed, so a zero pitch reads like one of `rowLen`.
uint64_t planeExtent(uint64_t rows, uint64_t pitch, uint64_t rowLen)
{
  const uint64_t step = pitch != 0 ? pitch : rowLen;
  return (rows - 1) * step + rowLen;
}

bool rendererHasFormat(uint32_t format)
{
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(state.renderer, &info) != 0)
  {
    return false;
  }
  for (uint32_t i = 0; i < info.num_texture_formats; ++i)
  {
    if (info.texture_formats[i] == format)
    {
      return true;
    }
  }
  return false;
}

} // namespace

// A BLACK_RLE frame that changed a band of rows uploads that band alone
// (an unlock uploads the whole buffer); one that changed nothing uploads
// nothing.
void drawFunc_ARGB(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                   const uint8_t* src, size_t srcLen)
{
  StepClock clock;
  const DrawBand band = fillTexture(compFunc, tex, frame, src, srcLen);
  drawTimes.copy = clock.step();
  // A new texture's own pixels are undefined until its first whole upload.
  if (!tex.drawn || (band.first == 0 && band.end == tex.height))
  {
    SDL_UnlockTexture(tex.texture);
  }
  else if (band.first < band.end)
  {
    const SDL_Rect rows{0, static_cast<int>(band.first), static_cast<int>(tex.width),
                        static_cast<int>(band.end - band.first)};
    SDL_UpdateTexture(tex.texture, &rows, tex.pixels + band.first * tex.pitch,
                      static_cast<int>(tex.pitch));
  }
  drawTimes.upload = clock.step();
  present(tex.texture);
  drawTimes.present = clock.step();
}

void drawFunc_XOR(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                  const uint8_t* src, size_t srcLen)
{
  // Pixels past a short row are not written by this frame and must be zero,
  // which XOR leaves unchanged.
  if (tex.conv != nullptr && compFunc == compFunc_NONE && frame.stride < frame.width)
  {
    memset(tex.pixels, 0, tex.pitch * tex.height);
  }
  StepClock clock;
  fillTexture(compFunc, tex, frame, src, srcLen);
  drawTimes.copy = clock.step();
  SDL_UnlockTexture(tex.texture);

  // The picture the XOR frames build on lives in a render target of its own:
  // a window's back buffer is not promised to survive a present. SDL batches
  // its draw calls and runs them only at a flush, while the logic op is raw
  // OpenGL state that applies when they run; so the clear is flushed before
  // the op goes on, the copy is flushed while it is on, and it is off again
  // before the target is shown.
  SDL_SetRenderTarget(state.renderer, tex.xorTarget);
  if (frame.frames == 1)
  {
    SDL_RenderClear(state.renderer);
  }
  SDL_RenderFlush(state.renderer);
  glEnable(GL_COLOR_LOGIC_OP);
  glLogicOp(GL_XOR);
  const SDL_Rect part = xorPart(tex);
  SDL_RenderCopy(state.renderer, tex.texture, nullptr, &part);
  SDL_RenderFlush(state.renderer);
  glDisable(GL_COLOR_LOGIC_OP);
  SDL_SetRenderTarget(state.renderer, nullptr);
  drawTimes.upload = clock.step();
  present(tex.xorTarget, &part);
  drawTimes.present = clock.step();

  // Pixels that the next frame's BLACK_RLE stream skips must be zero, which
  // XOR leaves unchanged. The whole buffer, padding and all, is cheaper to
  // reason about than the part this frame filled. A plain frame writes
  // every pixel it has, so a converted texture needs nothing here.
  if (tex.conv == nullptr)
  {
    memset(tex.pixels, 0, tex.pitch * tex.height);
  }
  else if (compFunc != compFunc_NONE)
  {
    memset(tex.staging, 0, tex.stagingPitch * tex.height);
  }
}

void drawFunc_ARGB10(CompFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                     const uint8_t* src, size_t srcLen)
{
  StepClock clock;
  if (tex.conv == nullptr)
  {
    drawTimes.copy = 0;
    SDL_UpdateTexture(tex.texture, nullptr, src, static_cast<int>(frame.stride * 4));
  }
  else
  {
    fillTexture(nullptr, tex, frame, src, srcLen);
    drawTimes.copy = clock.step();
    SDL_UnlockTexture(tex.texture);
  }
  drawTimes.upload = clock.step();
  present(tex.texture);
  drawTimes.present = clock.step();
}

void drawFunc_YUV420P(CompFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                      const uint8_t* src, size_t)
{
  const size_t p = static_cast<size_t>(frame.width) * frame.height;
  const int pitch = static_cast<int>(frame.stride);
  StepClock clock;
  SDL_UpdateYUVTexture(tex.texture, nullptr, src, pitch, src + p, pitch / 2, src + p + p / 4,
                       pitch / 2);
  drawTimes = DrawTimes{0, clock.step(), 0};
  present(tex.texture);
  drawTimes.present = clock.step();
}

void drawShowAgain(const DrawTexture& tex)
{
  if (tex.drawn)
  {
    if (tex.xorTarget != nullptr)
    {
      const SDL_Rect part = xorPart(tex);
      present(tex.xorTarget, &part);
    }
    else
    {
      present(tex.texture);
    }
    return;
  }
  int outW = 0;
  int outH = 0;
  SDL_GetRendererOutputSize(state.renderer, &outW, &outH);
  SDL_RenderClear(state.renderer);
  overlayDraw(outW, outH, overlayPutRenderer);
  SDL_RenderPresent(state.renderer);
}

bool drawFuncForType(uint32_t frameType, uint32_t* sdlFormat, DrawFunc* drawFunc)
{
  if (frameType == FRAME_TYPE_INVALID || frameType >= FRAME_TYPE_MAX)
  {
    return false;
  }
  *sdlFormat = drawTypes[frameType].sdlFormat;
  *drawFunc = drawTypes[frameType].drawFunc;
  return true;
}

bool drawConvForType(uint32_t frameType, uint32_t* nativeFormat, ConvFunc* conv)
{
  if (frameType >= FRAME_TYPE_MAX || drawTypes[frameType].conv == nullptr)
  {
    return false;
  }
  *nativeFormat = drawTypes[frameType].nativeFormat;
  *conv = drawTypes[frameType].conv;
  return true;
}

namespace
{

// The render target the XOR frames build their picture in, one for every
// format. SDL's OpenGL renderer keeps a framebuffer object for each size of
// target it was ever given until the renderer goes, and each keeps the last
// texture attached to it alive: a target made per format held one texture
// for every size a guest announced, without bound. This one only grows, by
// a quarter at least, so it takes few sizes in all; the picture of a format
// is its top-left part.
struct DrawXor
{
  SDL_Texture* target;
  int width;
  int height;
};

DrawXor drawXor = {.target = nullptr, .width = 0, .height = 0};

// Destroys the target, first taking it out of the framebuffer object SDL
// keeps for its size, which would otherwise keep its storage.
void xorTargetDestroy()
{
  if (drawXor.target == nullptr)
  {
    return;
  }
  using AttachFunc = void (*)(GLenum, GLenum, GLenum, GLuint, GLint);
  const auto attach = reinterpret_cast<AttachFunc>(SDL_GL_GetProcAddress("glFramebufferTexture2D"));
  if (attach != nullptr && SDL_SetRenderTarget(state.renderer, drawXor.target) == 0)
  {
    constexpr GLenum FRAMEBUFFER = 0x8D40;       // GL_FRAMEBUFFER
    constexpr GLenum COLOR_ATTACHMENT0 = 0x8CE0; // GL_COLOR_ATTACHMENT0
    attach(FRAMEBUFFER, COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    SDL_SetRenderTarget(state.renderer, nullptr);
  }
  SDL_DestroyTexture(drawXor.target);
  drawXor = DrawXor{.target = nullptr, .width = 0, .height = 0};
}

// The kept target, grown to hold w x h first if it cannot; null (the old
// one gone) when no target of that size can be made.
SDL_Texture* xorTargetFor(int w, int h)
{
  if (drawXor.target != nullptr && w <= drawXor.width && h <= drawXor.height)
  {
    return drawXor.target;
  }
  int growW = w;
  int growH = h;
  if (drawXor.target != nullptr)
  {
    growW = std::max(w, drawXor.width + drawXor.width / 4);
    growH = std::max(h, drawXor.height + drawXor.height / 4);
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(state.renderer, &info) == 0 && info.max_texture_width > 0 &&
        info.max_texture_height > 0)
    {
      growW = std::max(w, std::min(growW, info.max_texture_width));
      growH = std::max(h, std::min(growH, info.max_texture_height));
    }
  }
  xorTargetDestroy();
  SDL_Texture* target = SDL_CreateTexture(state.renderer, SDL_PIXELFORMAT_ARGB8888,
                                          SDL_TEXTUREACCESS_TARGET, growW, growH);
  // Shown as it stands: XOR also combines alpha, which must not blend.
  if (target == nullptr || SDL_SetTextureBlendMode(target, SDL_BLENDMODE_NONE) != 0)
  {
    if (target != nullptr)
    {
      SDL_DestroyTexture(target);
    }
    return nullptr;
  }
  drawXor = DrawXor{.target = target, .width = growW, .height = growH};
  return target;
}

} // namespace

void drawReleaseTargets()
{
  xorTargetDestroy();
}

bool drawTextureCreate(DrawTexture* tex, FrameType type, FrameComp comp, uint32_t sdlFormat,
                       uint32_t width, uint32_t height)
{
  *tex = DrawTexture{};
  if (width > INT_MAX || height > INT_MAX)
  {
    LOG_ERROR("failed to create texture: %ux%u is too large", width, height);
    return false;
  }
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);

  ConvFunc conv = nullptr;
  if (type < FRAME_TYPE_MAX && drawTypes[type].conv != nullptr && !rendererHasFormat(sdlFormat) &&
      rendererHasFormat(drawTypes[type].nativeFormat))
  {
    sdlFormat = drawTypes[type].nativeFormat;
    conv = drawTypes[type].conv;
  }

  SDL_Texture* texture =
      SDL_CreateTexture(state.renderer, sdlFormat, SDL_TEXTUREACCESS_STREAMING, w, h);
  if (texture == nullptr)
  {
    LOG_ERROR("failed to create texture: %s", SDL_GetError());
    return false;
  }
  // The copy into the window then replaces what it covers, whatever the
  // alpha, which is what lets a draw leave the clear out.
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);

  void* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0 || pixels == nullptr || pitch <= 0)
  {
    LOG_ERROR("failed to lock texture: %s", SDL_GetError());
    SDL_DestroyTexture(texture);
    return false;
  }

  // SDL's own buffer for a format it converts starts zeroed; this one keeps
  // that start, as the pixels a first BLACK_RLE frame skips show it.
  uint8_t* staging = nullptr;
  const size_t stagingPitch = static_cast<size_t>(width) * decodedBytesPerPixel(type);
  if (conv != nullptr && comp == FRAME_COMP_BLACK_RLE)
  {
    staging = static_cast<uint8_t*>(calloc(height, stagingPitch));
    if (staging == nullptr)
    {
      LOG_ERROR("failed to allocate %zu bytes for BLACK_RLE frames", stagingPitch * height);
      SDL_DestroyTexture(texture);
      return false;
    }
  }

  SDL_Texture* xorTarget = nullptr;
  if (type == FRAME_TYPE_XOR)
  {
    xorTarget = xorTargetFor(w, h);
    // A new format starts from a black picture.
    if (xorTarget == nullptr || SDL_SetRenderTarget(state.renderer, xorTarget) != 0)
    {
      LOG_ERROR("failed to create render target: %s", SDL_GetError());
      free(staging);
      SDL_DestroyTexture(texture);
      return false;
    }
    SDL_RenderClear(state.renderer);
    SDL_SetRenderTarget(state.renderer, nullptr);
  }

  tex->texture = texture;
  tex->pixels = static_cast<uint8_t*>(pixels);
  tex->pitch = static_cast<size_t>(pitch);
  tex->width = width;
  tex->height = height;
  tex->type = type;
  tex->comp = comp;
  tex->xorTarget = xorTarget;
  tex->conv = conv;
  tex->staging = staging;
  tex->stagingPitch = staging != nullptr ? stagingPitch : 0;
  return true;
}

void drawTextureDestroy(DrawTexture* tex)
{
  // The XOR frames' render target is kept for the next format.
  if (tex->texture != nullptr)
  {
    SDL_DestroyTexture(tex->texture);
  }
  free(tex->staging);
  *tex = DrawTexture{};
}

namespace
{

// Bytes a draw of `frame` reads from the frame data area, in 64 bits; 0 for
// a BLACK_RLE stream, which the decoder bounds by itself.
uint64_t frameReadBytes(const ZORBINHeader& frame)
{
  const uint64_t width = frame.width;
  const uint64_t height = frame.height;
  const uint64_t stride = frame.stride;
  if (const uint64_t bpp = decodedBytesPerPixel(frame.frameType); bpp != 0)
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

bool drawFrameFits(const ZORBINHeader& frame, const DrawTexture& tex, size_t srcLen, char* why,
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

  if (const uint64_t bpp = decodedBytesPerPixel(tex.type); bpp != 0)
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

bool drawFormatFits(const ZORBINHeader& format, size_t srcLen, char* why, size_t whyLen)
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

namespace
{

// Larger than any display a guest drives, and small enough that no window
// size the X protocol cannot carry ever reaches it.
constexpr uint32_t MAX_FRAME_SIDE = 16384;

bool glOpen(SDL_Window* window, uint32_t* maxWidth, uint32_t* maxHeight)
{
  state.renderer = SDL_CreateRenderer(window, -1, 0);
  if (state.renderer == nullptr)
  {
    LOG_ERROR("failed to create renderer: %s", SDL_GetError());
    return false;
  }
  // Formats larger than the renderer's textures are refused when they are
  // announced, before any texture or window change.
  *maxWidth = MAX_FRAME_SIDE;
  *maxHeight = MAX_FRAME_SIDE;
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(state.renderer, &info) == 0)
  {
    if (info.max_texture_width > 0 && static_cast<uint32_t>(info.max_texture_width) < *maxWidth)
    {
      *maxWidth = static_cast<uint32_t>(info.max_texture_width);
    }
    if (info.max_texture_height > 0 && static_cast<uint32_t>(info.max_texture_height) < *maxHeight)
    {
      *maxHeight = static_cast<uint32_t>(info.max_texture_height);
    }
  }
  return true;
}

// The renderer stays for main to destroy, with the window.
// The renderer may be destroyed after this, and with it what it made.
void glClose()
{
  drawReleaseTargets();
}

void glDestroyRenderer()
{
  drawReleaseTargets();
  if (state.renderer != nullptr)
  {
    SDL_DestroyRenderer(state.renderer);
    state.renderer = nullptr;
  }
}

void glOutputSize(int* width, int* height)
{
  SDL_GetRendererOutputSize(state.renderer, width, height);
}

void glClear()
{
  SDL_RenderClear(state.renderer);
  SDL_RenderPresent(state.renderer);
}

// Lets the texture be scaled smoothly only where the view scales it: at its
// own size every pixel is shown as it is.
void glFit(const DrawTexture& tex)
{
  const ViewRect v = viewRect();
  const bool exact = v.w == static_cast<int>(tex.width) && v.h == static_cast<int>(tex.height);
  for (SDL_Texture* t : {tex.texture, tex.xorTarget})
  {
    if (t != nullptr)
    {
      SDL_SetTextureScaleMode(t, exact ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
    }
  }
}

void glDraw(CompFunc compFunc, DrawTexture* tex, const ZORBINHeader& frame, const uint8_t* src,
            size_t srcLen)
{
  // Only XOR frames are drawn with the logic op; whatever left it on, every
  // other frame must find it off.
  glDisable(GL_COLOR_LOGIC_OP);
  drawTypes[tex->type].drawFunc(compFunc, *tex, frame, src, srcLen);
}

void glShowAgain(DrawTexture* tex)
{
  drawShowAgain(*tex);
}

// The name OpenGL gives its renderer, from a context made current on the
// render thread; null when there is none.
const char* glRendererName()
{
  SDL_RendererInfo info;
  if (state.renderer == nullptr || SDL_GetRendererInfo(state.renderer, &info) != 0 ||
      strcmp(info.name, "opengl") != 0)
  {
    return nullptr;
  }
  return reinterpret_cast<const char*>(glGetString(GL_RENDERER));
}

} // namespace

const DrawPath DRAW_PATH_GL = {
    .name = "OpenGL",
    .open = glOpen,
    .close = glClose,
    .outputSize = glOutputSize,
    .clear = glClear,
    .create = drawTextureCreate,
    .destroy = drawTextureDestroy,
    .fit = glFit,
    .draw = glDraw,
    .showAgain = glShowAgain,
};

bool drawIsSoftwareGl(const char* glRenderer)
{
  if (glRenderer == nullptr)
  {
    return true;
  }
  for (const char* name : {"llvmpipe", "softpipe", "swrast"})
  {
    if (strstr(glRenderer, name) != nullptr)
    {
      return true;
    }
  }
  return false;
}

const DrawPath* drawPathOpen(RenderChoice choice, SDL_Window* window, uint32_t* maxWidth,
                             uint32_t* maxHeight, char* why, size_t whyLen)
{
  if (choice == RENDER_CHOICE_SURFACE)
  {
    snprintf(why, whyLen, "--renderer surface");
    if (DRAW_PATH_SURFACE.open(window, maxWidth, maxHeight))
    {
      return &DRAW_PATH_SURFACE;
    }
    LOG_ERROR("failed to draw through the window surface");
    return nullptr;
  }
  const bool glOpened = DRAW_PATH_GL.open(window, maxWidth, maxHeight);
  if (choice == RENDER_CHOICE_GL)
  {
    snprintf(why, whyLen, "--renderer gl");
    if (!glOpened)
    {
      LOG_ERROR("failed to draw through OpenGL");
      return nullptr;
    }
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(state.renderer, &info) == 0 && strcmp(info.name, "opengl") != 0)
    {
      LOG_WARN("renderer is %s, not opengl: XOR frames will be drawn as plain copies", info.name);
    }
    return &DRAW_PATH_GL;
  }
  const char* name = glOpened ? glRendererName() : nullptr;
  if (glOpened && !drawIsSoftwareGl(name))
  {
    snprintf(why, whyLen, "OpenGL is %s", name);
    return &DRAW_PATH_GL;
  }
  snprintf(why, whyLen, "%s",
           name != nullptr ? "OpenGL is a software rasteriser" : "there is no OpenGL renderer");
  // SDL forbids the window surface beside a renderer.
  glDestroyRenderer();
  if (DRAW_PATH_SURFACE.open(window, maxWidth, maxHeight))
  {
    return &DRAW_PATH_SURFACE;
  }
  LOG_WARN("the window surface cannot be drawn to: drawing through OpenGL after all");
  snprintf(why, whyLen, "the window surface cannot be had");
  if (DRAW_PATH_GL.open(window, maxWidth, maxHeight))
  {
    return &DRAW_PATH_GL;
  }
  LOG_ERROR("failed to draw through OpenGL");
  return nullptr;
}
