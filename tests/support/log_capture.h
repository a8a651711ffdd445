#pragma once
// Captures what the code under test writes to standard error (fd 2) and
// parses the viewer's log lines, so tests can assert the exact chain of
// diagnostics a failure produces.
//
//   LogCapture cap;
//   EXPECT_FALSE(ivshmem_connect(path));
//   EXPECT_EQ(cap.chain(), (std::vector<std::string>{
//       "E ivshmem_read: incomplete read",
//       "E ivshmem_connect: read protocol version failed"}));
//
// Lines are written whole by the logger, so capturing from several threads
// is safe. Only one LogCapture may be alive at a time.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sstream>
#include <unistd.h>
#include <vector>

struct LogLine
{
  char level;
  std::string func;
  unsigned line;
  std::string msg;
};

class LogCapture
{
public:
  LogCapture()
  {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }

  ~LogCapture()
  {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    // Echo what was captured, so a failing test still shows its log.
    std::string t = text();
    if (!t.empty() && getenv("ZORBIN_TEST_QUIET") == nullptr)
    {
      ssize_t ignored = write(STDERR_FILENO, t.data(), t.size());
      (void)ignored;
    }
    fclose(file_);
  }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written to fd 2 since construction.
  std::string text()
  {
    fflush(stderr);
    std::string out;
    long end = lseek(fileno(file_), 0, SEEK_END);
    if (end <= 0)
    {
      return out;
    }
    out.resize(static_cast<size_t>(end));
    ssize_t n = pread(fileno(file_), out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // The viewer's log lines, parsed; other output and empty lines are skipped.
  std::vector<LogLine> lines()
  {
    std::vector<LogLine> out;
    std::istringstream in(text());
    std::string s;
    while (std::getline(in, s))
    {
      LogLine l;
      if (parse(s, &l))
      {
        out.push_back(l);
      }
    }
    return out;
  }

  // Each log line as "L function: message", for comparing whole chains.
  std::vector<std::string> chain()
  {
    std::vector<std::string> out;
    for (const LogLine& l : lines())
    {
      out.push_back(std::string(1, l.level) + " " + l.func + ": " + l.msg);
    }
    return out;
  }

  // True when the exact line "L function: message" was logged.
  bool has(const std::string& entry)
  {
    for (const std::string& c : chain())
    {
      if (c == entry)
      {
        return true;
      }
    }
    return false;
  }

  static bool parse(const std::string& s, LogLine* l)
  {
    // "[E] %-30s : %-5u | message"
    if (s.size() < 4 || s[0] != '[' || s[2] != ']' || s[3] != ' ')
    {
      return false;
    }
    size_t sep = s.find(" : ", 4);
    size_t bar = s.find(" | ", sep == std::string::npos ? 4 : sep);
    if (sep == std::string::npos || bar == std::string::npos)
    {
      return false;
    }
    std::string func = s.substr(4, sep - 4);
    while (!func.empty() && func.back() == ' ')
    {
      func.pop_back();
    }
    std::string num = s.substr(sep + 3, bar - sep - 3);
    while (!num.empty() && num.back() == ' ')
    {
      num.pop_back();
    }
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos)
    {
      return false;
    }
    l->level = s[1];
    l->func = func;
    l->line = static_cast<unsigned>(std::stoul(num));
    l->msg = s.substr(bar + 3);
    return true;
  }

private:
  FILE* file_ = nullptr;
  int saved_ = -1;
};
