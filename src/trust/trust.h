#pragma once
// Who may stand at the other end of the viewer's peers: the ivshmem server,
// a shared-memory file, the SPICE server. A peer run by another ordinary
// user of the same machine could show a fake screen or read every key, so
// each attach and link asks this module about the owner it found (a
// socket's or a file's owner, SO_PEERCRED, the listener of a TCP port).
//
// Trusted: the viewer's own user, root, and system accounts: every uid
// outside the ordinary users' range, UID_MIN to UID_MAX in /etc/login.defs
// (1000 to 60000 on Debian). Debian gives the accounts its packages make
// on demand uids above that range, libvirt's libvirt-qemu (64055) among
// them, which can read the VM's memory anyway.
//
// trust_init runs once on the main thread before any other thread exists;
// afterwards any thread may ask.

#include <sys/types.h>

struct Trust
{
  // --trust-peer: every owner is taken; said once at start.
  bool checksOff;
  uid_t self;             // the viewer's real uid
  uid_t firstOrdinaryUid; // UID_MIN; 1000 when login.defs does not say
  uid_t lastOrdinaryUid;  // UID_MAX; 60000 when login.defs does not say
};

extern Trust trust;

// Fills the record from the process and `login_defs` (a path, so tests can
// give their own; null: /etc/login.defs). Logs "peer checks are off
// (--trust-peer): ..." once when `checks_off`. Never fails: a missing or
// unreadable file leaves the range at 1000 to 60000.
void trust_init(bool checks_off, const char* login_defs);

// True when `uid` may own a peer: the user, root, a system account, or any
// uid while the checks are off. Logs nothing; the caller names what it
// refused.
bool trust_uid_ok(uid_t uid);
