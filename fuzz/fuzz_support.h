#pragma once
// Small helpers shared by the fuzz targets that talk to the product over
// real sockets.

#include <dirent.h>
#include <sanitizer/common_interface_defs.h>

#include <cstdlib>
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
