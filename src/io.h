#pragma once
// Blocking I/O that a stop always reaches: the viewer's read-exactly,
// write-all and discard loops, for the SPICE channels, the ivshmem handshake
// and the log.
//
// The stop is one descriptor (an eventfd) that io_stop makes readable and
// nothing ever drains, so every wait that polls it, now or later, wakes at
// once. Each wait of this module polls its descriptor together with the stop
// descriptor, with the bound the caller asks for, and retries after signals,
// so neither a signal nor a silent peer leaves a thread blocked for ever.
//
// After a stop, reads and waits for data give up at once (IO_STOPPED);
// sends go on for as long as the socket takes the bytes without blocking
// and give up only where they would have to wait. Input that is already in
// hand when the viewer is told to quit (keys behind a quit request) still
// reaches the peer, but a peer that stops reading cannot hold the stop up.
//
// Threads: io_init and io_restart on one thread while no other thread waits
// in this module (main at start-up, tests between cases); everything else on
// any thread. io_stop is async-signal-safe.

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>

enum IoResult : uint8_t
{
  IO_DONE,    // all of it
  IO_END,     // the peer closed the stream first
  IO_ERROR,   // a call failed; errno tells why
  IO_TIMEOUT, // the bound ran out first
  IO_STOPPED, // the viewer is stopping
};

// How long an operation may wait. Both limits apply when both are given.
struct IoBound
{
  int64_t deadline; // io_now_ms() by which the whole operation ends; 0: none
  int idleMs;       // longest single wait without progress; < 0: none
};

inline constexpr IoBound IO_UNBOUNDED = {0, -1};

// The whole operation (or a sequence of them sharing the bound) ends within
// `ms` from now.
IoBound io_within(int ms);
// No single wait lasts longer than `ms`; every byte moved starts a new one.
IoBound io_idle(int ms);
// Milliseconds on the monotonic clock.
int64_t io_now_ms();

// One bound over an exchange of many steps: sets `*deadline` to io_within(ms)'s
// deadline while it lives and back to 0 when it goes, on every way out of the
// exchange. The thread that owns `*deadline`.
struct IoDeadlineHold
{
  IoDeadlineHold(int64_t* deadline, int ms) : held(deadline) { *held = io_within(ms).deadline; }
  ~IoDeadlineHold() { *held = 0; }
  IoDeadlineHold(const IoDeadlineHold&) = delete;
  IoDeadlineHold& operator=(const IoDeadlineHold&) = delete;
  int64_t* held;
};

// Creates the stop descriptor if there is none yet. Call before anything
// can block (main does, first thing). False, with errno set and nothing
// logged (the log writes through this module), when the kernel refuses one:
// waits then wake on their bounds and on signals only. In a test build
// (ZORBIN_TEST_HOOKS) it also reads ZORBIN_TEST_PEER_BOUND_MS, which then
// stands for every peer bound.
bool io_init();
// The viewer is stopping: every wait wakes now and every later one at once.
// Async-signal-safe; any thread; repeating it changes nothing.
void io_stop();
// True once io_stop has been called (and io_restart has not).
bool io_stopped();
// Takes a stop back, so waits block again. For stateReset and tests.
void io_restart();

// A peer bound of `ms`, or the test build's override when one is set.
int io_bound_ms(int ms);
// Sets (ms > 0) or clears (ms <= 0) the override that io_bound_ms returns.
// Tests only, before the code under test runs.
void io_set_bound_override(int ms);

// How long the next wait of an operation under `bound` may take: -1 for no
// limit, 0 when the deadline has passed.
int io_wait_ms(IoBound bound);
// Waits until `fd` reports one of `events` (IO_DONE; the descriptor's state
// wins over a stop that came at the same time), the stop comes (IO_STOPPED)
// or `timeoutMs` passes (IO_TIMEOUT; < 0 waits without limit). A hang-up or
// error on `fd` counts as ready: the next call on it tells what happened.
IoResult io_wait(int fd, short events, int timeoutMs);
// poll(2) over `fds` (at most 7) and the stop descriptor: IO_DONE with the
// revents filled when one is ready, IO_TIMEOUT, IO_STOPPED, or IO_ERROR.
IoResult io_poll(pollfd* fds, nfds_t count, int timeoutMs);

// Reads exactly `size` bytes, in as many pieces as they come. `got` (may be
// null) receives the count read, also on failure. Gives up when stopped,
// before each wait.
IoResult io_read_exact(int fd, void* buffer, size_t size, IoBound bound, size_t* got);
// Reads and drops `size` bytes through a fixed 8192-byte area.
IoResult io_discard(int fd, size_t size, IoBound bound);
// Sends all `size` bytes on a socket, without SIGPIPE (a closed peer is
// IO_ERROR with EPIPE). `sent` (may be null) receives the count sent. After
// a stop it goes on while the socket takes bytes and gives up (IO_STOPPED)
// where it would have to wait.
IoResult io_send_all(int fd, const void* buffer, size_t size, IoBound bound, size_t* sent);
// Writes all `size` bytes to a plain descriptor (file, pipe or terminal),
// continuing after signals and never cut short by a stop: for the log. False
// when the descriptor fails or takes nothing.
bool io_write_all(int fd, const void* buffer, size_t size);
// True when the peer has closed its end of the socket `fd`, whatever is
// still unread in it: a hang-up that poll reports (a killed X server's
// socket polls as one), or the end of the stream next to read (peeked,
// nothing taken, descriptors passed with the data left where they are).
// Never waits. Any thread; async-signal-safe.
bool io_hung_up(int fd);
// Connects a socket within `bound`; IO_ERROR leaves errno as connect(2)
// would. The socket is blocking again afterwards.
IoResult io_connect(int fd, const sockaddr* addr, socklen_t len, IoBound bound);
