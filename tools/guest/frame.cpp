// The agent's frames: rows that changed, BLACK_RLE frames that skip only what
// the viewer already holds black, and the header writes that announce a frame.

#include "frame.h"

#include "rle.h"

#include <algorithm>
#include <cstring>

namespace
{

// True when the two rows hold the same bytes. Not memcmp: an OR of XORs over
// the whole row has no early exit to predict, and the compiler turns it into
// the plain SSE2 the guest's emulated CPU runs fastest (a 3 MiB screen in
// about 2 ms under QEMU's TCG, half of memcmp's time there).
bool sameRow(const uint8_t* a, const uint8_t* b, size_t n)
{
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
  {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  for (; i < n; ++i)
  {
    diff |= uint64_t{a[i]} ^ b[i];
  }
  return diff == 0;
}

bool isBlack(const uint8_t* c)
{
  return (c[0] | c[1] | c[2]) == 0;
}

bool isNearBlack(const uint8_t* c)
{
  return memcmp(c, GUEST_NEAR_BLACK, 3) == 0;
}

// Builds, in `send`, the frame that a BLACK_RLE stream of `picture` must
// carry, and brings `held` up to date. Both streams count in 3-byte chunks
// whatever the pixel size, so `picture`, `held` and `send` are `len` bytes
// each and the last len % 3 bytes take no part. `held` is what the viewer's
// buffer holds (the frames sent so far, decoded); with `heldKnown` false it
// is taken to hold something other than black everywhere, as at the start
// or after a frame the viewer never acknowledged.
//
// A chunk of the picture that is not black goes as it is. A black chunk is
// skipped (0 in `send`) where the viewer holds black or near black already,
// and is sent as GUEST_NEAR_BLACK where it holds anything else. So a viewer
// that decodes every frame shows the picture, and one that starts on the
// latest frame with a black buffer does too.
void rlePrepare(const uint8_t* picture, size_t len, uint8_t* held, bool heldKnown, uint8_t* send)
{
  for (size_t at = 0; at + 3 <= len; at += 3)
  {
    const uint8_t* p = picture + at;
    uint8_t* h = held + at;
    uint8_t* s = send + at;
    if (!isBlack(p))
    {
      memcpy(s, p, 3);
      memcpy(h, p, 3);
    }
    else if (heldKnown && (isBlack(h) || isNearBlack(h)))
    {
      memset(s, 0, 3);
    }
    else
    {
      memcpy(s, GUEST_NEAR_BLACK, 3);
      memcpy(h, GUEST_NEAR_BLACK, 3);
    }
  }
}

} // namespace

bool guest_rows_changed(const uint8_t* screen, uint8_t* shadow, uint32_t rows, size_t pitch,
                        size_t rowBytes, uint32_t* first, uint32_t* last)
{
  bool any = false;
  for (uint32_t y = 0; y < rows; ++y)
  {
    const uint8_t* s = screen + y * pitch;
    uint8_t* d = shadow + y * pitch;
    if (sameRow(s, d, rowBytes))
    {
      continue;
    }
    memcpy(d, s, rowBytes);
    if (!any)
    {
      *first = y;
      any = true;
    }
    *last = y;
  }
  return any;
}

bool guest_rle_init(GuestRleFrames* r, size_t len, size_t segmentBytes)
{
  if (segmentBytes == 0 || segmentBytes % 3 != 0 || segmentBytes / 3 > UINT16_MAX)
  {
    return false;
  }
  size_t segments = (len + segmentBytes - 1) / segmentBytes;
  r->len = len;
  r->segmentBytes = segmentBytes;
  r->held.assign(len, 0);
  r->send.assign(len, 0);
  r->streams.assign(segments, {});
  r->stale.assign(segments, true);
  r->heldKnown = false;
  return true;
}

void guest_rle_changed(GuestRleFrames* r, size_t from, size_t to)
{
  to = std::min(to, r->len);
  if (from >= to)
  {
    return;
  }
  for (size_t s = from / r->segmentBytes; s <= (to - 1) / r->segmentBytes; ++s)
  {
    r->stale[s] = true;
  }
}

void guest_rle_forget(GuestRleFrames* r)
{
  r->heldKnown = false;
  r->stale.assign(r->stale.size(), true);
}

void guest_rle_drawn(GuestRleFrames* r)
{
  r->heldKnown = true;
}

bool guest_rle_build(GuestRleFrames* r, const uint8_t* picture, uint8_t* out, size_t cap,
                     size_t* outLen)
{
  bool known = r->heldKnown;
  size_t at = 0;
  bool fits = true;
  for (size_t s = 0; s < r->streams.size(); ++s)
  {
    size_t from = s * r->segmentBytes;
    size_t bytes = std::min(r->segmentBytes, r->len - from);
    std::vector<uint8_t>& stream = r->streams[s];
    if (r->stale[s])
    {
      rlePrepare(picture + from, bytes, r->held.data() + from, known, r->send.data() + from);
      stream.resize(producer_rle_bound(bytes));
      size_t n = 0;
      producer_rle_encode(r->send.data() + from, bytes, stream.data(), stream.size(), &n);
      stream.resize(n);
      // Near black sent now is skipped next time, once the viewer holds it.
      const uint8_t* sent = r->send.data() + from;
      bool nearBlack = false;
      for (size_t c = 0; c + 3 <= bytes && !nearBlack; c += 3)
      {
        nearBlack = memcmp(sent + c, GUEST_NEAR_BLACK, 3) == 0;
      }
      r->stale[s] = nearBlack;
    }
    if (cap - at < stream.size())
    {
      fits = false;
      break;
    }
    memcpy(out + at, stream.data(), stream.size());
    at += stream.size();
  }
  if (!fits)
  {
    guest_rle_forget(r);
    return false;
  }
  *outLen = at;
  return true;
}

void guest_announce(ZORBINHeader* h, uint64_t number, FrameComp comp, uint32_t width,
                    uint32_t height, size_t dataLen)
{
  h->version = 1;
  h->frameType = FRAME_TYPE_ARGB;
  h->compType = comp;
  h->width = width;
  h->height = height;
  h->stride = width;
  h->dataLen = dataLen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(dataLen);
  if (!header_has_magic(h))
  {
    memcpy(h->magic, ZORBIN_MAGIC, sizeof(ZORBIN_MAGIC));
  }
  header_store_frames(h, number);
}

uint64_t guest_first_number(ZORBINHeader* h)
{
  if (!header_has_magic(h))
  {
    return 1;
  }
  uint64_t n = header_load_frames(h) + 1;
  // 0 is what a viewer has drawn before any frame; never use it.
  return n == 0 ? 1 : n;
}
