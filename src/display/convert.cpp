// The pixel conversions of the texture formats a renderer may lack, with
// their SSSE3 and AVX2 forms; pure, any thread. The copies that run them over
// rows of a frame are in copy.cpp.

#include "display/convert.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "display/cpu.h"

void convertRgb24Scalar(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  for (size_t i = 0; i < pixels; ++i)
  {
    const uint8_t* p = src + 3 * i;
    const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

#if defined(__x86_64__)
namespace
{
// Byte by byte, the scalar loop takes several cycles a pixel, so a 4K frame
// costs more than its plain copy even on four workers. A byte shuffle turns
// four pixels at a time around and puts the zero byte in (an index of -128
// gives 0). The first half takes the 12 bytes R G B of four pixels at a
// vector's start to the 16 bytes B G R 0 of each; the second half does the
// same for four pixels 4 bytes into the vector.
alignas(32) constexpr int8_t RGB24_ORDER[32] = {
    2, 1, 0, -128, 5, 4, 3, -128, 8,  7,  6,  -128, 11, 10, 9,  -128,
    6, 5, 4, -128, 9, 8, 7, -128, 12, 11, 10, -128, 15, 14, 13, -128,
};

// 16 pixels from exactly their 48 bytes: the 4 pixels at each 12-byte step
// brought to the start of a vector, then shuffled.
__attribute__((target("ssse3"))) inline void rgb24Block16(uint8_t* dst, const uint8_t* src)
{
  const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(RGB24_ORDER));
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
  __m128i* out = reinterpret_cast<__m128i*>(dst);
  _mm_storeu_si128(out, _mm_shuffle_epi8(a, order));
  _mm_storeu_si128(out + 1, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), order));
  _mm_storeu_si128(out + 2, _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), order));
  _mm_storeu_si128(out + 3, _mm_shuffle_epi8(_mm_srli_si128(c, 4), order));
}

// 16 bytes from `low` in the low lane, 16 from `high` in the high one.
__attribute__((target("avx2"))) inline __m256i loadLanes(const uint8_t* low, const uint8_t* high)
{
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}
} // namespace

__attribute__((target("ssse3"))) void convertRgb24Ssse3(uint8_t* dst, const uint8_t* src,
                                                        size_t pixels)
{
  size_t i = 0;
  for (; pixels - i >= 16; i += 16)
  {
    rgb24Block16(dst + 4 * i, src + 3 * i);
  }
  convertRgb24Scalar(dst + 4 * i, src + 3 * i, pixels - i);
}

__attribute__((target("avx2"))) void convertRgb24Avx2(uint8_t* dst, const uint8_t* src,
                                                      size_t pixels)
{
  // The shuffle works within each 128-bit lane, so each lane is loaded with
  // its own four pixels at its start. The last lane of a block loads from 4
  // bytes earlier and shuffles from there, so no load reaches past the
  // block's 96 bytes, which may end the frame data area.
  const __m256i order =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(RGB24_ORDER)));
  const __m256i orderLast = _mm256_load_si256(reinterpret_cast<const __m256i*>(RGB24_ORDER));
  size_t i = 0;
  // 32 pixels, 96 bytes, at a time.
  for (; pixels - i >= 32; i += 32)
  {
    const uint8_t* p = src + 3 * i;
    __m256i* out = reinterpret_cast<__m256i*>(dst + 4 * i);
    _mm256_storeu_si256(out, _mm256_shuffle_epi8(loadLanes(p, p + 12), order));
    _mm256_storeu_si256(out + 1, _mm256_shuffle_epi8(loadLanes(p + 24, p + 36), order));
    _mm256_storeu_si256(out + 2, _mm256_shuffle_epi8(loadLanes(p + 48, p + 60), order));
    _mm256_storeu_si256(out + 3, _mm256_shuffle_epi8(loadLanes(p + 72, p + 80), orderLast));
  }
  if (pixels - i >= 16)
  {
    rgb24Block16(dst + 4 * i, src + 3 * i);
    i += 16;
  }
  convertRgb24Scalar(dst + 4 * i, src + 3 * i, pixels - i);
}
#endif

void convFunc_RGB24(uint8_t* dst, const uint8_t* src, size_t pixels)
{
#if defined(__x86_64__)
  if (cpuHasAvx2())
  {
    convertRgb24Avx2(dst, src, pixels);
  }
  else if (cpuHasSsse3())
  {
    convertRgb24Ssse3(dst, src, pixels);
  }
  else
  {
    convertRgb24Scalar(dst, src, pixels);
  }
#else
  convertRgb24Scalar(dst, src, pixels);
#endif
}

void convFunc_ARGB2101010(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  for (size_t i = 0; i < pixels; ++i)
  {
    uint32_t p;
    std::memcpy(&p, src + 4 * i, 4);
    // SDL drops the low two bits of each colour and spreads the alpha's two
    // over eight: 0, 85, 170, 255.
    const uint32_t v =
        (p >> 30) * 85u << 24 | (p >> 22 & 0xFF) << 16 | (p >> 12 & 0xFF) << 8 | (p >> 2 & 0xFF);
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

// The shuffle's pixels, a stretch at a time from a buffer that stays in the
// first-level cache, then combined a word at a time: still one pass over dst.
void convFunc_XOR_RGB24(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  constexpr size_t STRETCH = 256;
  alignas(32) uint8_t conv[STRETCH * 4];
  for (size_t done = 0; done < pixels; done += STRETCH)
  {
    const size_t n = std::min(STRETCH, pixels - done);
    convFunc_RGB24(conv, src + 3 * done, n);
    uint8_t* d = dst + 4 * done;
    // Whole pixels of fixed size, which the compiler turns into vector XORs.
    for (size_t k = 0; k < n; ++k)
    {
      uint32_t a = 0;
      uint32_t b = 0;
      std::memcpy(&a, d + 4 * k, 4);
      std::memcpy(&b, conv + 4 * k, 4);
      a ^= b;
      std::memcpy(d + 4 * k, &a, 4);
    }
  }
}
