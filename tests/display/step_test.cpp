// The render loop's verdict on each header it reads, pass by pass: which
// numbers are taken, when the loop idles, when a format is checked (and so
// logged, when refused) and what the "dropped" count is told.

#include <gtest/gtest.h>

#include "display/step.h"

#include <cstdint>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t TOO_WIDE = 20000;
constexpr uint64_t LAST = UINT64_MAX;

// One look at the header: what the guest wrote, then what the pass must do.
struct Pass
{
  uint64_t frames;
  uint32_t frameType;
  uint32_t compType;
  uint32_t width;
  uint32_t stride;
  bool newRegion; // the loop attached a new region before this look
  StepAction action;
  bool checked; // the format check ran: the loop made a texture or logged a refusal
  bool skipped;
  uint64_t advance;
};

struct Case
{
  const char* name;
  std::vector<Pass> passes;
};

constexpr uint32_t ARGB = FRAME_TYPE_ARGB;
constexpr uint32_t XOR = FRAME_TYPE_XOR;
constexpr uint32_t NONE = FRAME_COMP_NONE;
constexpr uint32_t RLE = FRAME_COMP_BLACK_RLE;

// Passes that differ only in what matters to the case.
Pass take(uint64_t frames, uint32_t type, uint32_t comp, StepAction action, bool checked,
          bool skipped, uint64_t advance)
{
  return {frames, type, comp, 640, 640, false, action, checked, skipped, advance};
}
Pass idle(uint64_t frames, uint32_t type = ARGB, uint32_t comp = NONE)
{
  return {frames, type, comp, 640, 640, false, STEP_IDLE, false, false, 0};
}
Pass drawNext(uint64_t frames, uint32_t type = ARGB, uint32_t comp = NONE)
{
  return take(frames, type, comp, STEP_DRAW, false, false, 1);
}
// The first frame of a format: checked, drawn, its number standing as taken.
Pass drawNew(uint64_t frames, uint32_t type = ARGB, uint32_t comp = NONE)
{
  return take(frames, type, comp, STEP_DRAW, true, true, 0);
}
Pass refuseNew(uint64_t frames, uint32_t type, uint32_t comp)
{
  return take(frames, type, comp, STEP_REFUSED, true, true, 0);
}
Pass withWidth(Pass p, uint32_t width, uint32_t stride)
{
  p.width = width;
  p.stride = stride;
  return p;
}
Pass afterNewRegion(Pass p)
{
  p.newRegion = true;
  return p;
}

const std::vector<Case> CASES = {
    {"an unknown type takes its number once and then idles",
     {refuseNew(5, FRAME_TYPE_INVALID, NONE), idle(5, FRAME_TYPE_INVALID),
      idle(5, FRAME_TYPE_INVALID), take(6, FRAME_TYPE_INVALID, NONE, STEP_REFUSED, false, false, 1),
      idle(6, FRAME_TYPE_INVALID)}},
    {"a type beyond the known ones, the same", {refuseNew(5, 99, NONE), idle(5, 99), idle(5, 99)}},
    {"an unknown compression, the same",
     {refuseNew(5, ARGB, 7), idle(5, ARGB, 7), idle(5, ARGB, 7)}},
    {"a refused format is checked once per change, not per frame",
     {refuseNew(1, 99, NONE), take(2, 99, NONE, STEP_REFUSED, false, false, 1),
      take(4, 99, NONE, STEP_REFUSED, false, true, 2), refuseNew(5, ARGB, 7),
      take(6, ARGB, 7, STEP_REFUSED, false, false, 1), drawNew(7)}},
    {"a known format the check refuses (too wide) idles the same way",
     {withWidth(refuseNew(3, ARGB, NONE), TOO_WIDE, TOO_WIDE),
      withWidth(idle(3), TOO_WIDE, TOO_WIDE), drawNew(4)}},
    // A guest writes the format before the number: a look in between sees
    // the new format under the old number and must leave it for the next.
    {"a number seen before idles even when the format changed under it",
     {drawNew(3), idle(3, XOR), drawNew(4, XOR)}},
    {"good frames: drawn, a number seen before idles",
     {drawNew(1), idle(1), drawNext(2), idle(2), idle(2), drawNext(3)}},
    {"the first header is taken whatever its number", {drawNew(0), idle(0), drawNext(1)}},
    {"skipped numbers go to the dropped count by the step",
     {drawNew(10), take(13, ARGB, NONE, STEP_DRAW, false, true, 3),
      take(254, ARGB, NONE, STEP_DRAW, false, true, 241), drawNext(255)}},
    {"a number that goes back or wraps is new, counted modulo 2^64",
     {drawNew(LAST - 1), drawNext(LAST), take(0, ARGB, NONE, STEP_DRAW, false, false, 1),
      take(LAST, ARGB, NONE, STEP_DRAW, false, true, LAST)}},
    {"the stride is no part of the format: no new texture for it",
     {drawNew(1), withWidth(drawNext(2), 640, 700), withWidth(idle(2), 640, 700)}},
    {"every other field of the format is",
     {drawNew(1), drawNew(2, XOR), drawNew(3, XOR, RLE),
      withWidth(drawNew(4, XOR, RLE), 320, 320)}},
    {"a refused format followed by a good one draws it",
     {refuseNew(1, FRAME_TYPE_INVALID, NONE), idle(1, FRAME_TYPE_INVALID), drawNew(2),
      drawNext(3)}},
    {"a new region takes its first header whatever its number and checks its format afresh",
     {drawNew(7), idle(7), afterNewRegion(drawNew(7)), idle(7), drawNext(8)}},
    // A type-0 frame whose other fields equal the last format's is still a
    // format of its own, refused, in a new region too.
    {"a new region's unknown type is refused even where the other fields match",
     {drawNew(7), afterNewRegion(refuseNew(7, FRAME_TYPE_INVALID, NONE)),
      idle(7, FRAME_TYPE_INVALID)}},
};

// The loop's check, as far as a step sees it: unknown types and
// compressions are refused, so is a frame wider than any texture; it counts
// how often it ran, which is how often the loop made a texture or logged.
struct Check
{
  int runs = 0;

  static bool take(void* ctx, const ZORBINHeader& format)
  {
    static_cast<Check*>(ctx)->runs++;
    return format.frameType > FRAME_TYPE_INVALID && format.frameType < FRAME_TYPE_MAX &&
           format.compType < FRAME_COMP_MAX && format.width < TOO_WIDE;
  }
};

ZORBINHeader headerOf(const Pass& p)
{
  ZORBINHeader h{};
  h.version = 1;
  h.frameType = static_cast<FrameType>(p.frameType);
  h.compType = static_cast<FrameComp>(p.compType);
  h.width = p.width;
  h.height = 480;
  h.stride = p.stride;
  h.frames = p.frames;
  return h;
}

TEST(StepTake, EachPassOfTheTable)
{
  for (const Case& c : CASES)
  {
    StepState state{};
    Check check;
    for (size_t i = 0; i < c.passes.size(); ++i)
    {
      const Pass& p = c.passes[i];
      SCOPED_TRACE(std::string(c.name) + ", pass " + std::to_string(i + 1));
      if (p.newRegion)
      {
        stepNewRegion(&state);
      }
      const int runsBefore = check.runs;
      const StepResult r = stepTake(&state, headerOf(p), StepFormatCheck{Check::take, &check});
      EXPECT_EQ(r.action, p.action);
      EXPECT_EQ(r.newFormat, p.checked);
      EXPECT_EQ(check.runs - runsBefore, p.checked ? 1 : 0);
      EXPECT_EQ(r.skipped, p.skipped);
      EXPECT_EQ(r.advance, p.advance);
    }
  }
}

} // namespace
