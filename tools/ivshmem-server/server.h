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
  // Configuration, set before server_start. shmName starts with '/' (the
  // form shm_open takes); the paths are absolute where the tool runs as a
  // daemon, which changes to "/".
  std::string socketPath = "/tmp/ivshmem_socket";
  std::string shmName = "/ivshmem";
  uint64_t size = 16u << 20;
  unsigned vectors = 1; // at most SERVER_MAX_VECTORS
  std::string pidFile;  // empty: none
  bool verbose = false; // report clients arriving and leaving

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
// shared-memory object (one left behind by a killed server is reused), then
// binds and listens. False when a step fails (said as "error: ..."); what was
// created until then stays recorded for server_cleanup.
bool server_start();
// Writes this process's ID into server.pidFile, if one is set. False (said)
// when it cannot; a file it created stays recorded for server_cleanup.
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

// Closes every peer and the listener, removes the socket file, the
// shared-memory object and the pid file that server_start and
// server_write_pid_file created. Safe to call at any point, and again.
void server_cleanup();
