#pragma once
// QEMU as the SPICE peer of a test: no guest, ticketing off, listening on a
// free loopback port, its input layer traced into a file. The trace tells
// which keys, buttons and motions reached the emulated machine.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class QemuPeer
{
public:
  // Starts QEMU and waits until its SPICE port accepts connections.
  bool start()
  {
    char dir[] = "/tmp/zorbin-qemu-XXXXXX";
    if (mkdtemp(dir) == nullptr)
    {
      return false;
    }
    dir_ = dir;
    trace_ = dir_ + "/trace";
    port_ = freePort();
    if (port_ == 0)
    {
      return false;
    }
    std::string spice = "port=" + std::to_string(port_) + ",addr=127.0.0.1,disable-ticketing=on";
    std::vector<std::string> args = {"qemu-system-x86_64",
                                     "-M",
                                     "pc",
                                     "-nodefaults",
                                     "-display",
                                     "none",
                                     "-spice",
                                     spice,
                                     "-trace",
                                     "input_event_*",
                                     "-D",
                                     trace_};
    std::vector<char*> argv;
    for (std::string& a : args)
    {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
    {
      pid_ = 0;
      return false;
    }
    if (pid_ == 0)
    {
      // Dies with the test, even when a sanitizer ends the test abruptly;
      // otherwise it would hold the test's output open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i)
    {
      if (accepts())
      {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop()
  {
    if (pid_ > 0)
    {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (!dir_.empty())
    {
      unlink(trace_.c_str());
      rmdir(dir_.c_str());
      dir_.clear();
    }
  }

  ~QemuPeer() { stop(); }

  uint16_t port() const { return port_; }

  // The input events QEMU traced so far, without the sync markers, e.g.
  // "key qcode a, down 1", "button left, down 1", "axis x, value 3".
  std::vector<std::string> events() const
  {
    std::vector<std::string> out;
    std::ifstream in(trace_);
    std::string line;
    while (std::getline(in, line))
    {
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

  // Waits until at least `count` events are traced (or about 10 s passed)
  // and returns them all.
  std::vector<std::string> waitEvents(size_t count) const
  {
    std::vector<std::string> got;
    for (int i = 0; i < 1000; ++i)
    {
      got = events();
      if (got.size() >= count)
      {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  }

private:
  static uint16_t freePort()
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    {
      port = ntohs(a.sin_port);
    }
    close(s);
    return port;
  }

  bool accepts() const
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
  }

  pid_t pid_ = 0;
  uint16_t port_ = 0;
  std::string dir_;
  std::string trace_;
};
