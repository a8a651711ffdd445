// The stats overlay's figures: per-frame measures summed up once a second.

#include "display/stats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <SDL2/SDL.h>

#include "display/overlay.h"

namespace
{

// Frames measured in one second at most; beyond that the latencies of the
// rest are not kept (a producer faster than this is not what the figures
// are for) but the frames are still counted.
constexpr size_t SECOND_FRAMES_MAX = 2000;

const char* const TYPE_NAMES[] = {"INVALID", "ARGB", "RGB", "YUV420P", "ARGB10", "XOR"};
static_assert(sizeof(TYPE_NAMES) / sizeof(TYPE_NAMES[0]) == FRAME_TYPE_MAX);
const char* const COMP_NAMES[] = {"none", "BLACK_RLE"};
static_assert(sizeof(COMP_NAMES) / sizeof(COMP_NAMES[0]) == FRAME_COMP_MAX);

struct Stats
{
  uint64_t secondStartMs;
  StatsSecond second;
  uint32_t latencies[SECOND_FRAMES_MAX];
  size_t kept;
  uint64_t copyTicks; // sums over the second
  uint64_t uploadTicks;
  uint64_t presentTicks;
  // The draw time of each frame of the last seconds, oldest first.
  float plot[OVERLAY_PLOT_POINTS];
  unsigned plotCount;
};

Stats stats;

uint32_t ticksToUs(uint64_t ticks)
{
  const uint64_t us = ticks * 1000000 / SDL_GetPerformanceFrequency();
  return us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
}

} // namespace

uint32_t statsPercentile(uint32_t* values, size_t count, unsigned pct)
{
  if (count == 0)
  {
    return 0;
  }
  std::sort(values, values + count);
  // Nearest rank: the smallest value with at least pct% at or below it.
  size_t rank = (static_cast<size_t>(pct) * count + 99) / 100;
  rank = rank == 0 ? 1 : rank > count ? count : rank;
  return values[rank - 1];
}

void statsLines(const StatsSecond& s, char* buf, size_t len)
{
  const char* type = s.frameType < FRAME_TYPE_MAX ? TYPE_NAMES[s.frameType] : "?";
  const char* comp = s.compType < FRAME_COMP_MAX ? COMP_NAMES[s.compType] : "?";
  snprintf(buf, len,
           "%u frames/s, %lu dropped\n"
           "ack latency %.1f ms median, %.1f ms p99\n"
           "copy %.2f ms, upload %.2f ms, present %.2f ms\n"
           "%s %ux%u, compression %s",
           s.frames, static_cast<unsigned long>(s.dropped), s.latencyP50Us / 1000.0,
           s.latencyP99Us / 1000.0, s.copyUs / 1000.0, s.uploadUs / 1000.0, s.presentUs / 1000.0,
           type, s.width, s.height, comp);
}

void statsDrawn(const ZORBINHeader& frame, uint64_t seenTicks, uint64_t ackTicks,
                uint64_t drawTicks, const DrawTimes& times)
{
  ++stats.second.frames;
  if (stats.kept < SECOND_FRAMES_MAX)
  {
    stats.latencies[stats.kept++] = ticksToUs(ackTicks - seenTicks);
  }
  stats.copyTicks += times.copy;
  stats.uploadTicks += times.upload;
  stats.presentTicks += times.present;
  stats.second.frameType = frame.frameType;
  stats.second.compType = frame.compType;
  stats.second.width = frame.width;
  stats.second.height = frame.height;
  const float ms = ticksToUs(drawTicks) / 1000.0f;
  if (stats.plotCount == OVERLAY_PLOT_POINTS)
  {
    memmove(stats.plot, stats.plot + 1, (OVERLAY_PLOT_POINTS - 1) * sizeof(float));
    --stats.plotCount;
  }
  stats.plot[stats.plotCount++] = ms;
}

void statsDropped(uint64_t n)
{
  stats.second.dropped += n;
}

bool statsTick(uint64_t nowMs)
{
  if (nowMs - stats.secondStartMs < 1000)
  {
    return false;
  }
  StatsSecond& s = stats.second;
  s.latencyP99Us = statsPercentile(stats.latencies, stats.kept, 99);
  s.latencyP50Us = statsPercentile(stats.latencies, stats.kept, 50);
  if (s.frames > 0)
  {
    s.copyUs = ticksToUs(stats.copyTicks / s.frames);
    s.uploadUs = ticksToUs(stats.uploadTicks / s.frames);
    s.presentUs = ticksToUs(stats.presentTicks / s.frames);
  }
  char lines[512];
  statsLines(s, lines, sizeof(lines));
  overlaySetStats(lines, stats.plot, stats.plotCount);
  // The format stays until another frame tells a new one.
  stats.second = StatsSecond{
      .frameType = s.frameType, .compType = s.compType, .width = s.width, .height = s.height};
  stats.kept = 0;
  stats.copyTicks = stats.uploadTicks = stats.presentTicks = 0;
  stats.secondStartMs = nowMs;
  return true;
}

void statsReset(uint64_t nowMs)
{
  const StatsSecond format{.frameType = stats.second.frameType,
                           .compType = stats.second.compType,
                           .width = stats.second.width,
                           .height = stats.second.height};
  stats = Stats{};
  stats.second = format;
  stats.secondStartMs = nowMs;
}
