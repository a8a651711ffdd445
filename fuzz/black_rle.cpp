// Every BLACK_RLE decoder variant against a model of the stream written here
// from its description: the same bytes in the destination, whatever the
// stream, and never a byte read past srcLen or written past len. Source and
// destination are heap blocks of exactly those sizes, so AddressSanitizer
// sees one byte over. The span each reports holds every byte it changed.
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
#include "display/blackrle.h"
#include "display/cpu.h"

namespace
{

struct Variant
{
  const char* name;
  void (*decode)(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span);
};

std::vector<Variant> variants()
{
  std::vector<Variant> v = {{"blackRleScalar", blackRleScalar}, {"blackRleSpan", blackRleSpan}};
#if defined(__x86_64__)
  v.push_back({"blackRleSse2", blackRleSse2});
  if (cpuHasAvx2())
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
  fuzzFillPattern(want.get(), len, seed);
  fuzzModelBlackRle(want.get(), src.get(), len, srcLen);

  static const std::vector<Variant> all = variants();
  for (const Variant& v : all)
  {
    std::unique_ptr<uint8_t[]> got(new uint8_t[len]);
    fuzzFillPattern(got.get(), len, seed);
    RleSpan span{};
    v.decode(got.get(), src.get(), len, srcLen, &span);
    // The span the draws upload: within the destination, and every byte
    // outside it as it was (the pattern).
    std::unique_ptr<uint8_t[]> old(new uint8_t[len]);
    fuzzFillPattern(old.get(), len, seed);
    if (span.first > span.end || span.end > len ||
        (len > 0 && (memcmp(got.get(), old.get(), span.first) != 0 ||
                     memcmp(got.get() + span.end, old.get() + span.end, len - span.end) != 0)))
    {
      char what[160];
      snprintf(what, sizeof(what), "%s: span %zu to %zu of %zu holds not every byte it wrote",
               v.name, span.first, span.end, len);
      fuzzFail(what);
    }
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
