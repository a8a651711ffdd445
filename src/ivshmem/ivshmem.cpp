// The ivshmem client of ivshmem.h: the server's handshake (version, client
// ID, the shared memory's descriptor) under a bound, and the mapping.
// Sections: the bound; reading items and their descriptors (ivshmem_read,
// ivshmem_read_msg); ivshmem_connect; the accessors and ivshmem_close.

#include "ivshmem/ivshmem.h"

#include "io.h"
#include "log.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

IVSHMEM ivshmem = {false, -1, {0, 0, 0}, 0, nullptr, 0};

namespace
{
// What is left of the handshake's bound; a step called on its own (tests)
// gets a whole bound of its own.
IoBound handshakeBound()
{
  if (ivshmem.deadline != 0)
  {
    return {ivshmem.deadline, -1};
  }
  return io_within(io_bound_ms(IVSHMEM_HANDSHAKE_BOUND_MS));
}

// The line of a handshake whose bound ran out, logged by the step that saw it.
#define LOG_SILENCE()                                                                              \
  LOG_ERROR("ivshmem server silent: the handshake not done after %d ms",                           \
            io_bound_ms(IVSHMEM_HANDSHAKE_BOUND_MS))

// Ends the handshake's bound on every way out of ivshmem_connect.
struct HandshakeDeadline
{
  HandshakeDeadline()
  {
    ivshmem.deadline = io_within(io_bound_ms(IVSHMEM_HANDSHAKE_BOUND_MS)).deadline;
  }
  ~HandshakeDeadline() { ivshmem.deadline = 0; }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
};

// Closes every descriptor carried by one control message. The count comes
// from the message's own length, bounded by the part of the buffer the
// receive filled, so a hostile length cannot make us read past it.
void closeRights(const cmsghdr* cmsg, size_t avail)
{
  size_t len = cmsg->cmsg_len < avail ? cmsg->cmsg_len : avail;
  if (len < CMSG_LEN(0))
  {
    return;
  }
  size_t count = (len - CMSG_LEN(0)) / sizeof(int);
  const unsigned char* data = CMSG_DATA(cmsg);
  for (size_t i = 0; i < count; ++i)
  {
    int fd;
    memcpy(&fd, data + i * sizeof(int), sizeof(fd));
    close(fd);
  }
}

// Walks what one receive put into the control buffer. A message holding
// exactly one descriptor, not cut short by the kernel, is the shared-memory
// object when `keep` is set; it replaces (and closes) one taken from an
// earlier piece of the same item. Every other descriptor is closed, so
// nothing the server sends can leak into the process.
void takeDescriptor(msghdr* msg, bool keep, int* fd, bool* have)
{
  const bool truncated = (msg->msg_flags & MSG_CTRUNC) != 0;
  const unsigned char* end =
      static_cast<const unsigned char*>(msg->msg_control) + msg->msg_controllen;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(msg, cmsg))
  {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
    {
      continue;
    }
    const size_t avail = static_cast<size_t>(end - reinterpret_cast<const unsigned char*>(cmsg));
    if (!keep || truncated || cmsg->cmsg_len != CMSG_LEN(sizeof(int)) ||
        avail < CMSG_LEN(sizeof(int)))
    {
      closeRights(cmsg, avail);
      continue;
    }
    int received;
    memcpy(&received, CMSG_DATA(cmsg), sizeof(received));
    if (*have)
    {
      close(*fd);
    }
    *fd = received;
    *have = true;
  }
}
} // namespace

bool ivshmem_read(void* buffer, ssize_t size)
{
  if (!ivshmem.connected)
  {
    LOG_ERROR("not connected");
    return false;
  }

  // A stream socket may hand the server's items over in pieces; only the
  // end of the stream, a real error or the bound is a failure.
  const IoResult result = size < 0
                              ? IO_ERROR
                              : io_read_exact(ivshmem.socket, buffer, static_cast<size_t>(size),
                                              handshakeBound(), nullptr);
  if (result != IO_DONE)
  {
    if (result == IO_TIMEOUT)
    {
      LOG_SILENCE();
    }
    LOG_ERROR_UNLESS_STOPPED("incomplete read");
    return false;
  }
  return true;
}

bool ivshmem_read_msg(int64_t* index, int* fd)
{
  if (!ivshmem.connected)
  {
    LOG_ERROR("not connected");
    return false;
  }

  int64_t local;
  unsigned char* data = reinterpret_cast<unsigned char*>(index != nullptr ? index : &local);
  int received = -1;
  bool have = false;

  // The 8 bytes may arrive in pieces, and the descriptor rides on whichever
  // piece the server attached it to, so every piece's control data is read.
  const IoBound bound = handshakeBound();
  size_t got = 0;
  while (got < sizeof(int64_t))
  {
    IoResult waited =
        io_stopped() ? IO_STOPPED : io_wait(ivshmem.socket, POLLIN, io_wait_ms(bound));
    if (waited != IO_DONE)
    {
      if (waited == IO_TIMEOUT)
      {
        LOG_SILENCE();
      }
      // Matched as it stands, the typo and its own "\n" included.
      LOG_ERROR_UNLESS_STOPPED("failed ot read message\n");
      if (have)
      {
        close(received);
      }
      return false;
    }

    iovec iov = {data + got, sizeof(int64_t) - got};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t n = recvmsg(ivshmem.socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
    {
      continue;
    }
    if (n > 0)
    {
      takeDescriptor(&msg, fd != nullptr, &received, &have);
      got += static_cast<size_t>(n);
      continue;
    }

    // The stream ending before the first byte is the server going away; a
    // stream ending inside the item is a short message.
    if (n == 0 && got == 0)
    {
      // Matched as it stands, the typo and its own "\n" included.
      LOG_ERROR_UNLESS_STOPPED("lost connetion to server\n");
    }
    else
    {
      // Matched as it stands, the typo and its own "\n" included.
      LOG_ERROR_UNLESS_STOPPED("failed ot read message\n");
    }
    if (have)
    {
      close(received);
    }
    return false;
  }

  if (fd == nullptr)
  {
    return true;
  }
  // A missing descriptor is reported by the caller.
  if (!have)
  {
    return false;
  }
  *fd = received;
  return true;
}

void ivshmem_cleanup()
{
  if (ivshmem.map != nullptr)
  {
    munmap(ivshmem.map, static_cast<size_t>(ivshmem.mapSize));
  }
  ivshmem.map = nullptr;
  ivshmem.mapSize = 0;
  if (ivshmem.socket >= 0)
  {
    close(ivshmem.socket);
    ivshmem.socket = -1;
  }
  ivshmem.connected = false;
}

bool ivshmem_connect(const char* unix_socket)
{
  if (ivshmem.connected)
  {
    LOG_ERROR("already connected");
    return false;
  }

  // Cutting the path would connect to a different socket than the one asked
  // for; the terminating NUL must fit too.
  if (unix_socket == nullptr)
  {
    LOG_ERROR("no socket path");
    return false;
  }
  sockaddr_un addr = {};
  const size_t pathLen = strlen(unix_socket);
  if (pathLen >= sizeof(addr.sun_path))
  {
    LOG_ERROR("socket path too long: %zu bytes, at most %zu", pathLen, sizeof(addr.sun_path) - 1);
    return false;
  }

  ivshmem.socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ivshmem.socket < 0)
  {
    ivshmem.socket = -1;
    LOG_ERROR("socket creation failed");
    return false;
  }

  // Every wait from the connect to the descriptor counts against one bound.
  const HandshakeDeadline deadline;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, unix_socket, pathLen);
  const IoResult connected = io_connect(ivshmem.socket, reinterpret_cast<const sockaddr*>(&addr),
                                        sizeof(addr), handshakeBound());
  if (connected != IO_DONE)
  {
    const int error = errno;
    if (connected == IO_TIMEOUT)
    {
      LOG_SILENCE();
    }
    if (connected == IO_ERROR)
    {
      LOG_ERROR("cannot connect to the ivshmem server at %s: %s", unix_socket, strerror(error));
    }
    LOG_ERROR_UNLESS_STOPPED("socket connect failed");
    ivshmem_cleanup();
    return false;
  }

  ivshmem.connected = true;

  if (!ivshmem_read(&ivshmem.server.version, sizeof(ivshmem.server.version)))
  {
    LOG_ERROR_UNLESS_STOPPED("read protocol version failed");
    ivshmem_cleanup();
    return false;
  }

  if (ivshmem.server.version != 0)
  {
    LOG_ERROR("unsupported protocol version %ld", static_cast<long>(ivshmem.server.version));
    ivshmem_cleanup();
    return false;
  }

  if (!ivshmem_read(&ivshmem.server.clientID, sizeof(ivshmem.server.clientID)))
  {
    LOG_ERROR_UNLESS_STOPPED("read client id failed");
    ivshmem_cleanup();
    return false;
  }

  // Matched as it stands, the space before the colon included.
  LOG_PROTO("Protocol : %ld", static_cast<long>(ivshmem.server.version));
  LOG_PROTO("Client ID: %ld", static_cast<long>(ivshmem.server.clientID));

  if (!ivshmem_read_msg(nullptr, &ivshmem.server.sharedFD))
  {
    LOG_ERROR_UNLESS_STOPPED("failed to read shared memory file descriptor");
    ivshmem_cleanup();
    return false;
  }

  // The mapping keeps the object alive on its own, so the descriptor is
  // closed on every path from here: no failure, close or reconnect leaks it.
  struct stat st;
  if (fstat(ivshmem.server.sharedFD, &st) < 0)
  {
    LOG_ERROR("failed to stat shared FD");
    close(ivshmem.server.sharedFD);
    ivshmem.server.sharedFD = -1;
    ivshmem_cleanup();
    return false;
  }

  ivshmem.mapSize = st.st_size;
  // Matched as it stands, the space before the colon included.
  LOG_INFO("RAM Size : %ld", static_cast<long>(ivshmem.mapSize));

  void* map = MAP_FAILED;
  if (ivshmem.mapSize > 0)
  {
    map = mmap(nullptr, static_cast<size_t>(ivshmem.mapSize), PROT_READ | PROT_WRITE, MAP_SHARED,
               ivshmem.server.sharedFD, 0);
  }
  close(ivshmem.server.sharedFD);
  ivshmem.server.sharedFD = -1;
  if (map == MAP_FAILED)
  {
    LOG_ERROR("failed to map memory");
    ivshmem_cleanup();
    return false;
  }

  ivshmem.map = map;
  return true;
}

void* ivshmem_get_map()
{
  if (!ivshmem.connected)
  {
    LOG_ERROR("not connected");
    return nullptr;
  }
  if (ivshmem.map == nullptr)
  {
    LOG_ERROR("not mapped");
    return nullptr;
  }
  return ivshmem.map;
}

size_t ivshmem_get_map_size()
{
  if (!ivshmem.connected)
  {
    LOG_ERROR("not connected");
    return 0;
  }
  if (ivshmem.map == nullptr)
  {
    LOG_ERROR("not mapped");
    return 0;
  }
  return static_cast<size_t>(ivshmem.mapSize);
}

void ivshmem_close()
{
  if (!ivshmem.connected)
  {
    LOG_WARN("socket not connected");
    return;
  }
  ivshmem_cleanup();
}
