// The draw functions of draw.h and the texture's lifetime.
// Sections: the frame-type table; presenting a texture; the draw functions;
// the texture's creation and destruction; the OpenGL path and the choice of
// path. The byte arithmetic every draw is bounded by is in frame.cpp.

#include "main/draw.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <GL/gl.h>
#include <SDL2/SDL.h>

#include "log.h"
#include "main/copy.h"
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
};

// Where the renderer lacks sdlFormat, the texture takes the native format
// and conversion of frameConvForType (main/frame.h) instead.
constexpr DrawType drawTypes[] = {
    {.sdlFormat = SDL_PIXELFORMAT_UNKNOWN, .drawFunc = nullptr},             // FRAME_TYPE_INVALID
    {.sdlFormat = SDL_PIXELFORMAT_ARGB8888, .drawFunc = drawFunc_ARGB},      // FRAME_TYPE_ARGB
    {.sdlFormat = SDL_PIXELFORMAT_RGB24, .drawFunc = drawFunc_RGB},          // FRAME_TYPE_RGB
    {.sdlFormat = SDL_PIXELFORMAT_YV12, .drawFunc = drawFunc_YUV420P},       // FRAME_TYPE_YUV420P
    {.sdlFormat = SDL_PIXELFORMAT_ARGB2101010, .drawFunc = drawFunc_ARGB10}, // FRAME_TYPE_ARGB10
    {.sdlFormat = SDL_PIXELFORMAT_RGB24, .drawFunc = drawFunc_XOR},          // FRAME_TYPE_XOR
};
static_assert(sizeof(drawTypes) / sizeof(drawTypes[0]) == FRAME_TYPE_MAX);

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
  const DrawBand band = frameFill(compFunc, tex, frame, src, srcLen);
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
  frameFill(compFunc, tex, frame, src, srcLen);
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
    frameFill(nullptr, tex, frame, src, srcLen);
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

  uint32_t nativeFormat = 0;
  ConvFunc typeConv = nullptr;
  ConvFunc conv = nullptr;
  if (frameConvForType(type, &nativeFormat, &typeConv) && !rendererHasFormat(sdlFormat) &&
      rendererHasFormat(nativeFormat))
  {
    sdlFormat = nativeFormat;
    conv = typeConv;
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
  const size_t stagingPitch = static_cast<size_t>(width) * frameDecodedBytesPerPixel(type);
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
