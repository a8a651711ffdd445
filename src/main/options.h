#pragma once
// The viewer's command line. `main` parses it first of all, before anything
// is started, and hands the result to the modules. Without arguments every
// field holds the endpoint the viewer has always used, so existing setups
// keep working unchanged.
//
// The SPICE password never comes from the command line, where every user of
// the machine can read it (/proc/PID/cmdline): it is read from the file given
// with --password-file, or else from the environment variable
// ZORBIN_SPICE_PASSWORD. It is never logged or shown, error messages
// included.
//
// Main thread only; getopt_long keeps global state.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "main/state.h"

// The most characters of SPICE password, its NUL aside: SPICE's own limit.
// A longer one is refused here: cut, it would only fail at the link.
inline constexpr size_t OPTIONS_PASSWORD_MAX = 60;

// The longest wait for a password file's content (a pipe whose writer asks
// for a passphrase first, as `pass` does): a stop ends it at once.
inline constexpr int OPTIONS_PASSWORD_READ_BOUND_MS = 120000;

// The environment variable the password may come from.
inline constexpr const char* OPTIONS_PASSWORD_ENV = "ZORBIN_SPICE_PASSWORD";

struct Options
{
  // ivshmem server socket: a literal or one of argv's strings.
  const char* socketPath;
  // --shm-file: the shared-memory file to map instead of asking the ivshmem
  // server (one of argv's strings); null when not given.
  const char* shmFile;
  // SPICE server: a host name or an address literal (IPv6 without its
  // brackets), and the TCP port; or, when spicePath is not empty, the path
  // of its UNIX socket (--spice unix:PATH).
  char spiceHost[256];
  uint16_t spicePort;
  char spicePath[108];
  // --spice tls:HOST:PORT, with the CA file and the subject to check (argv's
  // strings or null); neither is taken without TLS.
  bool spiceTls;
  const char* spiceCaFile;
  const char* spiceHostSubject;
  // A secret: the caller wipes it once the SPICE client has its copy.
  char password[OPTIONS_PASSWORD_MAX + 1];
  bool fullscreen;
  // --title: the window's title; STATE_TITLE_DEFAULT (main/state.h) without.
  const char* title;
  // --capture: start with the pointer captured in the server mouse mode,
  // even where the server offers the absolute pointer.
  bool capture;
  // --release-key: the key (an SDL_Scancode) that releases and captures the
  // pointer; Scroll Lock without.
  int releaseKey;
  bool stats;  // --stats: the stats overlay shown from the start
  bool border; // --border: a normal window that the window manager frames
  // --trust-peer: no owner checks on the peers (trust/trust.h).
  bool trustPeer;
  // --renderer: how frames reach the window.
  RenderChoice renderer;
  // A libvirt domain (name, UUID or id) whose endpoints replace --socket and
  // --spice, and the URI of the libvirt to ask (-c); null when not given.
  // One of argv's strings.
  const char* domain;
  const char* connectURI;
  // --wait: wait for endpoints that are not there yet; --reconnect: come
  // back when the session or the shared memory goes away.
  bool wait;
  bool reconnect;
  bool help;    // -h, --help: show options_usage on standard output, exit 0
  bool version; // --version: show options_version, exit 0
};

// Fills `options` from argv and the environment (getopt_long, whose state
// it resets first, so it may be called again). True on success; help and
// version are successes too. False after one error line, "unknown option
// '--x'" and the like, which names the bad option or value but never the
// password; the caller then shows the usage on standard error and exits
// with status 2. Values that come from the user are shown with control
// characters replaced, so they cannot forge log lines.
//
// A password is read only after secret_guard has made the process
// non-dumpable; a password file must belong to the user or root, have no
// group or other permission bits whatever its type, and lie in a directory
// that no other user can write to (a sticky one such as /tmp aside). It is
// opened without blocking and read within OPTIONS_PASSWORD_READ_BOUND_MS; a
// stop cuts the read short (false, nothing logged; io_stopped() tells).
bool options_parse(int argc, char** argv, Options* options);

// Overwrites the environment variable's value in place (what
// /proc/PID/environ shows), then removes it. Main thread, before any other
// thread exists.
void options_forget_env_password();

// The usage text: every option, the password's sources, the key that
// releases the pointer and the exit statuses.
void options_usage(FILE* out);

// "zorbin VERSION" and a newline.
void options_version(FILE* out);
