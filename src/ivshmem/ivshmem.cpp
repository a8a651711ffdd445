// The ivshmem client of ivshmem.h: the server's handshake (version, client
// ID, the shared memory's descriptor) under a bound, and the mapping.
// Sections: the bound; reading items and their descriptors (ivshmem_read,
// ivshmem_read_msg); ivshmem_connect; the accessors and ivshmem_close.

#include "ivshmem/ivshmem.h"

#include "ZORBINHeader.h"
#include "io.h"
#include "log.h"
#include "trust/trust.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

IVSHMEM ivshmem = {false, -1, {0, 0, -1}, 0, nullptr, 0, IVSHMEM_FROM_SERVER, {}, 0, 0, false};

namespace
{
// The range the SIGBUS handler may replace, published before any reader
// can fault and withdrawn before the mapping goes; and the flag it raises.
std::atomic<uintptr_t> guardBase{0};
std::atomic<size_t> guardLen{0};
std::atomic<bool> regionLost{false};
static_assert(std::atomic<uintptr_t>::is_always_lock_free &&
              std::atomic<size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// A fault inside the region means its object shrank: fresh zero pages over
// the whole mapping let the faulting read (and every later one) go on, and
// the flag tells the render loop. Any other SIGBUS is not ours: the default
// action then takes it when the instruction faults again.
void onBusError(int, siginfo_t* info, void*)
{
  const int savedErrno = errno;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t base = guardBase.load();
  const size_t len = guardLen.load();
  bool ours = false;
  if (base != 0 && addr >= base && addr - base < len)
  {
    // mmap is a plain system call here, safe in a handler in practice.
    ours = mmap(reinterpret_cast<void*>(base), len, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
  }
  if (ours)
  {
    regionLost.store(true);
  }
  else
  {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &dfl, nullptr);
  }
  errno = savedErrno;
}

void installBusGuard()
{
  static bool installed = false;
  if (installed)
  {
    return;
  }
  struct sigaction action = {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, nullptr) < 0)
  {
    LOG_WARN("no SIGBUS handler (%s): a region cut short under the viewer ends it at once",
             strerror(errno));
    return;
  }
  installed = true;
}

// Takes the new mapping under the guard: from here a fault in it is a loss.
void guardMapping(void* map, off_t size)
{
  installBusGuard();
  regionLost.store(false);
  guardLen.store(static_cast<size_t>(size));
  guardBase.store(reinterpret_cast<uintptr_t>(map));
}

// "uid 1001 (mallory)", or the bare uid when it has no name.
std::string uidText(uid_t uid)
{
  std::string text = "uid " + std::to_string(uid);
  passwd entry;
  passwd* found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &entry, buf, sizeof(buf), &found) == 0 && found != nullptr)
  {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

// The socket file and a symbolic link in its place must belong to a
// trusted owner: another user's socket would serve that user's memory.
// What lstat cannot see (no such path) is left to the connect to report.
bool socketOwnerTrusted(const char* path)
{
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && !trust_uid_ok(st.st_uid))
  {
    LOG_ERROR("refused the ivshmem server's socket %s: a symbolic link owned by %s, another "
              "user (--trust-peer takes it)",
              path, uidText(st.st_uid).c_str());
    return false;
  }
  if (stat(path, &st) == 0 && !trust_uid_ok(st.st_uid))
  {
    LOG_ERROR("refused the ivshmem server's socket %s: owned by %s, another user (--trust-peer "
              "takes it)",
              path, uidText(st.st_uid).c_str());
    return false;
  }
  return true;
}

// The process at the other end, as the kernel saw it when it listened.
bool peerTrusted(int sock, const char* path)
{
  ucred cred = {};
  socklen_t len = sizeof(cred);
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
  {
    LOG_ERROR("refused the ivshmem server at %s: its uid is unknown (%s)", path, strerror(errno));
    return false;
  }
  if (!trust_uid_ok(cred.uid))
  {
    LOG_ERROR("refused the ivshmem server at %s: it runs as %s, another user (--trust-peer "
              "takes it)",
              path, uidText(cred.uid).c_str());
    return false;
  }
  return true;
}

bool isSealedAgainstShrinking(int fd)
{
  const int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_SHRINK) != 0;
}

void rememberPath(const char* path)
{
  snprintf(ivshmem.path, sizeof(ivshmem.path), "%s", path);
}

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

// The line of a handshake whose bound ran out, logged by the step that saw it
// (LOG_SILENCE_AS: under the name of `func`).
#define LOG_SILENCE_AS(func)                                                                       \
  LOG_AS('E', func, "ivshmem server silent: the handshake not done after %d ms",                   \
         io_bound_ms(IVSHMEM_HANDSHAKE_BOUND_MS))
#define LOG_SILENCE() LOG_SILENCE_AS(__func__)

// The steps of ivshmem_connect log under its name, which the tests and the
// people who read the log know these lines by.
constexpr const char* CONNECT_FUNC = "ivshmem_connect";
#define LOG_CONNECT(level, fmt, ...) LOG_AS(level, CONNECT_FUNC, fmt __VA_OPT__(, ) __VA_ARGS__)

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
  // The guard lets go of the range first: once unmapped, its addresses may
  // be handed to something else.
  guardBase.store(0);
  guardLen.store(0);
  regionLost.store(false);
  if (ivshmem.map != nullptr)
  {
    munmap(ivshmem.map, static_cast<size_t>(ivshmem.mapSize));
  }
  ivshmem.map = nullptr;
  ivshmem.mapSize = 0;
  if (ivshmem.server.sharedFD >= 0)
  {
    close(ivshmem.server.sharedFD);
    ivshmem.server.sharedFD = -1;
  }
  if (ivshmem.socket >= 0)
  {
    close(ivshmem.socket);
    ivshmem.socket = -1;
  }
  ivshmem.connected = false;
  ivshmem.path[0] = '\0';
  ivshmem.fileDev = 0;
  ivshmem.fileIno = 0;
  ivshmem.sealed = false;
}

namespace
{

// The steps of ivshmem_connect, in order, under the handshake's bound. Each
// logs its failure and says whether it succeeded; ivshmem_connect cleans up
// once for all of them.

// Connects the socket to the server at `unix_socket` (`pathLen` bytes, which
// fit `addr`) and checks who serves it.
bool connectServer(const char* unix_socket, sockaddr_un* addr, size_t pathLen)
{
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, unix_socket, pathLen);
  const IoResult connected = io_connect(ivshmem.socket, reinterpret_cast<const sockaddr*>(addr),
                                        sizeof(*addr), handshakeBound());
  if (connected != IO_DONE)
  {
    const int error = errno;
    if (connected == IO_TIMEOUT)
    {
      LOG_SILENCE_AS(CONNECT_FUNC);
    }
    if (connected == IO_ERROR)
    {
      LOG_CONNECT('E', "cannot connect to the ivshmem server at %s: %s", unix_socket,
                  strerror(error));
    }
    LOG_ERROR_AS_UNLESS_STOPPED(CONNECT_FUNC, "socket connect failed");
    return false;
  }

  if (!peerTrusted(ivshmem.socket, unix_socket))
  {
    return false;
  }

  ivshmem.connected = true;
  ivshmem.source = IVSHMEM_FROM_SERVER;
  rememberPath(unix_socket);
  return true;
}

// The server's greeting: its protocol version, this client's id and the
// shared memory's descriptor.
bool readHandshake()
{
  if (!ivshmem_read(&ivshmem.server.version, sizeof(ivshmem.server.version)))
  {
    LOG_ERROR_AS_UNLESS_STOPPED(CONNECT_FUNC, "read protocol version failed");
    return false;
  }

  if (ivshmem.server.version != 0)
  {
    LOG_CONNECT('E', "unsupported protocol version %ld", static_cast<long>(ivshmem.server.version));
    return false;
  }

  if (!ivshmem_read(&ivshmem.server.clientID, sizeof(ivshmem.server.clientID)))
  {
    LOG_ERROR_AS_UNLESS_STOPPED(CONNECT_FUNC, "read client id failed");
    return false;
  }

  // Matched as it stands, the space before the colon included.
  LOG_CONNECT('P', "Protocol : %ld", static_cast<long>(ivshmem.server.version));
  LOG_CONNECT('P', "Client ID: %ld", static_cast<long>(ivshmem.server.clientID));

  if (!ivshmem_read_msg(nullptr, &ivshmem.server.sharedFD))
  {
    LOG_ERROR_AS_UNLESS_STOPPED(CONNECT_FUNC, "failed to read shared memory file descriptor");
    return false;
  }
  return true;
}

// Maps the shared memory whose descriptor the server sent.
bool mapRegion(const char* unix_socket)
{
  // The descriptor stays with the module until ivshmem_cleanup, which
  // closes it on every path: ivshmem_gone looks at the object's size.
  struct stat st;
  if (fstat(ivshmem.server.sharedFD, &st) < 0)
  {
    LOG_CONNECT('E', "failed to stat shared FD");
    return false;
  }

  ivshmem.mapSize = st.st_size;
  // Matched as it stands, the space before the colon included.
  LOG_CONNECT('I', "RAM Size : %ld", static_cast<long>(ivshmem.mapSize));

  void* map = MAP_FAILED;
  if (ivshmem.mapSize > 0)
  {
    map = mmap(nullptr, static_cast<size_t>(ivshmem.mapSize), PROT_READ | PROT_WRITE, MAP_SHARED,
               ivshmem.server.sharedFD, 0);
  }
  if (map == MAP_FAILED)
  {
    LOG_CONNECT('E', "failed to map memory");
    return false;
  }

  ivshmem.map = map;
  ivshmem.sealed = isSealedAgainstShrinking(ivshmem.server.sharedFD);
  guardMapping(map, ivshmem.mapSize);
  LOG_CONNECT('I', "attached %ld bytes from the ivshmem server at %s%s",
              static_cast<long>(ivshmem.mapSize), unix_socket,
              ivshmem.sealed ? ", a sealed memfd that cannot shrink" : "");
  return true;
}

} // namespace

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

  if (!socketOwnerTrusted(unix_socket))
  {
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
  const IoDeadlineHold deadline(&ivshmem.deadline, io_bound_ms(IVSHMEM_HANDSHAKE_BOUND_MS));
  if (connectServer(unix_socket, &addr, pathLen) && readHandshake() && mapRegion(unix_socket))
  {
    return true;
  }
  ivshmem_cleanup();
  return false;
}

namespace
{
const char* fileKind(mode_t mode)
{
  if (S_ISDIR(mode))
  {
    return "a directory";
  }
  if (S_ISFIFO(mode))
  {
    return "a FIFO";
  }
  if (S_ISSOCK(mode))
  {
    return "a socket";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode))
  {
    return "a device";
  }
  return "not a plain file";
}

// The checks of a file as it stands: what stat said of the path before the
// open, and fstat of the descriptor after it (which is what gets mapped).
// False with the line to log in `why`.
bool fileUsable(const char* path, const struct stat& st, std::string* why)
{
  char text[PATH_MAX + 256];
  if (!S_ISREG(st.st_mode))
  {
    snprintf(text, sizeof(text), "cannot attach the shared-memory file %s: not a regular file (%s)",
             path, fileKind(st.st_mode));
  }
  else if (!trust_uid_ok(st.st_uid))
  {
    snprintf(text, sizeof(text),
             "refused the shared-memory file %s: owned by %s, another user (--trust-peer takes "
             "it)",
             path, uidText(st.st_uid).c_str());
  }
  else if (st.st_size < static_cast<off_t>(ZORBIN_HEADER_SIZE))
  {
    snprintf(text, sizeof(text),
             "cannot attach the shared-memory file %s: %ld bytes, smaller than the %zu-byte "
             "header",
             path, static_cast<long>(st.st_size), ZORBIN_HEADER_SIZE);
  }
  else
  {
    return true;
  }
  *why = text;
  return false;
}

// The group a file has, by name where it has one.
std::string groupText(gid_t gid)
{
  group entry;
  group* found = nullptr;
  char buf[1024];
  if (getgrgid_r(gid, &entry, buf, sizeof(buf), &found) == 0 && found != nullptr)
  {
    return found->gr_name;
  }
  return std::to_string(gid);
}
} // namespace

bool ivshmem_attach_file(const char* path)
{
  if (ivshmem.connected)
  {
    LOG_ERROR("already connected");
    return false;
  }
  if (path == nullptr || path[0] == '\0')
  {
    LOG_ERROR("no shared-memory file path");
    return false;
  }

  // A symbolic link of another user could point the viewer anywhere.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && !trust_uid_ok(st.st_uid))
  {
    LOG_ERROR("refused the shared-memory file %s: a symbolic link owned by %s, another user "
              "(--trust-peer takes it)",
              path, uidText(st.st_uid).c_str());
    return false;
  }
  if (stat(path, &st) < 0)
  {
    if (errno == ENOENT)
    {
      LOG_ERROR("cannot attach the shared-memory file %s: it does not exist (QEMU makes it when "
                "the VM starts with memory-backend-file,share=on)",
                path);
    }
    else
    {
      LOG_ERROR("cannot attach the shared-memory file %s: %s", path, strerror(errno));
    }
    return false;
  }
  std::string why;
  if (!fileUsable(path, st, &why))
  {
    LOG_ERROR("%s", why.c_str());
    return false;
  }

  // Read-write: the viewer acknowledges each frame in the header. Non-
  // blocking, so a FIFO swapped in after the stat cannot hold the open.
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
  {
    if (errno == EACCES || errno == EPERM || errno == EROFS)
    {
      LOG_ERROR("cannot attach the shared-memory file %s: no write access (owner %s, group %s, "
                "mode %04o); the viewer writes the acknowledgement of each frame into it: make "
                "the file beforehand with your group and mode 0660, e.g. the systemd-tmpfiles "
                "line in zorbin(1) under SHARED-MEMORY FILE PERMISSIONS",
                path, uidText(st.st_uid).c_str(), groupText(st.st_gid).c_str(),
                static_cast<unsigned>(st.st_mode & 07777));
    }
    else
    {
      LOG_ERROR("cannot attach the shared-memory file %s: %s", path, strerror(errno));
    }
    return false;
  }
  if (fstat(fd, &st) < 0)
  {
    LOG_ERROR("cannot attach the shared-memory file %s: %s", path, strerror(errno));
    close(fd);
    return false;
  }
  if (!fileUsable(path, st, &why))
  {
    LOG_ERROR("%s", why.c_str());
    close(fd);
    return false;
  }

  void* map =
      mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED)
  {
    LOG_ERROR("cannot map the shared-memory file %s: %s", path, strerror(errno));
    close(fd);
    return false;
  }

  ivshmem.connected = true;
  ivshmem.source = IVSHMEM_FROM_FILE;
  ivshmem.socket = -1;
  ivshmem.server.sharedFD = fd;
  ivshmem.map = map;
  ivshmem.mapSize = st.st_size;
  ivshmem.fileDev = st.st_dev;
  ivshmem.fileIno = st.st_ino;
  ivshmem.sealed = isSealedAgainstShrinking(fd);
  rememberPath(path);
  guardMapping(map, st.st_size);
  LOG_INFO("attached %ld bytes from the shared-memory file %s", static_cast<long>(st.st_size),
           path);
  return true;
}

bool ivshmem_lost()
{
  return regionLost.load(std::memory_order_relaxed);
}

IvshmemGone ivshmem_gone()
{
  if (!ivshmem.connected || ivshmem.map == nullptr)
  {
    return IVSHMEM_GONE_DETACHED;
  }
  struct stat st;
  if (regionLost.load() ||
      (ivshmem.server.sharedFD >= 0 && fstat(ivshmem.server.sharedFD, &st) == 0 &&
       st.st_size < ivshmem.mapSize))
  {
    return IVSHMEM_GONE_SHRUNK;
  }
  if (ivshmem.source == IVSHMEM_FROM_SERVER)
  {
    // The notifications the viewer never reads stay in the socket; only the
    // hang-up tells that the server went.
    return io_hung_up(ivshmem.socket) ? IVSHMEM_GONE_HUNG_UP : IVSHMEM_HERE;
  }
  if (stat(ivshmem.path, &st) < 0 || st.st_dev != ivshmem.fileDev || st.st_ino != ivshmem.fileIno)
  {
    return IVSHMEM_GONE_REPLACED;
  }
  return IVSHMEM_HERE;
}

const char* ivshmem_gone_text(IvshmemGone gone)
{
  switch (gone)
  {
  case IVSHMEM_HERE:
    return "the shared memory is attached";
  case IVSHMEM_GONE_DETACHED:
    return "no shared memory is attached";
  case IVSHMEM_GONE_SHRUNK:
    return "the shared memory shrank under the viewer";
  case IVSHMEM_GONE_HUNG_UP:
    return "the ivshmem server went away";
  case IVSHMEM_GONE_REPLACED:
    return "the shared-memory file was removed or replaced";
  }
  return "the shared memory is in an unknown state";
}

const char* ivshmem_source_text()
{
  static char text[PATH_MAX + 64];
  if (!ivshmem.connected)
  {
    return "nothing";
  }
  snprintf(text, sizeof(text), "%s %s",
           ivshmem.source == IVSHMEM_FROM_FILE ? "the shared-memory file" : "the ivshmem server at",
           ivshmem.path);
  return text;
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

int ivshmem_get_fd()
{
  return ivshmem.connected && ivshmem.map != nullptr ? ivshmem.server.sharedFD : -1;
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
