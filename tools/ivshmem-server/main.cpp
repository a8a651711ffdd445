// zorbin-ivshmem-server: serves one POSIX shared-memory object to the clients
// of a UNIX socket, speaking the ivshmem server protocol that QEMU's ivshmem
// device and the viewer understand. It lets the viewer (and a frame producer
// that maps the same object by name) run without a guest.
//
// To each new client, one int64 per message, native byte order:
//   0 (protocol version), the client's ID, then -1 carrying the shared-memory
//   descriptor; then for every other peer, its ID once per eventfd of that
//   peer (the eventfd attached), and finally the client's own ID once per
//   eventfd of its own. Every other peer is told the new client's ID with
//   each of the new client's eventfds. When a client goes away, the others
//   get its ID with no descriptor.
//
// Single-threaded poll loop. Client sockets are non-blocking and each client
// has its own queue of messages its socket has not taken yet, so a slow
// reader stalls nobody. What waits for a client that never reads (the viewer
// reads nothing after its first three items) stays bounded without dropping
// it: when a peer leaves, the announcements of its vectors still queued are
// taken back, and only a client that was sent one of them is told of the
// departure. The queue thus holds at most the live peers' vectors and the
// departures of the peers whose announcements its socket buffer took.

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* kProgram = "zorbin-ivshmem-server";
constexpr unsigned kMaxVectors = 64;
// Peer IDs are 16-bit: the ivshmem device's doorbell register carries them
// in 16 bits.
constexpr int64_t kIdCount = 65536;

// A descriptor shared by its owner and the queued messages that carry it:
// closed when the last of them lets go, so a queued message never passes a
// descriptor that was closed, or reused for something else, after its owner
// left.
struct OwnedFd
{
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() { close(fd); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};
using FdRef = std::shared_ptr<OwnedFd>;

struct Message
{
  int64_t value;
  FdRef fd; // null: the message carries no descriptor
};

struct Peer
{
  int64_t id;
  int sock;
  std::vector<FdRef> vectors; // its eventfds
  std::deque<Message> out;    // not yet taken by its socket
  bool dead;                  // to be removed at the next sweep
};

struct Server
{
  // options
  std::string socketPath = "/tmp/ivshmem_socket";
  std::string shmName = "ivshmem";
  uint64_t size = 16u << 20;
  unsigned vectors = 1;
  bool foreground = false;
  std::string pidFile;
  bool verbose = false;

  // what this process created and removes again on exit
  FdRef shm;
  bool shmCreated = false;
  int listenFd = -1;
  bool socketCreated = false;
  bool pidCreated = false;

  std::vector<Peer> peers;
  int64_t nextId = 0;
  bool acceptPaused = false; // out of descriptors; resumes when a peer leaves or after 1 s
};

Server server;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...)
{
  char buf[1024];
  int n = snprintf(buf, sizeof(buf), "%s: ", kProgram);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + n, sizeof(buf) - static_cast<size_t>(n) - 1, fmt, ap);
  va_end(ap);
  size_t len = strlen(buf);
  buf[len++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, buf, len);
  (void)ignored;
}

#define VERBOSE(...)                                                                               \
  do                                                                                               \
  {                                                                                                \
    if (server.verbose)                                                                            \
    {                                                                                              \
      say(__VA_ARGS__);                                                                            \
    }                                                                                              \
  } while (0)

void usage(FILE* out)
{
  fprintf(out,
          "Usage: %s [-h] [-v] [-F] [-p <pid-file>] [-S <socket-path>] [-m <shm-name>]\n"
          "       [-l <size>] [-n <vectors>]\n"
          "Serves a POSIX shared-memory object to ivshmem clients over a UNIX socket.\n"
          "\n"
          "  -h, --help        show this help and exit\n"
          "  -v                verbose: report clients arriving and leaving\n"
          "  -F                stay in the foreground (default: run as a daemon)\n"
          "  -p <pid-file>     write the server's process ID to this file\n"
          "  -S <socket-path>  UNIX socket to listen on (default /tmp/ivshmem_socket)\n"
          "  -m <shm-name>     shared-memory object name for shm_open (default ivshmem,\n"
          "                    i.e. /dev/shm/ivshmem); -M is accepted as well\n"
          "  -l <size>         size of the shared memory in bytes; K, M, G and T\n"
          "                    suffixes are accepted (default 16M)\n"
          "  -n <vectors>      number of interrupt vectors (eventfds) per client,\n"
          "                    0 to %u (default 1)\n"
          "\n"
          "SIGINT or SIGTERM stops the server; it removes the socket file, the\n"
          "shared-memory object and the pid file, and exits with status 0.\n",
          kProgram, kMaxVectors);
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
  if (errno != 0 || *end != '\0' || value > kMaxVectors)
  {
    return false;
  }
  *vectors = static_cast<unsigned>(value);
  return true;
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
    say("error: cannot resolve '%s': %s", path->c_str(), strerror(errno));
    return false;
  }
  *path = std::string(cwd) + "/" + *path;
  return true;
}

// Returns 0 to run, 1 for a usage error, 2 when --help was shown.
int parseOptions(int argc, char** argv)
{
  static const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "hvFp:S:m:M:l:n:", longOptions, nullptr)) != -1)
  {
    switch (c)
    {
    case 'h':
      usage(stdout);
      return 2;
    case 'v':
      server.verbose = true;
      break;
    case 'F':
      server.foreground = true;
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
        say("error: bad size '%s': give a positive number of bytes, optionally followed by K, M, "
            "G or T",
            optarg);
        return 1;
      }
      break;
    case 'n':
      if (!parseVectors(optarg, &server.vectors))
      {
        say("error: bad number of vectors '%s': give 0 to %u", optarg, kMaxVectors);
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
    say("error: unexpected argument '%s'", argv[optind]);
    usage(stderr);
    return 1;
  }

  if (server.shmName.empty() ||
      server.shmName.find('/', server.shmName[0] == '/' ? 1 : 0) != std::string::npos)
  {
    say("error: bad shared-memory name '%s': one name without '/' (it lives in /dev/shm)",
        server.shmName.c_str());
    return 1;
  }
  if (server.shmName[0] != '/')
  {
    server.shmName = "/" + server.shmName;
  }
  if (server.socketPath.empty())
  {
    say("error: empty socket path");
    return 1;
  }
  if (!makeAbsolute(&server.socketPath) || !makeAbsolute(&server.pidFile))
  {
    return 1;
  }
  sockaddr_un addr;
  if (server.socketPath.size() >= sizeof(addr.sun_path))
  {
    say("error: socket path '%s' is %zu bytes long, at most %zu fit", server.socketPath.c_str(),
        server.socketPath.size(), sizeof(addr.sun_path) - 1);
    return 1;
  }
  return 0;
}

sockaddr_un socketAddress()
{
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, server.socketPath.c_str(), server.socketPath.size());
  return addr;
}

// Refuses a path that a live server answers on or that is not a socket;
// removes a socket file that nobody listens on any more.
bool claimSocketPath()
{
  const char* path = server.socketPath.c_str();
  struct stat st;
  if (lstat(path, &st) < 0)
  {
    if (errno == ENOENT)
    {
      return true;
    }
    say("error: cannot inspect '%s': %s", path, strerror(errno));
    return false;
  }
  if (!S_ISSOCK(st.st_mode))
  {
    say("error: '%s' exists and is not a socket; not touching it", path);
    return false;
  }

  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0)
  {
    say("error: socket: %s", strerror(errno));
    return false;
  }
  sockaddr_un addr = socketAddress();
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  close(probe);
  if (rc == 0)
  {
    say("error: '%s' is already served by a live server", path);
    return false;
  }
  if (err != ECONNREFUSED)
  {
    say("error: cannot probe '%s': %s", path, strerror(err));
    return false;
  }
  if (unlink(path) < 0)
  {
    say("error: cannot remove stale socket file '%s': %s", path, strerror(errno));
    return false;
  }
  say("removed stale socket file '%s'", path);
  return true;
}

bool createShm()
{
  // An object left behind by a server that was killed is reused and resized.
  int fd = shm_open(server.shmName.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0)
  {
    say("error: cannot create shared memory '%s': %s", server.shmName.c_str(), strerror(errno));
    return false;
  }
  server.shmCreated = true;
  server.shm = std::make_shared<OwnedFd>(fd);
  if (ftruncate(fd, static_cast<off_t>(server.size)) < 0)
  {
    say("error: cannot size shared memory '%s' to %" PRIu64 " bytes: %s", server.shmName.c_str(),
        server.size, strerror(errno));
    return false;
  }
  return true;
}

bool createSocket()
{
  server.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (server.listenFd < 0)
  {
    say("error: socket: %s", strerror(errno));
    return false;
  }
  sockaddr_un addr = socketAddress();
  if (bind(server.listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0)
  {
    say("error: cannot bind '%s': %s", server.socketPath.c_str(), strerror(errno));
    return false;
  }
  server.socketCreated = true;
  if (listen(server.listenFd, SOMAXCONN) < 0)
  {
    say("error: cannot listen on '%s': %s", server.socketPath.c_str(), strerror(errno));
    return false;
  }
  return true;
}

bool writePidFile()
{
  if (server.pidFile.empty())
  {
    return true;
  }
  int fd = open(server.pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    say("error: cannot create pid file '%s': %s", server.pidFile.c_str(), strerror(errno));
    return false;
  }
  server.pidCreated = true;
  char buf[32];
  int n = snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(getpid()));
  bool ok = write(fd, buf, static_cast<size_t>(n)) == n;
  if (close(fd) < 0 || !ok)
  {
    say("error: cannot write pid file '%s'", server.pidFile.c_str());
    return false;
  }
  return true;
}

// Sends one message if the socket takes it now: 1 sent, 0 socket full,
// -1 the client is gone.
int sendNow(int sock, const Message& m)
{
  int64_t value = m.value;
  iovec iov = {&value, sizeof(value)};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (m.fd != nullptr)
  {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &m.fd->fd, sizeof(int));
  }
  ssize_t n;
  do
  {
    n = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(value)))
  {
    return 1;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

// Sends what is queued until the socket is full; the rest goes when poll
// reports room.
void flush(Peer* peer)
{
  while (!peer->dead && !peer->out.empty())
  {
    int r = sendNow(peer->sock, peer->out.front());
    if (r == 0)
    {
      return;
    }
    if (r < 0)
    {
      peer->dead = true;
      return;
    }
    peer->out.pop_front();
  }
}

// Queues one message behind whatever still waits for this peer, in order.
void post(Peer* peer, int64_t value, const FdRef& fd)
{
  if (peer->dead)
  {
    return;
  }
  peer->out.push_back({value, fd});
  flush(peer);
}

// Takes back the announcements of a departed peer's vectors that `peer` has
// not been sent yet: they would hand it descriptors of a peer that is gone,
// and would keep those descriptors open here. True when `peer` has heard of
// the departed one (or with no vectors, when nobody hears of anybody) and so
// must be told that it left. A departure already queued under the same ID
// belongs to an earlier holder of the ID; the scan stops there.
bool forget(Peer* peer, int64_t id, size_t vectors)
{
  size_t taken = 0;
  for (size_t i = peer->out.size(); i-- > 0;)
  {
    const Message& m = peer->out[i];
    if (m.value != id)
    {
      continue;
    }
    if (m.fd == nullptr)
    {
      break;
    }
    // A message goes into the socket whole or not at all, so every queued
    // one is unsent.
    peer->out.erase(peer->out.begin() + static_cast<ptrdiff_t>(i));
    ++taken;
  }
  return vectors == 0 || taken < vectors;
}

void closePeer(Peer* peer)
{
  close(peer->sock);
  peer->sock = -1;
  peer->out.clear();
  peer->vectors.clear();
}

// Removes dead peers and tells the others; a peer that cannot be told dies
// in turn, until no dead peer is left.
void sweepPeers()
{
  for (;;)
  {
    size_t i = 0;
    while (i < server.peers.size() && !server.peers[i].dead)
    {
      ++i;
    }
    if (i == server.peers.size())
    {
      return;
    }
    Peer gone = std::move(server.peers[i]);
    server.peers.erase(server.peers.begin() + static_cast<ptrdiff_t>(i));
    const size_t vectors = gone.vectors.size();
    closePeer(&gone);
    server.acceptPaused = false;
    VERBOSE("peer %" PRId64 " left", gone.id);
    for (Peer& other : server.peers)
    {
      if (forget(&other, gone.id, vectors))
      {
        post(&other, gone.id, nullptr);
      }
    }
  }
}

bool idInUse(int64_t id)
{
  for (const Peer& p : server.peers)
  {
    if (p.id == id)
    {
      return true;
    }
  }
  return false;
}

void acceptPeer()
{
  int sock = accept4(server.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (sock < 0)
  {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
    {
      // Polling the listener now would only spin; wait for a peer to leave.
      say("cannot accept a client: %s; waiting for one to leave", strerror(errno));
      server.acceptPaused = true;
    }
    return;
  }

  Peer peer = {-1, sock, {}, {}, false};
  for (int64_t n = 0; n < kIdCount; ++n)
  {
    int64_t id = (server.nextId + n) % kIdCount;
    if (!idInUse(id))
    {
      peer.id = id;
      break;
    }
  }
  if (peer.id < 0)
  {
    say("cannot accept a client: all %" PRId64 " IDs in use", kIdCount);
    close(sock);
    return;
  }

  for (unsigned i = 0; i < server.vectors; ++i)
  {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
    {
      say("cannot accept a client: eventfd: %s", strerror(errno));
      closePeer(&peer);
      return;
    }
    peer.vectors.push_back(std::make_shared<OwnedFd>(fd));
  }

  post(&peer, 0, nullptr);
  post(&peer, peer.id, nullptr);
  post(&peer, -1, server.shm);
  for (const Peer& other : server.peers)
  {
    for (const FdRef& fd : other.vectors)
    {
      post(&peer, other.id, fd);
    }
  }
  for (Peer& other : server.peers)
  {
    for (const FdRef& fd : peer.vectors)
    {
      post(&other, peer.id, fd);
    }
  }
  for (const FdRef& fd : peer.vectors)
  {
    post(&peer, peer.id, fd);
  }
  // Even a client that is already gone joins the list: the others have heard
  // of it, and the sweep tells them that it left.
  if (!peer.dead)
  {
    VERBOSE("peer %" PRId64 " joined", peer.id);
  }
  server.nextId = (peer.id + 1) % kIdCount;
  server.peers.push_back(std::move(peer));
  sweepPeers();
}

// Clients have nothing to say; whatever they send is dropped, and the end of
// their stream is their departure.
void servicePeer(Peer* peer, short revents)
{
  if (revents & POLLNVAL)
  {
    peer->dead = true;
    return;
  }
  if (revents & POLLOUT)
  {
    flush(peer);
  }
  if (revents & (POLLIN | POLLHUP | POLLERR))
  {
    // One read per pass, so a client that keeps talking cannot starve the
    // others.
    char buf[256];
    ssize_t n = recv(peer->sock, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
    {
      peer->dead = true;
    }
  }
}

bool runLoop(int sigFd)
{
  std::vector<pollfd> fds;
  for (;;)
  {
    fds.clear();
    fds.push_back({sigFd, POLLIN, 0});
    fds.push_back({server.acceptPaused ? -1 : server.listenFd, POLLIN, 0});
    for (const Peer& p : server.peers)
    {
      short events = POLLIN;
      if (!p.out.empty())
      {
        events |= POLLOUT;
      }
      fds.push_back({p.sock, events, 0});
    }
    // A paused listener is tried again after a second even if no peer
    // leaves: the shortage may not be ours.
    int ready = poll(fds.data(), fds.size(), server.acceptPaused ? 1000 : -1);
    if (ready < 0)
    {
      if (errno == EINTR)
      {
        continue;
      }
      say("error: poll: %s", strerror(errno));
      return false;
    }
    if (ready == 0)
    {
      server.acceptPaused = false;
      continue;
    }
    if (fds[0].revents != 0)
    {
      signalfd_siginfo info;
      if (read(sigFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
      {
        VERBOSE("signal %u, stopping", info.ssi_signo);
        return true;
      }
    }
    // The peer list still matches the poll set here: nothing changed it
    // since the set was built.
    for (size_t i = 2; i < fds.size(); ++i)
    {
      if (fds[i].revents != 0)
      {
        servicePeer(&server.peers[i - 2], fds[i].revents);
      }
    }
    sweepPeers();
    if (fds[1].revents != 0)
    {
      acceptPeer();
    }
  }
}

void cleanup()
{
  for (Peer& p : server.peers)
  {
    closePeer(&p);
  }
  server.peers.clear();
  if (server.listenFd >= 0)
  {
    close(server.listenFd);
    server.listenFd = -1;
  }
  if (server.socketCreated)
  {
    unlink(server.socketPath.c_str());
    server.socketCreated = false;
  }
  server.shm.reset();
  if (server.shmCreated)
  {
    shm_unlink(server.shmName.c_str());
    server.shmCreated = false;
  }
  if (server.pidCreated)
  {
    unlink(server.pidFile.c_str());
    server.pidCreated = false;
  }
}

// Forks the daemon. The parent returns only once the daemon is serving (or
// has failed), so whoever started it may connect at once. Returns true in the
// daemon; the parent exits here.
bool daemonize()
{
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) < 0)
  {
    say("error: pipe: %s", strerror(errno));
    return false;
  }
  pid_t pid = fork();
  if (pid < 0)
  {
    say("error: fork: %s", strerror(errno));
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
    say("serving shared memory '%s' (%" PRIu64 " bytes, %u vector%s) on %s, as daemon %d",
        server.shmName.c_str() + 1, server.size, server.vectors, server.vectors == 1 ? "" : "s",
        server.socketPath.c_str(), static_cast<int>(pid));
    _exit(0);
  }

  close(ready[0]);
  setsid();
  if (chdir("/") < 0)
  {
    // Harmless: every path is absolute.
  }
  if (!writePidFile())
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
  int rc = parseOptions(argc, argv);
  if (rc != 0)
  {
    return rc == 2 ? 0 : 1;
  }

  // Blocked from the start, so a signal during set-up is taken by the loop
  // and still ends in a clean exit.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // QEMU maps the object as a PCI BAR, which must be a power of two; the
  // viewer itself takes any size.
  if ((server.size & (server.size - 1)) != 0)
  {
    say("warning: %" PRIu64 " bytes is not a power of two; QEMU's ivshmem device will not take it",
        server.size);
  }

  if (!claimSocketPath() || !createShm() || !createSocket())
  {
    cleanup();
    return 1;
  }

  if (server.foreground ? !writePidFile() : !daemonize())
  {
    cleanup();
    return 1;
  }

  int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0)
  {
    say("error: signalfd: %s", strerror(errno));
    cleanup();
    return 1;
  }
  if (server.foreground)
  {
    say("serving shared memory '%s' (%" PRIu64 " bytes, %u vector%s) on %s",
        server.shmName.c_str() + 1, server.size, server.vectors, server.vectors == 1 ? "" : "s",
        server.socketPath.c_str());
  }

  bool ok = runLoop(sigFd);
  close(sigFd);
  cleanup();
  return ok ? 0 : 1;
}
