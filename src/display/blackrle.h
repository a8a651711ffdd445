#pragma once
// The BLACK_RLE decoders: a stream of literal pixels and runs that skip
// destination pixels. Pure: any thread (the render thread runs them).

#include <cstddef>
#include <cstdint>

#include "display/decode.h"

// Expands a BLACK_RLE stream: literals are copied, runs skip destination
// pixels. Stops when len / 3 pixels are accounted for or the stream reaches
// srcLen.
void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);

// The bytes of the destination that a BLACK_RLE decode wrote, [first, end):
// from the first literal to the end of the last; first == end when it wrote
// none. Every byte outside it holds what it held before.
struct RleSpan
{
  size_t first;
  size_t end;
};

// compFunc_BLACK_RLE that also tells what it wrote, in `span` (may be null).
void blackRleSpan(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span);

// The variants behind blackRleSpan, with its contract, so that tests and
// benchmarks can run each of them: item by item, 16 and 32 pixels at a time.
// blackRleAvx2 needs a processor for which cpuHasAvx2 (display/cpu.h) is true.
// Each also comes as a CompFunc, without the span.
void blackRleScalar(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span);
inline void blackRleScalar(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  blackRleScalar(dst, src, len, srcLen, nullptr);
}
#if defined(__x86_64__)
void blackRleSse2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span);
inline void blackRleSse2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  blackRleSse2(dst, src, len, srcLen, nullptr);
}
void blackRleAvx2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span);
inline void blackRleAvx2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  blackRleAvx2(dst, src, len, srcLen, nullptr);
}
#endif
