// The ivshmem server's protocol of server.h: one shared-memory object, a
// UNIX listener and the peers it has told of each other.
// Sections: the socket path and the object; per-peer send queues (post,
// flush, forget); peers coming and going (acceptPeer, servicePeer); the
// public steps: start, one step of the poll loop, run and clean-up.

#include "server.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <ctime>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Server server;

OwnedFd::~OwnedFd()
{
  close(fd);
}

void server_say(const char* fmt, ...)
{
  char buf[1024];
  int n = snprintf(buf, sizeof(buf), "%s: ", SERVER_PROGRAM);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + n, sizeof(buf) - static_cast<size_t>(n) - 1, fmt, ap);
  va_end(ap);
  size_t len = strlen(buf);
  buf[len++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, buf, len);
  (void)ignored;
}

// Arrivals and departures, which a busy server would otherwise fill its log
// with, only when asked for.
#define VERBOSE(...)                                                                               \
  do                                                                                               \
  {                                                                                                \
    if (server.verbose)                                                                            \
    {                                                                                              \
      server_say(__VA_ARGS__);                                                                     \
    }                                                                                              \
  } while (0)

namespace
{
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
    server_say("error: cannot inspect '%s': %s", path, strerror(errno));
    return false;
  }
  if (!S_ISSOCK(st.st_mode))
  {
    server_say("error: '%s' exists and is not a socket; not touching it", path);
    return false;
  }

  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0)
  {
    server_say("error: socket: %s", strerror(errno));
    return false;
  }
  sockaddr_un addr = socketAddress();
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  close(probe);
  if (rc == 0)
  {
    server_say("error: '%s' is already served by a live server", path);
    return false;
  }
  if (err != ECONNREFUSED)
  {
    server_say("error: cannot probe '%s': %s", path, strerror(err));
    return false;
  }
  if (unlink(path) < 0)
  {
    server_say("error: cannot remove stale socket file '%s': %s", path, strerror(errno));
    return false;
  }
  server_say("removed stale socket file '%s'", path);
  return true;
}

// The object's name is the caller's promise of a fresh one: an object that
// exists already belongs to somebody else (another user, or another server
// on the same name), and serving, resizing or later removing it would hand
// them the frames or pull the region from under its clients.
bool createShm()
{
  if (server.shmName.empty())
  {
    const int fd = memfd_create("zorbin-ivshmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
    {
      server_say("error: cannot create shared memory: memfd_create: %s", strerror(errno));
      return false;
    }
    server.shm = std::make_shared<OwnedFd>(fd);
    if (ftruncate(fd, static_cast<off_t>(server.size)) < 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0)
    {
      server_say("error: cannot size and seal shared memory of %" PRIu64 " bytes: %s", server.size,
                 strerror(errno));
      return false;
    }
    return true;
  }

  const mode_t mode = server.haveGroup ? 0660 : 0600;
  const int fd = shm_open(server.shmName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0)
  {
    const int err = errno;
    struct stat st;
    const std::string path = "/dev/shm" + server.shmName;
    if (err == EEXIST && stat(path.c_str(), &st) == 0)
    {
      server_say("error: shared memory '%s' exists already (owner uid %u, mode %04o) and is not "
                 "this server's: not serving, resizing or removing it; remove %s if a stopped "
                 "server left it, or give another name",
                 server.shmName.c_str() + 1, static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_mode & 07777), path.c_str());
    }
    else
    {
      server_say("error: cannot create shared memory '%s': %s", server.shmName.c_str() + 1,
                 strerror(err));
    }
    return false;
  }
  server.shmCreated = true;
  server.shm = std::make_shared<OwnedFd>(fd);
  // The mode asked for, whatever the umask made of it.
  if ((server.haveGroup && fchown(fd, static_cast<uid_t>(-1), server.group) < 0) ||
      fchmod(fd, mode) < 0)
  {
    server_say("error: cannot set the mode of shared memory '%s': %s", server.shmName.c_str() + 1,
               strerror(errno));
    return false;
  }
  if (ftruncate(fd, static_cast<off_t>(server.size)) < 0)
  {
    server_say("error: cannot size shared memory '%s' to %" PRIu64 " bytes: %s",
               server.shmName.c_str() + 1, server.size, strerror(errno));
    return false;
  }
  return true;
}

bool createSocket()
{
  server.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (server.listenFd < 0)
  {
    server_say("error: socket: %s", strerror(errno));
    return false;
  }
  sockaddr_un addr = socketAddress();
  // Bound under a umask that leaves it the owner's alone, then given the
  // mode asked for: no moment in which the caller's umask lets others in.
  const mode_t oldMask = umask(0177);
  const int bound = bind(server.listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int bindErr = errno;
  umask(oldMask);
  if (bound < 0)
  {
    server_say("error: cannot bind '%s': %s", server.socketPath.c_str(), strerror(bindErr));
    return false;
  }
  server.socketCreated = true;
  const char* path = server.socketPath.c_str();
  if ((server.haveGroup && chown(path, static_cast<uid_t>(-1), server.group) < 0) ||
      chmod(path, server.haveGroup ? 0660 : 0600) < 0)
  {
    server_say("error: cannot set the mode of '%s': %s", path, strerror(errno));
    return false;
  }
  if (listen(server.listenFd, SOMAXCONN) < 0)
  {
    server_say("error: cannot listen on '%s': %s", server.socketPath.c_str(), strerror(errno));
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
  if (n < 0 && errno == ETOOMANYREFS)
  {
    return 2;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

// The uids whose clients share a bound of their own.
bool uidLimited(uid_t uid)
{
  return uid != 0 && uid != geteuid();
}

// A socket whose queue the client has read to the end holds none of our
// descriptors any more.
void noteDrained(Peer* peer)
{
  int queued = -1;
  if (peer->fdsInFlight != 0 && ioctl(peer->sock, SIOCOUTQ, &queued) == 0 && queued == 0)
  {
    peer->fdsInFlight = 0;
  }
}

// What the clients of one uid hold together.
unsigned uidFdsInFlight(uid_t uid)
{
  unsigned sum = 0;
  for (Peer& p : server.peers)
  {
    if (p.uid == uid && !p.dead)
    {
      noteDrained(&p);
      sum += p.fdsInFlight;
    }
  }
  return sum;
}

// May `peer` be sent one more descriptor now? Looks again whether it has
// read what it holds before saying no.
bool mayPassDescriptor(Peer* peer)
{
  if (peer->fdsInFlight >= SERVER_PEER_FDS_IN_FLIGHT)
  {
    noteDrained(peer);
    if (peer->fdsInFlight >= SERVER_PEER_FDS_IN_FLIGHT)
    {
      return false;
    }
  }
  return !uidLimited(peer->uid) || uidFdsInFlight(peer->uid) < SERVER_UID_FDS_IN_FLIGHT;
}

// Sends what is queued until the socket is full; the rest goes when poll
// reports room.
// A client held at a bound or refused by the kernel waits, alone, and is
// looked at again by server_step; nobody else waits for it.
void flush(Peer* peer)
{
  while (!peer->dead && !peer->out.empty() && peer->heldUntil == 0)
  {
    const bool carries = peer->out.front().fd != nullptr;
    if (carries && !mayPassDescriptor(peer))
    {
      peer->heldUntil = server_now_ms() + SERVER_HOLD_MS;
      return;
    }
    int r = sendNow(peer->sock, peer->out.front());
    if (r == 0)
    {
      return;
    }
    if (r == 2)
    {
      if (!peer->refused)
      {
        server_say("peer %" PRId64 " waits: the kernel refuses more descriptors in flight "
                   "(ETOOMANYREFS); trying again every %d ms",
                   peer->id, SERVER_REFS_PAUSE_MS);
      }
      peer->refused = true;
      peer->heldUntil = server_now_ms() + SERVER_REFS_PAUSE_MS;
      return;
    }
    if (r < 0)
    {
      peer->dead = true;
      return;
    }
    if (carries)
    {
      ++peer->fdsInFlight;
      peer->refused = false;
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
// the departed one (some of its announcements went out) and so must be told
// that it left. With no vectors nobody hears of anybody, and nobody is told:
// departures would only pile up for a client that never reads. A departure
// already queued under the same ID belongs to an earlier holder of the ID;
// the scan stops there.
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
  return taken < vectors;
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
      server_say("cannot accept a client: %s; waiting for one to leave", strerror(errno));
      server.acceptPaused = true;
    }
    return;
  }

  ucred cred = {};
  socklen_t credLen = sizeof(cred);
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) < 0)
  {
    server_say("cannot accept a client: SO_PEERCRED: %s", strerror(errno));
    close(sock);
    return;
  }
  if (uidLimited(cred.uid))
  {
    unsigned count = 0;
    for (const Peer& p : server.peers)
    {
      count += p.uid == cred.uid;
    }
    if (count >= SERVER_UID_PEERS)
    {
      server_say("refused a client of uid %u: it has %u connections already", cred.uid, count);
      close(sock);
      return;
    }
  }

  Peer peer = {-1, sock, {}, {}, false, cred.uid, 0, 0, false};
  for (int64_t n = 0; n < SERVER_ID_COUNT; ++n)
  {
    int64_t id = (server.nextId + n) % SERVER_ID_COUNT;
    if (!idInUse(id))
    {
      peer.id = id;
      break;
    }
  }
  if (peer.id < 0)
  {
    server_say("cannot accept a client: all %" PRId64 " IDs in use", SERVER_ID_COUNT);
    close(sock);
    return;
  }

  for (unsigned i = 0; i < server.vectors; ++i)
  {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
    {
      server_say("cannot accept a client: eventfd: %s", strerror(errno));
      closePeer(&peer);
      return;
    }
    peer.vectors.push_back(std::make_shared<OwnedFd>(fd));
  }

  // In the list from the start, so the bound on its uid's descriptors
  // counts what it is sent while it joins. Nothing below adds to the list,
  // so the reference stays good.
  server.peers.push_back(std::move(peer));
  Peer& joined = server.peers.back();
  const size_t others = server.peers.size() - 1;
  post(&joined, 0, nullptr);
  post(&joined, joined.id, nullptr);
  post(&joined, -1, server.shm);
  for (size_t i = 0; i < others; ++i)
  {
    for (const FdRef& fd : server.peers[i].vectors)
    {
      post(&joined, server.peers[i].id, fd);
    }
  }
  for (size_t i = 0; i < others; ++i)
  {
    for (const FdRef& fd : joined.vectors)
    {
      post(&server.peers[i], joined.id, fd);
    }
  }
  for (const FdRef& fd : joined.vectors)
  {
    post(&joined, joined.id, fd);
  }
  // Even a client that is already gone stays in the list: the others have
  // heard of it, and the sweep tells them that it left.
  if (!joined.dead)
  {
    VERBOSE("peer %" PRId64 " joined", joined.id);
  }
  server.nextId = (joined.id + 1) % SERVER_ID_COUNT;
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

// Lets the held clients whose time has come try again.
void releaseHeldPeers()
{
  const int64_t now = server_now_ms();
  for (Peer& p : server.peers)
  {
    if (p.heldUntil != 0 && p.heldUntil <= now)
    {
      p.heldUntil = 0;
      flush(&p);
    }
  }
}

} // namespace

int64_t server_now_ms()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool server_start()
{
  return claimSocketPath() && createShm() && createSocket();
}

bool server_write_pid_file()
{
  if (server.pidFile.empty())
  {
    return true;
  }
  // A new file only: an existing name may be somebody's symbolic link to a
  // file of theirs or ours, or a FIFO that would block the open for ever.
  int fd = open(server.pidFile.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    if (errno == EEXIST)
    {
      server_say("error: pid file '%s' exists already: not touching it; remove it if a stopped "
                 "server left it",
                 server.pidFile.c_str());
    }
    else
    {
      server_say("error: cannot create pid file '%s': %s", server.pidFile.c_str(), strerror(errno));
    }
    return false;
  }
  server.pidCreated = true;
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
  {
    server_say("error: pid file '%s' is not a regular file", server.pidFile.c_str());
    close(fd);
    return false;
  }
  char buf[32];
  int n = snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(getpid()));
  bool ok = write(fd, buf, static_cast<size_t>(n)) == n;
  if (close(fd) < 0 || !ok)
  {
    server_say("error: cannot write pid file '%s'", server.pidFile.c_str());
    return false;
  }
  return true;
}

ServerStep server_step(int stopFd, int timeoutMs)
{
  std::vector<pollfd> fds;
  fds.push_back({stopFd, POLLIN, 0});
  fds.push_back({server.acceptPaused ? -1 : server.listenFd, POLLIN, 0});
  int64_t firstRelease = 0;
  for (const Peer& p : server.peers)
  {
    short events = POLLIN;
    if (!p.out.empty() && p.heldUntil == 0)
    {
      events |= POLLOUT;
    }
    if (p.heldUntil != 0 && (firstRelease == 0 || p.heldUntil < firstRelease))
    {
      firstRelease = p.heldUntil;
    }
    fds.push_back({p.sock, events, 0});
  }
  // A paused listener is tried again after a second even if no peer
  // leaves: the shortage may not be ours.
  int wait = timeoutMs;
  const bool pauseEnds = server.acceptPaused && (wait < 0 || wait >= 1000);
  if (pauseEnds)
  {
    wait = 1000;
  }
  if (firstRelease != 0)
  {
    const int64_t untilRelease = firstRelease - server_now_ms();
    const int releaseWait = untilRelease < 0 ? 0 : static_cast<int>(untilRelease);
    if (wait < 0 || releaseWait < wait)
    {
      wait = releaseWait;
    }
  }
  // A hold that ends first cuts the wait short; the listener's pause has
  // not run out then.
  const bool pauseRunsOut = pauseEnds && wait == 1000;
  int ready = poll(fds.data(), fds.size(), wait);
  releaseHeldPeers();
  if (ready < 0)
  {
    if (errno == EINTR)
    {
      return SERVER_STEP_SERVED;
    }
    server_say("error: poll: %s", strerror(errno));
    return SERVER_STEP_FAILED;
  }
  if (ready == 0)
  {
    if (pauseRunsOut)
    {
      server.acceptPaused = false;
    }
    return SERVER_STEP_IDLE;
  }
  if (fds[0].revents != 0)
  {
    signalfd_siginfo info;
    if (read(stopFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
    {
      VERBOSE("signal %u, stopping", info.ssi_signo);
      return SERVER_STEP_STOP;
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
  return SERVER_STEP_SERVED;
}

bool server_run(int stopFd)
{
  for (;;)
  {
    switch (server_step(stopFd, -1))
    {
    case SERVER_STEP_SERVED:
    case SERVER_STEP_IDLE:
      break;
    case SERVER_STEP_STOP:
      return true;
    case SERVER_STEP_FAILED:
      return false;
    }
  }
}

void server_cleanup()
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
