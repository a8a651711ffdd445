// The QEMU of qemu_peer.h: a free port, the launch and its wait for the
// SPICE port, the stop, and the trace file read back as input events.

#include "qemu_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A loopback port nobody listens on right now. Another process may take it
// before QEMU binds it; start() then tries again with a new one.
uint16_t freePort()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
  {
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
  {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool connectsTo(uint16_t port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
  {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}
} // namespace

std::string qemuBinary()
{
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
  {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/qemu-system-x86_64";
    if (access(candidate.c_str(), X_OK) == 0)
    {
      return candidate;
    }
  }
  return "";
}

bool QemuPeer::start(const std::string& binary, std::string* error, const QemuSpiceSetup& setup)
{
  setup_ = setup;
  char pattern[] = "/tmp/zorbin-qemu-XXXXXX";
  if (mkdtemp(pattern) == nullptr)
  {
    *error = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  dir_ = pattern;
  tracePath_ = dir_ + "/trace.txt";
  outputPath_ = dir_ + "/output.txt";

  for (int attempt = 0; attempt < 3; ++attempt)
  {
    uint16_t port = freePort();
    plainPort_ = setup_.plainToo ? freePort() : 0;
    if (port == 0 || (setup_.plainToo && plainPort_ == 0))
    {
      *error = "no free loopback port";
      return false;
    }
    if (!launch(binary, port, error))
    {
      return false;
    }
    if (waitAccepting(port, std::chrono::seconds(10)))
    {
      port_ = port;
      acceptMs_ = sinceLaunchMs();
      return true;
    }
    *error = "QEMU did not accept on port " + std::to_string(port) + ": " + output();
    stopProcess();
  }
  return false;
}

bool QemuPeer::launch(const std::string& binary, uint16_t port, std::string* error)
{
  std::string spiceOpt = "port=" + std::to_string(port) + ",addr=127.0.0.1,disable-ticketing=on";
  if (setup_.unixSocket)
  {
    spiceOpt = "unix=on,addr=" + socketPath() + ",disable-ticketing=on";
  }
  else if (!setup_.x509Dir.empty())
  {
    spiceOpt = "tls-port=" + std::to_string(port) + ",addr=127.0.0.1,x509-dir=" + setup_.x509Dir +
               ",disable-ticketing=on";
    if (setup_.plainToo)
    {
      spiceOpt += ",port=" + std::to_string(plainPort_) + ",tls-channel=main";
    }
  }
  // -S is left out on purpose: a paused machine drops all input. TCG keeps
  // the run the same with or without KVM on the host.
  std::vector<std::string> args = {binary,   "-M",          "pc",       "-accel",
                                   "tcg",    "-nodefaults", "-display", "none",
                                   "-spice", spiceOpt,      "-trace",   "input_event_*",
                                   "-trace", "ps2_*",       "-D",       tracePath_};
  std::vector<char*> argv;
  for (std::string& a : args)
  {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  int out = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0)
  {
    *error = std::string("open output: ") + strerror(errno);
    return false;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
  {
    *error = std::string("fork: ") + strerror(errno);
    close(out);
    return false;
  }
  if (pid == 0)
  {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
    {
      _exit(127);
    }
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    // A pipe that another thread of the test has open (libdbus reads one to
    // its end while SDL starts) must not stay open in QEMU until it exits.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out);
  pid_ = pid;
  launched_ = std::chrono::steady_clock::now();
  return true;
}

bool QemuPeer::waitAccepting(uint16_t port, std::chrono::milliseconds timeout)
{
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end)
  {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
    {
      pid_ = -1;
      return false;
    }
    if (accepting(port))
    {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool QemuPeer::accepting(uint16_t port) const
{
  if (!setup_.unixSocket)
  {
    return connectsTo(port) && (plainPort_ == 0 || connectsTo(plainPort_));
  }
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0)
  {
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socketPath();
  if (path.size() >= sizeof(addr.sun_path))
  {
    close(fd);
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

void QemuPeer::stopProcess()
{
  if (pid_ <= 0)
  {
    return;
  }
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0)
  {
    if (std::chrono::steady_clock::now() >= end)
    {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void QemuPeer::stop()
{
  stopProcess();
  if (!dir_.empty())
  {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

double QemuPeer::sinceLaunchMs() const
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - launched_)
      .count();
}

std::string QemuPeer::trace() const
{
  return readFile(tracePath_);
}

std::string QemuPeer::output() const
{
  return readFile(outputPath_);
}

std::vector<std::string> QemuPeer::traceLines(const std::string& event, size_t offset) const
{
  std::string text = trace();
  std::vector<std::string> out;
  if (offset > text.size())
  {
    return out;
  }
  std::istringstream in(text.substr(offset));
  std::string line;
  const std::string key = event + " ";
  while (std::getline(in, line))
  {
    // The last line may still be half written.
    if (in.eof())
    {
      break;
    }
    if (line.find(key) != std::string::npos)
    {
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> QemuPeer::inputEvents() const
{
  std::istringstream in(trace());
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
  {
    // The last line may still be half written.
    if (in.eof())
    {
      break;
    }
    if (line.rfind("input_event_", 0) != 0 || line.rfind("input_event_sync", 0) == 0)
    {
      continue;
    }
    size_t con = line.find("con ");
    size_t comma = line.find(", ", con);
    if (con == std::string::npos || comma == std::string::npos)
    {
      continue;
    }
    out.push_back(line.substr(comma + 2));
  }
  return out;
}

bool QemuPeer::waitForLine(const std::vector<std::string>& parts, std::chrono::milliseconds timeout,
                           size_t offset) const
{
  auto end = std::chrono::steady_clock::now() + timeout;
  do
  {
    std::string text = trace();
    std::istringstream in(offset <= text.size() ? text.substr(offset) : std::string());
    std::string line;
    while (std::getline(in, line))
    {
      bool all = !in.eof();
      for (const std::string& p : parts)
      {
        all = all && line.find(p) != std::string::npos;
      }
      if (all)
      {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool QemuPeer::waitForCount(const std::string& event, size_t count,
                            std::chrono::milliseconds timeout, size_t offset) const
{
  auto end = std::chrono::steady_clock::now() + timeout;
  do
  {
    if (traceLines(event, offset).size() >= count)
    {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}
