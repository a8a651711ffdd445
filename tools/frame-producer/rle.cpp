// The BLACK_RLE encoder of rle.h and the bound on its output.

#include "rle.h"

#include "ZORBINHeader.h"

#include <cstring>

size_t producer_rle_bound(size_t len)
{
  size_t pixels = len / 3;
  return pixels / 2 * 8 + pixels % 2 * sizeof(RLEHeader);
}

namespace
{
bool isZero(const uint8_t* p)
{
  return p[0] == 0 && p[1] == 0 && p[2] == 0;
}
} // namespace

bool producer_rle_encode(const uint8_t* src, size_t len, uint8_t* out, size_t cap, size_t* outLen)
{
  size_t pixels = len / 3;
  size_t at = 0;
  size_t i = 0;
  while (i < pixels)
  {
    if (!isZero(src + i * 3))
    {
      if (cap - at < 3)
      {
        return false;
      }
      memcpy(out + at, src + i * 3, 3);
      at += 3;
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < pixels && run < UINT16_MAX && isZero(src + (i + run) * 3))
    {
      ++run;
    }
    if (cap - at < sizeof(RLEHeader))
    {
      return false;
    }
    out[at + 0] = 0;
    out[at + 1] = 0;
    out[at + 2] = 0;
    out[at + 3] = static_cast<uint8_t>(run);
    out[at + 4] = static_cast<uint8_t>(run >> 8);
    at += sizeof(RLEHeader);
    i += run;
  }
  *outLen = at;
  return true;
}
