// The stats overlay's figures: the percentiles and the lines the overlay
// shows, from a second of measured frames.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <string>
#include <vector>

#include "display/overlay.h"
#include "display/stats.h"

namespace
{

TEST(StatsPercentile, NearestRank)
{
  struct Case
  {
    std::vector<uint32_t> values;
    unsigned pct;
    uint32_t want;
  };
  std::vector<uint32_t> hundred;
  for (uint32_t i = 100; i >= 1; --i)
  {
    hundred.push_back(i); // unsorted on purpose
  }
  const Case cases[] = {
      {{}, 50, 0},           {{7}, 50, 7},          {{7}, 99, 7},
      {{3, 1, 2}, 50, 2},    {{1, 2, 3, 4}, 50, 2}, // the lower middle: half are at or below it
      {{1, 2, 3, 4}, 99, 4}, {hundred, 50, 50},     {hundred, 99, 99},
      {hundred, 100, 100},   {hundred, 1, 1},
  };
  for (const Case& c : cases)
  {
    std::vector<uint32_t> v = c.values;
    EXPECT_EQ(statsPercentile(v.data(), v.size(), c.pct), c.want)
        << c.values.size() << " values, p" << c.pct;
  }
}

TEST(StatsLines, TellEveryFigure)
{
  const StatsSecond s{.frames = 59,
                      .dropped = 2,
                      .latencyP50Us = 1450,
                      .latencyP99Us = 12049,
                      .copyUs = 520,
                      .uploadUs = 1234,
                      .presentUs = 15000,
                      .frameType = FRAME_TYPE_ARGB,
                      .compType = FRAME_COMP_BLACK_RLE,
                      .width = 1920,
                      .height = 1080};
  char buf[512];
  statsLines(s, buf, sizeof(buf));
  EXPECT_STREQ(buf, "59 frames/s, 2 dropped\n"
                    "ack latency 1.4 ms median, 12.0 ms p99\n"
                    "copy 0.52 ms, upload 1.23 ms, present 15.00 ms\n"
                    "ARGB 1920x1080, compression BLACK_RLE");
  // A type or compression the guest made up is shown as such, not indexed.
  const StatsSecond bad{.frameType = 77, .compType = 9};
  statsLines(bad, buf, sizeof(buf));
  EXPECT_NE(std::string(buf).find("? 0x0, compression ?"), std::string::npos) << buf;
}

// A second of frames: counted, their latencies' median and p99 taken, the
// step times averaged, and the lines handed to the overlay once the second
// is over, not before.
TEST(StatsTick, SumsUpOneSecond)
{
  const uint64_t f = SDL_GetPerformanceFrequency();
  statsReset(1000);
  ZORBINHeader h{};
  h.frameType = FRAME_TYPE_RGB;
  h.compType = FRAME_COMP_NONE;
  h.width = 640;
  h.height = 480;
  // 100 frames with latencies of 1..100 ms; each step 1, 2 and 3 ms.
  const DrawTimes t{f / 1000, 2 * f / 1000, 3 * f / 1000};
  for (uint64_t i = 1; i <= 100; ++i)
  {
    statsDrawn(h, 0, i * f / 1000, 6 * f / 1000, t);
  }
  statsDropped(4);
  EXPECT_FALSE(statsTick(1999));
  overlayShowStats(true);
  ASSERT_TRUE(statsTick(2000));
  overlayShowStats(false);
  // What the overlay got is what statsLines gives for those figures.
  const StatsSecond want{.frames = 100,
                         .dropped = 4,
                         .latencyP50Us = 50000,
                         .latencyP99Us = 99000,
                         .copyUs = 1000,
                         .uploadUs = 2000,
                         .presentUs = 3000,
                         .frameType = FRAME_TYPE_RGB,
                         .compType = FRAME_COMP_NONE,
                         .width = 640,
                         .height = 480};
  char expect[512];
  statsLines(want, expect, sizeof(expect));
  char got[512];
  EXPECT_EQ(overlayStats(got, sizeof(got)), 100u); // a plot point per frame
  EXPECT_STREQ(got, expect);

  // The next second starts empty but keeps the format.
  EXPECT_FALSE(statsTick(2500));
  ASSERT_TRUE(statsTick(3000));
  const StatsSecond empty{.frameType = FRAME_TYPE_RGB, .width = 640, .height = 480};
  statsLines(empty, expect, sizeof(expect));
  overlayStats(got, sizeof(got));
  EXPECT_STREQ(got, expect);
}

} // namespace
