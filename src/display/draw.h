#pragma once
// Frame draw functions: one per frame type, each bringing one frame from the
// frame data area into its texture and presenting it. Render thread only:
// they make renderer and OpenGL calls on the context current there.
//
// Each draw copies its texture into the current view of the window
// (display/view.h), and clears the window first only where the view leaves
// bars; the window's text (display/overlay.h) goes over it before the present.
//
// The guest may rewrite the header at any moment, so a draw never reads it.
// The render loop reads the header once per pass into a snapshot, checks that
// snapshot with frameFits against the texture and the frame data area,
// and hands the same snapshot to the draw: every byte count a draw uses is
// one that was checked.

#include <cstddef>
#include <cstdint>

#include "ZORBINHeader.h"
#include "display/frame.h"
#include "main/state.h"

struct SDL_Texture;
struct SDL_Surface;
struct SDL_Window;

// How long the steps of the last draw took, in SDL's performance-counter
// ticks: the copy of the frame into the texture's buffer (decode and
// conversion included), its upload, and the present (the copy into the
// window, the window's text and the swap). Written by every draw; render
// thread only.
struct DrawTimes
{
  uint64_t copy;
  uint64_t upload;
  uint64_t present;
};
extern DrawTimes drawTimes;

// `frame` is the header snapshot that frameFits accepted for `tex`; `src`
// is the frame data area and `srcLen` its length in bytes.
using DrawFunc = void (*)(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                          const uint8_t* src, size_t srcLen);

void drawFunc_ARGB(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                   const uint8_t* src, size_t srcLen);
// RGB frames are drawn as ARGB frames are: what tells them apart (the bytes
// of a pixel, the conversion) the texture carries, so one function serves both.
inline constexpr DrawFunc drawFunc_RGB = drawFunc_ARGB;
// Combines the frame with the picture of the XOR frames before it; clears
// that picture first only when frame.frames is exactly 1. Leaves zero in
// every pixel of the buffer its BLACK_RLE stream decodes into.
void drawFunc_XOR(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                  const uint8_t* src, size_t srcLen);
// The frame data is read as it stands, whatever its compression; compFunc
// is not used.
void drawFunc_ARGB10(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                     const uint8_t* src, size_t srcLen);
void drawFunc_YUV420P(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                      const uint8_t* src, size_t srcLen);

// Texture pixel format and draw function of a frame type; false for
// FRAME_TYPE_INVALID, FRAME_TYPE_MAX and above. Logs nothing.
bool drawFuncForType(uint32_t frameType, uint32_t* sdlFormat, DrawFunc* drawFunc);

// Creates the streaming texture for frames of `type` and `comp` at width x
// height on state.renderer: of format `sdlFormat` where the renderer takes
// it natively, else of one it does and with the conversion to it (XOR
// frames always convert). Locks it once. True when `tex` is complete; false
// (logged, "failed to create texture" / "failed to lock texture" / "failed
// to allocate") with nothing left behind and `tex` zeroed.
bool drawTextureCreate(DrawTexture* tex, FrameType type, FrameComp comp, uint32_t sdlFormat,
                       uint32_t width, uint32_t height);
// Destroys what drawTextureCreate made and zeroes `tex`; nothing when empty.
void drawTextureDestroy(DrawTexture* tex);

// Shows the picture of the last frame drawn into `tex` again, in the
// current view (display/view.h), as after the window changed its size or its
// text (display/overlay.h); a black window when no frame has been drawn into it
// yet, or there is no texture. Nothing is read from shared memory.
void drawShowAgain(const DrawTexture& tex);

// A way to put frames on the window: SDL's OpenGL renderer, or the window
// surface. The render loop picks one at start (drawPathChoose) and makes
// every drawing call through it. Render thread only, like the draws.
struct DrawPath
{
  const char* name; // for the start-up line
  // Sets the path up on `window` and gives the largest frame it can show;
  // false (logged) when it cannot, with nothing left behind but what main
  // destroys (state.renderer).
  bool (*open)(SDL_Window* window, uint32_t* maxWidth, uint32_t* maxHeight);
  // Releases what open made, but for state.renderer, which main destroys.
  void (*close)();
  // The window's drawable size in pixels.
  void (*outputSize)(int* width, int* height);
  // Presents a black window.
  void (*clear)();
  // drawTextureCreate's contract, for this path.
  bool (*create)(DrawTexture* tex, FrameType type, FrameComp comp, uint32_t sdlFormat,
                 uint32_t width, uint32_t height);
  void (*destroy)(DrawTexture* tex);
  // The view (display/view.h) was set anew for `tex`.
  void (*fit)(const DrawTexture& tex);
  // Draws one frame that frameFits accepted for `tex` and presents it;
  // when it returns, the window system has read every byte of the region it
  // needed (the frame may be acknowledged).
  void (*draw)(CompFunc compFunc, DrawTexture* tex, const ZORBINHeader& frame, const uint8_t* src,
               size_t srcLen);
  // drawShowAgain's contract, for this path.
  void (*showAgain)(DrawTexture* tex);
};

// SDL's OpenGL renderer and its textures.
extern const DrawPath DRAW_PATH_GL;

// Opens the path for `choice` on `window` and returns it, with a line for
// the log on why it was taken in `why`; null (logged) when no path opens.
// Auto takes the window surface where the OpenGL renderer's GL_RENDERER
// names a software rasteriser (llvmpipe, softpipe, swrast) or there is no
// OpenGL renderer, and OpenGL otherwise; it learns that by opening the
// OpenGL path, which it then keeps or closes. Where the window surface
// cannot be had, OpenGL is taken after all.
const DrawPath* drawPathOpen(RenderChoice choice, SDL_Window* window, uint32_t* maxWidth,
                             uint32_t* maxHeight, char* why, size_t whyLen);

// How many frames the OpenGL path has presented as the band of rows they
// changed alone, since the process started. Any thread.
uint64_t drawBandPresents();

// True when a GL_RENDERER string names a software rasteriser. Pure.
bool drawIsSoftwareGl(const char* glRenderer);
