#pragma once
// A misbehaving guest for the frame producer. Between good frames it
// rewrites the shared header and the frame data the way a broken or hostile
// producer could, so that the viewer's defences can be soaked: out-of-range
// types and compressions, sizes that are huge or cannot fit the region,
// strides that do not fit, the magic torn, frame numbers that skip or go
// back, BLACK_RLE streams that run past the end of the region, and frames
// rewritten a moment after their number was set, while the viewer draws.
//
// Deterministic: the same seed and region size give the same writes, step
// for step; only the moments the caller waits for are its own. Every write
// stays inside the region it is given.
//
// State lives in the one global record `hostile`. One thread: the producer's
// main thread, or a test's.

#include "ZORBINHeader.h"

#include <cstddef>
#include <cstdint>

enum HostileKind : uint32_t
{
  HOSTILE_TYPE = 0,        // frameType 0 or past the last type
  HOSTILE_COMP = 1,        // compType past the last compression
  HOSTILE_SIZE = 2,        // a side of 0, a huge one, or a plain frame larger than the region
  HOSTILE_STRIDE = 3,      // a stride that does not suit the width or the region
  HOSTILE_MAGIC = 4,       // the magic torn, the fields changed under it
  HOSTILE_NUMBER = 5,      // a good-looking frame whose number skips, goes back or stays
  HOSTILE_RLE_OVERRUN = 6, // a BLACK_RLE stream that runs to the end of the region and past
  HOSTILE_GARBAGE = 7,     // a format that fits, with random data
  HOSTILE_DURING_DRAW = 8, // a frame that fits, rewritten shortly after its number is set
  HOSTILE_KIND_MAX = 9,
};

// As the producer's report names them.
inline constexpr const char* HOSTILE_KIND_NAMES[HOSTILE_KIND_MAX] = {
    "type", "comp", "size", "stride", "magic", "number", "rle-overrun", "garbage", "during-draw"};

// What a step asks of its caller once it has written: for HOSTILE_DURING_DRAW
// wait rewriteAfterUs and call hostile_rewrite; then hold the header as it
// is for holdUs before anything else is written, but for renumberUs other
// than 0 call hostile_renumber that often meanwhile: the same misfit in
// frame after frame, which a viewer must not log frame after frame.
struct HostileStep
{
  HostileKind kind;
  uint32_t rewriteAfterUs;
  uint32_t holdUs;
  uint32_t renumberUs;
};

struct Hostile
{
  uint64_t rng;       // xorshift64* state, never 0
  uint64_t lastFrame; // the number in `frames` after the last write
  uint64_t maxFrame;  // the highest number written so far
  // Writes that changed any of version, frameType, compType, width, height
  // or stride from the write before: the viewer logs at most once per such
  // change (twice where a texture cannot be made), besides its "dropped"
  // line.
  uint64_t changes;
  uint32_t fields[6]; // those six fields as last written
  uint32_t good[6];   // and as the last good frame had them (all 0 before one)
  uint64_t steps[HOSTILE_KIND_MAX];
  // The frame of a HOSTILE_DURING_DRAW step, for its rewrite.
  ZORBINHeader drawn;
};

extern Hostile hostile;

// Starts afresh from `seed` (any value) with no frame written yet.
void hostile_init(uint64_t seed);

// The number for the next good frame: above every number written so far, so
// the viewer finds it new whatever the steps before left it holding. Numbers
// stay far below 2^63, so this never wraps.
uint64_t hostile_next_good();

// Records a write of the caller's own (a good frame) as the header now
// holds it: its number and its fields, which count as a change as above.
void hostile_note(ZORBINHeader* h);

// One misbehaving write into the region at `map` of `mapSize` bytes (the
// header and at least one byte of frame data). Kinds come in turn at random.
HostileStep hostile_step(uint8_t* map, size_t mapSize);

// The second half of a HOSTILE_DURING_DRAW step: rewrites that frame's
// header fields or its data or both, without a new number.
void hostile_rewrite(uint8_t* map, size_t mapSize);

// The next number for the frame as it stands, nothing else changed.
void hostile_renumber(uint8_t* map);
