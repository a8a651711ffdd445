#pragma once
// The VM's endpoints brought up: the shared memory attached and the SPICE
// session linked, from the command line's endpoints or a libvirt domain's;
// with --wait, tried until they are there; with --reconnect, brought up
// again after they went away, while the window stays.
//
// Threads: session_init and the first session_bring_up on the main thread
// before any other thread exists; afterwards only the pump thread calls
// session_bring_up, session_region_gone and session_pause. The region is
// replaced under state.regionLock, which the render loop holds while it
// reads the region.

#include <cstdint>

#include "main/options.h"

// How a try to bring the endpoints up ended.
enum SessionStep : uint8_t
{
  SESSION_UP,        // attached and linked, the session live
  SESSION_NO_DOMAIN, // the domain cannot be used (the line says why)
  SESSION_NO_REGION, // the shared memory cannot be attached
  SESSION_NO_MAP,    // attached, but without a mapping
  SESSION_NO_SPICE,  // the SPICE server cannot be linked
  SESSION_NOT_READY, // linked, but the session failed before it was ready
  SESSION_STOPPED,   // the viewer is stopping
};

// Takes what it needs from the command line (the password is copied and
// wiped in `options`) and, for a domain, connects to libvirt. False after
// the line that says why libvirt cannot be used. Main thread, first.
bool session_init(Options* options);
// One try: finds the domain's endpoints again (domain mode), attaches the
// region when none is attached (or it went away), links the SPICE session
// and pumps it until it is ready. `retryable` tells whether a later try may
// do better (an endpoint not there yet, a server that went away) or not (a
// refused password, a region that cannot be used). A failure's lines are
// logged; the caller adds its own.
SessionStep session_bring_up(bool* retryable);
// Tries until the endpoints are up, pausing between tries (at once, then
// longer and longer, at most a second apart), saying once what it waits for
// (a line, and the text in the window). Each try's lines are held back and
// dropped, but those of the first try, of the try that succeeds and of a
// try that fails for good are told. Returns the last try's step: SESSION_UP, SESSION_STOPPED, or
// the step that failed for good.
SessionStep session_wait_up(bool firstTry);
// True when the attached region is no longer the one the guest writes (the
// ivshmem server went away, the file was replaced or shrank), after a line
// that says so. Pump thread, between pump steps.
bool session_region_gone();
// Detaches the region: the render loop then shows its last picture until a
// new one comes. Pump thread.
void session_drop_region();
// Whether the region is a file (--shm-file, a domain's ivshmem-plain)
// rather than an ivshmem server's. Any thread.
bool session_region_is_file();
// Whether the session is to be brought up again after it ended with
// spice.end: --reconnect was given and the ending is one a new try may
// undo; a session taken by another client is never taken back.
bool session_should_reconnect();
// The text in the window and the line that say what the viewer waits for;
// null clears the text. Any thread.
void session_status(const char* text);
// The window's title for the domain: its name followed by " - " and
// `title` (the default title); `title` itself without a domain. Main thread,
// after the first session_bring_up.
const char* session_title(const char* title);
// Ends what session_init started (libvirt). Main thread, at the end.
void session_end();
