// zorbin-ivshmem-server run as a subprocess, with the viewer's client and
// with raw protocol peers: what it sends, that the memory is shared, that
// peers are told of each other, and that it cleans up after itself. Then its
// protocol module in-process, driven one step at a time, for what only its
// state shows: the per-peer send queues.

#include "ivshmem/ivshmem.h"
#include "log_capture.h"
#include "option_names.h"
#include "server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private directory for the socket, pid and output files, and a
// shared-memory name no other test uses.
struct Sandbox
{
  std::string dir;
  std::string sock;
  std::string shm;
  Sandbox()
  {
    char tmpl[] = "/tmp/zorbin-ivshmem-server-XXXXXX";
    dir = mkdtemp(tmpl);
    sock = dir + "/sock";
    static int counter = 0;
    shm = "zorbin-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  }
  ~Sandbox()
  {
    shm_unlink(("/" + shm).c_str());
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string shmPath() const { return "/dev/shm/" + shm; }
};

// One run of the tool; stdout and stderr go to files in the sandbox.
struct Tool
{
  pid_t pid = -1;
  std::string out;
  std::string err;

  Tool(const Sandbox& box, const std::vector<std::string>& args)
  {
    static int counter = 0;
    std::string tag = std::to_string(counter++);
    out = box.dir + "/out" + tag;
    err = box.dir + "/err" + tag;
    pid = fork();
    if (pid == 0)
    {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(ZORBIN_IVSHMEM_SERVER));
      for (const std::string& a : args)
      {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  ~Tool()
  {
    if (pid > 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string errText() const { return readFile(err); }

  // Waits for the tool to announce that it serves; false if it exited.
  bool waitServing()
  {
    for (int i = 0; i < 10000; ++i)
    {
      if (errText().find("serving") != std::string::npos)
      {
        return true;
      }
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid)
      {
        pid = -1;
        return false;
      }
      usleep(1000);
    }
    return false;
  }

  // Exit status, or -1 when it did not exit normally within 10 s.
  int wait()
  {
    for (int i = 0; i < 10000; ++i)
    {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid)
      {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(1000);
    }
    return -1;
  }

  bool running()
  {
    int status;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
  }
};

std::vector<std::string> serveArgs(const Sandbox& box, const char* size = "1M",
                                   const char* vectors = "1")
{
  return {"-F", "-S", box.sock, "-m", box.shm, "-l", size, "-n", vectors};
}

// A client speaking the protocol directly, to see every message.
struct RawPeer
{
  int sock = -1;

  explicit RawPeer(const std::string& path)
  {
    sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    EXPECT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~RawPeer() { close(sock); }

  // One message: its value and the descriptors that came with it (owned by
  // the caller). False on timeout or end of stream.
  bool next(int64_t* value, std::vector<int>* fds, int timeoutMs = 5000)
  {
    pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
    {
      return false;
    }
    iovec iov = {value, sizeof(*value)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(sock, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC) != sizeof(*value))
    {
      return false;
    }
    fds->clear();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      {
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i)
        {
          int fd;
          memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(fd));
          fds->push_back(fd);
        }
      }
    }
    return true;
  }

  // Expects a message with this value and `fdCount` descriptors; returns
  // them.
  std::vector<int> expect(int64_t value, size_t fdCount)
  {
    int64_t v = 0;
    std::vector<int> fds;
    EXPECT_TRUE(next(&v, &fds));
    EXPECT_EQ(v, value);
    EXPECT_EQ(fds.size(), fdCount);
    return fds;
  }
};

void closeAll(const std::vector<int>& fds)
{
  for (int fd : fds)
  {
    close(fd);
  }
}

TEST(IvshmemServer, ClientAttachesAndTheMemoryIsShared)
{
  Sandbox box;
  Tool tool(box, serveArgs(box, "1M"));
  ASSERT_TRUE(tool.waitServing()) << tool.errText();
  LogCapture cap;
  ASSERT_TRUE(ivshmem_connect(box.sock.c_str()));
  EXPECT_EQ(cap.chain(), (std::vector<std::string>{"P ivshmem_connect: Protocol : 0",
                                                   "P ivshmem_connect: Client ID: 0",
                                                   "I ivshmem_connect: RAM Size : 1048576",
                                                   "I ivshmem_connect: attached 1048576 bytes "
                                                   "from the ivshmem server at " +
                                                       box.sock}));
  ASSERT_EQ(ivshmem_get_map_size(), 1u << 20);
  volatile char* map = static_cast<char*>(ivshmem_get_map());
  ASSERT_NE(map, nullptr);

  // A second mapping of the object by name, as a frame producer makes it.
  int fd = open(box.shmPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* other = static_cast<volatile char*>(
      mmap(nullptr, 1u << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(other, MAP_FAILED);
  other[72] = 'P';
  other[(1u << 20) - 1] = 'E';
  EXPECT_EQ(map[72], 'P');
  EXPECT_EQ(map[(1u << 20) - 1], 'E');
  map[56] = 'V';
  EXPECT_EQ(other[56], 'V');
  munmap(const_cast<char*>(other), 1u << 20);

  // The viewer's own eventfd announcement (sent after item 3, so it may
  // still be on its way) waits on the socket, unread, and changes nothing.
  pollfd p = {ivshmem.socket, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  int pending = 0;
  EXPECT_EQ(ioctl(ivshmem.socket, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 8);
  ivshmem_close();
}

TEST(IvshmemServer, PeersGetDistinctIdsAndHearOfEachOther)
{
  Sandbox box;
  Tool tool(box, serveArgs(box, "64K", "2"));
  ASSERT_TRUE(tool.waitServing()) << tool.errText();

  LogCapture cap;
  ASSERT_TRUE(ivshmem_connect(box.sock.c_str()));
  EXPECT_EQ(ivshmem.server.clientID, 0);

  // B: the three items, the viewer's two vectors, then its own two.
  RawPeer b(box.sock);
  b.expect(0, 0);
  b.expect(1, 0);
  std::vector<int> shm = b.expect(-1, 1);
  ASSERT_EQ(shm.size(), 1u);
  struct stat st;
  ASSERT_EQ(fstat(shm[0], &st), 0);
  EXPECT_EQ(st.st_size, 64 * 1024);
  static_cast<volatile char*>(ivshmem_get_map())[10] = 'B';
  char c = 0;
  EXPECT_EQ(pread(shm[0], &c, 1, 10), 1);
  EXPECT_EQ(c, 'B');
  closeAll(shm);
  std::vector<int> bToViewer0 = b.expect(0, 1);
  std::vector<int> bToViewer1 = b.expect(0, 1);
  std::vector<int> bOwn0 = b.expect(1, 1);
  std::vector<int> bOwn1 = b.expect(1, 1);

  // C: told of the viewer and of B, then itself; B is told of C.
  RawPeer peerC(box.sock);
  peerC.expect(0, 0);
  peerC.expect(2, 0);
  closeAll(peerC.expect(-1, 1));
  closeAll(peerC.expect(0, 1));
  closeAll(peerC.expect(0, 1));
  std::vector<int> cToB0 = peerC.expect(1, 1);
  closeAll(peerC.expect(1, 1));
  closeAll(peerC.expect(2, 1));
  closeAll(peerC.expect(2, 1));
  closeAll(b.expect(2, 1));
  closeAll(b.expect(2, 1));

  // C's descriptor for B's vector 0 rings B's own vector 0.
  ASSERT_EQ(cToB0.size(), 1u);
  ASSERT_EQ(bOwn0.size(), 1u);
  uint64_t one = 1;
  uint64_t got = 0;
  EXPECT_EQ(write(cToB0[0], &one, sizeof(one)), 8);
  EXPECT_EQ(read(bOwn0[0], &got, sizeof(got)), 8);
  EXPECT_EQ(got, 1u);
  closeAll(cToB0);
  closeAll(bToViewer0);
  closeAll(bToViewer1);
  closeAll(bOwn0);
  closeAll(bOwn1);

  // B leaves: C hears its ID with no descriptor.
  close(b.sock);
  b.sock = -1;
  peerC.expect(1, 0);

  // The viewer read none of this: its own two vectors, B's two, C's two and
  // B's departure wait on its socket, and its mapping is untouched.
  int pending = 0;
  EXPECT_EQ(ioctl(ivshmem.socket, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 7 * 8);
  EXPECT_EQ(static_cast<char*>(ivshmem_get_map())[10], 'B');
  ivshmem_close();
  EXPECT_TRUE(tool.running());
}

int countFdsOf(pid_t pid)
{
  std::string cmd = "ls /proc/" + std::to_string(pid) + "/fd | wc -l";
  FILE* f = popen(cmd.c_str(), "r");
  int n = -1;
  EXPECT_EQ(fscanf(f, "%d", &n), 1);
  pclose(f);
  return n;
}

// Hundreds of clients that leave at every point of the exchange, while one
// client reads nothing: the server and the next client come to no harm, the
// silent client is not dropped, the departed clients' eventfds are not kept
// open on its account, and what it finally reads is still well-formed: each
// peer it heard of announced with some of its vectors, then its departure.
TEST(IvshmemServer, ClientsThatGoAwayDoNoHarm)
{
  Sandbox box;
  Tool tool(box, serveArgs(box, "64K", "64"));
  ASSERT_TRUE(tool.waitServing()) << tool.errText();
  RawPeer silent(box.sock);
  const int clients = 300;
  for (int i = 0; i < clients; ++i)
  {
    RawPeer p(box.sock);
    int64_t v;
    std::vector<int> fds;
    for (int k = 0; k < i % 5 && p.next(&v, &fds); ++k)
    {
      closeAll(fds);
    }
  }
  LogCapture cap;
  ASSERT_TRUE(ivshmem_connect(box.sock.c_str()));
  EXPECT_EQ(ivshmem.server.clientID, clients + 1);
  EXPECT_EQ(ivshmem_get_map_size(), 64u * 1024);
  ivshmem_close();
  EXPECT_TRUE(tool.running()) << tool.errText();

  // Once the probe is served, the server has seen every client before it
  // go. It holds its own few descriptors and the silent client's and the
  // probe's sockets and vectors; the departed clients' 300 x 64 eventfds
  // must all be closed.
  RawPeer probe(box.sock);
  probe.expect(0, 0);
  EXPECT_LT(countFdsOf(tool.pid), 2 * 65 + 20);

  silent.expect(0, 0);
  silent.expect(0, 0);
  closeAll(silent.expect(-1, 1));
  for (int k = 0; k < 64; ++k)
  {
    closeAll(silent.expect(0, 1));
  }
  int64_t v = 0;
  int64_t current = -1;
  int64_t lastGone = 0;
  int announced = 0;
  std::vector<int> fds;
  while (silent.next(&v, &fds, 300))
  {
    if (!fds.empty())
    {
      ASSERT_EQ(fds.size(), 1u);
      closeAll(fds);
      if (announced == 0)
      {
        ASSERT_GT(v, lastGone);
        current = v;
      }
      ASSERT_EQ(v, current);
      ++announced;
      ASSERT_LE(announced, 64);
      continue;
    }
    // The probe is the one peer still here, announced but not gone.
    ASSERT_EQ(v, current) << "departure of a peer never announced";
    ASSERT_GT(announced, 0);
    lastGone = v;
    announced = 0;
  }
  EXPECT_TRUE(announced == 0 || current == clients + 2);
  EXPECT_TRUE(tool.running());
}

class StopSignal : public ::testing::TestWithParam<int>
{
};

TEST_P(StopSignal, RemovesEverythingAndExitsZero)
{
  Sandbox box;
  std::string pidFile = box.dir + "/pid";
  std::vector<std::string> args = serveArgs(box);
  args.push_back("-p");
  args.push_back(pidFile);
  Tool tool(box, args);
  ASSERT_TRUE(tool.waitServing()) << tool.errText();
  EXPECT_EQ(readFile(pidFile), std::to_string(tool.pid) + "\n");
  EXPECT_TRUE(exists(box.sock));
  EXPECT_TRUE(exists(box.shmPath()));

  LogCapture cap;
  ASSERT_TRUE(ivshmem_connect(box.sock.c_str()));
  ASSERT_EQ(kill(tool.pid, GetParam()), 0);
  EXPECT_EQ(tool.wait(), 0) << tool.errText();
  EXPECT_FALSE(exists(box.sock));
  EXPECT_FALSE(exists(box.shmPath()));
  EXPECT_FALSE(exists(pidFile));
  // The mapping outlives the server and the object's name.
  static_cast<volatile char*>(ivshmem_get_map())[0] = 'x';
  ivshmem_close();
}

INSTANTIATE_TEST_SUITE_P(IvshmemServer, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(strsignal(info.param)); });

// The kernel's IDs of the eventfds a process holds (eventfd-id in fdinfo):
// the same eventfd passed to another process keeps its ID there.
std::set<std::string> eventfdIdsOf(pid_t pid)
{
  std::set<std::string> ids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
  {
    return ids;
  }
  for (dirent* e; (e = readdir(d)) != nullptr;)
  {
    std::istringstream info(readFile(dir + "/" + e->d_name));
    for (std::string line; std::getline(info, line);)
    {
      if (line.starts_with("eventfd-id:"))
      {
        ids.insert(line.substr(line.find_first_not_of(" \t", 11)));
      }
    }
  }
  closedir(d);
  return ids;
}

// QEMU's own ivshmem device takes the server's set-up and maps the object,
// side by side with the viewer.
TEST(IvshmemServer, QemuDeviceAttaches)
{
  Sandbox box;
  std::vector<std::string> args = serveArgs(box, "1M", "2");
  args.push_back("-v");
  Tool tool(box, args);
  ASSERT_TRUE(tool.waitServing()) << tool.errText();

  std::string qemuErr = box.dir + "/qemu.err";
  pid_t qemu = fork();
  if (qemu == 0)
  {
    int e = open(qemuErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(e, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    std::string chardev = "socket,path=" + box.sock + ",id=ivsh";
    execlp("qemu-system-x86_64", "qemu-system-x86_64", "-M", "q35", "-S", "-nodefaults", "-display",
           "none", "-monitor", "none", "-serial", "none", "-chardev", chardev.c_str(), "-device",
           "ivshmem-doorbell,chardev=ivsh,vectors=2", nullptr);
    _exit(127);
  }
  ASSERT_GT(qemu, 0);

  // QEMU maps the object as soon as its device has the descriptor.
  const std::string maps = "/proc/" + std::to_string(qemu) + "/maps";
  bool mapped = false;
  for (int i = 0; i < 10000 && !mapped; ++i)
  {
    mapped = readFile(maps).find(box.shmPath()) != std::string::npos;
    if (!mapped)
    {
      int status;
      ASSERT_NE(waitpid(qemu, &status, WNOHANG), qemu) << readFile(qemuErr);
      usleep(1000);
    }
  }
  EXPECT_TRUE(mapped) << readFile(qemuErr);

  LogCapture cap;
  ASSERT_TRUE(ivshmem_connect(box.sock.c_str()));
  EXPECT_EQ(ivshmem.server.clientID, 1);

  // QEMU takes the viewer's announcement without complaint and stays up:
  // it holds every eventfd the server made, the viewer's two among them.
  bool taken = false;
  int status;
  for (int i = 0; i < 10000 && !taken; ++i)
  {
    const std::set<std::string> made = eventfdIdsOf(tool.pid);
    ASSERT_FALSE(made.empty()) << "no eventfd-id in the server's fdinfo";
    const std::set<std::string> held = eventfdIdsOf(qemu);
    taken = std::includes(held.begin(), held.end(), made.begin(), made.end());
    if (!taken)
    {
      ASSERT_NE(waitpid(qemu, &status, WNOHANG), qemu) << readFile(qemuErr);
      usleep(1000);
    }
  }
  EXPECT_TRUE(taken) << "QEMU never took the viewer's vectors";
  EXPECT_EQ(waitpid(qemu, &status, WNOHANG), 0) << readFile(qemuErr);
  kill(qemu, SIGKILL);
  waitpid(qemu, &status, 0);
  EXPECT_EQ(readFile(qemuErr), "");
  ivshmem_close();
}

TEST(IvshmemServer, DaemonIsReadyWhenItsStarterReturns)
{
  Sandbox box;
  std::string pidFile = box.dir + "/pid";
  Tool starter(box, {"-S", box.sock, "-m", box.shm, "-l", "128K", "-p", pidFile});
  EXPECT_EQ(starter.wait(), 0) << starter.errText();
  pid_t daemon = static_cast<pid_t>(atoi(readFile(pidFile).c_str()));
  ASSERT_GT(daemon, 0);
  EXPECT_NE(daemon, starter.pid);

  LogCapture cap;
  EXPECT_TRUE(ivshmem_connect(box.sock.c_str()));
  EXPECT_EQ(ivshmem_get_map_size(), 128u * 1024);
  ivshmem_close();

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  for (int i = 0; i < 5000 && (exists(box.sock) || exists(pidFile)); ++i)
  {
    usleep(1000);
  }
  EXPECT_FALSE(exists(box.sock));
  EXPECT_FALSE(exists(pidFile));
  EXPECT_FALSE(exists(box.shmPath()));
}

TEST(IvshmemServer, SocketPathAlreadyInUse)
{
  Sandbox box;

  // Stale: a socket file nobody listens on is replaced.
  {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, box.sock.c_str(), box.sock.size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(s);
  }
  Tool first(box, serveArgs(box));
  ASSERT_TRUE(first.waitServing()) << first.errText();
  EXPECT_NE(first.errText().find("removed stale socket file '" + box.sock + "'"), std::string::npos)
      << first.errText();

  // Live: a second server on the same path gives up and leaves the first
  // and its own shared-memory name alone.
  Sandbox other;
  std::vector<std::string> args = serveArgs(other);
  args[2] = box.sock;
  Tool second(other, args);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.errText().find("'" + box.sock + "' is already served by a live server"),
            std::string::npos)
      << second.errText();
  EXPECT_FALSE(exists(other.shmPath()));
  LogCapture cap;
  EXPECT_TRUE(ivshmem_connect(box.sock.c_str()));
  ivshmem_close();
  EXPECT_TRUE(first.running());

  // Not a socket: never removed.
  std::string plain = other.dir + "/plain";
  {
    std::ofstream(plain) << "keep";
  }
  args[2] = plain;
  Tool third(other, args);
  EXPECT_EQ(third.wait(), 1);
  EXPECT_NE(third.errText().find("exists and is not a socket"), std::string::npos)
      << third.errText();
  EXPECT_EQ(readFile(plain), "keep");
}

struct BadOption
{
  std::vector<std::string> args;
  const char* message;
};

TEST(IvshmemServer, BadOptionsAreRefusedBeforeAnythingIsCreated)
{
  const BadOption cases[] = {
      {{"-l", "0"}, "error: bad size '0'"},
      {{"-l", "abc"}, "error: bad size 'abc'"},
      {{"-l", "12X"}, "error: bad size '12X'"},
      {{"-l", "4MB"}, "error: bad size '4MB'"},
      {{"-l", "-5"}, "error: bad size '-5'"},
      {{"-l", "9000000T"}, "error: bad size '9000000T'"},
      {{"-l", "99999999999999999999"}, "error: bad size '99999999999999999999'"},
      {{"-n", "65"}, "error: bad number of vectors '65'"},
      {{"-n", "x"}, "error: bad number of vectors 'x'"},
      {{"-m", "a/b"}, "error: bad shared-memory name 'a/b'"},
      {{"-S", "/tmp/" + std::string(103, 's')}, "is 108 bytes long, at most 107 fit"},
      {{"stray"}, "error: unexpected argument 'stray'"},
  };
  for (const BadOption& c : cases)
  {
    Sandbox box;
    std::vector<std::string> args = serveArgs(box);
    args.insert(args.end(), c.args.begin(), c.args.end());
    Tool tool(box, args);
    EXPECT_EQ(tool.wait(), 1) << c.message;
    EXPECT_NE(tool.errText().find(c.message), std::string::npos) << tool.errText();
    EXPECT_FALSE(exists(box.sock)) << c.message;
    EXPECT_FALSE(exists(box.shmPath())) << c.message;
  }
}

TEST(IvshmemServer, SizeSuffixes)
{
  const std::pair<const char*, size_t> cases[] = {
      {"4096", 4096}, {"3K", 3 * 1024}, {"2m", 2u << 20}, {"1G", 1u << 30}};
  for (const auto& [text, bytes] : cases)
  {
    Sandbox box;
    Tool tool(box, serveArgs(box, text));
    ASSERT_TRUE(tool.waitServing()) << tool.errText();
    LogCapture cap;
    ASSERT_TRUE(ivshmem_connect(box.sock.c_str())) << text;
    EXPECT_EQ(ivshmem_get_map_size(), bytes) << text;
    const bool warned = tool.errText().find("is not a power of two") != std::string::npos;
    EXPECT_EQ(warned, (bytes & (bytes - 1)) != 0) << text;
    ivshmem_close();
  }
}

TEST(IvshmemServer, Help)
{
  for (const char* flag : {"-h", "--help"})
  {
    Sandbox box;
    Tool tool(box, {flag});
    EXPECT_EQ(tool.wait(), 0);
    std::string out = readFile(tool.out);
    EXPECT_NE(out.find("Usage: zorbin-ivshmem-server"), std::string::npos) << out;
    EXPECT_NE(out.find("-S <socket-path>"), std::string::npos) << out;
    EXPECT_NE(out.find("(default /tmp/ivshmem_socket)"), std::string::npos) << out;
    EXPECT_NE(out.find("(default 16M)"), std::string::npos) << out;
  }
}

TEST(IvshmemServer, TheManPageNamesEveryOptionOfTheHelp)
{
  Sandbox box;
  Tool tool(box, {"--help"});
  EXPECT_EQ(tool.wait(), 0);
  const std::set<std::string> help = optionNames(readFile(tool.out));
  const std::set<std::string> man = optionNames(
      readFile(std::string(getenv("ZORBIN_SOURCE_DIR")) + "/docs/man/zorbin-ivshmem-server.1"));
  EXPECT_GE(help.size(), 10u);
  for (const std::string& name : help)
  {
    EXPECT_EQ(man.count(name), 1u) << name << " is in --help, not in the man page";
  }
}

// ---------------------------------------------------------------------------
// The protocol module in-process: the test steps the server's loop itself and
// looks at the peers' send queues between steps.

// A server of this process's own on a sandbox's paths.
struct InProcess
{
  Sandbox box;
  bool started = false;

  explicit InProcess(unsigned vectors)
  {
    server = Server{};
    server.socketPath = box.sock;
    server.shmName = "/" + box.shm;
    server.size = 64 * 1024;
    server.vectors = vectors;
    started = server_start();
  }
  ~InProcess() { server_cleanup(); }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;
};

// Steps until nothing is ready. On a UNIX socket a connect, a send or a
// close has reached the other end when its call returns, so the server has
// then seen everything the test did.
void settle()
{
  for (int i = 0; i < 100000; ++i)
  {
    if (server_step(-1, 0) == SERVER_STEP_IDLE)
    {
      return;
    }
  }
  ADD_FAILURE() << "the server never ran out of work";
}

Peer* peerWithId(int64_t id)
{
  for (Peer& p : server.peers)
  {
    if (p.id == id)
    {
      return &p;
    }
  }
  return nullptr;
}

// The peer a RawPeer connected last joined as.
int64_t newestId()
{
  return server.peers.empty() ? -1 : server.peers.back().id;
}

// The kernel's smallest send buffer: a socket that nobody reads is full
// after a few messages, and the rest waits in the server's queue.
void shrinkSendBuffer(int64_t id)
{
  int bytes = 1;
  EXPECT_EQ(setsockopt(peerWithId(id)->sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)), 0);
}

// Messages waiting in a socket, unread, on the receiving side.
size_t pendingIn(const RawPeer& raw)
{
  int bytes = 0;
  EXPECT_EQ(ioctl(raw.sock, FIONREAD, &bytes), 0);
  return static_cast<size_t>(bytes) / sizeof(int64_t);
}

size_t liveVectors()
{
  size_t n = 0;
  for (const Peer& p : server.peers)
  {
    n += p.vectors.size();
  }
  return n;
}

size_t openEventfds()
{
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  for (dirent* e; (e = readdir(dir)) != nullptr;)
  {
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
        strcmp(target, "anon_inode:[eventfd]") == 0)
    {
      ++n;
    }
  }
  closedir(dir);
  return n;
}

// One message as its reader sees it.
struct Heard
{
  int64_t value;
  size_t fds;
  bool operator==(const Heard&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Heard& h)
{
  return os << h.value << (h.fds == 0 ? "" : "+fd");
}

std::vector<Heard> queued(int64_t id)
{
  std::vector<Heard> out;
  for (const Message& m : peerWithId(id)->out)
  {
    out.push_back({m.value, m.fd == nullptr ? 0u : 1u});
  }
  return out;
}

// Everything the server has for the peer `id`, read through `raw`: what its
// socket holds, stepping the server while more waits in the queue.
// Descriptors are closed.
std::vector<Heard> drain(RawPeer& raw, int64_t id)
{
  std::vector<Heard> heard;
  for (;;)
  {
    int64_t v = 0;
    std::vector<int> fds;
    if (raw.next(&v, &fds, 0))
    {
      heard.push_back({v, fds.size()});
      closeAll(fds);
      continue;
    }
    Peer* p = peerWithId(id);
    if (p == nullptr || p->out.empty())
    {
      return heard;
    }
    settle();
  }
}

// What a peer hears about the others, from `from` on, must make sense read
// alone: each other peer announced in one run of 1 to `vectors` messages
// with one descriptor each, later its departure with none, and an ID back
// only after its departure. Returns the first fault, or "" with the peers
// still announced in *here.
std::string storyFault(const std::vector<Heard>& heard, size_t from, size_t vectors,
                       std::set<int64_t>* here)
{
  std::map<int64_t, size_t> announced;
  int64_t run = -1;
  for (size_t i = from; i < heard.size(); ++i)
  {
    const Heard& h = heard[i];
    const std::string at = " at message " + std::to_string(i);
    if (h.fds > 1)
    {
      return "several descriptors" + at;
    }
    if (h.fds == 1)
    {
      auto it = announced.find(h.value);
      if (it != announced.end() && run != h.value)
      {
        return "peer " + std::to_string(h.value) + " announced again before it left" + at;
      }
      if (it != announced.end() && it->second == vectors)
      {
        return "peer " + std::to_string(h.value) + " has more vectors than the server gives" + at;
      }
      ++announced[h.value];
      run = h.value;
      continue;
    }
    if (announced.erase(h.value) == 0)
    {
      return "departure of peer " + std::to_string(h.value) + ", never announced" + at;
    }
    run = -1;
  }
  here->clear();
  for (const auto& [id, n] : announced)
  {
    here->insert(id);
  }
  return "";
}

// A client's own part: version 0, its ID, the shared memory, its vectors.
std::vector<Heard> ownItems(int64_t id, size_t vectors)
{
  std::vector<Heard> own = {{0, 0}, {id, 0}, {-1, 1}};
  own.insert(own.end(), vectors, Heard{id, 1});
  return own;
}

// All that peer `id` was told since it joined: its own part, then a story
// in which every peer it heard of has left again.
void expectWholeStory(const std::vector<Heard>& heard, int64_t id, size_t vectors)
{
  const std::vector<Heard> own = ownItems(id, vectors);
  EXPECT_EQ(std::vector<Heard>(heard.begin(), heard.begin() + std::min(own.size(), heard.size())),
            own);
  std::set<int64_t> here;
  EXPECT_EQ(storyFault(heard, own.size(), vectors, &here), "");
  EXPECT_TRUE(here.empty()) << here.size() << " peers left unsaid";
}

// A new peer, once the server has taken it in; *id gets its ID.
std::unique_ptr<RawPeer> join(const InProcess& srv, int64_t* id)
{
  auto p = std::make_unique<RawPeer>(srv.box.sock);
  settle();
  *id = newestId();
  return p;
}

// Shrinks the send buffer of peer `id`, then has peers join until its socket
// is full and messages wait in its queue. Returns the peers that filled it.
std::vector<std::unique_ptr<RawPeer>> fillSocketOf(const InProcess& srv, int64_t id)
{
  shrinkSendBuffer(id);
  std::vector<std::unique_ptr<RawPeer>> fill;
  while (peerWithId(id)->out.empty() && fill.size() < 100)
  {
    int64_t ignored;
    fill.push_back(join(srv, &ignored));
  }
  EXPECT_FALSE(peerWithId(id)->out.empty()) << "the socket never filled";
  return fill;
}

// Hundreds of peers come and go, some reading part of their items, some
// staying a while, beside a client that reads nothing. After every step the
// client is still served, its queue holds no more than the vectors of the
// peers still here and the departures it is owed (at most one for each
// message its socket took), and no departed peer's eventfd is still open.
TEST(ServerQueues, ASilentClientIsKeptAndWhatWaitsForItStaysBounded)
{
  InProcess srv(4);
  ASSERT_TRUE(srv.started);
  int64_t silentId;
  std::unique_ptr<RawPeer> silent = join(srv, &silentId);
  shrinkSendBuffer(silentId);

  std::deque<std::unique_ptr<RawPeer>> staying;
  size_t mostQueued = 0;
  for (int i = 0; i < 600; ++i)
  {
    auto p = std::make_unique<RawPeer>(srv.box.sock);
    settle();
    if (i % 3 == 0)
    {
      staying.push_back(std::move(p));
      if (staying.size() > 5)
      {
        staying.pop_front();
      }
    }
    else
    {
      int64_t v;
      std::vector<int> fds;
      for (int k = 0; k < i % 7 && p->next(&v, &fds, 0); ++k)
      {
        closeAll(fds);
      }
      p.reset();
    }
    settle();
    const Peer* s = peerWithId(silentId);
    ASSERT_NE(s, nullptr) << "dropped after " << i + 1 << " peers";
    ASSERT_FALSE(s->dead);
    const size_t othersVectors = liveVectors() - s->vectors.size();
    ASSERT_LE(s->out.size(), othersVectors + pendingIn(*silent)) << "after " << i + 1 << " peers";
    ASSERT_EQ(openEventfds(), liveVectors()) << "after " << i + 1 << " peers";
    mostQueued = std::max(mostQueued, s->out.size());
  }
  // Otherwise the socket took everything and the queue was never tried.
  EXPECT_GT(mostQueued, 0u);

  staying.clear();
  settle();
  expectWholeStory(drain(*silent, silentId), silentId, 4);
  EXPECT_EQ(server.peers.size(), 1u);
}

// A peer that comes and goes while a client's socket is full is taken back
// from that client's queue whole, and the client never hears of it; a peer
// whose announcements did reach the socket is followed by its departure.
TEST(ServerQueues, APeerGoneBeforeItsAnnouncementsWentOutIsNeverMentioned)
{
  InProcess srv(2);
  ASSERT_TRUE(srv.started);
  int64_t silentId, firstId, lateId;
  std::unique_ptr<RawPeer> silent = join(srv, &silentId);
  std::unique_ptr<RawPeer> first = join(srv, &firstId);
  ASSERT_TRUE(peerWithId(silentId)->out.empty());
  std::vector<std::unique_ptr<RawPeer>> fill = fillSocketOf(srv, silentId);
  const std::vector<Heard> before = queued(silentId);

  std::unique_ptr<RawPeer> late = join(srv, &lateId);
  std::vector<Heard> queuedWithLate = before;
  queuedWithLate.insert(queuedWithLate.end(), {{lateId, 1}, {lateId, 1}});
  EXPECT_EQ(queued(silentId), queuedWithLate);
  late.reset();
  settle();
  EXPECT_EQ(queued(silentId), before);

  first.reset();
  settle();
  std::vector<Heard> want = before;
  want.push_back({firstId, 0});
  EXPECT_EQ(queued(silentId), want);

  fill.clear();
  settle();
  const std::vector<Heard> heard = drain(*silent, silentId);
  expectWholeStory(heard, silentId, 2);
  for (const Heard& h : heard)
  {
    EXPECT_NE(h.value, lateId);
  }
}

// IDs come back once free (the test moves the search for a free ID back to
// force it). A departure still queued for the last holder of an ID stays
// where it is, and the new holder is announced only behind it.
TEST(ServerQueues, AnIdComesBackOnlyAfterItsDeparture)
{
  InProcess srv(1);
  ASSERT_TRUE(srv.started);
  int64_t silentId, aId, id;
  std::unique_ptr<RawPeer> silent = join(srv, &silentId);
  std::unique_ptr<RawPeer> a = join(srv, &aId);
  std::vector<std::unique_ptr<RawPeer>> fill = fillSocketOf(srv, silentId);
  a.reset();
  settle();
  ASSERT_EQ(queued(silentId).back(), (Heard{aId, 0}));

  server.nextId = aId;
  std::unique_ptr<RawPeer> b = join(srv, &id);
  ASSERT_EQ(id, aId);
  std::vector<Heard> q = queued(silentId);
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[q.size() - 2], (Heard{aId, 0}));
  EXPECT_EQ(q[q.size() - 1], (Heard{aId, 1}));
  // b leaves unheard: its announcement goes, a's departure stays, once.
  b.reset();
  settle();
  q = queued(silentId);
  EXPECT_EQ(q.back(), (Heard{aId, 0}));
  EXPECT_EQ(std::count(q.begin(), q.end(), Heard{aId, 0}), 1);

  fill.clear();
  settle();
  expectWholeStory(drain(*silent, silentId), silentId, 1);

  // With room in the socket, the next holder is heard of at once.
  server.nextId = aId;
  std::unique_ptr<RawPeer> c = join(srv, &id);
  ASSERT_EQ(id, aId);
  EXPECT_EQ(drain(*silent, silentId), (std::vector<Heard>{{aId, 1}}));
  c.reset();
  settle();
  EXPECT_EQ(drain(*silent, silentId), (std::vector<Heard>{{aId, 0}}));
}

// With no vectors nobody is announced, so nobody is owed a departure: a
// client that never reads keeps an empty queue however many peers pass.
TEST(ServerQueues, WithoutVectorsNobodyHearsOfAnybody)
{
  InProcess srv(0);
  ASSERT_TRUE(srv.started);
  int64_t silentId, id;
  std::unique_ptr<RawPeer> silent = join(srv, &silentId);
  shrinkSendBuffer(silentId);
  for (int i = 0; i < 300; ++i)
  {
    join(srv, &id).reset();
    settle();
    ASSERT_TRUE(peerWithId(silentId)->out.empty()) << "after " << i + 1 << " peers";
  }
  EXPECT_EQ(drain(*silent, silentId), ownItems(silentId, 0));
}

// The lowest free descriptor number: a limit there leaves none to make.
rlim_t lowestFreeFd()
{
  int fd = dup(STDIN_FILENO);
  close(fd);
  return static_cast<rlim_t>(fd);
}

// Out of descriptors, the listener is left alone rather than polled in a
// spin; a peer that leaves frees one and accepting resumes, and so it does
// after a second when the shortage was somebody else's.
TEST(ServerQueues, OutOfDescriptorsTheListenerWaitsForAPeerOrASecond)
{
  InProcess srv(0);
  ASSERT_TRUE(srv.started);
  int64_t aId;
  std::unique_ptr<RawPeer> a = join(srv, &aId);
  ASSERT_EQ(server.peers.size(), 1u);

  LogCapture cap;
  // Sockets made while there are descriptors; connecting needs none.
  int b = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, srv.box.sock.c_str(), srv.box.sock.size());
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = lowestFreeFd();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  ASSERT_EQ(connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  settle();
  EXPECT_TRUE(server.acceptPaused);
  EXPECT_EQ(server.peers.size(), 1u);
  a.reset();
  settle();
  EXPECT_FALSE(server.acceptPaused);
  ASSERT_EQ(server.peers.size(), 1u);
  EXPECT_EQ(newestId(), 1) << "b was not accepted after a left";

  // Paused again, and the shortage ends elsewhere: the listener is tried
  // after a second.
  tight.rlim_cur = lowestFreeFd();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  settle();
  EXPECT_TRUE(server.acceptPaused);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(server_step(-1, 5000), SERVER_STEP_IDLE);
  EXPECT_FALSE(server.acceptPaused);
  settle();
  EXPECT_EQ(newestId(), 2) << "c was not accepted after the pause";

  const std::string said = cap.text();
  const std::string line = std::string(SERVER_PROGRAM) +
                           ": cannot accept a client: " + strerror(EMFILE) +
                           "; waiting for one to leave\n";
  EXPECT_EQ(said, line + line);
  close(b);
  close(c);
}
} // namespace

// ---------------------------------------------------------------------------
// What another user of the machine could do to the server, and what it does
// now. The rows that stand for another user need root.

namespace
{
constexpr uid_t STRANGER = 4242;
} // namespace

// Without -m the memory is a memfd that nobody can open by name and that
// cannot shrink or grow: the viewer says so, a truncate fails, and nothing
// appears in /dev/shm.
TEST(IvshmemServer, WithoutANameTheMemoryIsASealedMemfd)
{
  Sandbox box;
  auto shmNames = []
  {
    std::set<std::string> names;
    DIR* d = opendir("/dev/shm");
    while (dirent* e = readdir(d))
    {
      names.insert(e->d_name);
    }
    closedir(d);
    return names;
  };
  const std::set<std::string> before = shmNames();
  Tool tool(box, {"-F", "-S", box.sock, "-l", "1M"});
  ASSERT_TRUE(tool.waitServing()) << tool.errText();
  EXPECT_NE(tool.errText().find("serving a sealed memfd (1048576 bytes, 1 vector) on " + box.sock),
            std::string::npos)
      << tool.errText();
  LogCapture cap;
  ASSERT_TRUE(ivshmem_connect(box.sock.c_str()));
  EXPECT_EQ(cap.chain().back(), "I ivshmem_connect: attached 1048576 bytes from the ivshmem "
                                "server at " +
                                    box.sock + ", a sealed memfd that cannot shrink");
  EXPECT_EQ(ftruncate(ivshmem.server.sharedFD, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(ftruncate(ivshmem.server.sharedFD, 2 << 20), -1);
  EXPECT_EQ(shmNames(), before);
  ivshmem_close();
}

// A name made beforehand (by another user, or another server) is refused:
// neither served, nor resized, nor removed at the end.
TEST(IvshmemServer, ANameThatExistsIsLeftAlone)
{
  Sandbox box;
  {
    const int fd = shm_open(("/" + box.shm).c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ASSERT_EQ(pwrite(fd, "theirs", 6, 0), 6);
    if (geteuid() == 0)
    {
      ASSERT_EQ(fchown(fd, STRANGER, STRANGER), 0);
    }
    close(fd);
  }
  const std::string owner = std::to_string(geteuid() == 0 ? STRANGER : geteuid());
  Tool tool(box, serveArgs(box));
  EXPECT_EQ(tool.wait(), 1);
  EXPECT_NE(tool.errText().find("error: shared memory '" + box.shm +
                                "' exists already (owner uid " + owner +
                                ", mode 0666) and is not this server's"),
            std::string::npos)
      << tool.errText();
  struct stat st = {};
  ASSERT_EQ(stat(box.shmPath().c_str(), &st), 0) << "removed";
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(readFile(box.shmPath()).substr(0, 6), "theirs");
  EXPECT_FALSE(exists(box.sock));

  // Two servers on one name: the second no longer resizes the first one's
  // live region, nor removes it when it stops.
  ASSERT_EQ(shm_unlink(("/" + box.shm).c_str()), 0);
  Tool first(box, serveArgs(box, "2M"));
  ASSERT_TRUE(first.waitServing()) << first.errText();
  Sandbox other;
  std::vector<std::string> args = serveArgs(box, "1M");
  args[2] = other.sock;
  Tool second(other, args);
  EXPECT_EQ(second.wait(), 1);
  ASSERT_EQ(stat(box.shmPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 << 20);
}

// The socket (and a named object) are the server user's alone, or its
// group's with --group, whatever umask the server was started under.
TEST(IvshmemServer, ModesDoNotDependOnTheUmask)
{
  const mode_t oldMask = umask(0);
  struct Row
  {
    std::vector<std::string> extra;
    mode_t mode;
    gid_t group;
  };
  const Row rows[] = {{{}, 0600, getegid()}, {{"--group", "100"}, 0660, 100}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.mode);
    Sandbox box;
    std::vector<std::string> args = serveArgs(box);
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    Tool tool(box, args);
    ASSERT_TRUE(tool.waitServing()) << tool.errText();
    for (const std::string& path : {box.sock, box.shmPath()})
    {
      struct stat st = {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, row.mode) << path;
      EXPECT_EQ(st.st_gid, row.group) << path;
    }
  }
  umask(oldMask);
  Sandbox box;
  std::vector<std::string> args = serveArgs(box);
  args.insert(args.end(), {"--group", "no-such-group-here"});
  Tool tool(box, args);
  EXPECT_EQ(tool.wait(), 1);
  EXPECT_NE(tool.errText().find("error: no such group 'no-such-group-here'"), std::string::npos);
}

// A pid file's name that exists is refused at once, whatever it is: a
// file (kept), a symbolic link to somebody's file (which stays as it was),
// a FIFO (which used to block the server in open, deaf to SIGTERM). What
// the server made before is removed.
TEST(IvshmemServer, APidFileIsOnlyEverMadeNew)
{
  Sandbox box;
  const std::string victim = box.dir + "/victim";
  {
    std::ofstream(victim) << "precious";
    std::ofstream(box.dir + "/file") << "kept";
  }
  ASSERT_EQ(symlink(victim.c_str(), (box.dir + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((box.dir + "/fifo").c_str(), 0666), 0);
  for (const char* name : {"file", "link", "fifo"})
  {
    SCOPED_TRACE(name);
    const std::string pid = box.dir + "/" + name;
    std::vector<std::string> args = serveArgs(box);
    args.insert(args.end(), {"-p", pid});
    Tool tool(box, args);
    EXPECT_EQ(tool.wait(), 1);
    EXPECT_NE(tool.errText().find("error: pid file '" + pid +
                                  "' exists already: not touching it; remove it if a stopped "
                                  "server left it"),
              std::string::npos)
        << tool.errText();
    EXPECT_FALSE(exists(box.sock));
    EXPECT_FALSE(exists(box.shmPath()));
  }
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(readFile(box.dir + "/file"), "kept");
  struct stat st = {};
  ASSERT_EQ(lstat((box.dir + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A client that never reads holds at most SERVER_PEER_FDS_IN_FLIGHT of the
// server's descriptors however many peers come; once it has read them it
// gets the rest.
TEST(ServerQueues, AClientThatNeverReadsHoldsBoundedDescriptors)
{
  InProcess srv(1);
  ASSERT_TRUE(srv.started);
  int64_t silentId;
  std::unique_ptr<RawPeer> silent = join(srv, &silentId);
  std::vector<std::unique_ptr<RawPeer>> others;
  for (unsigned i = 0; i < 3 * SERVER_PEER_FDS_IN_FLIGHT; ++i)
  {
    others.push_back(std::make_unique<RawPeer>(srv.box.sock));
    settle();
  }
  const Peer* s = peerWithId(silentId);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->fdsInFlight, SERVER_PEER_FDS_IN_FLIGHT);
  EXPECT_GT(s->out.size(), 0u);
  const std::vector<Heard> heard = drain(*silent, silentId);
  size_t fds = 0;
  for (const Heard& h : heard)
  {
    fds += h.fds;
  }
  // The memory, every other peer's vector and its own.
  EXPECT_EQ(fds, 1 + others.size() + 1);
}

// The clients of another uid: at most SERVER_UID_PEERS connections, and
// their descriptors in flight bounded together; the user's own clients are
// served all the while.
TEST(ServerQueues, AnotherUidsClientsAreBoundedTogether)
{
  if (geteuid() != 0)
  {
    GTEST_SKIP() << "needs root to stand for another user";
  }
  InProcess srv(1);
  ASSERT_TRUE(srv.started);
  ASSERT_EQ(chmod(srv.box.dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(srv.box.sock.c_str(), 0666), 0);
  int ready[2];
  int hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const unsigned tries = SERVER_UID_PEERS + 8;
  const pid_t child = fork();
  if (child == 0)
  {
    close(ready[0]);
    close(hold[1]);
    if (setresgid(STRANGER, STRANGER, STRANGER) != 0 ||
        setresuid(STRANGER, STRANGER, STRANGER) != 0)
    {
      _exit(1);
    }
    std::vector<int> socks;
    for (unsigned i = 0; i < tries; ++i)
    {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      memcpy(addr.sun_path, srv.box.sock.c_str(), srv.box.sock.size());
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      {
        _exit(2);
      }
      socks.push_back(fd);
    }
    ssize_t ignored = write(ready[1], "r", 1);
    char c;
    ignored = read(hold[0], &c, 1);
    (void)ignored;
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  LogCapture cap;
  settle();
  // Theirs hear of each other and of ours; ours keep coming.
  std::vector<std::unique_ptr<RawPeer>> mine;
  for (int i = 0; i < 8; ++i)
  {
    mine.push_back(std::make_unique<RawPeer>(srv.box.sock));
    settle();
  }
  unsigned theirs = 0;
  unsigned theirFds = 0;
  for (const Peer& p : server.peers)
  {
    if (p.uid == STRANGER)
    {
      ++theirs;
      theirFds += p.fdsInFlight;
    }
  }
  EXPECT_EQ(theirs, SERVER_UID_PEERS);
  EXPECT_LE(theirFds, SERVER_UID_FDS_IN_FLIGHT);
  EXPECT_NE(cap.text().find("refused a client of uid 4242: it has 16 connections already"),
            std::string::npos);
  // The last of ours is served its memory at once.
  int64_t v = -2;
  std::vector<int> fds;
  ASSERT_TRUE(mine.back()->next(&v, &fds, 0));
  EXPECT_EQ(v, 0);
  ASSERT_TRUE(mine.back()->next(&v, &fds, 0));
  ASSERT_TRUE(mine.back()->next(&v, &fds, 0));
  EXPECT_EQ(v, -1);
  EXPECT_EQ(fds.size(), 1u);
  closeAll(fds);
  close(hold[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}
