// Every BLACK_RLE decoder variant against a model of the stream written here
// from its description: the same bytes in the destination, whatever the
// stream, and never a byte read past srcLen or written past len. Source and
// destination are heap blocks of exactly those sizes, so AddressSanitizer
// sees one byte over.
//
// Input: two bytes of destination length (little-endian), one byte that
// seeds what the destination held before, then the stream itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "main/decode.h"

namespace
{

// A stream is items until len / 3 pixels are accounted for: three bytes not
// all zero are one literal pixel; three zero bytes and a 16-bit little-endian
// count skip that many pixels, leaving the destination as it was. An item cut
// off by the end of the source ends decoding, and so does a run that reaches
// the end of the destination.
void modelDecode(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  const size_t pixels = len / 3;
  size_t pixel = 0;
  size_t at = 0;
  while (pixel < pixels && srcLen - at >= 3)
  {
    const uint8_t* item = src + at;
    if (item[0] != 0 || item[1] != 0 || item[2] != 0)
    {
      memcpy(dst + 3 * pixel, item, 3);
      pixel += 1;
      at += 3;
      continue;
    }
    if (srcLen - at < 5)
    {
      break;
    }
    pixel += static_cast<size_t>(item[3]) | static_cast<size_t>(item[4]) << 8;
    at += 5;
  }
}

// What the destination held: a pattern in which every byte differs from its
// neighbours, so a pixel written at the wrong place or skipped shows.
void fillOld(uint8_t* dst, size_t len, uint8_t seed)
{
  for (size_t i = 0; i < len; ++i)
  {
    dst[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  }
}

struct Variant
{
  const char* name;
  CompFunc decode;
};

std::vector<Variant> variants()
{
  std::vector<Variant> v = {{"blackRleScalar", blackRleScalar},
                            {"compFunc_BLACK_RLE", compFunc_BLACK_RLE}};
#if defined(__x86_64__)
  v.push_back({"blackRleSse2", blackRleSse2});
  if (blackRleHasAvx2())
  {
    v.push_back({"blackRleAvx2", blackRleAvx2});
  }
#endif
  return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 3)
  {
    return 0;
  }
  const size_t len = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  const uint8_t seed = data[2];
  const size_t srcLen = size - 3;

  // Exact sizes: new[] of 0 bytes still gives a block ASan guards.
  std::unique_ptr<uint8_t[]> src(new uint8_t[srcLen]);
  if (srcLen > 0)
  {
    memcpy(src.get(), data + 3, srcLen);
  }
  std::unique_ptr<uint8_t[]> want(new uint8_t[len]);
  fillOld(want.get(), len, seed);
  modelDecode(want.get(), src.get(), len, srcLen);

  static const std::vector<Variant> all = variants();
  for (const Variant& v : all)
  {
    std::unique_ptr<uint8_t[]> got(new uint8_t[len]);
    fillOld(got.get(), len, seed);
    v.decode(got.get(), src.get(), len, srcLen);
    if (len > 0 && memcmp(got.get(), want.get(), len) != 0)
    {
      size_t at = 0;
      while (got[at] == want[at])
      {
        ++at;
      }
      char what[160];
      snprintf(what, sizeof(what), "%s: byte %zu of %zu is %02x, the model gives %02x (srcLen %zu)",
               v.name, at, len, got[at], want[at], srcLen);
      fuzzFail(what);
    }
  }
  return 0;
}
