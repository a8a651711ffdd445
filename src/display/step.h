#pragma once
// What one pass of the render loop does with the header it read: idle on a
// number it took before, or take a new one and refuse or draw it. Pure: no
// SDL, no region, no log; render.cpp carries the verdict out, and the fuzz
// target drives it with headers of its own. Any thread, on a record of its own.

#include <cstdint>

#include "ZORBINHeader.h"

enum StepAction
{
  STEP_IDLE,    // the number was taken before: the loop sleeps until its next look
  STEP_REFUSED, // a new number, taken, in a format with no texture: nothing is drawn,
                // and the next look at the same header idles
  STEP_DRAW,    // a new number, taken, in a format with a texture: drawn unless the
                // frame itself does not fit it
};

// The loop's memory of the frames it took. Zero at first: the first header
// found is taken whatever its number (stepNewRegion does the same later).
struct StepState
{
  bool seenAny;        // a header was taken since the region was attached
  bool formatTaken;    // `format` holds a format, drawn or refused
  bool drawable;       // that format got a texture
  ZORBINHeader format; // the last format taken; its `frames` is the last number taken
};

// Asked once for every format that differs from the one taken, before the
// frame's number is taken: makes what frames of it are drawn with and says
// whether they can be (false for a format that is refused, logged there).
struct StepFormatCheck
{
  bool (*take)(void* ctx, const ZORBINHeader& format);
  void* ctx;
};

struct StepResult
{
  StepAction action;
  bool newFormat;   // the format check ran
  bool skipped;     // the number is not the one after the last taken: numbers went unseen
  uint64_t advance; // the number less the last taken, modulo 2^64, as the "dropped" count
                    // takes it: 0 for a new format, whose number stands as taken
};

// One pass's verdict on `frame`, the header as read this pass, and the state
// it leaves: every number that is new, or the first after a new region, is
// taken whatever its format; only a format that differs from the taken one
// is checked (areFormatsSame).
StepResult stepTake(StepState* s, const ZORBINHeader& frame, StepFormatCheck check);

// A new region: its first header is taken whatever its number, and its
// format is checked afresh.
void stepNewRegion(StepState* s);
