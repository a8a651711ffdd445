// The draw functions of draw.h and the texture's lifetime.
// Sections: the band's and the steps' records, the frame-type table;
// presenting a texture, whole or only a changed band; the draw functions;
// the texture's creation and destruction; the OpenGL path (with the band's
// present) and the choice of path. The byte arithmetic every draw is
// bounded by is in frame.cpp.

#include "display/draw.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <GL/gl.h>
#include <GL/glx.h>
#include <SDL2/SDL.h>

#include "log.h"
#include "display/copy.h"
#include "display/overlay.h"
#include "main/state.h"
#include "display/surface.h"
#include "display/view.h"

DrawTimes drawTimes;

namespace
{

// The OpenGL path's present of a band of rows alone. SDL's renderer presents
// by swapping the whole window; GLX_MESA_copy_sub_buffer copies a rectangle
// of the back buffer to the window instead, and the back buffer keeps what
// was drawn into it, as no swap happens. The render loop shows the whole
// picture again after an expose (the X server lost pixels of the window).
// Render thread, but for `bands`.
struct GlBand
{
  using CopyFunc = void (*)(Display* display, GLXDrawable drawable, int x, int y, int width,
                            int height);
  CopyFunc copy; // null where every present is whole
  Display* display;
  GLXDrawable drawable;
  const char* without; // why copy is null, for the line at start
  // The texture the last whole present showed 1:1 with nothing over it and
  // at the view it had then; null when the window shows anything else.
  // Only then may a band go over what the window shows.
  SDL_Texture* clean;
  std::atomic<uint64_t> bands; // frames presented as a band alone
};
GlBand glBand;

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
// and conversion of frameConvForType (display/frame.h) instead.
constexpr DrawType drawTypes[] = {
    {.sdlFormat = SDL_PIXELFORMAT_UNKNOWN, .drawFunc = nullptr},             // FRAME_TYPE_INVALID
    {.sdlFormat = SDL_PIXELFORMAT_ARGB8888, .drawFunc = drawFunc_ARGB},      // FRAME_TYPE_ARGB
    {.sdlFormat = SDL_PIXELFORMAT_RGB24, .drawFunc = drawFunc_RGB},          // FRAME_TYPE_RGB
    {.sdlFormat = SDL_PIXELFORMAT_YV12, .drawFunc = drawFunc_YUV420P},       // FRAME_TYPE_YUV420P
    {.sdlFormat = SDL_PIXELFORMAT_ARGB2101010, .drawFunc = drawFunc_ARGB10}, // FRAME_TYPE_ARGB10
    {.sdlFormat = SDL_PIXELFORMAT_RGB24, .drawFunc = drawFunc_XOR},          // FRAME_TYPE_XOR
};
static_assert(sizeof(drawTypes) / sizeof(drawTypes[0]) == FRAME_TYPE_MAX);

// Whether the present under way put any text over the picture.
bool textPut;

void putTextCounted(OverlayPiece piece, SDL_Surface* text, uint64_t version, const SDL_Rect& at)
{
  textPut = true;
  overlayPutRenderer(piece, text, version, at);
}

bool viewIsExact(const DrawTexture& tex)
{
  const ViewRect v = viewRect();
  return v.w == static_cast<int>(tex.width) && v.h == static_cast<int>(tex.height);
}

// Copies `tex`'s texture into the view and presents the whole window. Every
// texture is drawn with blending off, so the copy replaces whatever it
// covers: the window is cleared first only where the view leaves bars,
// which must be black.
void present(const DrawTexture& tex)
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
  SDL_RenderCopy(state.renderer, tex.texture, nullptr, v.w > 0 ? &dst : nullptr);
  textPut = false;
  overlayDraw(outW, outH, putTextCounted);
  SDL_RenderPresent(state.renderer);
  glBand.clean = !textPut && viewIsExact(tex) ? tex.texture : nullptr;
}

// Presents the rows `band` of `tex` alone where the window shows the rest of
// the picture already (glBand.clean); else the whole window. A band of no
// rows then presents nothing. The back buffer outside the band may hold
// anything since the last swap; only the band's rectangle is copied from it.
void presentBand(const DrawTexture& tex, DrawBand band)
{
  if (glBand.copy == nullptr || glBand.clean != tex.texture || !viewIsExact(tex) ||
      (band.first == 0 && band.end == tex.height))
  {
    present(tex);
    return;
  }
  if (band.first < band.end)
  {
    const ViewRect v = viewRect();
    int outW = 0;
    int outH = 0;
    SDL_GetRendererOutputSize(state.renderer, &outW, &outH);
    const int rows = static_cast<int>(band.end - band.first);
    const SDL_Rect src{0, static_cast<int>(band.first), static_cast<int>(tex.width), rows};
    const SDL_Rect dst{v.x, v.y + src.y, src.w, rows};
    SDL_RenderCopy(state.renderer, tex.texture, &src, &dst);
    SDL_RenderFlush(state.renderer);
    // GLX counts rows from the bottom of the window.
    glBand.copy(glBand.display, glBand.drawable, dst.x, outH - dst.y - rows, dst.w, rows);
    // The X server may read the copy at once, not when the viewer next
    // talks to it.
    XFlush(glBand.display);
  }
  glBand.bands.fetch_add(1, std::memory_order_relaxed);
}

// Uploads the rows `band` of the texture's buffer that a frame changed,
// then presents them (presentBand). A new texture's own pixels are undefined until
// its first whole upload; a whole band is one unlock, which uploads the
// whole buffer; a band of no rows uploads nothing.
void uploadAndPresent(const DrawTexture& tex, DrawBand band, StepClock& clock)
{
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
  presentBand(tex, band);
  drawTimes.present = clock.step();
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

// A BLACK_RLE frame that changed a band of rows uploads that band alone;
// one that changed nothing uploads nothing.
void drawFunc_ARGB(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                   const uint8_t* src, size_t srcLen)
{
  StepClock clock;
  const DrawBand band = frameFill(compFunc, tex, frame, src, srcLen);
  drawTimes.copy = clock.step();
  uploadAndPresent(tex, band, clock);
}

// One pass on the CPU: the copy workers convert the frame and XOR it into
// the texture's own buffer, which keeps the picture from one frame to the
// next, and the texture is shown like any other. That measured faster on a
// software OpenGL than combining in a render target with the logic op, and
// any SDL renderer draws it.
void drawFunc_XOR(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                  const uint8_t* src, size_t srcLen)
{
  StepClock clock;
  if (frame.frames == 1)
  {
    memset(tex.pixels, 0, tex.pitch * tex.height);
  }
  DrawBand band = frameFill(compFunc, tex, frame, src, srcLen);
  if (tex.staging != nullptr && band.first < band.end)
  {
    // The pixels the next stream skips must be zero, which XOR keeps.
    memset(tex.staging + band.first * tex.stagingPitch, 0,
           (band.end - band.first) * tex.stagingPitch);
  }
  if (frame.frames == 1)
  {
    band = DrawBand{0, tex.height};
  }
  drawTimes.copy = clock.step();
  uploadAndPresent(tex, band, clock);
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
  present(tex);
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
  present(tex);
  drawTimes.present = clock.step();
}

void drawShowAgain(const DrawTexture& tex)
{
  if (tex.drawn)
  {
    present(tex);
    return;
  }
  int outW = 0;
  int outH = 0;
  SDL_GetRendererOutputSize(state.renderer, &outW, &outH);
  SDL_RenderClear(state.renderer);
  overlayDraw(outW, outH, overlayPutRenderer);
  SDL_RenderPresent(state.renderer);
  glBand.clean = nullptr;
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
  // XOR frames are always converted: the conversion is what combines them
  // with the picture (SDL converts further where the renderer lacks RGB888).
  if (frameConvForType(type, &nativeFormat, &typeConv) &&
      (type == FRAME_TYPE_XOR ||
       (!rendererHasFormat(sdlFormat) && rendererHasFormat(nativeFormat))))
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

  tex->texture = texture;
  tex->pixels = static_cast<uint8_t*>(pixels);
  tex->pitch = static_cast<size_t>(pitch);
  tex->width = width;
  tex->height = height;
  tex->type = type;
  tex->comp = comp;
  tex->conv = conv;
  tex->staging = staging;
  tex->stagingPitch = staging != nullptr ? stagingPitch : 0;
  return true;
}

void drawTextureDestroy(DrawTexture* tex)
{
  if (tex->texture != nullptr)
  {
    // The next texture may be made at the same address.
    if (glBand.clean == tex->texture)
    {
      glBand.clean = nullptr;
    }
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

bool hasExtension(const char* list, const char* name)
{
  const size_t len = strlen(name);
  for (const char* p = list; (p = strstr(p, name)) != nullptr; p += len)
  {
    if ((p == list || p[-1] == ' ') && (p[len] == ' ' || p[len] == '\0'))
    {
      return true;
    }
  }
  return false;
}

// Finds the band present on the context SDL's renderer made current: GLX's,
// on the display and screen of the window SDL drew it on. Where there is
// none every present stays whole, and glBand.without says why.
void glBandOpen()
{
  glBand.copy = nullptr;
  glBand.clean = nullptr;
  // A renderer that is no OpenGL at all (SDL's software one) is said at
  // start by nobody: it is what SDL_RENDER_DRIVER asked for.
  SDL_RendererInfo info;
  glBand.without = nullptr;
  if (SDL_GetRendererInfo(state.renderer, &info) != 0 || strncmp(info.name, "opengl", 6) != 0)
  {
    return;
  }
  if (strcmp(info.name, "opengl") != 0)
  {
    glBand.without = "the renderer is OpenGL ES, not GLX's OpenGL";
    return;
  }
  Display* display = glXGetCurrentDisplay();
  const GLXDrawable drawable = glXGetCurrentDrawable();
  XWindowAttributes attrs;
  if (glXGetCurrentContext() == nullptr || display == nullptr || drawable == 0 ||
      XGetWindowAttributes(display, drawable, &attrs) == 0)
  {
    glBand.without = "the OpenGL context is not GLX's";
    return;
  }
  const char* extensions = glXQueryExtensionsString(display, XScreenNumberOfScreen(attrs.screen));
  auto copy = reinterpret_cast<GlBand::CopyFunc>(
      glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
  if (extensions == nullptr || !hasExtension(extensions, "GLX_MESA_copy_sub_buffer") ||
      copy == nullptr)
  {
    glBand.without = "GLX has no GLX_MESA_copy_sub_buffer";
    return;
  }
  glBand.copy = copy;
  glBand.display = display;
  glBand.drawable = drawable;
}

bool glOpen(SDL_Window* window, uint32_t* maxWidth, uint32_t* maxHeight)
{
  state.renderer = SDL_CreateRenderer(window, -1, 0);
  if (state.renderer == nullptr)
  {
    LOG_ERROR("failed to create renderer: %s", SDL_GetError());
    return false;
  }
  glBandOpen();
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
void glClose()
{
  glBand.copy = nullptr;
  glBand.clean = nullptr;
}

void glDestroyRenderer()
{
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
  glBand.clean = nullptr;
}

// Lets the texture be scaled smoothly only where the view scales it: at its
// own size every pixel is shown as it is.
void glFit(const DrawTexture& tex)
{
  // The window shows the picture at the old view until the next whole
  // present.
  glBand.clean = nullptr;
  if (tex.texture != nullptr)
  {
    SDL_SetTextureScaleMode(tex.texture,
                            viewIsExact(tex) ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
  }
}

void glDraw(CompFunc compFunc, DrawTexture* tex, const ZORBINHeader& frame, const uint8_t* src,
            size_t srcLen)
{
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

namespace
{

// The OpenGL path as drawPathOpen hands it out: without the band present,
// one line says so.
const DrawPath* keepGl()
{
  if (glBand.without != nullptr)
  {
    LOG_AS('I', "drawPathOpen", "every frame presents the whole window: %s", glBand.without);
  }
  return &DRAW_PATH_GL;
}

} // namespace

uint64_t drawBandPresents()
{
  return glBand.bands.load(std::memory_order_relaxed);
}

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
    return keepGl();
  }
  const char* name = glOpened ? glRendererName() : nullptr;
  if (glOpened && !drawIsSoftwareGl(name))
  {
    snprintf(why, whyLen, "OpenGL is %s", name);
    return keepGl();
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
    return keepGl();
  }
  LOG_ERROR("failed to draw through OpenGL");
  return nullptr;
}
