// The BLACK_RLE decoders: scalar, SSE2 and AVX2 forms of one contract, and
// compFunc_BLACK_RLE, which picks one for the processor. Pure, any thread.

#include "display/blackrle.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ZORBINHeader.h"
#include "display/cpu.h"

namespace
{

// Where a BLACK_RLE decode stands: `i` pixels accounted for, the next write
// at dst + 3 * i; `s` source bytes consumed, never more than srcLen.
struct RleCursor
{
  uint8_t* dst;
  const uint8_t* src;
  size_t pixels;
  size_t srcLen;
  size_t i;
  size_t s;
  // Bytes of dst that literals have written: [lo, hi); lo > hi while none.
  size_t lo;
  size_t hi;
};

inline RleCursor rleStart(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  return RleCursor{dst, src, len / 3, srcLen, 0, 0, SIZE_MAX, 0};
}

// Notes that literals wrote bytes 3 * i to 3 * i + n.
inline void rleWrote(RleCursor& c, size_t n)
{
  c.lo = std::min(c.lo, 3 * c.i);
  c.hi = std::max(c.hi, 3 * c.i + n);
}

inline void rleReport(const RleCursor& c, RleSpan* span)
{
  if (span != nullptr)
  {
    *span = c.lo < c.hi ? RleSpan{c.lo, c.hi} : RleSpan{0, 0};
  }
}

// The run whose three zero bytes stand at src + s.
inline bool rleRun(RleCursor& c)
{
  if (c.srcLen - c.s < sizeof(RLEHeader))
  {
    return false;
  }
  const uint8_t* p = c.src + c.s;
  const size_t run = static_cast<size_t>(p[3]) | static_cast<size_t>(p[4]) << 8;
  c.s += sizeof(RLEHeader);
  // A run that reaches the end of the destination ends decoding unwritten.
  if (run >= c.pixels - c.i)
  {
    return false;
  }
  c.i += run;
  return true;
}

// Decodes one item. False when decoding ends: the pixels are accounted for,
// a run reaches the end of the destination, or the item is cut off by the
// end of the source (then nothing past it is read).
inline bool rleItem(RleCursor& c)
{
  if (c.srcLen - c.s < 3)
  {
    return false;
  }
  const uint8_t* p = c.src + c.s;
  if ((p[0] | p[1] | p[2]) != 0)
  {
    uint8_t* d = c.dst + 3 * c.i;
    rleWrote(c, 3);
    d[0] = p[0];
    d[1] = p[1];
    d[2] = p[2];
    c.s += 3;
    return ++c.i < c.pixels;
  }
  return rleRun(c);
}

// Bit 3k of the result is set when pixel k, bits 3k to 3k + 2 of a mask of
// zero bytes, is all zero: the start of a run.
inline uint64_t blackPixels(uint64_t zeroBytes)
{
  return zeroBytes & (zeroBytes >> 1) & (zeroBytes >> 2) & 0x249249249249ULL;
}

// The bookkeeping after a vector block of `blockBytes` source bytes that the
// decoder wrote out up to its first run marker, `first` bytes in (the whole
// block when it holds none): those literals accounted for, then the run.
// False when decoding ends.
inline bool rleBlockDone(RleCursor& c, size_t first, size_t blockBytes)
{
  if (first != 0)
  {
    rleWrote(c, first);
  }
  c.i += first / 3;
  c.s += first;
  return first == blockBytes || rleRun(c);
}

} // namespace

// Literal pixels come in long stretches, so the vector variants test a whole
// block of them for a run marker at once and copy the block when there is
// none; everything else goes item by item.
void blackRleScalar(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span)
{
  RleCursor c = rleStart(dst, src, len, srcLen);
  while (c.i < c.pixels && rleItem(c))
  {
  }
  rleReport(c, span);
}

#if defined(__x86_64__)
namespace
{
// Stores the bytes of `v` where `mask` is set and leaves the others as they
// are at `out`.
inline void blend16(__m128i* out, __m128i v, __m128i mask)
{
  const __m128i old = _mm_loadu_si128(out);
  _mm_storeu_si128(out, _mm_or_si128(_mm_and_si128(mask, v), _mm_andnot_si128(mask, old)));
}

// Decodes until decoding ends, 16 pixels, 48 bytes, at a time where they
// fit and item by item between.
__attribute__((always_inline)) inline void sse2Decode(RleCursor& c)
{
  const __m128i zero = _mm_setzero_si128();
  while (c.i < c.pixels)
  {
    while (c.pixels - c.i >= 16 && c.srcLen - c.s >= 48)
    {
      const uint8_t* p = c.src + c.s;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
      const uint64_t za = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)));
      const uint64_t zb = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero)));
      const uint64_t zd = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(d, zero)));
      const uint64_t black = blackPixels(za | zb << 16 | zd << 32);
      __m128i* out = reinterpret_cast<__m128i*>(c.dst + 3 * c.i);
      size_t first = 48;
      if (black != 0)
      {
        // The marker's byte offset; the pixels before it are literals,
        // written as in avx2Decode: blended with the destination's own
        // bytes from `first` on.
        first = static_cast<size_t>(__builtin_ctzll(black));
        const __m128i keep = _mm_set1_epi8(static_cast<char>(first));
        const __m128i at = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i step = _mm_set1_epi8(16);
        const __m128i atB = _mm_add_epi8(at, step);
        const __m128i atD = _mm_add_epi8(atB, step);
        blend16(out, a, _mm_cmpgt_epi8(keep, at));
        blend16(out + 1, b, _mm_cmpgt_epi8(keep, atB));
        blend16(out + 2, d, _mm_cmpgt_epi8(keep, atD));
      }
      else
      {
        _mm_storeu_si128(out, a);
        _mm_storeu_si128(out + 1, b);
        _mm_storeu_si128(out + 2, d);
      }
      if (!rleBlockDone(c, first, 48))
      {
        return;
      }
    }
    if (c.i >= c.pixels || !rleItem(c))
    {
      return;
    }
  }
}

// Decodes until decoding ends, 32 pixels, 96 bytes, at a time where they
// fit, each block tested as two halves of 16, and item by item between.
__attribute__((target("avx2"), always_inline)) inline void avx2Decode(RleCursor& c)
{
  const __m256i zero = _mm256_setzero_si256();
  while (c.i < c.pixels)
  {
    while (c.pixels - c.i >= 32 && c.srcLen - c.s >= 96)
    {
      const uint8_t* p = c.src + c.s;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
      const uint64_t za = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
      const uint64_t zb = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)));
      const uint64_t zd = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(d, zero)));
      const uint64_t low = blackPixels(za | (zb & 0xFFFF) << 32);
      const uint64_t high = blackPixels(zb >> 16 | zd << 16);
      __m256i* out = reinterpret_cast<__m256i*>(c.dst + 3 * c.i);
      size_t first = 96;
      if ((low | high) != 0)
      {
        // The marker's byte offset; the pixels before it are literals.
        first = low != 0 ? static_cast<size_t>(__builtin_ctzll(low))
                         : 48 + static_cast<size_t>(__builtin_ctzll(high));
        // Write the literals before the run without a call or a branch on
        // their count: the block's bytes below `first`, blended with what the
        // destination already holds from there on. The whole block lies inside
        // the destination, and writing back its own bytes changes nothing.
        const __m256i keep = _mm256_set1_epi8(static_cast<char>(first));
        const __m256i at =
            _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                             20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
        const __m256i step = _mm256_set1_epi8(32);
        const __m256i atB = _mm256_add_epi8(at, step);
        const __m256i atD = _mm256_add_epi8(atB, step);
        _mm256_storeu_si256(
            out, _mm256_blendv_epi8(_mm256_loadu_si256(out), a, _mm256_cmpgt_epi8(keep, at)));
        _mm256_storeu_si256(out + 1, _mm256_blendv_epi8(_mm256_loadu_si256(out + 1), b,
                                                        _mm256_cmpgt_epi8(keep, atB)));
        _mm256_storeu_si256(out + 2, _mm256_blendv_epi8(_mm256_loadu_si256(out + 2), d,
                                                        _mm256_cmpgt_epi8(keep, atD)));
      }
      else
      {
        _mm256_storeu_si256(out, a);
        _mm256_storeu_si256(out + 1, b);
        _mm256_storeu_si256(out + 2, d);
      }
      if (!rleBlockDone(c, first, 96))
      {
        return;
      }
    }
    if (c.i >= c.pixels || !rleItem(c))
    {
      return;
    }
  }
}
} // namespace

void blackRleSse2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span)
{
  RleCursor c = rleStart(dst, src, len, srcLen);
  sse2Decode(c);
  rleReport(c, span);
}

__attribute__((target("avx2"))) void blackRleAvx2(uint8_t* dst, const uint8_t* src, size_t len,
                                                  size_t srcLen, RleSpan* span)
{
  RleCursor c = rleStart(dst, src, len, srcLen);
  avx2Decode(c);
  rleReport(c, span);
}

#endif

void blackRleSpan(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span)
{
#if defined(__x86_64__)
  if (cpuHasAvx2())
  {
    blackRleAvx2(dst, src, len, srcLen, span);
  }
  else
  {
    blackRleSse2(dst, src, len, srcLen, span);
  }
#else
  blackRleScalar(dst, src, len, srcLen, span);
#endif
}

void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  blackRleSpan(dst, src, len, srcLen, nullptr);
}
