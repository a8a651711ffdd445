// Brings the VM's endpoints up, tries again while they are not there, and
// brings them up again after they went away (--wait, --reconnect).
// Sections: the session's record; the shared memory, the domain and the
// SPICE link, each a step of the bring-up; the waiting line; session_init
// and session_bring_up; the wait (session_wait_up); the region's watch, the
// status line, the title and the end.

#include "main/session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "io.h"
#include "ivshmem/ivshmem.h"
#include "libvirt/domain.h"
#include "log.h"
#include "display/overlay.h"
#include "main/state.h"
#include "secret.h"
#include "spice/spice.h"

namespace
{
// The pauses between tries: the first try again at once, then longer and
// longer, never more than a second apart, so a VM that comes back is seen
// within a second and a viewer that waits for hours costs next to nothing.
constexpr int BACKOFF_MS[] = {0, 50, 100, 200, 400, 700, 1000};
// The pause between the two looks at a server whose session ended.
constexpr useconds_t ALIVE_RECHECK_US = 100 * 1000;

struct Session
{
  bool wait;
  bool reconnect;
  bool domainMode;
  // The endpoints of the next try: the command line's, or the domain's as
  // last found.
  bool shmIsFile;
  char shmPath[PATH_MAX];
  char spiceHost[256];
  uint16_t spicePort;
  // The command line's transport (unix:, tls: and its checks); host and
  // port come from the two fields above at each try.
  SpiceEndpoint spice;
  DomainEndpoints domain;
  // Domain mode: a channel's descriptor could not be had from libvirt
  // during this link, so the link goes to the XML's endpoint instead.
  bool handOverFailed;
  // The region is attached (and state.shm set).
  bool attached;
  char attachedPath[PATH_MAX];
  // What the window says it waits for; "" when nothing.
  std::string status;
};

Session session;

bool copyText(const char* text, char* out, size_t size)
{
  const size_t len = strlen(text);
  if (len >= size)
  {
    return false;
  }
  memcpy(out, text, len + 1);
  return true;
}

// Whether the region's endpoint is simply not there yet: no such file or
// socket, a socket that nothing listens on (a server that was stopped), or
// a file too small for the header, which QEMU sizes only when it starts: a
// file made beforehand for its permissions is empty until then, and one cut
// short under the viewer may be sized again. Anything else is for the
// attach to find and tell.
bool regionAbsent()
{
  struct stat st;
  if (stat(session.shmPath, &st) != 0)
  {
    return errno == ENOENT;
  }
  if (session.shmIsFile)
  {
    return S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(ZORBIN_HEADER_SIZE);
  }
  if (!S_ISSOCK(st.st_mode))
  {
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
  {
    return false;
  }
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  copyText(session.shmPath, addr.sun_path, sizeof(addr.sun_path));
  const bool refused = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
                       (errno == ECONNREFUSED || errno == ENOENT);
  close(fd);
  return refused;
}

std::string spiceText()
{
  if (session.spice.kind != SPICE_TRANSPORT_TCP)
  {
    char text[400];
    SpiceEndpoint shown = session.spice;
    copyText(session.spiceHost, shown.host, sizeof(shown.host));
    shown.port = session.spicePort;
    spice_transport_describe(&shown, text, sizeof(text));
    return text;
  }
  if (session.spiceHost[0] != '\0' && strchr(session.spiceHost, ':') != nullptr)
  {
    return std::string("[") + session.spiceHost + "]:" + std::to_string(session.spicePort);
  }
  return std::string(session.spiceHost) + ":" + std::to_string(session.spicePort);
}

// Publishes the region under the render loop's lock.
void publishRegion(ZORBINHeader* shm, size_t size, int fd, const char* path)
{
  const std::lock_guard<std::mutex> hold(state.regionLock);
  state.shm = shm;
  state.shmSize = size;
  // Where the X server can map the region too, frames reach it uncopied.
  state.shmFd = fd;
  state.shmPath = path;
  state.regionGen.fetch_add(1);
}

SessionStep attachRegion(bool* retryable)
{
  *retryable = false;
  if (session.attached && strcmp(session.attachedPath, session.shmPath) == 0)
  {
    return SESSION_UP;
  }
  if (session.attached)
  {
    session_drop_region();
  }
  const bool attached =
      session.shmIsFile ? ivshmem_attach_file(session.shmPath) : ivshmem_connect(session.shmPath);
  if (!attached)
  {
    // An endpoint that is not there yet may come; one that is there and
    // cannot be used will not get better by waiting.
    *retryable = regionAbsent();
    return io_stopped() ? SESSION_STOPPED : SESSION_NO_REGION;
  }
  auto* shm = static_cast<ZORBINHeader*>(ivshmem_get_map());
  if (shm == nullptr)
  {
    ivshmem_close();
    return SESSION_NO_MAP;
  }
  copyText(session.shmPath, session.attachedPath, sizeof(session.attachedPath));
  session.attached = true;
  publishRegion(shm, ivshmem_get_map_size(), ivshmem_get_fd(), session.attachedPath);
  return SESSION_UP;
}

// The domain's endpoints as they stand now.
SessionStep findDomain(bool* retryable)
{
  // Waiting for the domain to run is what --wait is for:
  // the waiting line says it, not an error.
  const DomainResult found = domain_find(&session.domain, session.wait);
  if (found != DOMAIN_FOUND)
  {
    *retryable =
        found == DOMAIN_MISSING || found == DOMAIN_NOT_RUNNING || found == DOMAIN_UNREACHABLE;
    return SESSION_NO_DOMAIN;
  }
  session.shmIsFile = session.domain.shmIsFile;
  copyText(session.domain.shmPath, session.shmPath, sizeof(session.shmPath));
  copyText(session.domain.spiceHost, session.spiceHost, sizeof(session.spiceHost));
  session.spicePort = session.domain.spicePort;
  // The fallback when libvirt hands nothing over: the socket the graphics
  // listen on, else their port.
  const bool onSocket = session.domain.spiceSocket[0] != '\0';
  session.spice.kind = onSocket ? SPICE_TRANSPORT_UNIX : SPICE_TRANSPORT_TCP;
  copyText(onSocket ? session.domain.spiceSocket : "", session.spice.path,
           sizeof(session.spice.path));
  return SESSION_UP;
}

// Libvirt makes the connection to the domain's SPICE server itself and hands
// it over. It is the system's daemon, trusted as such: the descriptor goes
// through no peer check (the XML's endpoints keep theirs).
bool handedOver(void*, uint8_t, int* fd)
{
  if (domain_graphics_fd(fd))
  {
    return true;
  }
  session.handOverFailed = true;
  return false;
}

// A session whose channels libvirt handed over has no address of its own
// at which to ask whether the server still takes connections (another
// client took the session over) or is gone: libvirt is asked the same way,
// twice a little apart, as a QEMU on its way out may still answer once.
bool handedOverServerAlive()
{
  if (!domain_server_answers())
  {
    return false;
  }
  usleep(ALIVE_RECHECK_US);
  return domain_server_answers();
}

SessionStep linkSpiceTo(const SpiceEndpoint* endpoint, bool* retryable)
{
  // The password is the one secret_hold took: spice_connect sees it is
  // already in its locked page.
  if (!spice_connect(endpoint, secret_text()))
  {
    *retryable = spice_end_retryable(spice.end);
    return io_stopped() ? SESSION_STOPPED : SESSION_NO_SPICE;
  }
  // The window must not appear, nor input go out, before both channels are
  // linked.
  while (state.running.load() && !spice_ready())
  {
    if (!spice_process())
    {
      *retryable = spice_end_retryable(spice.end);
      spice_disconnect();
      return io_stopped() ? SESSION_STOPPED : SESSION_NOT_READY;
    }
  }
  if (!state.running.load())
  {
    return SESSION_STOPPED;
  }
  return SESSION_UP;
}

SessionStep linkSpice(bool* retryable)
{
  SpiceEndpoint endpoint = session.spice;
  copyText(session.spiceHost, endpoint.host, sizeof(endpoint.host));
  endpoint.port = session.spicePort;
  if (!session.domainMode)
  {
    return linkSpiceTo(&endpoint, retryable);
  }
  // Both channels by libvirt's descriptors where it gives them (a local
  // libvirt that knows how); otherwise, older libvirt, a remote URI or a
  // refusal, both to the XML's endpoint.
  SpiceEndpoint handOver = endpoint;
  handOver.kind = SPICE_TRANSPORT_FD;
  handOver.fdSource = handedOver;
  handOver.fdContext = nullptr;
  session.handOverFailed = false;
  // libvirt lets the server skip the password; the fallback still needs it.
  const bool keep = session.wait || session.reconnect;
  spice_keep_password(true);
  spice.serverAlive = handedOverServerAlive;
  // A hand-over that libvirt refuses leaves a chain of failed-link lines
  // behind, not news when the fallback links: they are dropped, and one
  // line says why the fallback is taken.
  log_hold();
  SessionStep step = linkSpiceTo(&handOver, retryable);
  log_release(step == SESSION_STOPPED || !session.handOverFailed);
  spice_keep_password(keep);
  if (step == SESSION_UP)
  {
    if (!keep)
    {
      spice_forget_password();
    }
    LOG_INFO("linked to the SPICE server of the domain %s by descriptors libvirt handed over",
             session.domain.name);
    return step;
  }
  if (step == SESSION_STOPPED || !session.handOverFailed)
  {
    return step;
  }
  LOG_WARN("libvirt hands over no SPICE connection to the domain %s (%s): linking to %s instead",
           session.domain.name, domain_graphics_refusal(), spiceText().c_str());
  spice.serverAlive = nullptr;
  step = linkSpiceTo(&endpoint, retryable);
  if (step == SESSION_UP)
  {
    LOG_INFO("linked to the SPICE server of the domain %s at %s", session.domain.name,
             spiceText().c_str());
  }
  return step;
}

// What the viewer waits for after a try that failed at `step`.
void sayWaiting(SessionStep step)
{
  std::string text;
  switch (step)
  {
  case SESSION_NO_DOMAIN:
    text = std::string("waiting for the domain ") + session.domain.name + " to run";
    break;
  case SESSION_NO_REGION:
  case SESSION_NO_MAP:
    text = std::string("waiting for the ") +
           (session.shmIsFile ? "shared-memory file " : "ivshmem server at ") + session.shmPath;
    break;
  default:
    text = "waiting for the SPICE server at " + spiceText();
    break;
  }
  session_status(text.c_str());
}

// Sleeps `ms`, or less when the viewer stops or the domain's life changes.
void pause(int ms)
{
  pollfd fds[1] = {{.fd = domain_event_fd(), .events = POLLIN, .revents = 0}};
  io_poll(fds, fds[0].fd >= 0 ? 1 : 0, ms);
  domain_take_changes();
}
} // namespace

bool session_init(Options* options)
{
  session.wait = options->wait;
  session.reconnect = options->reconnect;
  session.domainMode = options->domain != nullptr;
  session.shmIsFile = options->shmFile != nullptr;
  copyText(session.shmIsFile ? options->shmFile : options->socketPath, session.shmPath,
           sizeof(session.shmPath));
  copyText(options->spiceHost, session.spiceHost, sizeof(session.spiceHost));
  session.spicePort = options->spicePort;
  session.spice = SpiceEndpoint{.kind = options->spicePath[0] != '\0' ? SPICE_TRANSPORT_UNIX
                                        : options->spiceTls           ? SPICE_TRANSPORT_TLS
                                                                      : SPICE_TRANSPORT_TCP,
                                .host = {},
                                .port = options->spicePort,
                                .path = {},
                                .caFile = options->spiceCaFile,
                                .hostSubject = options->spiceHostSubject,
                                .fdSource = nullptr,
                                .fdContext = nullptr};
  static_assert(sizeof(session.spice.path) == sizeof(options->spicePath));
  memcpy(session.spice.path, options->spicePath, sizeof(session.spice.path));
  // Every later try links again with it: kept in the locked page while the
  // viewer may retry, wiped after the link otherwise.
  spice_keep_password(session.wait || session.reconnect);
  const size_t passwordLen = strlen(options->password);
  const bool held = passwordLen == 0 || secret_hold(options->password, passwordLen);
  explicit_bzero(options->password, sizeof(options->password));
  if (!held)
  {
    return false;
  }
  if (session.domainMode)
  {
    copyText(options->domain, session.domain.name, sizeof(session.domain.name));
    return domain_open(options->connectURI, options->domain, nullptr);
  }
  return true;
}

SessionStep session_bring_up(bool* retryable)
{
  *retryable = false;
  SessionStep step = SESSION_UP;
  if (session.domainMode)
  {
    step = findDomain(retryable);
  }
  if (step == SESSION_UP)
  {
    step = attachRegion(retryable);
  }
  if (step == SESSION_UP)
  {
    step = linkSpice(retryable);
  }
  if (step == SESSION_UP)
  {
    session_status(nullptr);
  }
  return io_stopped() ? SESSION_STOPPED : step;
}

namespace
{
// session_wait_up's tries.
SessionStep waitUp(bool firstTry)
{
  size_t backoff = 0;
  for (;;)
  {
    // A region that goes while the link is down (QEMU restarted on a new
    // file) is attached anew at this try, not only after a link to the new
    // QEMU has found it gone; and that is told as it is seen, outside the
    // held lines.
    if (session_region_gone())
    {
      session_drop_region();
    }
    if (!firstTry)
    {
      log_hold();
    }
    bool retryable = false;
    const SessionStep step = session_bring_up(&retryable);
    const bool again = step != SESSION_UP && step != SESSION_STOPPED && retryable;
    // A try that fails like the one before is news to nobody; the one that
    // succeeds tells what it attached and how it linked.
    log_release(firstTry || step == SESSION_UP || (step != SESSION_STOPPED && !again));
    firstTry = false;
    if (!again)
    {
      return step;
    }
    // Said again only when what it waits for changes.
    sayWaiting(step);
    pause(BACKOFF_MS[backoff]);
    if (backoff + 1 < sizeof(BACKOFF_MS) / sizeof(BACKOFF_MS[0]))
    {
      ++backoff;
    }
    if (!state.running.load())
    {
      return SESSION_STOPPED;
    }
  }
}
} // namespace

SessionStep session_wait_up(bool firstTry)
{
  // The render loop looks at the region seldom meanwhile, and is woken
  // when it is over, so the first frame after the return is not late.
  state.sessionDown.store(true);
  const SessionStep step = waitUp(firstTry);
  state.sessionDown.store(false);
  stateWake();
  return step;
}

bool session_region_gone()
{
  if (!session.attached)
  {
    return false;
  }
  const IvshmemGone gone = ivshmem_gone();
  if (gone == IVSHMEM_HERE)
  {
    return false;
  }
  // A new server or a new file is a new region, which the guest writes
  // once it is attached to it too.
  LOG_ERROR("%s: %s is no longer the guest's", ivshmem_gone_text(gone), ivshmem_source_text());
  return true;
}

void session_drop_region()
{
  if (!session.attached)
  {
    return;
  }
  publishRegion(nullptr, 0, -1, session.attachedPath);
  ivshmem_close();
  session.attached = false;
}

bool session_region_is_file()
{
  return session.shmIsFile;
}

bool session_should_reconnect()
{
  return session.reconnect && spice_end_retryable(spice.end);
}

void session_status(const char* text)
{
  const char* shown = text != nullptr ? text : "";
  if (session.status == shown)
  {
    return;
  }
  session.status = shown;
  if (shown[0] != '\0')
  {
    LOG_INFO("%s", shown);
  }
  // Over the last picture, or over the empty window before the first; shown
  // at once, not at the render loop's next look.
  overlaySetStatus(text);
  stateWake();
}

const char* session_title(const char* title)
{
  static std::string named;
  if (!session.domainMode || session.domain.name[0] == '\0')
  {
    return title;
  }
  // Several viewers of several domains are told apart by their titles.
  named = std::string(session.domain.name) + " - " + title;
  return named.c_str();
}

void session_end()
{
  spice_forget_password();
  if (session.domainMode)
  {
    domain_close();
  }
}
