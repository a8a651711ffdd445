#pragma once
// A private directory under /tmp for one test, removed with all it holds
// when the test is done. Any thread; one per test.

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

struct TempDir
{
  std::string path;
  explicit TempDir(const char* prefix = "zorbin-test")
  {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir()
  {
    std::string cmd = "rm -rf '" + path + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};
