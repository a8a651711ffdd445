#pragma once
// Small helpers shared by the fuzz targets that talk to the product over
// real sockets.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>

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
// and end the run, which libFuzzer reports as a crash with this input.
[[noreturn]] inline void fuzzFail(const char* what)
{
  fprintf(stderr, "fuzz finding: %s\n", what);
  abort();
}
