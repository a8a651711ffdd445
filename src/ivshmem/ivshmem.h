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

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct IVSHMEMServer
{
  int64_t version;
  int64_t clientID;
  int sharedFD;
};

struct IVSHMEM
{
  bool connected; // from a successful connect until ivshmem_cleanup
  int socket;     // -1 when there is none
  IVSHMEMServer server;
  off_t mapSize;
  void* map; // null when there is none
};

extern IVSHMEM ivshmem;

// Connects to the server's UNIX socket, runs the exchange and maps the whole
// shared object read-write, shared. True only when the mapping exists; on
// false every failure is logged and the module is back to unattached.
bool ivshmem_connect(const char* unix_socket);
// Base of the mapping, or null (logged "not connected" / "not mapped").
void* ivshmem_get_map();
// Length of the mapping in bytes, or 0 (logged as ivshmem_get_map).
size_t ivshmem_get_map_size();
// Unmaps and closes; warns "socket not connected" when not connected.
void ivshmem_close();

// Internal steps, exposed for the module's tests.
bool ivshmem_read(void* buffer, ssize_t size);
bool ivshmem_read_msg(int64_t* index, int* fd);
void ivshmem_cleanup();
