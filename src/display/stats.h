#pragma once
// The stats overlay's figures: what the render loop measures for each frame
// it draws, summed up once a second into the lines and the plot of the
// overlay (display/overlay.h). Render thread only; nothing here is touched
// while the overlay is hidden.

#include <cstddef>
#include <cstdint>

#include "ZORBINHeader.h"
#include "display/draw.h"

// The frames of one second, as the overlay shows them.
struct StatsSecond
{
  uint32_t frames = 0;       // drawn
  uint64_t dropped = 0;      // frame numbers skipped
  uint32_t latencyP50Us = 0; // from seeing a frame's number to its acknowledgement
  uint32_t latencyP99Us = 0;
  uint32_t copyUs = 0; // mean per frame of each step of the draw (draw.h)
  uint32_t uploadUs = 0;
  uint32_t presentUs = 0;
  uint32_t frameType = 0; // of the last frame drawn
  uint32_t compType = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The overlay's lines for `s`, '\n' between them, into buf. Pure.
void statsLines(const StatsSecond& s, char* buf, size_t len);

// The `pct` percentile (nearest rank, 1..100) of `values[0..count)`, which
// it sorts in place; 0 for none. Pure.
uint32_t statsPercentile(uint32_t* values, size_t count, unsigned pct);

// One frame drawn: its number was seen at seenTicks and acknowledged at
// ackTicks (SDL's performance counter), its draw took drawTicks, in the
// format of `frame`, with the steps of `times` (all 0 on a draw path that
// does not time its steps).
void statsDrawn(const ZORBINHeader& frame, uint64_t seenTicks, uint64_t ackTicks,
                uint64_t drawTicks, const DrawTimes& times);
// `n` frame numbers skipped.
void statsDropped(uint64_t n);
// Once a second (nowMs from SDL_GetTicks64) hands the second's figures and
// the last seconds' frame times to the overlay and starts afresh; true when
// it did. Called on every pass while the overlay is shown.
bool statsTick(uint64_t nowMs);
// Forgets what was measured, as when the overlay is switched on again.
void statsReset(uint64_t nowMs);
