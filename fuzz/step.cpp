// The render loop's verdict on each header (stepTake) driven as the loop
// drives it: headers made from the input, each held for one to eight passes,
// a new region now and then, and a format check that accepts or refuses as
// the input says. Fails when a new number is not taken, when a header that
// stays is taken on more than one pass (the loop, which pauses only when
// there is nothing new, would spin), when a format is checked other than
// once per change, when a frame is drawn in a refused format or refused in
// an accepted one, or when the "dropped" count misses a step.
//
// Input: records of four bytes. The first: bits 0-2 how the number moves
// (kept, +1, a jump ahead, a step back, a high value, 0, the largest), bit 3
// a new region before the header, bit 4 the format check's answer, bits 5-7
// the passes the header is held for, less one. The second: which of type,
// compression, width, height, version and stride change, to values from the
// third and fourth.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "display/step.h"

namespace
{

// What the target knows of the run, apart from the state under test.
struct Run
{
  bool checkedAny;      // a format was checked since the region was attached
  ZORBINHeader checked; // the last format checked
  bool accepted;        // and the check's answer
  bool answer;          // what the next check answers
  int checks;           // checks during the current step
  bool takenAny;        // a number was taken since the region was attached
  uint64_t taken;       // the last number taken
};

bool checkFormat(void* ctx, const ZORBINHeader& format)
{
  Run* run = static_cast<Run*>(ctx);
  run->checks += 1;
  run->checkedAny = true;
  run->checked = format;
  run->accepted = run->answer;
  return run->answer;
}

// The five fields that make a format; the others (stride, the number, the
// magic) change no texture.
bool sameFormat(const ZORBINHeader& a, const ZORBINHeader& b)
{
  return a.version == b.version && a.frameType == b.frameType && a.compType == b.compType &&
         a.width == b.width && a.height == b.height;
}

uint64_t nextNumber(uint64_t frames, uint8_t how, uint8_t a, uint8_t b)
{
  switch (how & 7)
  {
  case 0:
    return frames;
  case 1:
    return frames + 1;
  case 2:
    return frames + 2 + a;
  case 3:
    return frames - 1 - a;
  case 4:
    return static_cast<uint64_t>(a) << 56 | static_cast<uint64_t>(b) << 8;
  case 5:
    return 0;
  case 6:
    return UINT64_MAX;
  default:
    return frames + 1 + (static_cast<uint64_t>(a) << 32);
  }
}

void changeFormat(ZORBINHeader* h, uint8_t which, uint8_t a, uint8_t b)
{
  if (which & 1)
  {
    h->frameType = static_cast<FrameType>(a % 8); // 0, 6 and 7 are no type
  }
  if (which & 2)
  {
    h->compType = static_cast<FrameComp>(b % 4); // 2 and 3 are no compression
  }
  if (which & 4)
  {
    h->width = a * 16u;
  }
  if (which & 8)
  {
    h->height = b * 8u;
  }
  if (which & 16)
  {
    h->version += 1;
  }
  if (which & 32)
  {
    h->stride = a + b * 256u;
  }
}

// One pass over `frame`, checked. Returns whether the loop goes on without
// a pause: it pauses exactly when the verdict is to idle.
bool onePass(StepState* s, Run* run, const ZORBINHeader& frame, bool* regionNew)
{
  const bool isNew = !run->takenAny || *regionNew || frame.frames != run->taken;
  const bool mustCheck = !run->checkedAny || !sameFormat(run->checked, frame);
  run->checks = 0;
  const StepResult r = stepTake(s, frame, StepFormatCheck{checkFormat, run});

  if (!isNew)
  {
    if (run->checks != 0)
    {
      fuzzFail("a format was checked on a pass with no new number");
    }
    return r.action != STEP_IDLE;
  }
  if (r.action == STEP_IDLE || s->format.frames != frame.frames)
  {
    fuzzFail("a new number was not taken");
  }
  if (run->checks != (mustCheck ? 1 : 0) || r.newFormat != (run->checks == 1))
  {
    fuzzFail(mustCheck ? "a new format was not checked once"
                       : "a format was checked again while it stayed");
  }
  if ((r.action == STEP_DRAW) != run->accepted)
  {
    fuzzFail(run->accepted ? "a frame of an accepted format was refused"
                           : "a frame of a refused format was drawn");
  }
  // A new format's number stands as taken: its "dropped" line counts 0.
  const uint64_t advance = r.newFormat || !run->takenAny ? 0 : frame.frames - run->taken;
  const bool skipped = r.newFormat || !run->takenAny || advance != 1;
  if (r.skipped != skipped || (skipped && r.advance != advance))
  {
    fuzzFail(("the dropped count took " + std::to_string(r.advance) + " for a step of " +
              std::to_string(advance))
                 .c_str());
  }
  run->takenAny = true;
  run->taken = frame.frames;
  *regionNew = false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  StepState s{};
  Run run{};
  ZORBINHeader frame{};
  frame.frameType = FRAME_TYPE_RGB;
  frame.width = 64;
  frame.height = 48;
  frame.stride = 64;
  bool regionNew = true;
  int unpaused = 0; // passes without a pause since the number last changed
  for (size_t at = 0; at + 4 <= size; at += 4)
  {
    const uint8_t op = data[at];
    const uint8_t a = data[at + 2];
    const uint8_t b = data[at + 3];
    if (op & 8)
    {
      stepNewRegion(&s);
      regionNew = true;
      run.checkedAny = false;
      run.takenAny = false;
    }
    run.answer = (op & 16) != 0;
    frame.frames = nextNumber(frame.frames, op, a, b);
    changeFormat(&frame, data[at + 1], a, b);

    // The idle accounting: the loop pauses on every pass that takes
    // nothing, so a number may cost one pass that does not pause (the one
    // that takes it), never more, however long it stays.
    const int passes = 1 + (op >> 5);
    for (int i = 0; i < passes; ++i)
    {
      const uint64_t before = run.taken;
      const bool wasTaken = run.takenAny && !regionNew;
      if (!onePass(&s, &run, frame, &regionNew))
      {
        continue;
      }
      unpaused = wasTaken && before == frame.frames ? unpaused + 1 : 1;
      if (unpaused > 1)
      {
        fuzzFail(("frame " + std::to_string(frame.frames) + " went on without a pause on " +
                  std::to_string(unpaused) + " passes: the loop would spin")
                     .c_str());
      }
    }
  }
  return 0;
}
