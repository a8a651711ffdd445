// The render loop's verdict on each header it reads (step.h).

#include "display/step.h"

#include "display/frame.h"

StepResult stepTake(StepState* s, const ZORBINHeader& frame, StepFormatCheck check)
{
  StepResult r{STEP_IDLE, false, false, 0};
  if (s->seenAny && frame.frames == s->format.frames)
  {
    return r;
  }
  s->seenAny = true;
  // A format that is refused is taken all the same, so its frames cost
  // nothing until it changes. An unknown type or compression is such a
  // format too: were its number not taken, the loop would find the same frame
  // new on every pass and never idle.
  if (!s->formatTaken || !areFormatsSame(s->format, frame))
  {
    s->formatTaken = true;
    s->drawable = check.take(check.ctx, frame);
    s->format = frame;
    r.newFormat = true;
  }
  r.skipped = frame.frames != s->format.frames + 1;
  r.advance = frame.frames - s->format.frames;
  s->format.frames = frame.frames;
  r.action = s->drawable ? STEP_DRAW : STEP_REFUSED;
  return r;
}

void stepNewRegion(StepState* s)
{
  s->seenAny = false;
  s->formatTaken = false;
}
