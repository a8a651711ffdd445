#pragma once
// Frame draw functions: one per frame type, each bringing one frame from the
// frame data area into its texture and presenting it. Render thread only:
// they make renderer and OpenGL calls on the context current there.
//
// Each draw copies its texture into the current view of the window
// (main/view.h), and clears the window first only where the view leaves
// bars; the window's text (main/overlay.h) goes over it before the present.
//
// The guest may rewrite the header at any moment, so a draw never reads it.
// The render loop reads the header once per pass into a snapshot, checks that
// snapshot with drawFrameFits against the texture and the frame data area,
// and hands the same snapshot to the draw: every byte count a draw uses is
// one that was checked.

#include <cstddef>
#include <cstdint>

#include "ZORBINHeader.h"
#include "main/decode.h"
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

// The texture of the current format, made and locked once by
// drawTextureCreate; owned by the render loop.
struct DrawTexture
{
  SDL_Texture* texture;
  uint8_t* pixels; // buffer from the one lock; kept across unlocks
  size_t pitch;    // row pitch in bytes that the lock reported
  uint32_t width;  // texture size in pixels
  uint32_t height;
  FrameType type; // frame type the texture was made for
  FrameComp comp; // and its compression
  // XOR frames only: the render target holding their picture in its
  // top-left width x height pixels; kept by the draws, not owned here.
  SDL_Texture* xorTarget;
  // Where the renderer lacks the frame type's own pixel format, the texture
  // has one it takes natively and `conv` turns the frame's pixels into it,
  // on the copy workers; null when the texture has the frame's own format.
  ConvFunc conv;
  // With `conv`, BLACK_RLE frames are decoded into this buffer of
  // width x height frame pixels (rows `stagingPitch` bytes apart), which
  // keeps the pixels their runs skip, and converted from there.
  uint8_t* staging;
  size_t stagingPitch;
  bool drawn; // a frame has been drawn into it since it was made
  // The window surface's path (main/surface.h) has no texture: `picture`, a
  // surface of the frame's size in the window surface's format, holds the
  // picture wherever the window cannot (a scaled view, a window surface
  // that was made anew), and `pixels`/`pitch` are its buffer. `where`
  // tells which holds the latest picture.
  SDL_Surface* picture;
  uint8_t where;
};

// DrawTexture::where on the window surface's path.
inline constexpr uint8_t PICTURE_IN_PICTURE = 0; // the picture surface
inline constexpr uint8_t PICTURE_IN_WINDOW = 1;  // the window surface, 1:1
inline constexpr uint8_t PICTURE_IN_REGION = 2;  // only the X server's copy of the region

// True when `tex` holds what a frame is drawn into, on either path.
inline bool drawTextureMade(const DrawTexture& tex)
{
  return tex.texture != nullptr || tex.picture != nullptr;
}

// Rows [first, end) of the picture that a frame changed; first == end when
// none. Plain frames change every row; a BLACK_RLE frame those its literals
// wrote.
struct DrawBand
{
  uint32_t first;
  uint32_t end;
};

// The rows of a picture of `rows` rows, `rowBytes` bytes apart, that bytes
// [first, end) of it touch, clipped to the picture. Pure.
DrawBand drawBandOfSpan(size_t first, size_t end, size_t rowBytes, uint32_t rows);

// `frame` is the header snapshot that drawFrameFits accepted for `tex`; `src`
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

// The step of the draws that fills the texture's buffer from the frame data
// area (`src`, srcLen bytes): the decode, the rows moved out to the pitch
// and the conversion, for ARGB, RGB and XOR frames and for ARGB10 frames
// into a converted texture (`conv` set). Writes only inside the buffers of
// `tex` and reads only inside srcLen bytes when drawFrameFits accepted
// `frame` for `tex`. Touches no renderer, so the fuzz targets run it on
// buffers of exactly those sizes. Returns the rows of the buffer it changed.
// Render thread only (the copy workers run beside it).
DrawBand fillTexture(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                     const uint8_t* src, size_t srcLen);

// The pixel format and conversion of textures for `frameType` where the
// renderer lacks the type's own format; false when the type has none.
bool drawConvForType(uint32_t frameType, uint32_t* nativeFormat, ConvFunc* conv);

// Texture pixel format and draw function of a frame type; false for
// FRAME_TYPE_INVALID, FRAME_TYPE_MAX and above. Logs nothing.
bool drawFuncForType(uint32_t frameType, uint32_t* sdlFormat, DrawFunc* drawFunc);

// Creates the streaming texture for frames of `type` and `comp` at width x
// height on state.renderer: of format `sdlFormat` where the renderer takes
// it natively, else of one it does and with the conversion to it. Locks it
// once and, for XOR frames, creates the cleared render target they build on.
// True when `tex` is complete; false (logged, "failed to create texture" /
// "failed to lock texture" / "failed to create render target" / "failed to
// allocate") with nothing left behind and `tex` zeroed.
bool drawTextureCreate(DrawTexture* tex, FrameType type, FrameComp comp, uint32_t sdlFormat,
                       uint32_t width, uint32_t height);
// Destroys what drawTextureCreate made and zeroes `tex`; nothing when empty.
// The XOR frames' render target is kept for the next XOR format.
void drawTextureDestroy(DrawTexture* tex);
// Destroys what the draws keep from one texture to the next (the XOR frames'
// render target). Before state.renderer is destroyed.
void drawReleaseTargets();

// Shows the picture of the last frame drawn into `tex` again, in the
// current view (main/view.h), as after the window changed its size or its
// text (main/overlay.h); a black window when no frame has been drawn into it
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
  // The view (main/view.h) was set anew for `tex`.
  void (*fit)(const DrawTexture& tex);
  // Draws one frame that drawFrameFits accepted for `tex` and presents it;
  // when it returns, the window system has read every byte of the region it
  // needed (the frame may be acknowledged).
  void (*draw)(CompFunc compFunc, DrawTexture* tex, const ZORBINHeader& frame, const uint8_t* src,
               size_t srcLen);
  // drawShowAgain's contract, for this path.
  void (*showAgain)(DrawTexture* tex);
};

// SDL's OpenGL renderer: textures, and the logic op for XOR frames.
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

// True when a GL_RENDERER string names a software rasteriser. Pure.
bool drawIsSoftwareGl(const char* glRenderer);

// True when the draw of `frame` into `tex` writes only inside the texture
// buffer and reads only inside the srcLen bytes of the frame data area, all
// byte counts taken in 64 bits. False otherwise, with a line for the log in
// `why` (never logged here). Any thread; touches neither the texture nor the
// frame data.
bool drawFrameFits(const ZORBINHeader& frame, const DrawTexture& tex, size_t srcLen, char* why,
                   size_t whyLen);

// True when frames of `format` (its type, compression and size; the stride
// taken as the width, the smallest a producer may use) can be drawn from a
// frame data area of srcLen bytes: the data a plain frame is read from, for
// the types whose frames are read whole, fits in it. Frames of the decoded
// types under BLACK_RLE always can. False otherwise, with a line for the log
// in `why`. Any thread; pure.
bool drawFormatFits(const ZORBINHeader& format, size_t srcLen, char* why, size_t whyLen);
