#pragma once
// Helpers for the producer's tests: running a tool as a child process with
// its output captured, reading the producer's summary line, and a private
// instance of the project's ivshmem server whose region the test maps too.

#include "log_capture.h"

#include "ZORBINHeader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace producer_test
{

using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

const char* toolPath(const char* var)
{
  const char* p = getenv(var);
  return p != nullptr ? p : "";
}

struct Proc
{
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

bool spawn(const char* path, const Args& args, Proc* p)
{
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0)
  {
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  // Nothing else of this process may reach the child, the pipes' other ends
  // included: a pipe that another thread has open at this moment (libdbus
  // reads one to its end while SDL starts) would otherwise stay open until
  // the child exits.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (const std::string& a : args)
  {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int rc = posix_spawn(&p->pid, path, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  p->out = out[0];
  p->err = err[0];
  return rc == 0;
}

// Reads both pipes to their end, then reaps the child; its exit status, or
// -1 when it did not exit normally.
int finish(Proc* p, std::string* out, std::string* err)
{
  pollfd fds[2] = {{p->out, POLLIN, 0}, {p->err, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  while (open > 0)
  {
    if (poll(fds, 2, -1) < 0 && errno != EINTR)
    {
      break;
    }
    for (int i = 0; i < 2; ++i)
    {
      if (fds[i].fd < 0 || fds[i].revents == 0)
      {
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0)
      {
        sinks[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  int status;
  waitpid(p->pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Result
{
  int rc;
  std::string out, err;
};

Result runProducer(const Args& args)
{
  Result r = {-1, "", ""};
  Proc p;
  if (spawn(toolPath("PRODUCER"), args, &p))
  {
    r.rc = finish(&p, &r.out, &r.err);
  }
  return r;
}

std::vector<std::string> chainOf(const std::string& text)
{
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size())
  {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    LogLine l;
    if (LogCapture::parse(line, &l))
    {
      out.push_back(std::string(1, l.level) + " " + l.func + ": " + l.msg);
    }
  }
  return out;
}

struct Summary
{
  uint64_t frames = 0, acked = 0, notAcked = 0;
  bool latency = false;
  double minUs = 0, medianUs = 0, p99Us = 0, maxUs = 0;
};

bool parseSummary(const std::string& out, Summary* s)
{
  size_t at = out.find("summary: ");
  if (at == std::string::npos)
  {
    return false;
  }
  std::string line = out.substr(at, out.find('\n', at) - at);
  int used = 0;
  if (sscanf(line.c_str(),
             "summary: frames %" SCNu64 ", acked %" SCNu64 ", not acked %" SCNu64
             ", ack latency us: %n",
             &s->frames, &s->acked, &s->notAcked, &used) != 3 ||
      used == 0)
  {
    return false;
  }
  std::string rest = line.substr(static_cast<size_t>(used));
  if (rest == "none")
  {
    return true;
  }
  s->latency = true;
  return sscanf(rest.c_str(), "min %lf median %lf p99 %lf max %lf", &s->minUs, &s->medianUs,
                &s->p99Us, &s->maxUs) == 4;
}

// A private ivshmem server (its own socket and shared-memory name) with its
// region mapped here.
class IvshmemServer
{
public:
  void start()
  {
    socketPath = "/tmp/zorbin-producer-" + std::to_string(getpid()) + ".sock";
    shmName = "zorbin-producer-test-" + std::to_string(getpid());
    ASSERT_TRUE(spawn(toolPath("IVSHMEM_SERVER"),
                      {"-F", "-S", socketPath, "-m", shmName, "-l", "1M"}, &server));
    // Ready once it accepts a connection.
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i)
    {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof(a.sun_path), "%s", socketPath.c_str());
      up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(fd);
      if (!up)
      {
        usleep(10'000);
      }
    }
    ASSERT_TRUE(up) << "the ivshmem server did not come up";
    int fd = shm_open(shmName.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << shmName;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    mapSize = static_cast<size_t>(st.st_size);
    void* m = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(m, MAP_FAILED);
    map = static_cast<uint8_t*>(m);
  }

  void stop()
  {
    if (map != nullptr)
    {
      munmap(map, mapSize);
      map = nullptr;
    }
    if (server.pid > 0)
    {
      kill(server.pid, SIGTERM);
      std::string out, err;
      EXPECT_EQ(finish(&server, &out, &err), 0) << err;
      server.pid = -1;
    }
  }

  ZORBINHeader* header() { return reinterpret_cast<ZORBINHeader*>(map); }

  // Plays the viewer: acknowledges each frame whose number `ack` accepts,
  // as soon as it appears, until `done` says so.
  template <typename Ack, typename Done>
  void actAsViewer(Ack ack, Done done)
  {
    uint64_t seen = 0;
    for (int spins = 0; spins < 2'000'000 && !done(seen); ++spins)
    {
      uint64_t n = header_load_frames(header());
      if (n != seen && header_has_magic(header()))
      {
        seen = n;
        if (ack(n))
        {
          header_store_client_frame(header(), n);
        }
      }
      usleep(20);
    }
  }

  std::string socketPath, shmName;
  Proc server;
  uint8_t* map = nullptr;
  size_t mapSize = 0;
};

} // namespace producer_test
