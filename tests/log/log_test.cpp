// The log line's exact format, levels, function names, a message's own
// newline, an overlong message, and whole lines from many threads.

#include "log.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
void logsTwoLines()
{
  LOG_ERROR("socket connect failed");
  LOG_PROTO("Protocol : %ld", 0L);
}
} // namespace

TEST(Log, LineFormatIsExact)
{
  LogCapture cap;
  unsigned line = __LINE__ + 1;
  LOG_INFO("RAM Size : %ld", 16777216L);
  char expected[256];
  snprintf(expected, sizeof(expected), "[I] %-30s : %-5u | RAM Size : 16777216\n", "TestBody",
           line);
  EXPECT_EQ(cap.text(), expected);
}

TEST(Log, LevelsAndFunctionNames)
{
  LogCapture cap;
  logsTwoLines();
  LOG_WARN("w");
  LOG_FIXME("f");
  EXPECT_EQ(cap.chain(), (std::vector<std::string>{"E logsTwoLines: socket connect failed",
                                                   "P logsTwoLines: Protocol : 0", "W TestBody: w",
                                                   "F TestBody: f"}));
}

TEST(Log, OwnNewlineIsFollowedByAnEmptyLine)
{
  LogCapture cap;
  LOG_ERROR("lost connetion to server\n");
  std::string t = cap.text();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t.substr(t.size() - 26), "lost connetion to server\n\n");
}

TEST(Log, OverlongMessageStillEndsTheLine)
{
  LogCapture cap;
  std::string big(5000, 'x');
  LOG_INFO("%s", big.c_str());
  LOG_INFO("next");
  std::vector<LogLine> lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].msg, "next");
}

TEST(Log, ThreadsNeverInterleaveLines)
{
  LogCapture cap;
  constexpr int threads = 4, each = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
  {
    ts.emplace_back(
        [t]
        {
          for (int i = 0; i < each; ++i)
          {
            LOG_INFO("thread %d line %d %s", t, i, "padding-padding-padding-padding");
          }
        });
  }
  for (auto& t : ts)
  {
    t.join();
  }
  std::vector<LogLine> lines = cap.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * each));
  for (const LogLine& l : lines)
  {
    EXPECT_NE(l.msg.find("padding-padding-padding-padding"), std::string::npos) << l.msg;
  }
}
