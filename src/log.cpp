// The log line's formatting and its single write: the line is built whole
// in a buffer of its own, so concurrent lines never interleave.

#include "log.h"

#include "io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
// This thread's held lines, while it holds them.
thread_local bool holding = false;
thread_local std::string held;
} // namespace

void log_hold()
{
  holding = true;
}

void log_release(bool emit)
{
  holding = false;
  if (emit && !held.empty())
  {
    io_write_all(STDERR_FILENO, held.data(), held.size());
  }
  held.clear();
  held.shrink_to_fit();
}

void log_vline(char level, const char* func, unsigned line, const char* fmt, va_list ap)
{
  // Long enough for every message the viewer writes; a longer one is cut but
  // still ends in a newline, so the next line starts clean.
  char buf[1024];
  const int saved = errno;
  int n = snprintf(buf, sizeof(buf), "[%c] %-30s : %-5u | ", level, func, line);
  if (n < 0)
  {
    return;
  }
  size_t len = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1;
  int m = vsnprintf(buf + len, sizeof(buf) - len, fmt, ap);
  if (m > 0)
  {
    len +=
        static_cast<size_t>(m) < sizeof(buf) - len ? static_cast<size_t>(m) : sizeof(buf) - len - 1;
  }
  if (len >= sizeof(buf) - 1)
  {
    len = sizeof(buf) - 2;
  }
  buf[len++] = '\n';

  if (holding)
  {
    held.append(buf, len);
    errno = saved;
    return;
  }
  // Never cut short by a stop: the lines that tell why the viewer ends are
  // written while it stops.
  io_write_all(STDERR_FILENO, buf, len);
  errno = saved;
}

void log_line(char level, const char* func, unsigned line, const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  log_vline(level, func, line, fmt, ap);
  va_end(ap);
}
