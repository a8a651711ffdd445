#pragma once
// The shared-memory region that the hypervisor also exposes to the guest as
// an ivshmem device: attached through the ivshmem server's socket, or as a
// file (QEMU's ivshmem-plain on memory-backend-file, libvirt's <shmem>).
//
// Protocol (the server speaks first, the client never writes):
//   1. int64 protocol version, only 0 is accepted
//   2. int64 the ID the server gives this client
//   3. int64 an index (dropped), carrying the shared-memory descriptor as
//      SCM_RIGHTS ancillary data
// Whatever the server sends afterwards (peer notifications) is never read.
//
// Who is trusted (trust/trust.h): the socket's and the file's owners, and
// the server's own uid (SO_PEERCRED), must be the user, root or a system
// account; anything else is refused with one line naming the path and uid.
//
// A region that shrinks under the viewer (its owner truncates the file or
// the object) would kill the process with SIGBUS at the next read past the
// new end. A SIGBUS handler, installed at the first attach, puts anonymous
// zero pages over the whole mapping instead and raises a flag
// (ivshmem_lost) that the render loop reads at every pass: the reads that
// faulted go on, seeing zeros, and the viewer ends (or re-attaches) in
// order.
//
// Attach, detach and attach again: ivshmem_connect or ivshmem_attach_file,
// then ivshmem_close, run on the main thread while no other thread reads
// the region (before the render loop starts, or between its runs with the
// copy workers idle). ivshmem_lost may be called from any thread; the
// signal handler runs on whichever thread faulted.
// Every wait is bounded and ends at once on a stop (io.h).

#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct IVSHMEMServer
{
  int64_t version;
  int64_t clientID;
  // The region's descriptor, kept while attached so ivshmem_gone can see
  // its size; -1 when there is none.
  int sharedFD;
};

// Where the attached region came from.
enum IvshmemSource : uint8_t
{
  IVSHMEM_FROM_SERVER, // the ivshmem server's socket
  IVSHMEM_FROM_FILE,   // a file mapped directly (--shm-file)
};

// What ivshmem_gone found.
enum IvshmemGone : uint8_t
{
  IVSHMEM_HERE,          // attached and whole
  IVSHMEM_GONE_DETACHED, // nothing is attached
  IVSHMEM_GONE_SHRUNK,   // the object is smaller than the mapping, or a read faulted
  IVSHMEM_GONE_HUNG_UP,  // the ivshmem server closed its end of the socket
  IVSHMEM_GONE_REPLACED, // the file's path is missing or names another file now
};

struct IVSHMEM
{
  bool connected; // attached: from a successful connect or file attach until ivshmem_cleanup
  int socket;     // -1 when there is none (always for a file)
  IVSHMEMServer server;
  off_t mapSize;
  void* map; // null when there is none
  // While ivshmem_connect runs: when the handshake gives up (io_now_ms);
  // 0 otherwise.
  int64_t deadline;
  IvshmemSource source;
  // The socket's or the file's path as given, for the lines that name it
  // and for ivshmem_gone; empty when nothing is attached.
  char path[PATH_MAX];
  // The file's identity at the attach (IVSHMEM_FROM_FILE).
  dev_t fileDev;
  ino_t fileIno;
  // The object carries F_SEAL_SHRINK: it can never shrink under the viewer.
  bool sealed;
};

// The whole handshake, from the connect to the descriptor; a server that
// has sent nothing by then is taken for gone. Cut by the test build's
// override (io_bound_ms).
inline constexpr int IVSHMEM_HANDSHAKE_BOUND_MS = 10000;

extern IVSHMEM ivshmem;

// Connects to the server's UNIX socket, runs the exchange and maps the whole
// shared object read-write, shared. True only when the mapping exists; on
// false every failure is logged and the module is back to unattached
// (socket -1, map null); a failed connect names the path and the system's
// reason first. A path of more than 107 bytes (sun_path less its
// terminating NUL) is refused, never cut; so is a second connect while
// attached ("already connected") and a null path ("no socket path"). Gives
// up after IVSHMEM_HANDSHAKE_BOUND_MS with a line that says so; a stop
// (io_stop) ends it at once, false without any line.
bool ivshmem_connect(const char* unix_socket);
// Attaches the file at `path` directly, instead of an ivshmem server: opens
// it read-write (the viewer writes each frame's acknowledgement into it) and
// maps all of it, shared. True only when the mapping exists. On false one
// line names the path and the reason (missing, not a regular file, smaller
// than the header, no write access with how to grant it, an owner that is
// another user, or the system's error) and the module is unattached. The
// same "already connected" and "no path" refusals as ivshmem_connect.
bool ivshmem_attach_file(const char* path);
// Base of the mapping, or null (logged "not connected" / "not mapped").
void* ivshmem_get_map();
// Length of the mapping in bytes, or 0 (logged as ivshmem_get_map).
size_t ivshmem_get_map_size();
// The descriptor of the attached region, for handing it on (the X server
// maps it too); owned by the module and closed with the mapping. -1 when
// nothing is attached. Never logs.
int ivshmem_get_fd();
// Detaches: unmaps, closes the socket and the region's descriptor, clears
// the loss flag, so that a later attach starts afresh. Warns "socket not
// connected" when nothing is attached. No thread may read the region any
// more: the render loop has returned and the copy workers are idle.
void ivshmem_close();

// True once a read or write of the mapping faulted because the object
// shrank (SIGBUS); the mapping then holds zeros. Any thread; lock-free.
bool ivshmem_lost();
// Is the attached region still the one the guest writes? Looks, without
// waiting and without logging: the loss flag and the object's size (a
// region cut short), the server's end of the socket (hung up), the file's
// path (missing, or another inode: a new file made in its place). Main
// thread; cheap enough to ask a few times a second.
IvshmemGone ivshmem_gone();
// A few words for what ivshmem_gone found, for a line or a text in the
// window: "the shared memory shrank", and so on.
const char* ivshmem_gone_text(IvshmemGone gone);
// What is attached, as lines name it: "the ivshmem server at PATH" or
// "the shared-memory file PATH"; "nothing" when unattached.
const char* ivshmem_source_text();

// Internal steps, exposed for the module's tests.
// Reads exactly `size` bytes, across short reads and EINTR; false and
// "incomplete read" when the stream ends or fails first or the handshake's
// bound runs out (after a line naming the silent server), "not connected"
// when there is no connection; false without a line after a stop.
bool ivshmem_read(void* buffer, ssize_t size);
// Receives the 8-byte item that carries the shared-memory descriptor, in as
// many pieces as it comes. `index` (may be null) gets the value; `fd` (may be
// null) gets the descriptor, and is written only on true. False when the
// stream ends ("lost connetion to server"), fails or ends inside the item
// ("failed ot read message", also when the bound runs out, after the line
// naming the silent server), or (fd given) no control message carried
// exactly one descriptor, which is not logged here; without a line after a
// stop. Every received descriptor that is not handed out is closed.
bool ivshmem_read_msg(int64_t* index, int* fd);
// Unmaps, closes the socket, clears `connected`. Never logs.
void ivshmem_cleanup();
