#pragma once
// The ivshmem server's protocol: serves one POSIX shared-memory object to the
// clients of a UNIX socket, as QEMU's ivshmem device and the viewer expect.
//
// To each new client, one int64 per message, native byte order:
//   0 (protocol version), the client's ID, then -1 carrying the shared-memory
//   descriptor; then for every other peer, its ID once per eventfd of that
//   peer (the eventfd attached), and finally the client's own ID once per
//   eventfd of its own. Every other peer is told the new client's ID with
//   each of the new client's eventfds. When a client goes away, the others
//   that were told of it get its ID with no descriptor.
//
// Single-threaded poll loop. Client sockets are non-blocking and each client
// has its own queue of messages its socket has not taken yet, so a slow
// reader stalls nobody. What waits for a client that never reads (the viewer
// reads nothing after its first three items) stays bounded without dropping
// it: when a peer leaves, the announcements of its vectors still queued are
// taken back, and only a client that was sent one of them is told of the
// departure. The queue thus holds at most the live peers' vectors and the
// departures of the peers whose announcements its socket buffer took.
//
// State lives in the one global record `server`. Everything here runs on one
// thread: the tool's main thread, or a test's, which drives the loop one
// server_step at a time and may look at the record between steps.
// Messages go to standard error as "zorbin-ivshmem-server: ..." lines.

#include <cstdint>
#include <deque>
#include <sys/types.h>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* SERVER_PROGRAM = "zorbin-ivshmem-server";
inline constexpr unsigned SERVER_MAX_VECTORS = 64;
// Peer IDs are 16-bit: the ivshmem device's doorbell register carries them
// in 16 bits.
inline constexpr int64_t SERVER_ID_COUNT = 65536;

// A descriptor shared by its owner and the queued messages that carry it:
// closed when the last of them lets go, so a queued message never passes a
// descriptor that was closed, or reused for something else, after its owner
// left.
struct OwnedFd
{
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};
using FdRef = std::shared_ptr<OwnedFd>;

struct Message
{
  int64_t value;
  FdRef fd; // null: the message carries no descriptor
};

// What one client, and all the clients of one uid, may hold of the
// server's descriptors in flight: passed in messages their sockets took but
// they have not read. The kernel counts every descriptor in flight against
// the sender's user and refuses more (ETOOMANYREFS) beyond its
// RLIMIT_NOFILE, for every client at once; a few clients that never read
// could otherwise lock everybody out. The server's own uid and root are
// bound per client only: they could stop the server anyway.
inline constexpr unsigned SERVER_PEER_FDS_IN_FLIGHT = 16;
inline constexpr unsigned SERVER_UID_FDS_IN_FLIGHT = 64;
// Connections of one uid other than the server's own and root's.
inline constexpr unsigned SERVER_UID_PEERS = 16;
// A client held at a bound is looked at again after this long; one the
// kernel refused a descriptor (ETOOMANYREFS) pauses this long.
inline constexpr int SERVER_HOLD_MS = 50;
inline constexpr int SERVER_REFS_PAUSE_MS = 200;

struct Peer
{
  int64_t id;
  int sock;
  std::vector<FdRef> vectors; // its eventfds
  std::deque<Message> out;    // not yet taken by its socket
  bool dead;                  // to be removed at the next sweep
  uid_t uid;                  // SO_PEERCRED at accept
  // Descriptors sent since its socket was last seen drained (SIOCOUTQ 0).
  unsigned fdsInFlight;
  // Held at a bound or paused after ETOOMANYREFS until then (server_now_ms);
  // 0: free to send.
  int64_t heldUntil;
  bool refused; // the last pause was the kernel's ETOOMANYREFS (said once)
};

struct Server
{
  // Configuration, set before server_start. shmName starts with '/' (the
  // form shm_open takes); the paths are absolute where the tool runs as a
  // daemon, which changes to "/".
  std::string socketPath = "/tmp/ivshmem_socket";
  // Empty: an anonymous memfd sealed against shrinking and growing, which
  // nobody can open by name, truncate or find left behind.
  std::string shmName;
  uint64_t size = 16u << 20;
  unsigned vectors = 1; // at most SERVER_MAX_VECTORS
  std::string pidFile;  // empty: none
  bool verbose = false; // report clients arriving and leaving
  // --group: the socket (and a named object) 0660 with this group; else 0600.
  bool haveGroup = false;
  gid_t group = 0;

  // What this process created and removes again in server_cleanup.
  FdRef shm;
  bool shmCreated = false;
  int listenFd = -1;
  bool socketCreated = false;
  bool pidCreated = false;

  std::vector<Peer> peers;   // in the order they joined
  int64_t nextId = 0;        // where the search for a free ID begins
  bool acceptPaused = false; // out of descriptors; resumes when a peer leaves or after 1 s
};

extern Server server;

// One line "zorbin-ivshmem-server: <message>" on standard error, written
// with one call.
void server_say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Set-up, in this order: claims the socket path (refuses a path that a live
// server answers on or that is not a socket; removes a socket file nobody
// listens on, saying "removed stale socket file"), creates and sizes the
// shared-memory object (a sealed memfd, or a name that must not exist yet:
// an object this server did not make is never served, resized or removed),
// then binds and listens, the socket 0600 (0660 with a group) whatever the
// umask. False when a step fails (said as "error: ..."); what was
// created until then stays recorded for server_cleanup.
bool server_start();
// Writes this process's ID into server.pidFile, if one is set: a new
// regular file only (never through a symbolic link, never into a FIFO or a
// file that exists). False (said) when it cannot; a file it created stays
// recorded for server_cleanup.
bool server_write_pid_file();

enum ServerStep
{
  SERVER_STEP_SERVED, // something was ready and has been dealt with
  SERVER_STEP_IDLE,   // nothing was ready within the time given
  SERVER_STEP_STOP,   // the stop descriptor delivered a signal
  SERVER_STEP_FAILED, // poll failed (said as "error: poll: ...")
};

// One pass of the loop: waits up to `timeoutMs` (-1: for ever, 0: not at
// all) for the stop descriptor (a signalfd, or -1 for none), the listener
// and the peers, then sends what the peers' sockets take, reads and drops
// what peers send, removes the peers that left (telling the others) and
// accepts one new client. A listener paused for want of descriptors is tried again after
// one second even if no peer leaves.
ServerStep server_step(int stopFd, int timeoutMs);
// Steps until the stop descriptor fires (true) or poll fails (false).
bool server_run(int stopFd);

// Milliseconds on the monotonic clock, the time base of Peer::heldUntil.
int64_t server_now_ms();

// Closes every peer and the listener, removes the socket file, the
// shared-memory object and the pid file that server_start and
// server_write_pid_file created. Safe to call at any point, and again.
void server_cleanup();
