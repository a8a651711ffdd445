// The producer's misbehaving guest in-process, on a region of exactly its
// size (AddressSanitizer would report any write past it): every kind of step
// does the harm it is named for, good frames are always new to the viewer,
// the header changes a viewer may log are all counted, and a seed gives the
// same writes every time.

#include "frames.h"
#include "hostile.h"

#include "ZORBINHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace
{
constexpr size_t REGION = 1 << 20;
constexpr size_t AREA = REGION - ZORBIN_HEADER_SIZE;
// The longest side a texture of the viewer takes.
constexpr uint32_t MAX_SIDE = 16384;

struct Region
{
  std::vector<uint8_t> bytes = std::vector<uint8_t>(REGION);
  ZORBINHeader* header() { return reinterpret_cast<ZORBINHeader*>(bytes.data()); }
  const uint8_t* data() { return bytes.data() + ZORBIN_HEADER_SIZE; }
};

uint32_t decodedBytesPerPixel(uint32_t type)
{
  return type == FRAME_TYPE_ARGB ? 4 : type == FRAME_TYPE_RGB || type == FRAME_TYPE_XOR ? 3 : 0;
}

// Plain bytes the header's frame takes; 0 when it has no layout.
uint64_t plainBytes(const ZORBINHeader& h)
{
  if (h.frameType == FRAME_TYPE_INVALID || h.frameType >= FRAME_TYPE_MAX)
  {
    return 0;
  }
  return producer_frame_bytes(h.frameType, h.width, h.height, h.stride);
}

// A frame a careful viewer draws: whole magic, known type and compression,
// the stride the type wants, and plain data inside the region.
bool drawable(const ZORBINHeader& h)
{
  const uint64_t bytes = plainBytes(h);
  return header_has_magic(&h) && h.compType < FRAME_COMP_MAX && bytes != 0 && bytes <= AREA &&
         (h.frameType == FRAME_TYPE_ARGB10 || h.stride == h.width);
}

// Decodes the BLACK_RLE stream of a `len`-byte frame as a viewer that stops
// at the end of the region must: true when the stream accounts for every
// pixel first, false when it runs into the end.
bool rleEndsInside(const uint8_t* src, uint64_t len)
{
  const uint64_t pixels = len / 3;
  uint64_t i = 0;
  size_t at = 0;
  while (i < pixels)
  {
    if (AREA - at < 3)
    {
      return false;
    }
    if (src[at] == 0 && src[at + 1] == 0 && src[at + 2] == 0)
    {
      if (AREA - at < 5)
      {
        return false;
      }
      i += src[at + 3] | src[at + 4] << 8;
      at += 5;
    }
    else
    {
      ++i;
      at += 3;
    }
  }
  return true;
}

uint64_t decodedBytes(const ZORBINHeader& h)
{
  return uint64_t{h.stride} * h.height * decodedBytesPerPixel(h.frameType);
}

// What a step of `kind` must have left, given the header before it; "" when
// it did.
std::string harmMissing(HostileKind kind, Region& r, const ZORBINHeader& before)
{
  const ZORBINHeader& h = *r.header();
  const uint64_t frames = header_load_frames(r.header());
  const bool magic = header_has_magic(&h);
  const bool next = frames == before.frames + 1;
  const bool hugeSide = h.width == 0 || h.height == 0 || h.width > MAX_SIDE || h.height > MAX_SIDE;
  switch (kind)
  {
  case HOSTILE_TYPE:
    return magic && next && (h.frameType == 0 || h.frameType >= FRAME_TYPE_MAX) ? ""
                                                                                : "a known type";
  case HOSTILE_COMP:
    return magic && next && h.frameType < FRAME_TYPE_MAX && h.frameType != 0 &&
                   h.compType >= FRAME_COMP_MAX
               ? ""
               : "a known compression";
  case HOSTILE_SIZE:
    return magic && next &&
                   (hugeSide ||
                    (h.compType == FRAME_COMP_NONE && (plainBytes(h) == 0 || plainBytes(h) > AREA)))
               ? ""
               : "a size that fits";
  case HOSTILE_STRIDE:
  {
    const bool unsuited = h.frameType == FRAME_TYPE_ARGB10
                              ? h.stride < h.width || plainBytes(h) > AREA
                              : h.stride != h.width;
    return magic && next && !hugeSide && unsuited ? "" : "a stride that suits";
  }
  case HOSTILE_MAGIC:
    return !magic ? "" : "the magic whole";
  case HOSTILE_NUMBER:
    return drawable(h) && (!next || h.version != before.version)
               ? ""
               : (drawable(h) ? "the next number and version" : "a frame that misfits");
  case HOSTILE_RLE_OVERRUN:
    return magic && next && decodedBytesPerPixel(h.frameType) != 0 &&
                   h.compType == FRAME_COMP_BLACK_RLE && h.width <= MAX_SIDE &&
                   h.height <= MAX_SIDE && !rleEndsInside(r.data(), decodedBytes(h))
               ? ""
               : "a stream that ends inside";
  case HOSTILE_GARBAGE:
    return drawable(h) && next ? "" : "a frame that misfits";
  case HOSTILE_DURING_DRAW:
  {
    const bool whole = h.compType != FRAME_COMP_BLACK_RLE ||
                       decodedBytesPerPixel(h.frameType) == 0 ||
                       rleEndsInside(r.data(), decodedBytes(h));
    return drawable(h) && next && whole ? "" : "a frame that draws, before the rewrite";
  }
  case HOSTILE_KIND_MAX:
    break;
  }
  return "a kind that does not exist";
}

// Many steps, each checked for the harm of its kind, a good frame every ten
// as the producer writes them; the numbers of the good frames and the count
// of header changes checked on the way.
TEST(Hostile, EveryStepDoesTheHarmItIsNamedFor)
{
  Region r;
  hostile_init(2024);
  uint64_t seen[HOSTILE_KIND_MAX] = {};
  uint64_t highest = 0;
  uint64_t changes = 0;
  uint32_t fields[6] = {};
  auto countChange = [&]
  {
    const ZORBINHeader& h = *r.header();
    const uint32_t now[6] = {h.version, h.frameType, h.compType, h.width, h.height, h.stride};
    if (memcmp(now, fields, sizeof(now)) != 0)
    {
      ++changes;
      memcpy(fields, now, sizeof(now));
    }
    highest = std::max(highest, header_load_frames(r.header()));
  };

  for (int i = 0; i < 3000; ++i)
  {
    if (i % 10 == 0)
    {
      const uint64_t good = hostile_next_good();
      ASSERT_GT(good, highest) << "step " << i;
      ZORBINHeader* h = r.header();
      memcpy(h->magic, ZORBIN_MAGIC, sizeof(ZORBIN_MAGIC));
      h->version = 1;
      h->frameType = FRAME_TYPE_RGB;
      h->compType = FRAME_COMP_NONE;
      h->width = h->stride = 64 + i % 3;
      h->height = 48;
      header_store_frames(h, good);
      hostile_note(h);
      countChange();
    }
    const ZORBINHeader before = *r.header();
    const HostileStep step = hostile_step(r.bytes.data(), r.bytes.size());
    ASSERT_LT(step.kind, HOSTILE_KIND_MAX);
    ++seen[step.kind];
    EXPECT_EQ(harmMissing(step.kind, r, before), "")
        << HOSTILE_KIND_NAMES[step.kind] << " step " << i;
    countChange();
    if (step.renumberUs != 0)
    {
      // The same misfit in the next frame.
      const ZORBINHeader held = *r.header();
      hostile_renumber(r.bytes.data());
      EXPECT_EQ(harmMissing(step.kind, r, held), "")
          << HOSTILE_KIND_NAMES[step.kind] << " renumbered, step " << i;
      countChange();
    }
    if (step.kind == HOSTILE_DURING_DRAW)
    {
      Region drawn = r;
      hostile_rewrite(r.bytes.data(), r.bytes.size());
      EXPECT_EQ(header_load_frames(r.header()), header_load_frames(drawn.header()))
          << "a rewrite gave a new number, step " << i;
      EXPECT_TRUE(r.bytes != drawn.bytes) << "the rewrite changed nothing, step " << i;
      countChange();
    }
    EXPECT_LT(highest, uint64_t{1} << 62);
  }
  EXPECT_EQ(hostile.changes, changes);
  uint64_t total = 0;
  for (size_t k = 0; k < HOSTILE_KIND_MAX; ++k)
  {
    EXPECT_GT(seen[k], 150u) << HOSTILE_KIND_NAMES[k];
    EXPECT_EQ(hostile.steps[k], seen[k]) << HOSTILE_KIND_NAMES[k];
    total += seen[k];
  }
  EXPECT_EQ(total, 3000u);
}

// A soak run can be repeated from its seed: the region after every step is
// the same byte for byte, and another seed writes otherwise.
TEST(Hostile, TheSameSeedWritesTheSame)
{
  auto run = [](uint64_t seed)
  {
    Region r;
    std::vector<size_t> after;
    hostile_init(seed);
    for (int i = 0; i < 300; ++i)
    {
      if (hostile_step(r.bytes.data(), r.bytes.size()).kind == HOSTILE_DURING_DRAW)
      {
        hostile_rewrite(r.bytes.data(), r.bytes.size());
      }
      after.push_back(std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size())));
    }
    return after;
  };
  const auto first = run(7);
  const auto again = run(7);
  ASSERT_EQ(first.size(), again.size());
  for (size_t i = 0; i < first.size(); ++i)
  {
    ASSERT_EQ(first[i], again[i]) << "step " << i;
  }
  EXPECT_NE(run(8), first);
  // Seed 0 is a seed like any other.
  EXPECT_NE(run(0), first);
  EXPECT_NE(run(0), run(8));
}
} // namespace
