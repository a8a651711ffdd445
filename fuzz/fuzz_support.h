#pragma once
// Small helpers shared by the fuzz targets: what a run must leave as it
// found it, how a target reports a finding of its own, and the model of a
// BLACK_RLE stream that the decoders are held to.

#include <dirent.h>
#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Descriptors open in this process; a run must leave as many as it found.
inline int countOpenFds()
{
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr)
  {
    return -1;
  }
  while (dirent* e = readdir(d))
  {
    n += e->d_name[0] != '.';
  }
  closedir(d);
  return n - 1; // the directory's own descriptor
}

// A finding of the target's own (not one of a sanitizer): say what broke
// and end the run, which libFuzzer reports as a crash with this input. The
// line goes where the sanitizers report, which stays open when the runs
// close standard error to silence the product's log.
[[noreturn]] inline void fuzzFail(const char* what)
{
  __sanitizer_report_error_summary(("fuzz finding: " + std::string(what)).c_str());
  abort();
}

// A stream is items until len / 3 pixels are accounted for: three bytes not
// all zero are one literal pixel; three zero bytes and a 16-bit little-endian
// count skip that many pixels, leaving the destination as it was. An item cut
// off by the end of the source ends decoding, and so does a run that reaches
// the end of the destination.
inline void fuzzModelBlackRle(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  const size_t pixels = len / 3;
  size_t pixel = 0;
  size_t at = 0;
  while (pixel < pixels && srcLen - at >= 3)
  {
    const uint8_t* item = src + at;
    if (item[0] != 0 || item[1] != 0 || item[2] != 0)
    {
      memcpy(dst + 3 * pixel, item, 3);
      pixel += 1;
      at += 3;
      continue;
    }
    if (srcLen - at < 5)
    {
      break;
    }
    pixel += static_cast<size_t>(item[3]) | static_cast<size_t>(item[4]) << 8;
    at += 5;
  }
}

// What a destination held before a decode: a pattern in which every byte
// differs from its neighbours, so a pixel written at the wrong place, or
// one that should have been skipped, shows.
// It repeats after a prime number of bytes, so no row or pixel of a frame
// lines up with the repeat, and is copied out from there: filling a
// texture-sized buffer byte by byte would take most of a run.
inline void fuzzFillPattern(uint8_t* dst, size_t len, uint8_t seed)
{
  constexpr size_t PERIOD = 65521;
  size_t done = 0;
  for (; done < len && done < PERIOD; ++done)
  {
    dst[done] = static_cast<uint8_t>(seed + done * 7 + (done >> 8));
  }
  while (done < len)
  {
    const size_t n = done < len - done ? done : len - done;
    memcpy(dst + done, dst, n);
    done += n;
  }
}
