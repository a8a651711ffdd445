#pragma once
// The one secret the viewer holds, the SPICE password: kept in a page of its
// own that is locked in memory (never written to swap), left out of core
// dumps and wiped on fork, with the process made non-dumpable for as long
// as a password is held, as ssh-agent does, so that neither a core file nor
// another process of the same user reading its memory finds it.
//
// Threads: secret_guard, secret_hold and secret_wipe on the thread that links
// SPICE (main at start-up, then the pump thread), never while another thread
// reads secret_text; secret_text on that thread.

#include <cstddef>

// The longest secret held: SPICE's own limit on a password.
inline constexpr size_t SECRET_MAX = 60;

// Makes the process non-dumpable (no core file, no ptrace or /proc/PID/mem by
// the same user) until secret_wipe; call it before a password is read from
// anywhere. Logs a warning when the kernel refuses. Safe to repeat.
void secret_guard();
// Copies `len` bytes of `text` (at most SECRET_MAX, no NUL among them) into
// the locked page, replacing what it held, and guards the process. False,
// with nothing held, after a line: no page could be had, or too long.
bool secret_hold(const char* text, size_t len);
// The secret with its NUL; "" when none is held.
const char* secret_text();
bool secret_held();
// Zeroes and releases the page and makes the process dumpable again if
// secret_guard made it not; logs nothing; safe to repeat.
void secret_wipe();
