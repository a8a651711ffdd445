// zorbin-ivshmem-server: serves one POSIX shared-memory object to the clients
// of a UNIX socket, speaking the ivshmem server protocol that QEMU's ivshmem
// device and the viewer understand (server.h). It lets the viewer (and a
// frame producer that maps the same object by name) run without a guest.
//
// This file is the program around the protocol: options and usage, and
// running as a daemon.

#include "server.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
void usage(FILE* out)
{
  fprintf(out,
          "Usage: %s [-h] [-v] [-F] [-p <pid-file>] [-S <socket-path>] [-m <shm-name>]\n"
          "       [-l <size>] [-n <vectors>] [--group <group>]\n"
          "Serves a POSIX shared-memory object to ivshmem clients over a UNIX socket.\n"
          "\n"
          "  -h, --help        show this help and exit\n"
          "  -v                verbose: report clients arriving and leaving\n"
          "  -F                stay in the foreground (default: run as a daemon)\n"
          "  -p <pid-file>     write the server's process ID to this file\n"
          "  -S <socket-path>  UNIX socket to listen on (default /tmp/ivshmem_socket)\n"
          "  -m <shm-name>     serve a new shared-memory object of this name (shm_open,\n"
          "                    /dev/shm/<shm-name>), for a producer that maps it by name;\n"
          "                    one that exists already is refused; -M is accepted as\n"
          "                    well (default: an anonymous memfd, sealed so that it can\n"
          "                    neither shrink nor grow, which only the socket's clients\n"
          "                    reach and which goes with the server)\n"
          "  -l <size>         size of the shared memory in bytes; K, M, G and T\n"
          "                    suffixes are accepted (default 16M)\n"
          "  -n <vectors>      number of interrupt vectors (eventfds) per client,\n"
          "                    0 to %u (default 1)\n"
          "  --group <group>   let this group's members connect: the socket (and a\n"
          "                    named object) mode 0660 with this group (default 0600:\n"
          "                    the server's user alone, whatever the umask)\n"
          "\n"
          "To each client, one 64-bit integer per message: 0 (the protocol version),\n"
          "its ID, then -1 with the shared-memory descriptor; then each other peer's ID\n"
          "once per vector of that peer, with that eventfd, and its own ID once per\n"
          "vector of its own. The others hear of a new client the same way, and of a\n"
          "client that left by its ID alone (only those that heard of it). A client\n"
          "that reads nothing more after its first three messages (the viewer) stays\n"
          "served; what waits for it stays bounded.\n"
          "\n"
          "Messages go to standard error, one line '%s: ...' each:\n"
          "'serving ...' once it serves (a daemon's starter adds the daemon's process\n"
          "ID and returns then), set-up errors, a stale socket file removed, and with\n"
          "-v clients arriving and leaving. The daemon's own standard error is\n"
          "/dev/null.\n"
          "\n"
          "A client that never reads what it is sent holds at most %u of the\n"
          "server's descriptors, and all the clients of a uid other than the server's\n"
          "and root's at most %u, in at most %u connections; a client the kernel\n"
          "refuses descriptors (ETOOMANYREFS) waits and is tried again, alone.\n"
          "\n"
          "The pid file must not exist: it is made new, never through a symbolic link.\n"
          "\n"
          "SIGINT or SIGTERM stops the server, also during set-up; it removes the\n"
          "socket file, the shared-memory object and the pid file it made, and exits\n"
          "with status 0.\n"
          "\n"
          "Exit status: 0 after a stop signal or --help; 1 for a bad option or when\n"
          "set-up fails (the socket path taken by a live server or by a file that is\n"
          "not a socket, the shared memory or the pid file not made).\n",
          SERVER_PROGRAM, SERVER_MAX_VECTORS, SERVER_PROGRAM, SERVER_PEER_FDS_IN_FLIGHT,
          SERVER_UID_FDS_IN_FLIGHT, SERVER_UID_PEERS);
}

bool parseSize(const char* text, uint64_t* size)
{
  if (text[0] < '0' || text[0] > '9')
  {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0)
  {
    return false;
  }
  unsigned shift = 0;
  switch (*end)
  {
  case '\0':
    break;
  case 'K':
  case 'k':
    shift = 10;
    break;
  case 'M':
  case 'm':
    shift = 20;
    break;
  case 'G':
  case 'g':
    shift = 30;
    break;
  case 'T':
  case 't':
    shift = 40;
    break;
  default:
    return false;
  }
  if (*end != '\0' && end[1] != '\0')
  {
    return false;
  }
  // The object's size is an off_t.
  const unsigned long long limit = static_cast<unsigned long long>(INT64_MAX);
  if (value == 0 || value > (limit >> shift))
  {
    return false;
  }
  *size = value << shift;
  return true;
}

bool parseVectors(const char* text, unsigned* vectors)
{
  if (text[0] < '0' || text[0] > '9')
  {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > SERVER_MAX_VECTORS)
  {
    return false;
  }
  *vectors = static_cast<unsigned>(value);
  return true;
}

bool parseGroup(const char* name)
{
  group entry;
  group* found = nullptr;
  char buf[4096];
  if (getgrnam_r(name, &entry, buf, sizeof(buf), &found) == 0 && found != nullptr)
  {
    server.group = found->gr_gid;
  }
  else
  {
    char* end = nullptr;
    errno = 0;
    const unsigned long gid = strtoul(name, &end, 10);
    if (name[0] < '0' || name[0] > '9' || *end != '\0' || errno != 0 || gid > 0x7fffffffUL)
    {
      server_say("error: no such group '%s'", name);
      return false;
    }
    server.group = static_cast<gid_t>(gid);
  }
  server.haveGroup = true;
  return true;
}

// What is served, as the 'serving' line says it.
std::string servedText()
{
  if (server.shmName.empty())
  {
    return "a sealed memfd";
  }
  return "shared memory '" + server.shmName.substr(1) + "'";
}

// During set-up a stop signal is only noted: set-up never blocks for long
// (every open is non-blocking), and it ends in the same clean exit as a
// stop in the loop, with what it made removed.
volatile sig_atomic_t stopDuringSetUp = 0;

void onStopDuringSetUp(int)
{
  stopDuringSetUp = 1;
}

// The daemon changes to "/", so every path it removes later must not depend
// on the directory it was started in.
bool makeAbsolute(std::string* path)
{
  if (path->empty() || (*path)[0] == '/')
  {
    return true;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr)
  {
    server_say("error: cannot resolve '%s': %s", path->c_str(), strerror(errno));
    return false;
  }
  *path = std::string(cwd) + "/" + *path;
  return true;
}

// Fills `server`'s configuration and *foreground. Returns 0 to run, 1 for a
// usage error, 2 when --help was shown.
int parseOptions(int argc, char** argv, bool* foreground)
{
  static const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                       {"group", required_argument, nullptr, 'g'},
                                       {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "hvFp:S:m:M:l:n:", longOptions, nullptr)) != -1)
  {
    switch (c)
    {
    case 'h':
      usage(stdout);
      return 2;
    case 'g':
      if (!parseGroup(optarg))
      {
        return 1;
      }
      break;
    case 'v':
      server.verbose = true;
      break;
    case 'F':
      *foreground = true;
      break;
    case 'p':
      server.pidFile = optarg;
      break;
    case 'S':
      server.socketPath = optarg;
      break;
    case 'm':
    case 'M':
      server.shmName = optarg;
      break;
    case 'l':
      if (!parseSize(optarg, &server.size))
      {
        server_say(
            "error: bad size '%s': give a positive number of bytes, optionally followed by K, M, "
            "G or T",
            optarg);
        return 1;
      }
      break;
    case 'n':
      if (!parseVectors(optarg, &server.vectors))
      {
        server_say("error: bad number of vectors '%s': give 0 to %u", optarg, SERVER_MAX_VECTORS);
        return 1;
      }
      break;
    default:
      usage(stderr);
      return 1;
    }
  }
  if (optind < argc)
  {
    server_say("error: unexpected argument '%s'", argv[optind]);
    usage(stderr);
    return 1;
  }

  if (server.shmName == "/" ||
      (!server.shmName.empty() &&
       server.shmName.find('/', server.shmName[0] == '/' ? 1 : 0) != std::string::npos))
  {
    server_say("error: bad shared-memory name '%s': one name without '/' (it lives in /dev/shm)",
               server.shmName.c_str());
    return 1;
  }
  if (!server.shmName.empty() && server.shmName[0] != '/')
  {
    server.shmName = "/" + server.shmName;
  }
  if (server.socketPath.empty())
  {
    server_say("error: empty socket path");
    return 1;
  }
  if (!makeAbsolute(&server.socketPath) || !makeAbsolute(&server.pidFile))
  {
    return 1;
  }
  sockaddr_un addr;
  if (server.socketPath.size() >= sizeof(addr.sun_path))
  {
    server_say("error: socket path '%s' is %zu bytes long, at most %zu fit",
               server.socketPath.c_str(), server.socketPath.size(), sizeof(addr.sun_path) - 1);
    return 1;
  }
  return 0;
}

// Forks the daemon. The parent returns only once the daemon is serving (or
// has failed), so whoever started it may connect at once. Returns true in the
// daemon; the parent exits here.
bool daemonize()
{
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) < 0)
  {
    server_say("error: pipe: %s", strerror(errno));
    return false;
  }
  pid_t pid = fork();
  if (pid < 0)
  {
    server_say("error: fork: %s", strerror(errno));
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  if (pid > 0)
  {
    close(ready[1]);
    char c = 0;
    ssize_t n;
    do
    {
      n = read(ready[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1)
    {
      _exit(1);
    }
    server_say("serving %s (%" PRIu64 " bytes, %u vector%s) on %s, as daemon %d",
               servedText().c_str(), server.size, server.vectors, server.vectors == 1 ? "" : "s",
               server.socketPath.c_str(), static_cast<int>(pid));
    _exit(0);
  }

  close(ready[0]);
  setsid();
  if (chdir("/") < 0)
  {
    // Harmless: every path is absolute.
  }
  if (!server_write_pid_file())
  {
    close(ready[1]);
    return false;
  }
  int null = open("/dev/null", O_RDWR | O_NOCTTY);
  if (null >= 0)
  {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO)
    {
      close(null);
    }
  }
  char c = 1;
  ssize_t ignored = write(ready[1], &c, 1);
  (void)ignored;
  close(ready[1]);
  return true;
}
} // namespace

int main(int argc, char** argv)
{
  bool foreground = false;
  int rc = parseOptions(argc, argv, &foreground);
  if (rc != 0)
  {
    return rc == 2 ? 0 : 1;
  }

  // Not blocked during set-up, which a signal must be able to cut short
  // (a wait in a system call ends with EINTR: no SA_RESTART); only noted,
  // and blocked for the signalfd just before the loop.
  struct sigaction onStop = {};
  onStop.sa_handler = onStopDuringSetUp;
  sigemptyset(&onStop.sa_mask);
  sigaction(SIGINT, &onStop, nullptr);
  sigaction(SIGTERM, &onStop, nullptr);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  signal(SIGPIPE, SIG_IGN);

  // QEMU maps the object as a PCI BAR, which must be a power of two; the
  // viewer itself takes any size.
  if ((server.size & (server.size - 1)) != 0)
  {
    server_say("warning: %" PRIu64
               " bytes is not a power of two; QEMU's ivshmem device will not take it",
               server.size);
  }

  if (!server_start())
  {
    server_cleanup();
    return 1;
  }

  if (foreground ? !server_write_pid_file() : !daemonize())
  {
    server_cleanup();
    return 1;
  }

  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  if (stopDuringSetUp != 0)
  {
    server_cleanup();
    return 0;
  }
  int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0)
  {
    server_say("error: signalfd: %s", strerror(errno));
    server_cleanup();
    return 1;
  }
  if (foreground)
  {
    server_say("serving %s (%" PRIu64 " bytes, %u vector%s) on %s", servedText().c_str(),
               server.size, server.vectors, server.vectors == 1 ? "" : "s",
               server.socketPath.c_str());
  }

  bool ok = server_run(sigFd);
  close(sigFd);
  server_cleanup();
  return ok ? 0 : 1;
}
