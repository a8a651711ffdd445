// The log line's formatting and its single write: the line is built whole
// in a buffer of its own, so concurrent lines never interleave. Also the
// lines a thread holds back (log_hold) and log_escape.

#include "log.h"

#include "io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
// This thread's held lines, and where each hold still open began in them
// (holds nest: a try within a wait that holds its own tries).
constexpr int MAX_HOLDS = 4;
thread_local int holds = 0;
thread_local size_t holdStart[MAX_HOLDS];
thread_local std::string held;
} // namespace

void log_hold()
{
  // Deeper than the viewer ever holds: the deepest hold takes them in.
  if (holds < MAX_HOLDS)
  {
    holdStart[holds] = held.size();
  }
  ++holds;
}

void log_release(bool emit)
{
  if (holds == 0)
  {
    return;
  }
  --holds;
  if (holds > 0)
  {
    // An inner hold's lines go to the one around it, or nowhere.
    if (!emit && holds < MAX_HOLDS)
    {
      held.resize(holdStart[holds]);
    }
    return;
  }
  if (emit && !held.empty())
  {
    io_write_all(STDERR_FILENO, held.data(), held.size());
  }
  held.clear();
  held.shrink_to_fit();
}

size_t log_vformat(char* buf, size_t size, char level, const char* func, unsigned line,
                   const char* fmt, va_list ap)
{
  int n = snprintf(buf, size, "[%c] %-30s : %-5u | ", level, func, line);
  if (n < 0 || size < 2)
  {
    return 0;
  }
  size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
  int m = vsnprintf(buf + len, size - len, fmt, ap);
  if (m > 0)
  {
    len += static_cast<size_t>(m) < size - len ? static_cast<size_t>(m) : size - len - 1;
  }
  if (len >= size - 1)
  {
    len = size - 2;
  }
  buf[len++] = '\n';
  return len;
}

size_t log_format(char* buf, size_t size, char level, const char* func, unsigned line,
                  const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  const size_t len = log_vformat(buf, size, level, func, line, fmt, ap);
  va_end(ap);
  return len;
}

void log_vline(char level, const char* func, unsigned line, const char* fmt, va_list ap)
{
  // Long enough for every message the viewer writes; a longer one is cut but
  // still ends in a newline, so the next line starts clean.
  char buf[1024];
  const int saved = errno;
  const size_t len = log_vformat(buf, sizeof(buf), level, func, line, fmt, ap);
  if (len == 0)
  {
    return;
  }

  if (holds > 0)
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

namespace
{
// Length of the UTF-8 sequence that starts `bytes` (at most `left` long)
// when it is well formed and no control character; 0 otherwise.
size_t printableUtf8(const unsigned char* bytes, size_t left)
{
  const unsigned char lead = bytes[0];
  size_t count = 0;
  uint32_t point = 0;
  if (lead >= 0xc2 && lead <= 0xdf)
  {
    count = 2;
    point = lead & 0x1f;
  }
  else if (lead >= 0xe0 && lead <= 0xef)
  {
    count = 3;
    point = lead & 0x0f;
  }
  else if (lead >= 0xf0 && lead <= 0xf4)
  {
    count = 4;
    point = lead & 0x07;
  }
  else
  {
    return 0;
  }
  if (count > left)
  {
    return 0;
  }
  for (size_t i = 1; i < count; ++i)
  {
    if ((bytes[i] & 0xc0) != 0x80)
    {
      return 0;
    }
    point = (point << 6) | (bytes[i] & 0x3f);
  }
  // Overlong forms, surrogates, beyond Unicode, and the C1 controls, which
  // some terminals take as escape sequences (U+009B is CSI).
  static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[count] || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff ||
      (point >= 0x80 && point <= 0x9f))
  {
    return 0;
  }
  return count;
}
} // namespace

std::string log_escape(const char* text, size_t len)
{
  std::string out;
  if (text == nullptr)
  {
    return out;
  }
  const size_t size = strnlen(text, len);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < size;)
  {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7f && c != '\\')
    {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80)
    {
      const size_t n = printableUtf8(bytes + i, size - i);
      if (n > 0)
      {
        out.append(text + i, n);
        i += n;
        continue;
      }
    }
    switch (c)
    {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
    {
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
    }
    ++i;
  }
  return out;
}
