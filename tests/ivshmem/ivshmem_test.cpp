// The ivshmem client against scripted servers on a real UNIX socket with
// real descriptor passing: every way the server's three items can go wrong,
// and the module's state afterwards.
//
// Sections: items and the scripted FakeServer; the table of connect cases
// and the chain and state each leaves; no server, a refused connect, close
// and reconnect, the socket path's length; SilentServer, the handshake's
// bound and a stop.

#include "io.h"
#include "ivshmem/ivshmem.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "trust/trust.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// One sendmsg: some bytes, with `fds` copies of the shared-memory descriptor
// attached as one SCM_RIGHTS control message.
struct Chunk
{
  std::string data;
  int fds = 0;
};
using Script = std::vector<Chunk>;

Chunk item(int64_t value, int fds = 0)
{
  return {std::string(reinterpret_cast<const char*>(&value), sizeof(value)), fds};
}

// The same stream, one byte per send; each chunk's descriptors ride on its
// first or its last byte.
Script bytewise(const Script& script, bool fdsOnLast)
{
  Script out;
  for (const Chunk& c : script)
  {
    for (size_t i = 0; i < c.data.size(); ++i)
    {
      bool carries = fdsOnLast ? i + 1 == c.data.size() : i == 0;
      out.push_back({c.data.substr(i, 1), carries ? c.fds : 0});
    }
  }
  return out;
}

Script goodItems()
{
  return {item(0), item(7), item(-1, 1)};
}

int countOpenFds()
{
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
  {
    n += e->d_name[0] != '.';
  }
  closedir(d);
  return n - 1; // the directory's own descriptor
}

// Listens on `path` (up to the full 108 bytes of sun_path, so a test can
// serve a name that a cut path would reach), accepts one client, plays the
// script with pauses between the sends and closes. The shared object is a
// memfd holding 'Z' at offset 100.
class FakeServer
{
public:
  FakeServer(const std::string& path, Script script, off_t shmSize = 4096, bool pause = false,
             bool sealed = false)
      : script_(std::move(script)), pause_(pause)
  {
    memfd_ = memfd_create("fake-ivshmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(memfd_, 0);
    EXPECT_EQ(ftruncate(memfd_, shmSize), 0);
    if (shmSize > 100)
    {
      EXPECT_EQ(pwrite(memfd_, "Z", 1, 100), 1);
    }
    if (sealed)
    {
      EXPECT_EQ(fcntl(memfd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    }
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    EXPECT_LE(path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path)));
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    EXPECT_EQ(listen(listen_, 4), 0);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeServer()
  {
    EXPECT_EQ(write(stop_[1], "x", 1), 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(listen_);
    close(memfd_);
  }

  bool accepted() const { return accepted_; }
  // Waits until the whole script is on the socket.
  bool waitSent()
  {
    for (int i = 0; i < 5000 && !sent_; ++i)
    {
      usleep(1000);
    }
    return sent_;
  }
  int memfd() const { return memfd_; }

private:
  void serve()
  {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, 10000) <= 0 || p[1].revents != 0)
    {
      return;
    }
    int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
    {
      return;
    }
    accepted_ = true;
    for (const Chunk& chunk : script_)
    {
      send(c, chunk);
      if (pause_)
      {
        usleep(2000);
      }
    }
    sent_ = true;
    close(c);
  }

  void send(int c, const Chunk& chunk)
  {
    iovec iov = {const_cast<char*>(chunk.data.data()), chunk.data.size()};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    if (chunk.fds > 0)
    {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * chunk.fds);
      cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int) * chunk.fds);
      for (int i = 0; i < chunk.fds; ++i)
      {
        memcpy(CMSG_DATA(cmsg) + i * sizeof(int), &memfd_, sizeof(int));
      }
    }
    // The client may already have given up and closed; that is its right.
    ssize_t ignored = sendmsg(c, &msg, MSG_NOSIGNAL);
    (void)ignored;
  }

  Script script_;
  bool pause_;
  int memfd_ = -1;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> sent_{false};
  std::thread thread_;
};

void expectUnattached()
{
  EXPECT_FALSE(ivshmem.connected);
  EXPECT_EQ(ivshmem.socket, -1);
  EXPECT_EQ(ivshmem.map, nullptr);
  EXPECT_EQ(ivshmem.mapSize, 0);
}

const std::string P0 = "P ivshmem_connect: Protocol : 0";
const std::string P7 = "P ivshmem_connect: Client ID: 7";
const std::string NoFd = "E ivshmem_connect: failed to read shared memory file descriptor";

struct Case
{
  const char* name;
  Script script;
  off_t shmSize;
  bool pause;
  bool result;
  std::vector<std::string> chain;
  int unread; // bytes the client must leave on the socket
};

std::vector<Case> cases()
{
  const std::vector<std::string> ok = {P0, P7, "I ivshmem_connect: RAM Size : 4096"};
  Script notifications = goodItems();
  notifications.push_back(item(3, 1));
  notifications.push_back(item(7, 1));
  Script item3InTwoPieces = {item(0), item(7)};
  item3InTwoPieces.push_back({item(-1).data.substr(0, 4), 1});
  item3InTwoPieces.push_back({item(-1).data.substr(4), 1});
  return {
      {"ClosesAtOnce",
       {},
       4096,
       false,
       false,
       {"E ivshmem_read: incomplete read", "E ivshmem_connect: read protocol version failed"},
       0},
      {"ClosesInsideTheVersion",
       {{std::string(4, '\0'), 0}},
       4096,
       false,
       false,
       {"E ivshmem_read: incomplete read", "E ivshmem_connect: read protocol version failed"},
       0},
      {"Version1",
       {item(1), item(7), item(-1, 1)},
       4096,
       false,
       false,
       {"E ivshmem_connect: unsupported protocol version 1"},
       0},
      {"VersionMinus1",
       {item(-1)},
       4096,
       false,
       false,
       {"E ivshmem_connect: unsupported protocol version -1"},
       0},
      {"ClosesAfterTheVersion",
       {item(0)},
       4096,
       false,
       false,
       {"E ivshmem_read: incomplete read", "E ivshmem_connect: read client id failed"},
       0},
      {"ClosesAfterTheClientId",
       {item(0), item(7)},
       4096,
       false,
       false,
       {P0, P7, "E ivshmem_read_msg: lost connetion to server", NoFd},
       0},
      // The descriptor came with the first half; it must not stay open.
      {"ClosesInsideItem3",
       {item(0), item(7), {item(-1).data.substr(0, 4), 1}},
       4096,
       false,
       false,
       {P0, P7, "E ivshmem_read_msg: failed ot read message", NoFd},
       0},
      {"Item3WithoutDescriptor",
       {item(0), item(7), item(-1)},
       4096,
       false,
       false,
       {P0, P7, NoFd},
       0},
      {"Item3WithTwoDescriptors",
       {item(0), item(7), item(-1, 2)},
       4096,
       false,
       false,
       {P0, P7, NoFd},
       0},
      // More than the control buffer holds: the kernel cuts it (MSG_CTRUNC).
      {"Item3WithFourDescriptors",
       {item(0), item(7), item(-1, 4)},
       4096,
       false,
       false,
       {P0, P7, NoFd},
       0},
      {"SizeZeroObject",
       goodItems(),
       0,
       false,
       false,
       {P0, P7, "I ivshmem_connect: RAM Size : 0", "E ivshmem_connect: failed to map memory"},
       0},
      {"OneByteAtATime", bytewise(goodItems(), false), 4096, true, true, ok, 0},
      {"OneByteAtATimeDescriptorOnLastByte", bytewise(goodItems(), true), 4096, true, true, ok, 0},
      // Each half carries a descriptor; one is kept, the other closed.
      {"Item3InTwoPiecesEachWithDescriptor", item3InTwoPieces, 4096, true, true, ok, 0},
      {"PeerNotificationsAreLeftUnread", notifications, 4096, false, true, ok, 16},
  };
}

void PrintTo(const Case& c, std::ostream* os)
{
  *os << c.name;
}

class ConnectCase : public ::testing::TestWithParam<Case>
{
};

TEST_P(ConnectCase, ResultChainAndState)
{
  const Case& c = GetParam();
  TempDir dir{"zorbin-ivshmem"};
  const std::string path = dir.path + "/sock";
  LogCapture cap;
  const int fdsBefore = countOpenFds();
  {
    FakeServer server(path, c.script, c.shmSize, c.pause);
    EXPECT_EQ(ivshmem_connect(path.c_str()), c.result);
    std::vector<std::string> chain = c.chain;
    if (c.result)
    {
      chain.push_back("I ivshmem_connect: attached 4096 bytes from the ivshmem server at " + path);
    }
    EXPECT_EQ(cap.chain(), chain);
    if (c.result)
    {
      ASSERT_NE(ivshmem.map, nullptr);
      EXPECT_EQ(ivshmem_get_map(), ivshmem.map);
      EXPECT_EQ(ivshmem_get_map_size(), 4096u);
      EXPECT_EQ(static_cast<char*>(ivshmem.map)[100], 'Z');
      EXPECT_EQ(ivshmem.server.clientID, 7);
      // The descriptor stays with the mapping, for the X server to map the
      // same object; it is closed with it (the count below).
      struct stat held;
      ASSERT_GE(ivshmem_get_fd(), 0);
      ASSERT_EQ(fstat(ivshmem_get_fd(), &held), 0);
      EXPECT_EQ(held.st_size, 4096);
      ASSERT_TRUE(server.waitSent());
      int pending = -1;
      EXPECT_EQ(ioctl(ivshmem.socket, FIONREAD, &pending), 0);
      EXPECT_EQ(pending, c.unread);
      ivshmem_close();
    }
    expectUnattached();
    EXPECT_EQ(ivshmem_get_fd(), -1);
  }
  // Nothing the server sent may stay open once the module is unattached.
  EXPECT_EQ(countOpenFds(), fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(Ivshmem, ConnectCase, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ivshmem, NoServerAndNotConnected)
{
  TempDir dir{"zorbin-ivshmem"};
  const std::string path = dir.path + "/nobody";
  LogCapture cap;
  EXPECT_FALSE(ivshmem_connect(path.c_str()));
  expectUnattached();
  EXPECT_EQ(ivshmem_get_map(), nullptr);
  EXPECT_EQ(ivshmem_get_map_size(), 0u);
  int64_t v = 0;
  int fd = -1;
  EXPECT_FALSE(ivshmem_read(&v, sizeof(v)));
  EXPECT_FALSE(ivshmem_read_msg(&v, &fd));
  EXPECT_EQ(fd, -1);
  ivshmem_close();
  EXPECT_EQ(cap.chain(), (std::vector<std::string>{
                             "E ivshmem_connect: cannot connect to the ivshmem server at " + path +
                                 ": No such file or directory",
                             "E ivshmem_connect: socket connect failed",
                             "E ivshmem_get_map: not connected",
                             "E ivshmem_get_map_size: not connected",
                             "E ivshmem_read: not connected",
                             "E ivshmem_read_msg: not connected",
                             "W ivshmem_close: socket not connected",
                         }));
}

// The first line names the path and the system's reason, which tell the
// cases apart: no socket there, a socket its server left behind, one the
// user may not use.
TEST(Ivshmem, ConnectFailureSaysWhy)
{
  TempDir dir{"zorbin-ivshmem"};
  const std::string stale = dir.path + "/stale";
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, stale.c_str(), stale.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  const std::string plain = dir.path + "/plain";
  close(open(plain.c_str(), O_WRONLY | O_CREAT, 0600));
  struct Case
  {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {dir.path + "/nobody", "No such file or directory"},
      {stale, "Connection refused"},
      {plain, "Connection refused"},
      {plain + "/below", "Not a directory"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.path);
    LogCapture cap;
    EXPECT_FALSE(ivshmem_connect(c.path.c_str()));
    EXPECT_EQ(cap.chain(), (std::vector<std::string>{
                               "E ivshmem_connect: cannot connect to the ivshmem server at " +
                                   c.path + ": " + c.reason,
                               "E ivshmem_connect: socket connect failed"}));
    expectUnattached();
  }
}

TEST(Ivshmem, CloseTwiceAndConnectWhileAttached)
{
  TempDir dir{"zorbin-ivshmem"};
  const std::string path = dir.path + "/sock";
  FakeServer server(path, goodItems());
  LogCapture cap;
  ASSERT_TRUE(ivshmem_connect(path.c_str()));
  void* map = ivshmem.map;
  const int socketFd = ivshmem.socket;
  EXPECT_FALSE(ivshmem_connect(path.c_str()));
  EXPECT_EQ(ivshmem.map, map);
  EXPECT_EQ(ivshmem.socket, socketFd);
  EXPECT_EQ(ivshmem_get_map(), map);
  ivshmem_close();
  expectUnattached();
  ivshmem_close();
  EXPECT_EQ(cap.chain(),
            (std::vector<std::string>{
                P0,
                P7,
                "I ivshmem_connect: RAM Size : 4096",
                "I ivshmem_connect: attached 4096 bytes from the ivshmem server at " + path,
                "E ivshmem_connect: already connected",
                "W ivshmem_close: socket not connected",
            }));
}

// sun_path holds 108 bytes; the longest path that fits with its NUL is 107.
TEST(Ivshmem, SocketPathLength)
{
  TempDir dir{"zorbin-ivshmem"};
  auto pathOf = [&](size_t len)
  { return dir.path + "/" + std::string(len - dir.path.size() - 1, 's'); };

  {
    const std::string path = pathOf(107);
    FakeServer server(path, goodItems());
    LogCapture cap;
    EXPECT_TRUE(ivshmem_connect(path.c_str()));
    EXPECT_EQ(cap.chain().size(), 4u);
    ivshmem_close();
  }

  // A server listens on the full 108-byte name, which is what cutting a
  // longer path would reach: the client must not get there.
  const std::string full = pathOf(108);
  FakeServer server(full, goodItems());
  for (size_t extra : {0, 1, 50})
  {
    const std::string path = full.substr(0, 108) + std::string(extra, 'x');
    LogCapture cap;
    EXPECT_FALSE(ivshmem_connect(path.c_str()));
    EXPECT_EQ(cap.chain(),
              (std::vector<std::string>{"E ivshmem_connect: socket path too long: " +
                                        std::to_string(path.size()) + " bytes, at most 107"}));
    expectUnattached();
  }
  usleep(20000);
  EXPECT_FALSE(server.accepted());

  LogCapture cap;
  EXPECT_FALSE(ivshmem_connect(nullptr));
  EXPECT_EQ(cap.chain(), (std::vector<std::string>{"E ivshmem_connect: no socket path"}));
  expectUnattached();
}

} // namespace

namespace
{
// A server that sends the first `items` of its items and then holds the
// connection without a word, until the test ends it.
class SilentServer
{
public:
  SilentServer(const std::string& path, int items) : items_(items)
  {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
    EXPECT_EQ(pipe2(end_, O_CLOEXEC), 0);
    thread_ = std::thread(
        [this]
        {
          const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
          const int64_t values[2] = {0, 7};
          for (int i = 0; i < items_ && c >= 0; ++i)
          {
            EXPECT_EQ(send(c, &values[i], sizeof(values[i]), MSG_NOSIGNAL), 8);
          }
          char byte;
          EXPECT_EQ(read(end_[0], &byte, 1), 1);
          if (c >= 0)
          {
            close(c);
          }
        });
  }
  ~SilentServer()
  {
    EXPECT_EQ(write(end_[1], "x", 1), 1);
    thread_.join();
    close(end_[0]);
    close(end_[1]);
    close(listen_);
  }

private:
  int items_;
  int listen_ = -1;
  int end_[2] = {-1, -1};
  std::thread thread_;
};
} // namespace

// A server that falls silent at the start or after the client id: the
// handshake's bound ends the wait with a line naming the silent server, and
// a stop ends it at once with nothing more logged.
TEST(Ivshmem, SilentServerBoundAndStop)
{
  const std::string silence = "E %s: ivshmem server silent: the handshake not done after 300 ms";
  auto line = [&](const char* func)
  {
    char text[128];
    snprintf(text, sizeof(text), silence.c_str(), func);
    return std::string(text);
  };
  struct Row
  {
    const char* name;
    int items;
    bool stop;
    std::vector<std::string> chain;
  };
  const Row rows[] = {
      {"silent at once",
       0,
       false,
       {line("ivshmem_read"), "E ivshmem_read: incomplete read",
        "E ivshmem_connect: read protocol version failed"}},
      {"silent after the client id",
       2,
       false,
       {P0, P7, line("ivshmem_read_msg"), "E ivshmem_read_msg: failed ot read message", NoFd}},
      {"stopped at once", 0, true, {}},
      {"stopped after the client id", 2, true, {P0, P7}},
  };
  ASSERT_TRUE(io_init());
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    io_restart();
    io_set_bound_override(row.stop ? 60000 : 300);
    TempDir dir{"zorbin-ivshmem"};
    const std::string path = dir.path + "/sock";
    SilentServer server(path, row.items);
    std::thread stopper;
    if (row.stop)
    {
      stopper = std::thread(
          []
          {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            io_stop();
          });
    }
    std::vector<std::string> chain;
    bool ok;
    {
      LogCapture cap;
      ok = ivshmem_connect(path.c_str());
      chain = cap.chain();
    }
    if (stopper.joinable())
    {
      stopper.join();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(chain, row.chain);
    expectUnattached();
    EXPECT_EQ(ivshmem.deadline, 0);
  }
  io_restart();
  io_set_bound_override(0);
}

namespace
{
// An ordinary uid that is not the test's: another user of the machine.
constexpr uid_t STRANGER = 4242;

// Listens on `path` as STRANGER, in a child process, until destroyed; the
// socket file is then handed to root, so only the server's own uid tells
// that another user runs it.
class StrangerServer
{
public:
  explicit StrangerServer(const std::string& path)
  {
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(hold_, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0)
    {
      close(ready[0]);
      close(hold_[1]);
      if (setresgid(STRANGER, STRANGER, STRANGER) != 0 ||
          setresuid(STRANGER, STRANGER, STRANGER) != 0)
      {
        _exit(1);
      }
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      memcpy(addr.sun_path, path.c_str(), path.size());
      if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
          listen(fd, 4) != 0)
      {
        _exit(1);
      }
      ssize_t ignored = write(ready[1], "r", 1);
      char c;
      ignored = read(hold_[0], &c, 1);
      (void)ignored;
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the stranger's server did not start";
    close(ready[0]);
    EXPECT_EQ(chown(path.c_str(), 0, 0), 0);
  }
  ~StrangerServer()
  {
    close(hold_[1]);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
};
} // namespace

// Another user's socket, a symbolic link of theirs in the socket's place, a
// server they run: each refused with one line naming the path and the uid,
// before any byte of theirs is read; --trust-peer takes them all.
TEST(Ivshmem, PeersOfAnotherUserAreRefused)
{
  if (geteuid() != 0)
  {
    GTEST_SKIP() << "needs root to stand for another user";
  }
  for (bool checksOff : {false, true})
  {
    TempDir dir{"zorbin-ivshmem"};
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::string theirs = dir.path + "/theirs";
    const std::string link = dir.path + "/link";
    const std::string served = dir.path + "/served";
    const std::string stranger = std::to_string(STRANGER);
    struct Row
    {
      const char* name;
      std::string path;
      std::string line;
    };
    const Row rows[] = {
        {"their socket", theirs,
         "E socketOwnerTrusted: refused the ivshmem server's socket " + theirs + ": owned by uid " +
             stranger + ", another user (--trust-peer takes it)"},
        {"their symbolic link", link,
         "E socketOwnerTrusted: refused the ivshmem server's socket " + link +
             ": a symbolic link owned by uid " + stranger +
             ", another user (--trust-peer takes it)"},
        {"their server", served,
         "E peerTrusted: refused the ivshmem server at " + served + ": it runs as uid " + stranger +
             ", another user (--trust-peer takes it)"},
    };
    trust_init(checksOff, nullptr);
    io_set_bound_override(300);
    FakeServer mine(theirs, goodItems());
    ASSERT_EQ(chown(theirs.c_str(), STRANGER, STRANGER), 0);
    ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), STRANGER, STRANGER), 0);
    StrangerServer server(served);
    for (const Row& row : rows)
    {
      SCOPED_TRACE(std::string(row.name) + (checksOff ? ", checks off" : ""));
      LogCapture cap;
      const bool ok = ivshmem_connect(row.path.c_str());
      if (checksOff)
      {
        // The fake server serves one client, and the stranger's says
        // nothing; what matters is that nothing is refused.
        EXPECT_EQ(ok, row.path == theirs);
        EXPECT_EQ(cap.text().find("refused"), std::string::npos);
        ivshmem_cleanup();
        continue;
      }
      EXPECT_FALSE(ok);
      EXPECT_EQ(cap.chain(), (std::vector<std::string>{row.line}));
      expectUnattached();
    }
    EXPECT_EQ(mine.accepted(), checksOff);
  }
  io_set_bound_override(0);
  trust_init(false, nullptr);
}

// A memfd sealed against shrinking is taken and said to be so; an
// unsealed one is taken without the words.
TEST(Ivshmem, SealedMemfdIsSaidInTheAttachLine)
{
  trust_init(false, nullptr);
  for (bool sealed : {false, true})
  {
    SCOPED_TRACE(sealed ? "sealed" : "not sealed");
    TempDir dir{"zorbin-ivshmem"};
    const std::string path = dir.path + "/sock";
    FakeServer server(path, goodItems(), 4096, false, sealed);
    LogCapture cap;
    ASSERT_TRUE(ivshmem_connect(path.c_str()));
    EXPECT_EQ(ivshmem.sealed, sealed);
    EXPECT_EQ(cap.chain().back(),
              "I ivshmem_connect: attached 4096 bytes from the ivshmem server at " + path +
                  (sealed ? ", a sealed memfd that cannot shrink" : ""));
    ivshmem_close();
  }
}

// The server closing its end is seen by ivshmem_gone, however much of what
// it sent is still unread; detached, the module says so.
TEST(Ivshmem, GoneWhenTheServerHangsUp)
{
  trust_init(false, nullptr);
  TempDir dir{"zorbin-ivshmem"};
  const std::string path = dir.path + "/sock";
  Script script = goodItems();
  script.push_back(item(3, 1));
  FakeServer server(path, script);
  LogCapture cap;
  ASSERT_TRUE(ivshmem_connect(path.c_str()));
  ASSERT_TRUE(server.waitSent());
  IvshmemGone gone = IVSHMEM_HERE;
  for (int i = 0; i < 2000 && gone == IVSHMEM_HERE; ++i)
  {
    gone = ivshmem_gone();
    usleep(1000);
  }
  EXPECT_EQ(gone, IVSHMEM_GONE_HUNG_UP);
  EXPECT_STREQ(ivshmem_gone_text(gone), "the ivshmem server went away");
  EXPECT_EQ(std::string(ivshmem_source_text()), "the ivshmem server at " + path);
  ivshmem_close();
  EXPECT_EQ(ivshmem_gone(), IVSHMEM_GONE_DETACHED);
  EXPECT_STREQ(ivshmem_source_text(), "nothing");
}
