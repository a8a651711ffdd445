#pragma once
// The two shapes of the functions that bring frame data into a texture's
// buffer, which the draws pick from tables: decoders (compFunc_NONE in
// display/copy.h, compFunc_BLACK_RLE in display/blackrle.h) and pixel conversions
// (display/convert.h; the copies convFunc_COPY24/32 in display/copy.h). Types only.

#include <cstddef>
#include <cstdint>

// `dst` receives `len` bytes (the bytes the frame fills in the texture
// buffer); `src` is the frame data and `srcLen` the number of bytes that may
// be read from it (to the end of the shared region). A decoder never reads
// past src + srcLen nor writes past dst + len.
using CompFunc = void (*)(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);

// Pixel conversions: `pixels` pixels from `src` into `dst`, which do not
// overlap. Each gives exactly the bytes that SDL's own conversion
// (SDL_ConvertPixels) writes into a destination that holds zeros.
using ConvFunc = void (*)(uint8_t* dst, const uint8_t* src, size_t pixels);
