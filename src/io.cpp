// The loops behind io.h. Every wait is one poll(2) on the caller's
// descriptor and the stop's eventfd, under the caller's bound.
// Sections: the stop and the poll with it (io_init, io_stop, io_restart);
// bounds and clocks (io_within, io_idle, io_bound_ms, io_wait_ms); the waits
// (io_wait, io_poll); the loops (io_read_exact, io_discard, io_send_all,
// io_write_all); io_connect.

#include "io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

struct Io
{
  // The stop descriptor, -1 until io_init. Atomic because the signal
  // handler reads it.
  std::atomic<int> stopFd;
  // Set by io_stop: the one thing a wait without a descriptor can look at,
  // and what tells a stopped wait from a descriptor that just woke.
  std::atomic<bool> stopped;
  // Replaces every peer bound when above 0 (test builds and tests).
  std::atomic<int> boundOverride;
};

Io io = {-1, false, 0};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "io_stop runs in signal handlers");

// Anything dropped by io_discard goes through an area of this size rather
// than one sized by the peer.
constexpr size_t DISCARD_CHUNK = 8192;

// io_poll's own array: the callers' descriptors and the stop descriptor.
constexpr nfds_t POLL_MAX = 8;

bool stopReadable(const pollfd& p)
{
  return p.fd >= 0 && (p.revents & POLLIN) != 0;
}

// Milliseconds left of a wait that began at `start` and may last `timeoutMs`
// (< 0: no limit), after a signal cut it short.
int remainingMs(int64_t start, int timeoutMs)
{
  if (timeoutMs < 0)
  {
    return -1;
  }
  const int64_t left = start + timeoutMs - io_now_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

// poll(2) over `all`, whose last entry is the stop descriptor, retried
// after signals for the rest of `timeoutMs` (< 0: no limit). What poll
// returned; -2 when a signal came and the stop is flagged, which is all a
// stop leaves behind where there is no descriptor.
int pollWithStop(pollfd* all, nfds_t count, int timeoutMs)
{
  const int64_t start = io_now_ms();
  for (;;)
  {
    const int n = poll(all, count, remainingMs(start, timeoutMs));
    if (n >= 0 || errno != EINTR)
    {
      return n;
    }
    if (io_stopped())
    {
      return -2;
    }
  }
}

// Reads once, continuing after signals: the count, 0 at the end of the
// stream, -1 on an error.
ssize_t readOnce(int fd, void* buffer, size_t size)
{
  for (;;)
  {
    const ssize_t n = read(fd, buffer, size);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    return n;
  }
}

// The common loop of io_read_exact and io_discard: reads `size` bytes,
// handing each piece to `take`, which says where the next one goes.
template <typename Take>
IoResult readLoop(int fd, size_t size, IoBound bound, size_t* got, Take take)
{
  size_t done = 0;
  IoResult result = IO_DONE;
  while (done < size)
  {
    if (io_stopped())
    {
      result = IO_STOPPED;
      break;
    }
    result = io_wait(fd, POLLIN, io_wait_ms(bound));
    if (result != IO_DONE)
    {
      break;
    }
    auto [where, room] = take(done);
    const ssize_t n = readOnce(fd, where, std::min(room, size - done));
    if (n <= 0)
    {
      // A blocking descriptor that polled readable never says EAGAIN; a
      // non-blocking one may, when another reader took the data first.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      {
        continue;
      }
      result = n == 0 ? IO_END : IO_ERROR;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (got != nullptr)
  {
    *got = done;
  }
  return done == size ? IO_DONE : result;
}

} // namespace

int64_t io_now_ms()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

IoBound io_within(int ms)
{
  return {io_now_ms() + std::max(ms, 0), -1};
}

IoBound io_idle(int ms)
{
  return {0, std::max(ms, 0)};
}

bool io_init()
{
#ifdef ZORBIN_TEST_HOOKS
  // Lets the end-to-end tests wait out a silent peer in a fraction of a
  // second instead of the full bound.
  if (const char* text = getenv("ZORBIN_TEST_PEER_BOUND_MS"))
  {
    io_set_bound_override(atoi(text));
  }
#endif
  if (io.stopFd.load() >= 0)
  {
    return true;
  }
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
  {
    return false;
  }
  io.stopFd.store(fd);
  // A stop that came before the descriptor existed must still wake waits.
  if (io.stopped.load())
  {
    io_stop();
  }
  return true;
}

void io_stop()
{
  io.stopped.store(true);
  const int fd = io.stopFd.load();
  if (fd >= 0)
  {
    // Never drained, so the descriptor stays readable for every later wait.
    // A full counter (never reached) would leave it readable as well.
    const uint64_t one = 1;
    const ssize_t ignored = write(fd, &one, sizeof(one));
    (void)ignored;
  }
}

bool io_stopped()
{
  return io.stopped.load();
}

void io_restart()
{
  io.stopped.store(false);
  const int fd = io.stopFd.load();
  if (fd >= 0)
  {
    uint64_t count;
    const ssize_t ignored = read(fd, &count, sizeof(count));
    (void)ignored;
  }
}

int io_bound_ms(int ms)
{
  const int override = io.boundOverride.load();
  return override > 0 ? override : ms;
}

void io_set_bound_override(int ms)
{
  io.boundOverride.store(ms > 0 ? ms : 0);
}

int io_wait_ms(IoBound bound)
{
  int ms = bound.idleMs;
  if (bound.deadline != 0)
  {
    const int64_t left = std::max<int64_t>(bound.deadline - io_now_ms(), 0);
    if (ms < 0 || left < ms)
    {
      ms = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
  }
  return ms;
}

IoResult io_wait(int fd, short events, int timeoutMs)
{
  // poll skips a negative descriptor, which would leave only the stop and
  // the bound to end the wait.
  if (fd < 0)
  {
    errno = EBADF;
    return IO_ERROR;
  }
  pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                   {.fd = io.stopFd.load(), .events = POLLIN, .revents = 0}};
  const int n = pollWithStop(fds, 2, timeoutMs);
  if (n == -1)
  {
    return IO_ERROR;
  }
  // The descriptor wins over a stop that came at the same time: a send
  // whose socket takes bytes goes on.
  if (n > 0 && fds[0].revents != 0)
  {
    return IO_DONE;
  }
  return n == 0 ? IO_TIMEOUT : IO_STOPPED;
}

IoResult io_poll(pollfd* fds, nfds_t count, int timeoutMs)
{
  if (count >= POLL_MAX)
  {
    errno = EINVAL;
    return IO_ERROR;
  }
  pollfd all[POLL_MAX];
  std::copy(fds, fds + count, all);
  all[count] = {.fd = io.stopFd.load(), .events = POLLIN, .revents = 0};
  const int n = pollWithStop(all, count + 1, timeoutMs);
  if (n == -1)
  {
    return IO_ERROR;
  }
  // A pump that is told to stop has nothing more to do, whatever came in.
  if (n == -2 || stopReadable(all[count]))
  {
    return IO_STOPPED;
  }
  std::copy(all, all + count, fds);
  return n == 0 ? IO_TIMEOUT : IO_DONE;
}

IoResult io_read_exact(int fd, void* buffer, size_t size, IoBound bound, size_t* got)
{
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  return readLoop(fd, size, bound, got,
                  [bytes, size](size_t done) {
                    return std::pair{bytes + done, size - done};
                  });
}

IoResult io_discard(int fd, size_t size, IoBound bound)
{
  uint8_t scratch[DISCARD_CHUNK];
  return readLoop(fd, size, bound, nullptr,
                  [&scratch](size_t) {
                    return std::pair{scratch, sizeof(scratch)};
                  });
}

IoResult io_send_all(int fd, const void* buffer, size_t size, IoBound bound, size_t* sent)
{
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  IoResult result = IO_DONE;
  while (done < size)
  {
    // Never blocking inside send: a socket that takes no more is waited for
    // in poll, where the stop and the bound reach the wait.
    const ssize_t n = send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
    {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
    {
      result = IO_ERROR;
      break;
    }
    result = io_wait(fd, POLLOUT, io_wait_ms(bound));
    if (result != IO_DONE)
    {
      break;
    }
  }
  if (sent != nullptr)
  {
    *sent = done;
  }
  return done == size ? IO_DONE : result;
}

bool io_hung_up(int fd)
{
  pollfd p = {.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (poll(&p, 1, 0) != 1)
  {
    return false;
  }
  if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0)
  {
    return true;
  }
  char byte;
  return (p.revents & POLLIN) != 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool io_write_all(int fd, const void* buffer, size_t size)
{
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < size)
  {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n > 0)
    {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    // Someone may have made a shared terminal non-blocking; the line waits
    // for room rather than being cut, stop or no stop.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    {
      pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR)
      {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

IoResult io_connect(int fd, const sockaddr* addr, socklen_t len, IoBound bound)
{
  if (io_stopped())
  {
    return IO_STOPPED;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
  {
    return IO_ERROR;
  }
  IoResult result = IO_DONE;
  int error = 0;
  if (connect(fd, addr, len) < 0)
  {
    error = errno;
    result = IO_ERROR;
    if (error == EINPROGRESS)
    {
      // The connection goes on in the kernel; its outcome is SO_ERROR once
      // the socket turns writable.
      error = 0;
      result = io_wait(fd, POLLOUT, io_wait_ms(bound));
      socklen_t size = sizeof(error);
      if (result == IO_DONE && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
      {
        error = errno;
      }
      if (error != 0)
      {
        result = IO_ERROR;
      }
    }
  }
  fcntl(fd, F_SETFL, flags);
  errno = error;
  return result;
}
