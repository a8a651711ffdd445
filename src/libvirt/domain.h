#pragma once
// A libvirt domain as the viewer's peer: its shared memory and its SPICE
// server found in the live domain XML, the SPICE channels handed over by
// libvirt where it can, and the domain's lifecycle events.
//
// Threads: domain_open, domain_find and domain_close on one thread at a time
// (main at start-up, then the pump thread while it links again);
// domain_graphics_fd and domain_server_answers on the SPICE channels'
// reading thread; domain_changed
// and domain_event_fd on any thread. libvirt's event loop runs on a thread
// of this module's own ("libvirtEvents") from domain_open to domain_close.

#include <climits>
#include <cstdint>

// What domain_find found, or why it found nothing.
enum DomainResult : uint8_t
{
  DOMAIN_FOUND,       // running, with a <shmem> and a SPICE <graphics>
  DOMAIN_UNREACHABLE, // libvirt could not be reached
  DOMAIN_MISSING,     // no domain of that name, UUID or id
  DOMAIN_NOT_RUNNING, // defined, but not running
  DOMAIN_NO_SHMEM,    // no <shmem> device
  DOMAIN_NO_SPICE,    // no SPICE <graphics>
  DOMAIN_BAD_XML,     // an XML the viewer cannot read, or a device it cannot use
  DOMAIN_NO_SUPPORT,  // this build has no libvirt support
};

// The endpoints of a running domain.
struct DomainEndpoints
{
  char name[256]; // the domain's name (the user may have given its UUID or id)
  // The first <shmem>: ivshmem-plain is the file /dev/shm/NAME, which the
  // viewer maps; ivshmem-doorbell is the ivshmem server's socket.
  bool shmIsFile;
  char shmPath[PATH_MAX];
  // The SPICE <graphics>: its socket (spiceSocket not empty) or its port on
  // its listen address (an "any" address stands for the loopback).
  char spiceSocket[108];
  char spiceHost[256];
  uint16_t spicePort;
  // The index of the SPICE device among the domain's <graphics>, for
  // domain_graphics_fd.
  unsigned graphicsIndex;
};

// Connects to libvirt at `uri` (null: libvirt's own default, as virsh) and
// remembers which domain `domain` names (a name, a UUID or an id); starts
// the event loop and follows the domain's lifecycle events. False, after a
// line that names the URI and libvirt's reason, when libvirt cannot be
// reached; with DOMAIN_NO_SUPPORT's line in a build without libvirt.
// `result` (may be null) gets DOMAIN_UNREACHABLE or DOMAIN_NO_SUPPORT then.
bool domain_open(const char* uri, const char* domain, DomainResult* result);
// Looks the domain up afresh (a domain started again has new endpoints) and
// reads its live XML. DOMAIN_FOUND fills `out`; anything else comes after
// one line that names the domain and what is missing. `quiet` leaves out
// the line of a domain that is missing or not running: a viewer that waits
// for it says what it waits for itself.
DomainResult domain_find(DomainEndpoints* out, bool quiet);
// Whether the domain is running now; false also when it cannot be asked.
bool domain_running();
// A connected stream socket to the domain's SPICE server, made by libvirt
// (virDomainOpenGraphicsFD, which also lets QEMU skip the password), for
// one channel. False without a line, libvirt's reason kept for
// domain_graphics_refusal: the caller then links to the endpoints of the
// XML and says why.
bool domain_graphics_fd(int* fd);
// libvirt's reason for the last domain_graphics_fd that failed; "" when
// none did. The same thread.
const char* domain_graphics_refusal();
// Whether the domain's SPICE server takes a connection now: one handed over
// by libvirt and closed at once, before any link, so that it takes the
// session from nobody. No line. The SPICE channels' reading thread.
bool domain_server_answers();
// A descriptor that is readable once a lifecycle event of the domain has
// come since the last domain_take_changes; -1 when there is none.
int domain_event_fd();
// Takes back the readiness of domain_event_fd; true when an event came.
bool domain_take_changes();
// Stops the event loop, frees the domain and closes the connection.
void domain_close();
// One word for `result`, for tests: "found", "missing", and so on.
const char* domain_result_name(DomainResult result);
