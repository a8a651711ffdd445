#pragma once
// Pixel conversions into the formats a renderer takes, for the frame types
// whose own format it may lack, with their SIMD forms. Pure: any thread (the
// copy workers run them, display/copy.h). The conversions that only copy are
// in display/copy.h.

#include <cstddef>
#include <cstdint>

#include "display/decode.h"

// RGB24 (bytes R, G, B) to RGB888 (0x00RRGGBB, bytes B, G, R, 0). Reads
// exactly 3 * pixels bytes and writes exactly 4 * pixels.
void convFunc_RGB24(uint8_t* dst, const uint8_t* src, size_t pixels);
// The variants behind convFunc_RGB24, with its contract, so that tests and
// benchmarks can run each of them: pixel by pixel, 16 and 32 pixels at a
// time. convertRgb24Ssse3 needs a processor for which cpuHasSsse3
// (display/cpu.h) is true, convertRgb24Avx2 one for which cpuHasAvx2 is.
void convertRgb24Scalar(uint8_t* dst, const uint8_t* src, size_t pixels);
#if defined(__x86_64__)
void convertRgb24Ssse3(uint8_t* dst, const uint8_t* src, size_t pixels);
void convertRgb24Avx2(uint8_t* dst, const uint8_t* src, size_t pixels);
#endif
// RGB24 combined by XOR into RGB888 pixels that `dst` already holds: each
// pixel of dst becomes itself XOR convFunc_RGB24's pixel, in one pass.
void convFunc_XOR_RGB24(uint8_t* dst, const uint8_t* src, size_t pixels);
// ARGB2101010 to ARGB8888: each colour keeps its top 8 bits, the 2-bit
// alpha becomes 0, 85, 170 or 255.
void convFunc_ARGB2101010(uint8_t* dst, const uint8_t* src, size_t pixels);
