// The misbehaving guest of hostile.h: each step breaks one thing the viewer
// must survive, then a good frame follows.
// Sections: a seeded random source and the region's geometry; the
// header-field writers; the steps (type, compression, size, stride, magic,
// numbers, an RLE overrun, garbage, a rewrite during the draw); the public
// calls that pick and run them.

#include "hostile.h"

#include "frames.h"

#include <algorithm>
#include <cstring>

Hostile hostile;

namespace
{
// Frames meant to fit keep their sides at most this long, so that their
// data is cheap to write every step and the viewer's work on them is a
// small part of a second.
constexpr uint32_t FIT_SIDE = 1024;
// A skip ahead is at most this long, so numbers stay far from wrapping
// however long the run.
constexpr uint64_t MAX_SKIP = 1u << 20;
// How long a step's writes stay before the next; a torn magic longer, as
// the viewer polls it without a pause meanwhile.
constexpr uint64_t HOLD_US = 2000;
constexpr uint64_t MAGIC_HOLD_US = 5000;
// Misfits are held for 10 to 40 ms and renumbered every 100 to 400 us
// meanwhile: a viewer polling every 100 us sees each of them in dozens of
// frames, and must log it once, not in every one.
constexpr uint64_t MISFIT_HOLD_US = 10000;
constexpr uint64_t MISFIT_HOLD_SPREAD_US = 30000;
constexpr uint64_t RENUMBER_US = 100;
constexpr uint64_t RENUMBER_SPREAD_US = 300;
// The moment of a rewrite after the number was set: within the time the
// viewer takes to copy and upload a frame of a few megabytes.
constexpr uint64_t REWRITE_US = 4000;

// xorshift64*: small, and the same sequence everywhere.
uint64_t rnd()
{
  uint64_t x = hostile.rng;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  hostile.rng = x;
  return x * 0x2545F4914F6CDD1Dull;
}

uint64_t below(uint64_t n)
{
  return n == 0 ? 0 : rnd() % n;
}

uint32_t rnd32()
{
  return static_cast<uint32_t>(rnd() >> 32);
}

template <typename T, size_t N>
T pick(const T (&table)[N])
{
  return table[below(N)];
}

struct Region
{
  ZORBINHeader* header;
  uint8_t* data;
  size_t dataLen;
};

Region regionOf(uint8_t* map, size_t mapSize)
{
  return {reinterpret_cast<ZORBINHeader*>(map), map + ZORBIN_HEADER_SIZE,
          mapSize - ZORBIN_HEADER_SIZE};
}

// The fields the viewer compares, as one record, so a step can build a
// format and write it whole.
struct Format
{
  uint32_t version, type, comp, width, height, stride;
};

FrameType anyType()
{
  return static_cast<FrameType>(1 + below(FRAME_TYPE_MAX - 1));
}

FrameComp anyComp()
{
  return static_cast<FrameComp>(below(FRAME_COMP_MAX));
}

// The types whose data go through a decoder.
FrameType decodedType()
{
  static constexpr FrameType types[] = {FRAME_TYPE_ARGB, FRAME_TYPE_RGB, FRAME_TYPE_XOR};
  return pick(types);
}

// A format of `type` whose plain frame fits in `room` bytes: even sides up
// to `side`, halved until it fits.
Format fitting(FrameType type, FrameComp comp, size_t room, uint32_t side = FIT_SIDE)
{
  uint32_t w = 2 + 2 * static_cast<uint32_t>(below(side / 2));
  uint32_t h = 2 + 2 * static_cast<uint32_t>(below(side / 2));
  while (producer_frame_bytes(type, w, h, w) > room && (w > 2 || h > 2))
  {
    w = std::max(2u, w / 2 & ~1u);
    h = std::max(2u, h / 2 & ~1u);
  }
  return {hostile.fields[0], type, comp, w, h, w};
}

// The same with a type and a compression at random. (Drawn one statement
// after the other: the order of a call's arguments is the compiler's, and
// the writes must follow from the seed alone.)
Format anyFitting(size_t room, uint32_t side = FIT_SIDE)
{
  const FrameType type = anyType();
  const FrameComp comp = anyComp();
  return fitting(type, comp, room, side);
}

// Plain bytes of a format, bounded by the room there is.
size_t dataBytes(const Format& f, size_t room)
{
  return static_cast<size_t>(std::min<uint64_t>(
      producer_frame_bytes(static_cast<FrameType>(f.type), f.width, f.height, f.stride), room));
}

void fillRandom(uint8_t* p, size_t len)
{
  for (size_t i = 0; i < len; i += 8)
  {
    const uint64_t v = rnd();
    memcpy(p + i, &v, std::min<size_t>(8, len - i));
  }
}

void restoreMagic(ZORBINHeader* h)
{
  memcpy(h->magic, ZORBIN_MAGIC, sizeof(ZORBIN_MAGIC));
}

void writeFields(ZORBINHeader* h, const Format& f)
{
  h->version = f.version;
  h->frameType = static_cast<FrameType>(f.type);
  h->compType = static_cast<FrameComp>(f.comp);
  h->width = f.width;
  h->height = f.height;
  h->stride = f.stride;
  // Never read by the viewer; anything goes.
  h->dataLen = rnd32();
}

// Counts a change of the compared fields since the last write.
void noteFields(const ZORBINHeader* h)
{
  const uint32_t now[6] = {h->version, h->frameType, h->compType, h->width, h->height, h->stride};
  if (memcmp(now, hostile.fields, sizeof(now)) != 0)
  {
    ++hostile.changes;
    memcpy(hostile.fields, now, sizeof(now));
  }
}

void setNumber(ZORBINHeader* h, uint64_t n)
{
  // Release, as a real producer does: what was written before is there for
  // a viewer that sees the number.
  header_store_frames(h, n);
  hostile.lastFrame = n;
  hostile.maxFrame = std::max(hostile.maxFrame, n);
}

void nextNumber(ZORBINHeader* h)
{
  setNumber(h, hostile.lastFrame + 1);
}

void typeStep(const Region& r)
{
  static constexpr uint32_t types[] = {0, 6, 7, 0xFF, 0x80000000u, 0xFFFFFFFFu};
  Format f = anyFitting(r.dataLen);
  f.type = pick(types);
  writeFields(r.header, f);
  nextNumber(r.header);
}

void compStep(const Region& r)
{
  static constexpr uint32_t comps[] = {2, 3, 0x80000000u, 0xFFFFFFFFu};
  Format f = fitting(anyType(), FRAME_COMP_NONE, r.dataLen);
  f.comp = pick(comps);
  writeFields(r.header, f);
  nextNumber(r.header);
}

void sizeStep(const Region& r)
{
  // None a frame may have: 16384 is the longest side a texture takes.
  static constexpr uint32_t sides[] = {0, 16385, 65535, 0x7FFFFFFFu, 0xFFFFFFFFu};
  const FrameType type = anyType();
  Format f = fitting(type, below(4) == 0 ? FRAME_COMP_BLACK_RLE : FRAME_COMP_NONE, r.dataLen);
  switch (below(4))
  {
  case 0:
    // Plain ARGB of 16384 x 16384 takes 1 GiB: no region of this kind
    // holds it, yet each side alone is one a texture may have.
    f.type = FRAME_TYPE_ARGB;
    f.comp = FRAME_COMP_NONE;
    f.width = f.height = 16384;
    break;
  case 1:
    f.width = pick(sides);
    break;
  case 2:
    f.height = pick(sides);
    break;
  default:
    f.width = rnd32();
    f.height = rnd32();
    break;
  }
  f.stride = f.width;
  writeFields(r.header, f);
  nextNumber(r.header);
}

void strideStep(const Region& r)
{
  Format f = anyFitting(r.dataLen);
  // Half the time the last good frame's format, whose texture the viewer
  // has: the stride is then the only thing wrong, and nothing is rebuilt.
  if (hostile.good[1] != 0 && below(2) == 0)
  {
    f = {hostile.good[0], hostile.good[1], hostile.good[2],
         hostile.good[3], hostile.good[4], hostile.good[5]};
  }
  // A stride below the width never suits; above it, only ARGB10 frames may
  // have one, so theirs are too long for any region.
  const uint32_t strides[] = {0,           f.width - 1, f.width + 1,          f.width * 2,
                              0x40000000u, 0xFFFFFFFFu, 0x40000000u | rnd32()};
  f.stride = pick(strides);
  if (f.type == FRAME_TYPE_ARGB10 && f.stride > f.width && f.stride < 0x40000000u)
  {
    f.stride = 0x7FFFFFFFu;
  }
  writeFields(r.header, f);
  nextNumber(r.header);
}

void magicStep(const Region& r)
{
  ZORBINHeader* h = r.header;
  restoreMagic(h);
  switch (below(3))
  {
  case 0:
    h->magic[below(sizeof(h->magic))] ^= static_cast<char>(1 + below(255));
    break;
  case 1:
    memset(h->magic, 0, sizeof(h->magic));
    break;
  default:
    // The text whole, the NUL that ends it not.
    h->magic[sizeof(h->magic) - 1] = static_cast<char>(1 + below(255));
    break;
  }
  // What the header says behind a torn magic counts for nothing.
  if (below(2) == 0)
  {
    writeFields(h, anyFitting(r.dataLen));
    nextNumber(h);
  }
}

void numberStep(const Region& r)
{
  ZORBINHeader* h = r.header;
  Format f = anyFitting(r.dataLen, 256);
  const uint64_t last = hostile.lastFrame;
  const uint64_t variant = below(4);
  if (variant == 3)
  {
    f.version += 1 + static_cast<uint32_t>(below(3));
  }
  fillRandom(r.data, dataBytes(f, r.dataLen));
  writeFields(h, f);
  switch (variant)
  {
  case 0:
    setNumber(h, last + 2 + below(MAX_SKIP));
    break;
  case 1:
    setNumber(h, below(last));
    break;
  case 2:
    // A new format under the old number: nothing to see.
    break;
  default:
    nextNumber(h);
    break;
  }
}

// A stream that has not accounted for its pixels when the region ends: runs
// of length 0 (five zero bytes that consume the stream and no pixel) up to
// the last bytes, which end it exactly at the end, in a literal pixel cut
// short, or in a run marker whose length lies past the end. Up to four
// literal pixels before them put the end where it is wanted.
void rleOverrunStep(const Region& r)
{
  ZORBINHeader* h = r.header;
  Format f = fitting(decodedType(), FRAME_COMP_BLACK_RLE, r.dataLen);
  // More pixels than those literals.
  f.width = f.stride = std::max(f.width, 4u);
  f.height = std::max(f.height, 4u);
  static constexpr size_t tails[] = {0, 1, 2, 3, 4};
  const size_t tail = std::min(pick(tails), r.dataLen);
  const size_t body = r.dataLen - tail;
  size_t literals = 0;
  while ((body - 3 * literals) % 5 != 0 && 3 * (literals + 1) <= body)
  {
    ++literals;
  }
  memset(r.data, 0, body - 3 * literals);
  memset(r.data + body - 3 * literals, 0x11, 3 * literals);
  if (tail < 3)
  {
    memset(r.data + body, 0x11, tail);
  }
  else
  {
    memset(r.data + body, 0, 3);
    memset(r.data + body + 3, 0x11, tail - 3);
  }
  writeFields(h, f);
  nextNumber(h);
}

void garbageStep(const Region& r)
{
  const Format f = anyFitting(r.dataLen, 512);
  fillRandom(r.data, dataBytes(f, r.dataLen));
  writeFields(r.header, f);
  nextNumber(r.header);
}

uint32_t duringDrawStep(const Region& r)
{
  struct Size
  {
    uint32_t width, height;
  };
  static constexpr Size sizes[] = {{640, 480}, {1024, 768}, {1280, 720}, {1920, 1080}};
  ZORBINHeader* h = r.header;
  const Size size = pick(sizes);
  Format f = {hostile.fields[0], anyType(), anyComp(), size.width, size.height, size.width};
  while (producer_frame_bytes(static_cast<FrameType>(f.type), f.width, f.height, f.stride) >
             r.dataLen &&
         f.width > 2)
  {
    f.width = f.stride = f.width / 2 & ~1u;
    f.height = std::max(2u, f.height / 2 & ~1u);
  }
  // One non-zero byte throughout is plain data and a BLACK_RLE stream of
  // literals alike, of exactly the frame's length: a frame that draws.
  memset(r.data, static_cast<int>(1 + below(255)), dataBytes(f, r.dataLen));
  writeFields(h, f);
  nextNumber(h);
  hostile.drawn = *h;
  return static_cast<uint32_t>(below(REWRITE_US));
}
} // namespace

void hostile_init(uint64_t seed)
{
  hostile = Hostile{};
  // xorshift never leaves 0; any seed, 0 included, maps to a state that is
  // not.
  hostile.rng = seed ^ 0x9E3779B97F4A7C15ull;
  if (hostile.rng == 0)
  {
    hostile.rng = 1;
  }
}

uint64_t hostile_next_good()
{
  return hostile.maxFrame + 1;
}

void hostile_note(ZORBINHeader* h)
{
  noteFields(h);
  memcpy(hostile.good, hostile.fields, sizeof(hostile.good));
  const uint64_t n = header_load_frames(h);
  hostile.lastFrame = n;
  hostile.maxFrame = std::max(hostile.maxFrame, n);
}

HostileStep hostile_step(uint8_t* map, size_t mapSize)
{
  const Region r = regionOf(map, mapSize);
  HostileStep step = {static_cast<HostileKind>(below(HOSTILE_KIND_MAX)), 0,
                      static_cast<uint32_t>(below(HOLD_US)), 0};
  ++hostile.steps[step.kind];
  // A torn magic would hide every other harm from the viewer.
  if (step.kind != HOSTILE_MAGIC)
  {
    restoreMagic(r.header);
  }
  switch (step.kind)
  {
  case HOSTILE_TYPE:
    typeStep(r);
    break;
  case HOSTILE_COMP:
    compStep(r);
    break;
  case HOSTILE_SIZE:
    sizeStep(r);
    break;
  case HOSTILE_STRIDE:
    strideStep(r);
    break;
  case HOSTILE_MAGIC:
    magicStep(r);
    step.holdUs = static_cast<uint32_t>(below(MAGIC_HOLD_US));
    break;
  case HOSTILE_NUMBER:
    numberStep(r);
    break;
  case HOSTILE_RLE_OVERRUN:
    rleOverrunStep(r);
    break;
  case HOSTILE_GARBAGE:
    garbageStep(r);
    break;
  case HOSTILE_DURING_DRAW:
  default:
    step.rewriteAfterUs = duringDrawStep(r);
    break;
  }
  if (step.kind <= HOSTILE_STRIDE)
  {
    step.holdUs = static_cast<uint32_t>(MISFIT_HOLD_US + below(MISFIT_HOLD_SPREAD_US));
    step.renumberUs = static_cast<uint32_t>(RENUMBER_US + below(RENUMBER_SPREAD_US));
  }
  noteFields(r.header);
  return step;
}

void hostile_rewrite(uint8_t* map, size_t mapSize)
{
  const Region r = regionOf(map, mapSize);
  ZORBINHeader* h = r.header;
  const ZORBINHeader& drawn = hostile.drawn;
  const uint64_t what = below(3);
  if (what != 1)
  {
    static constexpr uint32_t values[] = {0, 1, 7, 16385, 0x40000000u, 0xFFFFFFFFu};
    const uint32_t value = pick(values);
    // Always another value than the one the viewer may have read.
    auto other = [value](uint32_t now) { return value != now ? value : value ^ 0x80000000u; };
    switch (below(5))
    {
    case 0:
      h->width = other(h->width);
      break;
    case 1:
      h->height = other(h->height);
      break;
    case 2:
      h->stride = other(h->stride);
      break;
    case 3:
      h->frameType = static_cast<FrameType>(other(h->frameType));
      break;
    default:
      h->compType = static_cast<FrameComp>(other(h->compType));
      break;
    }
  }
  if (what != 0)
  {
    // Past a point the viewer may be reading at: for a BLACK_RLE stream,
    // runs of length 0 from there to the end of the region; for plain
    // data, noise.
    const Format f = {drawn.version, drawn.frameType, drawn.compType,
                      drawn.width,   drawn.height,    drawn.stride};
    const size_t len = dataBytes(f, r.dataLen);
    const size_t from = static_cast<size_t>(below(len));
    if (drawn.compType == FRAME_COMP_BLACK_RLE)
    {
      memset(r.data + from, 0, r.dataLen - from);
    }
    else
    {
      fillRandom(r.data + from, len - from);
    }
  }
  noteFields(h);
}

void hostile_renumber(uint8_t* map)
{
  nextNumber(reinterpret_cast<ZORBINHeader*>(map));
}
