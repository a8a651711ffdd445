// The SPICE channels' connectors: TCP (with the owner of a local listener
// checked), a UNIX socket (with its peer's uid checked), TLS over TCP (with
// the certificate and the host checked) and a descriptor from a callback;
// then the host name lookup that a stop cuts short.

#include "spice/transport.h"

#include "log.h"
#include "spice/spice.h"
#include "trust/trust.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace
{
// The kernel's TCP state of a listening socket (include/net/tcp_states.h).
constexpr uint32_t TCP_LISTEN = 10;

// A TLS context per CA file, made at the first TLS link and kept: a relink
// reads nothing again. Reading thread.
struct TlsContext
{
  SSL_CTX* ctx;
  std::string caFile; // what it was made for; empty: the system's
};
TlsContext tlsContext = {.ctx = nullptr, .caFile = {}};

std::string addrText(const sockaddr_storage& addr, socklen_t len)
{
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), port,
                  sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
  {
    return "an unknown address";
  }
  if (addr.ss_family == AF_INET6)
  {
    return std::string("[") + host + "]:" + port;
  }
  return std::string(host) + ":" + port;
}

// --- Who listens on a local TCP port ---

bool isLoopback(const sockaddr_storage& addr)
{
  if (addr.ss_family == AF_INET)
  {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
         (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
}

bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b)
{
  if (a.ss_family != b.ss_family)
  {
    return false;
  }
  if (a.ss_family == AF_INET)
  {
    return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b)->sin_addr.s_addr;
  }
  return memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// The server's address as the four 32-bit words inet_diag reports: an IPv4
// address in the first word, or as ::ffff:a.b.c.d for IPv6 listeners.
struct DiagAddress
{
  uint32_t v4[4];
  uint32_t v6[4];
  bool isV4;
  uint16_t port; // network order
};

DiagAddress diagAddressOf(const sockaddr_storage& addr)
{
  DiagAddress out = {};
  if (addr.ss_family == AF_INET)
  {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    out.isV4 = true;
    out.port = in->sin_port;
    out.v4[0] = in->sin_addr.s_addr;
    const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    memcpy(out.v6, mapped, sizeof(mapped));
    out.v6[3] = in->sin_addr.s_addr;
    return out;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  out.port = in6->sin6_port;
  memcpy(out.v6, &in6->sin6_addr, sizeof(out.v6));
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
  {
    out.isV4 = true;
    out.v4[0] = out.v6[3];
  }
  return out;
}

// Whether a listener bound to `bound` (of `family`) takes connections to
// `server`: the same address, or the wildcard of its family (an IPv6
// wildcard also takes IPv4 unless it is IPv6-only, which is not reported, so
// it counts).
bool listenerServes(uint8_t family, const uint32_t bound[4], const DiagAddress& server)
{
  const uint32_t zero[4] = {0, 0, 0, 0};
  if (family == AF_INET)
  {
    return server.isV4 && (bound[0] == 0 || bound[0] == server.v4[0]);
  }
  return memcmp(bound, zero, sizeof(zero)) == 0 || memcmp(bound, server.v6, sizeof(zero)) == 0;
}

// Adds the owners of `family`'s TCP listeners that serve `server` to `uids`
// (the kernel's sock_diag, what `ss -tlne` shows). False with errno set when
// the kernel cannot be asked.
bool listenerOwners(uint8_t family, const DiagAddress& server, std::vector<uid_t>* uids)
{
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0)
  {
    return false;
  }
  // The kernel answers at once; the bound only guards against a kernel that
  // never does.
  const timeval timeout = {.tv_sec = 2, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  struct
  {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message = {};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) < 0)
  {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }

  alignas(nlmsghdr) char buffer[16384];
  for (;;)
  {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n <= 0)
    {
      const int error = n == 0 ? EPROTO : errno;
      close(fd);
      errno = error;
      return false;
    }
    // Unsigned: NLMSG_OK compares it with the header's unsigned length.
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
    {
      if (h->nlmsg_type == NLMSG_DONE)
      {
        close(fd);
        return true;
      }
      if (h->nlmsg_type == NLMSG_ERROR)
      {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        close(fd);
        errno = error->error < 0 ? -error->error : EPROTO;
        return false;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      {
        continue;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (found->id.idiag_sport == server.port &&
          listenerServes(found->idiag_family, found->id.idiag_src, server))
      {
        uids->push_back(found->idiag_uid);
      }
    }
  }
}

// A TCP connection that stays on this machine (to a loopback address, or to
// one of its own, which the kernel then also uses as the source) can be
// checked: the listener's owner must be trusted. Another host cannot be
// checked this way; TLS is what proves who that is. True when the peer may
// have the password; false after the one line that says why not.
bool tcpPeerTrusted(int fd, const sockaddr_storage& server, socklen_t serverLen)
{
  if (trust.checksOff)
  {
    return true;
  }
  sockaddr_storage local = {};
  socklen_t localLen = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
  {
    local.ss_family = AF_UNSPEC;
  }
  if (!isLoopback(server) && !sameHost(server, local))
  {
    return true;
  }
  const std::string where = addrText(server, serverLen);
  const DiagAddress address = diagAddressOf(server);
  std::vector<uid_t> owners;
  // An IPv4 connection may be served by an IPv6 wildcard listener.
  const bool asked = listenerOwners(AF_INET6, address, &owners) &&
                     (!address.isV4 || listenerOwners(AF_INET, address, &owners));
  if (!asked)
  {
    LOG_ERROR("cannot tell who listens on the SPICE server's port %s (%s): refused "
              "(--trust-peer takes it)",
              where.c_str(), strerror(errno));
    return false;
  }
  if (owners.empty())
  {
    LOG_ERROR("no listener found on the SPICE server's port %s: refused (--trust-peer takes it)",
              where.c_str());
    return false;
  }
  for (const uid_t uid : owners)
  {
    if (!trust_uid_ok(uid))
    {
      LOG_ERROR("the SPICE server's port %s is listened on by uid %u, another user: refused "
                "(--trust-peer takes it)",
                where.c_str(), static_cast<unsigned>(uid));
      return false;
    }
  }
  return true;
}

// --- Plain streams: TCP, UNIX, a descriptor ---

IoResult plainRead(const SpiceChannel* channel, void* buffer, size_t size, IoBound bound,
                   size_t* done)
{
  return io_read_exact(channel->socket, buffer, size, bound, done);
}

IoResult plainSend(const SpiceChannel* channel, const void* buffer, size_t size, IoBound bound,
                   size_t* done)
{
  return io_send_all(channel->socket, buffer, size, bound, done);
}

bool plainPending(const SpiceChannel*)
{
  return false;
}

void plainClose(SpiceChannel* channel)
{
  close(channel->socket);
}

IoResult tcpOpen(SpiceChannel* channel, const SpiceEndpoint*, IoBound bound, bool* reached)
{
  *reached = false;
  channel->socket = socket(spice.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (channel->socket < 0)
  {
    LOG_ERROR("cannot make a socket: %s", strerror(errno));
    *reached = true;
    return IO_ERROR;
  }
  // Input messages are tiny and must leave at once.
  int one = 1;
  setsockopt(channel->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const IoResult connected = io_connect(
      channel->socket, reinterpret_cast<const sockaddr*>(&spice.addr), spice.addrLen, bound);
  if (connected != IO_DONE)
  {
    const int error = errno;
    close(channel->socket);
    errno = error;
    return connected;
  }
  *reached = true;
  // Before a byte goes out: the squatter of a local port must not even
  // learn that a client came.
  if (!tcpPeerTrusted(channel->socket, spice.addr, spice.addrLen))
  {
    close(channel->socket);
    return IO_ERROR;
  }
  return IO_DONE;
}

IoResult unixOpen(SpiceChannel* channel, const SpiceEndpoint* endpoint, IoBound bound,
                  bool* reached)
{
  *reached = false;
  const std::string path = log_escape(endpoint->path);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const size_t len = strnlen(endpoint->path, sizeof(endpoint->path));
  if (len == 0 || len >= sizeof(addr.sun_path))
  {
    LOG_ERROR("bad SPICE socket path '%s'", path.c_str());
    *reached = true;
    return IO_ERROR;
  }
  memcpy(addr.sun_path, endpoint->path, len);
  channel->socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (channel->socket < 0)
  {
    LOG_ERROR("cannot make a socket: %s", strerror(errno));
    *reached = true;
    return IO_ERROR;
  }
  const IoResult connected =
      io_connect(channel->socket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), bound);
  if (connected != IO_DONE)
  {
    const int error = errno;
    close(channel->socket);
    errno = error;
    return connected;
  }
  *reached = true;
  // The credentials the server had when it listened: who runs it.
  ucred peer = {};
  socklen_t peerLen = sizeof(peer);
  if (getsockopt(channel->socket, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0)
  {
    LOG_ERROR("cannot tell who runs the SPICE server's socket %s (%s): refused", path.c_str(),
              strerror(errno));
    close(channel->socket);
    return IO_ERROR;
  }
  if (!trust_uid_ok(peer.uid))
  {
    LOG_ERROR("the SPICE server's socket %s is run by uid %u, another user: refused "
              "(--trust-peer takes it)",
              path.c_str(), static_cast<unsigned>(peer.uid));
    close(channel->socket);
    return IO_ERROR;
  }
  return IO_DONE;
}

IoResult fdOpen(SpiceChannel* channel, const SpiceEndpoint* endpoint, IoBound, bool* reached)
{
  *reached = false;
  int fd = -1;
  // The callback says why it has none; there is nowhere else to try.
  *reached = true;
  if (endpoint->fdSource == nullptr ||
      !endpoint->fdSource(endpoint->fdContext, channel->channelType, &fd))
  {
    return IO_ERROR;
  }
  // io's waits poll a blocking descriptor; one handed over non-blocking
  // would make its reads spin.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0)
  {
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  channel->socket = fd;
  return IO_DONE;
}

// --- TLS over TCP ---

struct SslFree
{
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The reason of the last OpenSSL failure on this thread, for a log line.
std::string sslReason()
{
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0)
  {
    return errno != 0 ? strerror(errno) : "the connection ended";
  }
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown error";
}

SSL_CTX* tlsContextFor(const SpiceEndpoint* endpoint)
{
  const std::string wanted = endpoint->caFile != nullptr ? endpoint->caFile : "";
  if (tlsContext.ctx != nullptr && tlsContext.caFile == wanted)
  {
    return tlsContext.ctx;
  }
  SSL_CTX_free(tlsContext.ctx);
  tlsContext.ctx = nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr)
  {
    LOG_ERROR("cannot make a TLS context: %s", sslReason().c_str());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A server that drops the connection without close_notify has ended the
  // stream as far as the session is concerned.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const bool loaded = wanted.empty()
                          ? SSL_CTX_set_default_verify_paths(ctx) == 1
                          : SSL_CTX_load_verify_locations(ctx, wanted.c_str(), nullptr) == 1;
  if (!loaded)
  {
    LOG_ERROR("cannot read the CA certificates %s: %s",
              wanted.empty() ? "of the system" : log_escape(wanted.c_str()).c_str(),
              sslReason().c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  tlsContext = {.ctx = ctx, .caFile = wanted};
  return ctx;
}

// One entry of a subject: the attribute's NID and its value in UTF-8.
using SubjectEntry = std::pair<int, std::string>;

// "C=XX,O=Org,CN=name" into its entries, sorted; a backslash takes the next
// character as it is, so "\," is a comma in a value. False after a line.
bool parseSubject(const char* text, std::vector<SubjectEntry>* entries)
{
  const std::string shown = log_escape(text);
  std::string key;
  std::string value;
  bool inValue = false;
  auto finish = [&]()
  {
    const size_t first = key.find_first_not_of(' ');
    key =
        first == std::string::npos ? "" : key.substr(first, key.find_last_not_of(' ') - first + 1);
    const int nid = OBJ_txt2nid(key.c_str());
    if (!inValue || nid == NID_undef || value.empty())
    {
      LOG_ERROR("bad --spice-host-subject '%s': expected NAME=VALUE entries such as "
                "C=XX,O=Org,CN=host, separated by commas",
                shown.c_str());
      return false;
    }
    entries->emplace_back(nid, value);
    key.clear();
    value.clear();
    inValue = false;
    return true;
  };
  for (const char* p = text; *p != '\0'; ++p)
  {
    if (*p == '\\' && p[1] != '\0')
    {
      (inValue ? value : key) += *++p;
    }
    else if (*p == ',')
    {
      if (!finish())
      {
        return false;
      }
    }
    else if (*p == '=' && !inValue)
    {
      inValue = true;
    }
    else
    {
      (inValue ? value : key) += *p;
    }
  }
  if (!finish())
  {
    return false;
  }
  std::sort(entries->begin(), entries->end());
  return true;
}

std::vector<SubjectEntry> subjectOf(X509* certificate)
{
  std::vector<SubjectEntry> entries;
  const X509_NAME* name = X509_get_subject_name(certificate);
  for (int i = 0; name != nullptr && i < X509_NAME_entry_count(name); ++i)
  {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (len < 0)
    {
      continue;
    }
    entries.emplace_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)),
                         std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)));
    OPENSSL_free(utf8);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string subjectText(X509* certificate)
{
  char text[512];
  X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof(text));
  return log_escape(text);
}

// Runs a TLS call that may want to wait (the handshake, a read, a write)
// until it makes progress: its result (> 0), or the IoResult of why not. The
// call runs under the channel's tlsLock; the waits outside it.
template <typename Call>
IoResult tlsStep(const SpiceChannel* channel, IoBound bound, bool sending, Call call, int* result)
{
  for (;;)
  {
    int error;
    {
      std::lock_guard<std::mutex> lock(channel->tlsLock);
      ERR_clear_error();
      errno = 0;
      *result = call(channel->tls);
      error = *result > 0 ? SSL_ERROR_NONE : SSL_get_error(channel->tls, *result);
    }
    short events;
    switch (error)
    {
    case SSL_ERROR_NONE:
      return IO_DONE;
    case SSL_ERROR_WANT_READ:
      events = POLLIN;
      break;
    case SSL_ERROR_WANT_WRITE:
      events = POLLOUT;
      break;
    case SSL_ERROR_ZERO_RETURN:
      return IO_END;
    case SSL_ERROR_SYSCALL:
      if (errno == 0)
      {
        return IO_END;
      }
      return IO_ERROR;
    default:
      return IO_ERROR;
    }
    // After a stop a send goes on only while the socket takes bytes.
    if (io_stopped() && (sending || events == POLLIN))
    {
      return IO_STOPPED;
    }
    const IoResult waited = io_wait(channel->socket, events, io_wait_ms(bound));
    if (waited != IO_DONE)
    {
      return waited;
    }
  }
}

void tlsClose(SpiceChannel* channel)
{
  if (channel->tls != nullptr)
  {
    std::lock_guard<std::mutex> lock(channel->tlsLock);
    // One close_notify if the socket takes it now; no wait for the reply.
    SSL_shutdown(channel->tls);
    SSL_free(channel->tls);
    channel->tls = nullptr;
  }
  close(channel->socket);
}

IoResult tlsOpen(SpiceChannel* channel, const SpiceEndpoint* endpoint, IoBound bound, bool* reached)
{
  const IoResult opened = tcpOpen(channel, endpoint, bound, reached);
  if (opened != IO_DONE)
  {
    return opened;
  }
  char where[400];
  spice_transport_describe(endpoint, where, sizeof(where));
  SSL_CTX* ctx = tlsContextFor(endpoint);
  std::unique_ptr<SSL, SslFree> ssl(ctx != nullptr ? SSL_new(ctx) : nullptr);
  std::vector<SubjectEntry> wantedSubject;
  if (!ssl ||
      (endpoint->hostSubject != nullptr && !parseSubject(endpoint->hostSubject, &wantedSubject)))
  {
    close(channel->socket);
    return IO_ERROR;
  }
  // Without a subject to match, the certificate must name the host the
  // user gave: a name (SNI too) or an address.
  if (endpoint->hostSubject == nullptr)
  {
    in6_addr ignored;
    const bool literal = inet_pton(AF_INET, endpoint->host, &ignored) == 1 ||
                         inet_pton(AF_INET6, endpoint->host, &ignored) == 1;
    const bool set =
        literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), endpoint->host) == 1
                : SSL_set1_host(ssl.get(), endpoint->host) == 1 &&
                      SSL_set_tlsext_host_name(ssl.get(), endpoint->host) == 1;
    if (!set)
    {
      LOG_ERROR("cannot check the SPICE server's certificate for %s: %s",
                log_escape(endpoint->host).c_str(), sslReason().c_str());
      close(channel->socket);
      return IO_ERROR;
    }
  }
  // Non-blocking from here on, so that no TLS call waits with tlsLock held.
  const int flags = fcntl(channel->socket, F_GETFL);
  if (flags < 0 || fcntl(channel->socket, F_SETFL, flags | O_NONBLOCK) != 0 ||
      SSL_set_fd(ssl.get(), channel->socket) != 1)
  {
    LOG_ERROR("cannot set up TLS on the socket: %s", strerror(errno));
    close(channel->socket);
    return IO_ERROR;
  }
  channel->tls = ssl.release();

  int result = 0;
  const IoResult shaken = tlsStep(
      channel, bound, true, [](SSL* s) { return SSL_connect(s); }, &result);
  if (shaken != IO_DONE)
  {
    const long verified = SSL_get_verify_result(channel->tls);
    if (shaken == IO_ERROR && verified != X509_V_OK)
    {
      LOG_ERROR("the SPICE server's certificate at %s is refused: %s", where,
                X509_verify_cert_error_string(verified));
    }
    else if (shaken == IO_ERROR || shaken == IO_END)
    {
      LOG_ERROR("TLS handshake with the SPICE server at %s failed: %s", where, sslReason().c_str());
    }
    tlsClose(channel);
    return shaken == IO_END ? IO_ERROR : shaken;
  }
  if (endpoint->hostSubject != nullptr)
  {
    X509* certificate = SSL_get1_peer_certificate(channel->tls);
    const bool matches = certificate != nullptr && subjectOf(certificate) == wantedSubject;
    if (!matches)
    {
      LOG_ERROR("the SPICE server's certificate at %s has the subject '%s', not '%s': refused",
                where, certificate != nullptr ? subjectText(certificate).c_str() : "(none)",
                log_escape(endpoint->hostSubject).c_str());
    }
    X509_free(certificate);
    if (!matches)
    {
      tlsClose(channel);
      return IO_ERROR;
    }
  }
  return IO_DONE;
}

// Moves all `size` bytes with `call(offset, want)` (an SSL_read or an
// SSL_write of `want` bytes from `offset`), as many pieces as it takes.
template <typename Call>
IoResult tlsMoveAll(const SpiceChannel* channel, size_t size, IoBound bound, bool sending,
                    size_t* done, Call call)
{
  size_t moved = 0;
  IoResult result = IO_DONE;
  while (moved < size)
  {
    const int want = static_cast<int>(std::min<size_t>(size - moved, INT_MAX));
    int n = 0;
    result = tlsStep(
        channel, bound, sending, [&](SSL* s) { return call(s, moved, want); }, &n);
    if (result != IO_DONE)
    {
      break;
    }
    moved += static_cast<size_t>(n);
  }
  if (done != nullptr)
  {
    *done = moved;
  }
  return moved == size ? IO_DONE : result;
}

IoResult tlsRead(const SpiceChannel* channel, void* buffer, size_t size, IoBound bound,
                 size_t* done)
{
  auto* bytes = static_cast<uint8_t*>(buffer);
  return tlsMoveAll(channel, size, bound, false, done,
                    [bytes](SSL* s, size_t at, int want) { return SSL_read(s, bytes + at, want); });
}

IoResult tlsSend(const SpiceChannel* channel, const void* buffer, size_t size, IoBound bound,
                 size_t* done)
{
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  return tlsMoveAll(channel, size, bound, true, done,
                    [bytes](SSL* s, size_t at, int want)
                    { return SSL_write(s, bytes + at, want); });
}

bool tlsPending(const SpiceChannel* channel)
{
  std::lock_guard<std::mutex> lock(channel->tlsLock);
  return channel->tls != nullptr && SSL_pending(channel->tls) > 0;
}
} // namespace

// In SpiceTransportKind's order.
constexpr SpiceConnector SPICE_CONNECTORS[SPICE_TRANSPORT_MAX] = {
    {.name = "TCP",
     .open = tcpOpen,
     .read = plainRead,
     .send = plainSend,
     .pending = plainPending,
     .close = plainClose},
    {.name = "UNIX",
     .open = unixOpen,
     .read = plainRead,
     .send = plainSend,
     .pending = plainPending,
     .close = plainClose},
    {.name = "TLS",
     .open = tlsOpen,
     .read = tlsRead,
     .send = tlsSend,
     .pending = tlsPending,
     .close = tlsClose},
    {.name = "descriptor",
     .open = fdOpen,
     .read = plainRead,
     .send = plainSend,
     .pending = plainPending,
     .close = plainClose},
};
// Every kind has its connector.
static_assert(SPICE_CONNECTORS[SPICE_TRANSPORT_MAX - 1].name != nullptr);

void spice_transport_describe(const SpiceEndpoint* endpoint, char* text, size_t size)
{
  switch (endpoint->kind)
  {
  case SPICE_TRANSPORT_UNIX:
    snprintf(text, size, "unix:%s", log_escape(endpoint->path).c_str());
    return;
  case SPICE_TRANSPORT_FD:
    snprintf(text, size, "a descriptor handed over");
    return;
  case SPICE_TRANSPORT_TCP:
  case SPICE_TRANSPORT_TLS:
  case SPICE_TRANSPORT_MAX:
    break;
  }
  const char* prefix = endpoint->kind == SPICE_TRANSPORT_TLS ? "tls:" : "";
  if (spice.addrLen > 0)
  {
    snprintf(text, size, "%s%s", prefix, addrText(spice.addr, spice.addrLen).c_str());
    return;
  }
  const std::string host = log_escape(endpoint->host);
  const bool brackets = host.find(':') != std::string::npos;
  snprintf(text, size, "%s%s%s%s:%u", prefix, brackets ? "[" : "", host.c_str(),
           brackets ? "]" : "", endpoint->port);
}

bool spice_transport_subject_ok(const char* subject)
{
  std::vector<SubjectEntry> entries;
  return parseSubject(subject, &entries);
}

namespace
{

// One lookup, shared by the caller and the thread that runs it: a caller
// that a stop sends away leaves the rest to the thread, which may stay in
// the resolver for as long as its timeouts.
struct Lookup
{
  std::string host;
  std::string service;
  addrinfo hints;
  int doneFd = -1; // an eventfd the thread makes readable when the lookup ends
  std::mutex lock; // over result and found
  int result = 0;
  addrinfo* found = nullptr; // the list, until the caller takes it

  ~Lookup()
  {
    if (found != nullptr)
    {
      freeaddrinfo(found);
    }
    if (doneFd >= 0)
    {
      close(doneFd);
    }
  }
};

// A thread of its own rather than glibc's getaddrinfo_a: that one starts its
// threads inside the C library, where ThreadSanitizer never sees them start.
void* runLookup(void* arg)
{
  const std::unique_ptr<std::shared_ptr<Lookup>> held(static_cast<std::shared_ptr<Lookup>*>(arg));
  Lookup& lookup = **held;
  addrinfo* found = nullptr;
  const int result =
      getaddrinfo(lookup.host.c_str(), lookup.service.c_str(), &lookup.hints, &found);
  {
    const std::lock_guard<std::mutex> hold(lookup.lock);
    lookup.found = found;
    lookup.result = result;
  }
  const uint64_t one = 1;
  if (write(lookup.doneFd, &one, sizeof(one)) != sizeof(one))
  {
    // Cannot happen for an eventfd below its limit; the caller would then
    // wait for the stop alone.
  }
  return nullptr;
}

} // namespace

int spice_transport_resolve(const char* host, const char* service, const addrinfo* hints,
                            addrinfo** found)
{
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = service;
  lookup->hints = *hints;
  lookup->doneFd = eventfd(0, EFD_CLOEXEC);
  if (lookup->doneFd < 0)
  {
    return EAI_SYSTEM;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* forThread = new std::shared_ptr<Lookup>(lookup);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, runLookup, forThread);
  pthread_attr_destroy(&attr);
  if (started != 0)
  {
    delete forThread;
    errno = started;
    return EAI_SYSTEM;
  }
  if (io_wait(lookup->doneFd, POLLIN, -1) != IO_DONE)
  {
    return EAI_CANCELED;
  }
  const std::lock_guard<std::mutex> hold(lookup->lock);
  *found = lookup->found;
  lookup->found = nullptr;
  return lookup->result;
}
