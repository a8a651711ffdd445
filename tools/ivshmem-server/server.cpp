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
#include <sys/eventfd.h>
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

bool createShm()
{
  // An object left behind by a server that was killed is reused and resized.
  int fd = shm_open(server.shmName.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0)
  {
    server_say("error: cannot create shared memory '%s': %s", server.shmName.c_str(),
               strerror(errno));
    return false;
  }
  server.shmCreated = true;
  server.shm = std::make_shared<OwnedFd>(fd);
  if (ftruncate(fd, static_cast<off_t>(server.size)) < 0)
  {
    server_say("error: cannot size shared memory '%s' to %" PRIu64 " bytes: %s",
               server.shmName.c_str(), server.size, strerror(errno));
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
  if (bind(server.listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0)
  {
    server_say("error: cannot bind '%s': %s", server.socketPath.c_str(), strerror(errno));
    return false;
  }
  server.socketCreated = true;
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

  Peer peer = {-1, sock, {}, {}, false};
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
  server.nextId = (peer.id + 1) % SERVER_ID_COUNT;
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

} // namespace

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
  int fd = open(server.pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    server_say("error: cannot create pid file '%s': %s", server.pidFile.c_str(), strerror(errno));
    return false;
  }
  server.pidCreated = true;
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
  int wait = timeoutMs;
  const bool pauseEnds = server.acceptPaused && (wait < 0 || wait >= 1000);
  if (pauseEnds)
  {
    wait = 1000;
  }
  int ready = poll(fds.data(), fds.size(), wait);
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
    if (pauseEnds)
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
