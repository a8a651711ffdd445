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

// Text from a peer: whatever it holds, it stands on one line and sets no
// colour, and the escapes cannot be confused with text that looks like one.
TEST(Log, EscapeKeepsPeerTextOnOneLine)
{
  struct Case
  {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "QEMU 7.2 ready", "QEMU 7.2 ready"},
      {"line ends", "a\nb\r\tc", "a\\nb\\r\\tc"},
      {"colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"DEL and BEL", "\x7f\x07", "\\x7f\\x07"},
      {"a backslash stays apart from an escape", "\\x1b", "\\\\x1b"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa5",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa5"},
      // U+009B is CSI to some terminals.
      {"C1 control as UTF-8",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b"
       "31m"},
      {"a raw C1 byte",
       "\x9b"
       "31m",
       "\\x9b"
       "31m"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"cut sequence", "\xe2\x82", "\\xe2\\x82"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_escape(c.in.c_str()), c.out);
  }
  // At most `len` bytes, and never past a NUL.
  EXPECT_EQ(log_escape("hello", 3), "hel");
  EXPECT_EQ(log_escape(std::string("ab\0\n", 4).c_str(), 4), "ab");
  EXPECT_EQ(log_escape(nullptr), "");
}

// Held lines: a wait holds each try's lines, a try within it holds its own
// attempt's; what each release lets through, in order.
TEST(Log, HeldLinesNestAndGoOutOnlyFromTheOutermostHold)
{
  struct Case
  {
    const char* name;
    bool innerEmit;
    bool outerEmit;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {.name = "both emit",
       .innerEmit = true,
       .outerEmit = true,
       .chain = {"I TestBody: before", "E TestBody: outer", "E TestBody: inner",
                 "I TestBody: after"}},
      {.name = "inner dropped",
       .innerEmit = false,
       .outerEmit = true,
       .chain = {"I TestBody: before", "E TestBody: outer", "I TestBody: after"}},
      {.name = "outer dropped",
       .innerEmit = true,
       .outerEmit = false,
       .chain = {"I TestBody: before", "I TestBody: after"}},
  };
  for (const Case& c : cases)
  {
    LogCapture cap;
    LOG_INFO("before");
    log_hold();
    LOG_ERROR("outer");
    log_hold();
    LOG_ERROR("inner");
    log_release(c.innerEmit);
    // Still held: nothing is out before the outermost release.
    EXPECT_EQ(cap.chain(), (std::vector<std::string>{"I TestBody: before"})) << c.name;
    log_release(c.outerEmit);
    LOG_INFO("after");
    EXPECT_EQ(cap.chain(), c.chain) << c.name;
  }
  // A release without a hold changes nothing.
  LogCapture cap;
  log_release(false);
  LOG_INFO("plain");
  EXPECT_EQ(cap.chain(), (std::vector<std::string>{"I TestBody: plain"}));
}
