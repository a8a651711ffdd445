#pragma once
// Client of the ivshmem server: attaches the shared-memory region that the
// hypervisor also exposes to the guest as an ivshmem device.
//
// Protocol (the server speaks first, the client never writes):
//   1. int64 protocol version, only 0 is accepted
//   2. int64 the ID the server gives this client
//   3. int64 an index (dropped), carrying the shared-memory descriptor as
//      SCM_RIGHTS ancillary data
// Whatever the server sends afterwards (peer notifications) is never read.
//
// Main thread only, once at start-up, before any other thread exists.
// Every wait is bounded and ends at once on a stop (io.h).

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct IVSHMEMServer
{
  int64_t version;
  int64_t clientID;
  int sharedFD; // closed as soon as the mapping is made or refused; then -1
};

struct IVSHMEM
{
  bool connected; // from a successful connect until ivshmem_cleanup
  int socket;     // -1 when there is none
  IVSHMEMServer server;
  off_t mapSize;
  void* map; // null when there is none
  // While ivshmem_connect runs: when the handshake gives up (io_now_ms);
  // 0 otherwise.
  int64_t deadline;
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
// Base of the mapping, or null (logged "not connected" / "not mapped").
void* ivshmem_get_map();
// Length of the mapping in bytes, or 0 (logged as ivshmem_get_map).
size_t ivshmem_get_map_size();
// Unmaps and closes; warns "socket not connected" when not connected.
// Only the tests call it: the viewer keeps the region mapped while its
// threads may still read it, until the process ends.
void ivshmem_close();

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
