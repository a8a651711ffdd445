// The shared-memory file attached directly (--shm-file): every refusal as
// one line, the attach, and a region that shrinks, is replaced or is
// detached and attached again, on real files and real SIGBUS faults.

#include "ZORBINHeader.h"
#include "ivshmem/ivshmem.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "trust/trust.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// An ordinary uid that is not the test's: another user of the machine.
constexpr uid_t STRANGER = 4242;
constexpr off_t REGION = 64 * 1024;

// A file of `size` bytes whose header carries the magic, mode `mode`.
void makeRegion(const std::string& path, off_t size, mode_t mode = 0600)
{
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  if (size >= static_cast<off_t>(sizeof(ZORBIN_MAGIC)))
  {
    ASSERT_EQ(pwrite(fd, ZORBIN_MAGIC, sizeof(ZORBIN_MAGIC), 0),
              static_cast<ssize_t>(sizeof(ZORBIN_MAGIC)));
  }
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

void truncateTo(const std::string& path, off_t size)
{
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

void expectUnattached()
{
  EXPECT_FALSE(ivshmem.connected);
  EXPECT_EQ(ivshmem.map, nullptr);
  EXPECT_EQ(ivshmem.mapSize, 0);
  EXPECT_EQ(ivshmem.server.sharedFD, -1);
  EXPECT_FALSE(ivshmem_lost());
}

class ShmFile : public ::testing::Test
{
protected:
  void SetUp() override { trust_init(false, nullptr); }
  void TearDown() override
  {
    if (ivshmem.connected)
    {
      ivshmem_close();
    }
  }
  TempDir dir{"zorbin-shm-file"};
};
} // namespace

// Each refusal: false, one line naming the path and the reason, nothing
// attached. Rows that stand for another user need root.
TEST_F(ShmFile, RefusalsAreOneLineEach)
{
  const bool root = geteuid() == 0;
  const std::string d = dir.path;
  const std::string stranger = "uid " + std::to_string(STRANGER);
  makeRegion(d + "/empty", 0);
  makeRegion(d + "/short", static_cast<off_t>(ZORBIN_HEADER_SIZE) - 1);
  ASSERT_EQ(mkdir((d + "/dir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
  makeRegion(d + "/good", REGION);
  makeRegion(d + "/readonly", REGION, 0644);
  if (root)
  {
    makeRegion(d + "/theirs", REGION, 0666);
    ASSERT_EQ(chown((d + "/theirs").c_str(), STRANGER, STRANGER), 0);
    ASSERT_EQ(symlink((d + "/good").c_str(), (d + "/their-link").c_str()), 0);
    ASSERT_EQ(lchown((d + "/their-link").c_str(), STRANGER, STRANGER), 0);
  }
  struct Row
  {
    std::string path;
    bool needsRoot;
    bool asStranger; // opened with the stranger's rights, which cannot write it
    std::string line;
  };
  const std::string cannot = "E ivshmem_attach_file: cannot attach the shared-memory file ";
  const Row rows[] = {
      {d + "/missing", false, false,
       cannot + d +
           "/missing: it does not exist (QEMU makes it when the VM starts with "
           "memory-backend-file,share=on)"},
      {d + "/dir", false, false, cannot + d + "/dir: not a regular file (a directory)"},
      // A FIFO must neither block the attach nor be taken.
      {d + "/fifo", false, false, cannot + d + "/fifo: not a regular file (a FIFO)"},
      {"/dev/null", false, false, cannot + "/dev/null: not a regular file (a device)"},
      {d + "/empty", false, false, cannot + d + "/empty: 0 bytes, smaller than the 72-byte header"},
      {d + "/short", false, false,
       cannot + d + "/short: 71 bytes, smaller than the 72-byte header"},
      {d + "/good/below", false, false, cannot + d + "/good/below: Not a directory"},
      {d + "/theirs", true, false,
       "E ivshmem_attach_file: refused the shared-memory file " + d + "/theirs: owned by " +
           stranger + ", another user (--trust-peer takes it)"},
      {d + "/their-link", true, false,
       "E ivshmem_attach_file: refused the shared-memory file " + d +
           "/their-link: a symbolic link owned by " + stranger +
           ", another user (--trust-peer takes it)"},
      {d + "/readonly", true, true,
       cannot + d +
           "/readonly: no write access (owner uid 0 (root), group root, mode 0644); the viewer "
           "writes the acknowledgement of each frame into it: make the file beforehand with "
           "your group and mode 0660, e.g. the systemd-tmpfiles line in zorbin(1) under "
           "SHARED-MEMORY FILE PERMISSIONS"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.path);
    if (row.needsRoot && !root)
    {
      continue;
    }
    if (row.asStranger)
    {
      ASSERT_EQ(chmod(d.c_str(), 0755), 0);
      ASSERT_EQ(setresgid(-1, STRANGER, -1), 0);
      ASSERT_EQ(setresuid(-1, STRANGER, -1), 0);
    }
    bool ok;
    std::vector<std::string> chain;
    {
      LogCapture cap;
      ok = ivshmem_attach_file(row.path.c_str());
      chain = cap.chain();
    }
    if (row.asStranger)
    {
      ASSERT_EQ(setresuid(-1, 0, -1), 0);
      ASSERT_EQ(setresgid(-1, 0, -1), 0);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(chain, std::vector<std::string>{row.line});
    expectUnattached();
  }
}

// The attach maps the whole file shared: what the guest writes the viewer
// sees, what the viewer writes lands in the file; the same file under
// --trust-peer is attached just the same.
TEST_F(ShmFile, AttachesTheWholeFileShared)
{
  const std::string path = dir.path + "/region";
  makeRegion(path, REGION);
  LogCapture cap;
  ASSERT_TRUE(ivshmem_attach_file(path.c_str()));
  EXPECT_EQ(cap.chain(), (std::vector<std::string>{"I ivshmem_attach_file: attached 65536 bytes "
                                                   "from the shared-memory file " +
                                                   path}));
  EXPECT_EQ(ivshmem_get_map_size(), static_cast<size_t>(REGION));
  auto* header = static_cast<ZORBINHeader*>(ivshmem_get_map());
  ASSERT_NE(header, nullptr);
  EXPECT_TRUE(header_has_magic(header));
  header_store_client_frame(header, 41);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t onDisk = 0;
  EXPECT_EQ(pread(fd, &onDisk, sizeof(onDisk), offsetof(ZORBINHeader, clientFrame)), 8);
  close(fd);
  EXPECT_EQ(onDisk, 41u);
  EXPECT_EQ(ivshmem_gone(), IVSHMEM_HERE);
  EXPECT_EQ(std::string(ivshmem_source_text()), "the shared-memory file " + path);

  EXPECT_FALSE(ivshmem_attach_file(path.c_str()));
  EXPECT_EQ(cap.chain().back(), "E ivshmem_attach_file: already connected");
}

// The path naming another file, or none, is what a restarted VM that made
// its file afresh looks like.
TEST_F(ShmFile, GoneWhenThePathNamesAnotherFile)
{
  const std::string path = dir.path + "/region";
  const std::string fresh = dir.path + "/fresh";
  makeRegion(path, REGION);
  LogCapture cap;
  ASSERT_TRUE(ivshmem_attach_file(path.c_str()));
  makeRegion(fresh, REGION);
  ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
  EXPECT_EQ(ivshmem_gone(), IVSHMEM_GONE_REPLACED);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(ivshmem_gone(), IVSHMEM_GONE_REPLACED);
  EXPECT_STREQ(ivshmem_gone_text(IVSHMEM_GONE_REPLACED),
               "the shared-memory file was removed or replaced");
  // The region itself is still whole: nothing faults.
  EXPECT_TRUE(header_has_magic(static_cast<ZORBINHeader*>(ivshmem.map)));
  EXPECT_FALSE(ivshmem_lost());
}

// Its owner truncates the file under the viewer: the size tells at once;
// the first read past the new end, on any thread, faults into zero pages
// over the whole region instead of killing the process, and raises the
// flag. Detached and attached again, the module starts afresh.
TEST_F(ShmFile, ATruncatedRegionFaultsIntoZerosAndAttachesAgain)
{
  const std::string path = dir.path + "/region";
  makeRegion(path, REGION);
  LogCapture cap;
  ASSERT_TRUE(ivshmem_attach_file(path.c_str()));
  auto* bytes = static_cast<volatile uint8_t*>(ivshmem.map);
  bytes[REGION - 1] = 7;
  truncateTo(path, 0);
  EXPECT_EQ(ivshmem_gone(), IVSHMEM_GONE_SHRUNK);
  EXPECT_FALSE(ivshmem_lost());

  // The copy workers read the frame area on threads of their own.
  std::atomic<int> seen{-1};
  std::thread reader([&] { seen = bytes[REGION - 1]; });
  reader.join();
  EXPECT_EQ(seen.load(), 0);
  EXPECT_TRUE(ivshmem_lost());
  EXPECT_EQ(bytes[0], 0) << "the header is gone with the rest";
  bytes[offsetof(ZORBINHeader, clientFrame)] = 1; // the acknowledgement goes nowhere, harmlessly
  EXPECT_EQ(ivshmem_gone(), IVSHMEM_GONE_SHRUNK);

  ivshmem_close();
  expectUnattached();
  makeRegion(path, REGION);
  ASSERT_TRUE(ivshmem_attach_file(path.c_str()));
  EXPECT_FALSE(ivshmem_lost());
  EXPECT_EQ(ivshmem_gone(), IVSHMEM_HERE);
  EXPECT_TRUE(header_has_magic(static_cast<ZORBINHeader*>(ivshmem.map)));

  // A second loss after the re-attach is caught as the first was.
  truncateTo(path, static_cast<off_t>(ZORBIN_HEADER_SIZE));
  bytes = static_cast<volatile uint8_t*>(ivshmem.map);
  EXPECT_EQ(bytes[REGION / 2], 0);
  EXPECT_TRUE(ivshmem_lost());
}

// A bus error outside the region is not the viewer's to swallow: the
// process still dies of it.
TEST_F(ShmFile, ABusErrorElsewhereStillKills)
{
  const std::string path = dir.path + "/region";
  const std::string other = dir.path + "/other";
  makeRegion(path, REGION);
  makeRegion(other, REGION);
  ASSERT_TRUE(ivshmem_attach_file(path.c_str()));
  EXPECT_EXIT(
      {
        const int fd = open(other.c_str(), O_RDWR);
        auto* elsewhere = static_cast<volatile uint8_t*>(
            mmap(nullptr, REGION, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (ftruncate(fd, 0) != 0)
        {
          _exit(3);
        }
        const int value = elsewhere[REGION - 1];
        _exit(value == 0 ? 4 : 5);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}
