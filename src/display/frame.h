#pragma once
// A frame's byte arithmetic, with no renderer: the texture record the draws
// fill, the checks that bound every draw (frameFits, frameFormatFits), and
// the fill of a texture's buffer from the frame data area (frameFill), which
// the bounds fuzzer runs on buffers of exactly the checked sizes. Needs no
// SDL library (its pixel-format numbers only), no OpenGL and no SPICE.
// Functions are pure unless they say otherwise; frameFill is render thread
// only (the copy workers run beside it).

#include <cstddef>
#include <cstdint>

#include "ZORBINHeader.h"
#include "display/decode.h"

struct SDL_Texture;
struct SDL_Surface;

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
  // The window surface's path (display/surface.h) has no texture: `picture`, a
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
DrawBand frameBandOfSpan(size_t first, size_t end, size_t rowBytes, uint32_t rows);

// The step of the draws that fills the texture's buffer from the frame data
// area (`src`, srcLen bytes): the decode, the rows moved out to the pitch
// and the conversion, for ARGB, RGB and XOR frames and for ARGB10 frames
// into a converted texture (`conv` set). Writes only inside the buffers of
// `tex` and reads only inside srcLen bytes when frameFits accepted
// `frame` for `tex`. Touches no renderer, so the fuzz targets run it on
// buffers of exactly those sizes. Returns the rows of the buffer it changed.
// Render thread only (the copy workers run beside it).
DrawBand frameFill(CompFunc compFunc, const DrawTexture& tex, const ZORBINHeader& frame,
                   const uint8_t* src, size_t srcLen);

// The pixel format and conversion of textures for `frameType` where the
// renderer lacks the type's own format (for XOR frames, always); false when
// the type has none.
bool frameConvForType(uint32_t frameType, uint32_t* nativeFormat, ConvFunc* conv);

// True when the draw of `frame` into `tex` writes only inside the texture
// buffer and reads only inside the srcLen bytes of the frame data area, all
// byte counts taken in 64 bits. False otherwise, with a line for the log in
// `why` (never logged here). Any thread; touches neither the texture nor the
// frame data.
bool frameFits(const ZORBINHeader& frame, const DrawTexture& tex, size_t srcLen, char* why,
               size_t whyLen);

// True when frames of `format` (its type, compression and size; the stride
// taken as the width, the smallest a producer may use) can be drawn from a
// frame data area of srcLen bytes: the data a plain frame is read from, for
// the types whose frames are read whole, fits in it. Frames of the decoded
// types under BLACK_RLE always can. False otherwise, with a line for the log
// in `why`. Any thread; pure.
bool frameFormatFits(const ZORBINHeader& format, size_t srcLen, char* why, size_t whyLen);

// Bytes per pixel of the frame types that pass through a decoder (ARGB, RGB,
// XOR); 0 for the others.
uint32_t frameDecodedBytesPerPixel(FrameType type);

// True when version, frameType, compType, width and height are all equal.
bool areFormatsSame(ZORBINHeader s1, ZORBINHeader s2);
