// The owner rule: which uids may run a peer, and where the ordinary users'
// range comes from.

#include "trust/trust.h"
#include "log_capture.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{
std::string writeLoginDefs(const char* text)
{
  char path[] = "/tmp/trust_test_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
  close(fd);
  return path;
}
} // namespace

TEST(Trust, OwnersByUid)
{
  const std::string defs = writeLoginDefs("# comment UID_MIN 5\nUID_MAX 50000\nUID_MIN   2000\n");
  trust_init(false, defs.c_str());
  unlink(defs.c_str());
  EXPECT_EQ(trust.firstOrdinaryUid, 2000u);
  EXPECT_EQ(trust.lastOrdinaryUid, 50000u);
  const uid_t self = getuid();
  const uid_t stranger = self == 2001 ? 2002 : 2001;
  struct Case
  {
    uid_t uid;
    bool ok;
  } cases[] = {
      {0, true},         {self, true},           {1, true},    {1999, true}, {2000, self == 2000},
      {stranger, false}, {50000, self == 50000}, {50001, true}};
  for (const Case& c : cases)
  {
    EXPECT_EQ(trust_uid_ok(c.uid), c.ok) << "uid " << c.uid;
  }
}

TEST(Trust, MissingLoginDefsMeansDebianDefault)
{
  trust_init(false, "/nonexistent/login.defs");
  EXPECT_EQ(trust.firstOrdinaryUid, 1000u);
  EXPECT_EQ(trust.lastOrdinaryUid, 60000u);
  EXPECT_FALSE(trust_uid_ok(getuid() == 4242 ? 4243 : 4242));
  // Debian's accounts made on demand by packages, such as libvirt-qemu.
  EXPECT_TRUE(trust_uid_ok(64055));
}

TEST(Trust, ChecksOffTakesEveryoneAndSaysSo)
{
  LogCapture cap;
  trust_init(true, "/nonexistent/login.defs");
  EXPECT_TRUE(trust_uid_ok(getuid() == 4242 ? 4243 : 4242));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].level, 'W');
  EXPECT_NE(cap.lines()[0].msg.find("--trust-peer"), std::string::npos);
}
