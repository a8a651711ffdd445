#pragma once
// Diagnostics: one line on standard error per event, in the form
//   "[E] function_name                  : 123   | message\n"
// The level letter is I (information), W (warning), E (error), F (a case the
// program knowingly does not handle) or P (a value received from a peer).
// Each line is formatted whole and written with a single write(2), so lines
// from different threads never interleave. A message that ends in its own
// "\n" is followed by an empty line. Safe to call from any thread.
//
// The message texts are matched as they stand by the tests, the end-to-end
// scripts and the people and programs that read the log. The ones that look
// wrong (a typo, a capital, a "\n" of their own) say so where they are
// written: they are kept on purpose, not to be corrected.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "io.h"

void log_line(char level, const char* func, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void log_vline(char level, const char* func, unsigned line, const char* fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
// The line log_line would write, into `buf` (cut to fit, still ending in
// "\n"), for a writer that cannot format when it writes: a signal handler's
// line made beforehand. Its length; 0 when it cannot be made. Any thread.
size_t log_format(char* buf, size_t size, char level, const char* func, unsigned line,
                  const char* fmt, ...) __attribute__((format(printf, 6, 7)));
size_t log_vformat(char* buf, size_t size, char level, const char* func, unsigned line,
                   const char* fmt, va_list ap) __attribute__((format(printf, 6, 0)));

// Holds the calling thread's lines back instead of writing them, until
// log_release writes them in order (emit) or drops them. A wait that tries
// again and again tells its first try's lines and the last, failing one,
// not those of every try in between. Holds nest: log_release ends the
// innermost one, whose lines then join the hold around it (emit) or are
// dropped; the outermost writes them. Any thread, for its own lines.
void log_hold();
void log_release(bool emit);

// Text from outside the viewer (a peer's message, a file's name, a
// certificate's subject) as it may stand in a log line: control characters
// (C0, DEL and C1), bytes that are not UTF-8 and the backslash itself become
// escapes (\n, \x1b, \\), so that no peer can end a line, fake
// another or set a colour. Reads at most `len` bytes of `text` and stops at
// a NUL. Any thread.
std::string log_escape(const char* text, size_t len = SIZE_MAX);

#define LOG_AT(level, fmt, ...) log_line(level, __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(fmt, ...) LOG_AT('I', fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(fmt, ...) LOG_AT('W', fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(fmt, ...) LOG_AT('E', fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_FIXME(fmt, ...) LOG_AT('F', fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_PROTO(fmt, ...) LOG_AT('P', fmt __VA_OPT__(, ) __VA_ARGS__)

// A line under the name of `func` instead of the calling function's: for
// the steps of a function cut into pieces, whose lines the tests and the
// people who read the log know by the whole function's name.
#define LOG_AS(level, func, fmt, ...)                                                              \
  log_line(level, func, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

// An error on a path that a stop cuts short. A wait that the stop ended is
// no failure, and the ending it leads to is orderly, so nothing is logged
// once the viewer is stopping; the whole chain of such a path uses this.
#define LOG_ERROR_AS_UNLESS_STOPPED(func, fmt, ...)                                                \
  do                                                                                               \
  {                                                                                                \
    if (!io_stopped())                                                                             \
    {                                                                                              \
      LOG_AS('E', func, fmt __VA_OPT__(, ) __VA_ARGS__);                                           \
    }                                                                                              \
  } while (0)
#define LOG_ERROR_UNLESS_STOPPED(fmt, ...)                                                         \
  LOG_ERROR_AS_UNLESS_STOPPED(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)
