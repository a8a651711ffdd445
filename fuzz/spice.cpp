// The SPICE client fed a server's byte stream over real TCP sockets: the
// link reply and the data messages of both channels. A listener on
// 127.0.0.1, served by a thread of the target, hands each link the input's
// stream for its channel, then ends the stream, and keeps what the client
// sends; the client runs as the viewer runs it, spice_connect and then
// spice_process until the session ends.
//
// Input: one byte of flags, two bytes (little-endian) of main channel stream
// length, four bytes of rhythm, the main channel's stream, then the inputs
// channel's stream. The server sends each stream in pieces of 1 to 16 bytes,
// the rhythm's nibbles plus one in turn, yielding between them, so the
// client's reads meet messages cut at any point. Flag
// bits 0-1 (main) and 2-3 (inputs) choose what stands in that link reply's
// key field: 0 the input's own bytes, 1 the target's 1024-bit RSA key, so
// the link gets past the key to the password, the link result and the
// session, 2 an EC key, 3 an RSA key too short for OAEP to take one byte.
// Bit 4 (main) and bit 5 (inputs) put a whole link that succeeds with the
// RSA key in front of that stream instead, so the input's bytes are data
// messages from the first on: the fuzzer then reaches the sessions without
// having to build a link first. Bit 6 makes the server fall silent instead
// of ending a stream that stops in the middle of a link or a message (every
// peer bound, and the pump's quiet wait, is then cut to SILENT_BOUND_MS):
// the session must end, the client giving up on the silence, rather than
// wait on or parse on. Bit 7
// is what the client hears when it asks whether the server still takes
// connections after a stream ended (another client took the session over):
// the target answers instead of letting it probe the listener, whose probes
// would look like links and cost a tenth of a second each.
//
// Besides the sanitizers' findings, the run fails when what the client sent
// is not what a client may send whatever the server said: its link header
// and message, no more than that unless the key was the target's RSA key,
// then the empty password encrypted with it, then data messages of the types
// this client sends, with serials counting from 0. And no descriptor may be
// left open.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "fuzz_support.h"
#include "io.h"
#include "spice/messages.h"
#include "spice/spice.h"

namespace
{

constexpr size_t LINK_BYTES = sizeof(SpiceLinkHeader) + sizeof(SpiceLinkMess);
constexpr size_t KEY_AT = sizeof(SpiceLinkHeader) + offsetof(SpiceLinkReply, pub_key);
// Far more pump steps than a stream of the input's size can feed; each step
// takes a message or ends the session.
constexpr int MAX_STEPS = 4096;
constexpr size_t RHYTHM_BYTES = 4;
// The bounds on a silent server while bit 6 is set: short, so an execution
// that waits one out stays fast. The pump's quiet wait is cut to it too: a
// client that goes on after the silence then fails the check in seconds,
// not in an hour of one-second waits.
constexpr int SILENT_BOUND_MS = 30;

enum KeyKind
{
  KEY_AS_SENT = 0,
  KEY_RSA = 1,   // the server's own, which it decrypts with
  KEY_EC = 2,    // a valid SubjectPublicKeyInfo of the wrong kind
  KEY_SHORT = 3, // a 256-bit RSA modulus: OAEP with SHA-1 needs 42 bytes of room
};

struct Server
{
  int listenFd;
  uint16_t port;
  EVP_PKEY* key;
  // SubjectPublicKeyInfo of each KeyKind but the first, as a link reply
  // carries it.
  std::vector<uint8_t> keyDer[4];
  // The server's side of a link that succeeds with the RSA key: header,
  // reply without capabilities, result 0.
  std::vector<uint8_t> goodLink;
};

Server server;
bool serverTakesConnections = false;
// Set by the server thread once the main channel's whole stream is in the
// client's socket: from then on every pump step finds the main channel
// readable, so its stream's messages, its end or its cut are reached
// within a step each, however slowly the server sent them.
std::atomic<bool> mainOut{false};

// One link as the server saw it.
struct Conn
{
  int fd = -1;
  std::vector<uint8_t> out; // the input's stream for this link
  size_t sent = 0;
  const uint8_t* rhythm = nullptr; // RHYTHM_BYTES piece sizes, a nibble each
  size_t piece = 0;
  bool silent = false;     // the stream stops without ending
  bool main = false;       // the first link's: the main channel's
  std::vector<uint8_t> in; // everything the client sent
};

void readAvailable(Conn& c)
{
  uint8_t buf[4096];
  for (;;)
  {
    const ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
    if (n > 0)
    {
      c.in.insert(c.in.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n < 0 && errno == EAGAIN)
    {
      return;
    }
    close(c.fd); // end of stream or a reset
    c.fd = -1;
    return;
  }
}

void sendPending(Conn& c)
{
  while (c.sent < c.out.size())
  {
    size_t want = c.out.size() - c.sent;
    if (c.rhythm != nullptr)
    {
      const uint8_t b = c.rhythm[c.piece / 2 % RHYTHM_BYTES];
      want = std::min(want, static_cast<size_t>((c.piece % 2 == 0 ? b & 15 : b >> 4) + 1));
    }
    const ssize_t n = send(c.fd, c.out.data() + c.sent, want, MSG_NOSIGNAL);
    if (n > 0)
    {
      c.sent += static_cast<size_t>(n);
      c.piece++;
      std::this_thread::yield(); // lets the client read this piece alone
      continue;
    }
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n < 0 && errno == EAGAIN)
    {
      return;
    }
    c.sent = c.out.size(); // the client has gone; nothing more to send
  }
  // The whole stream is out: the client reads its end next, or, silent,
  // nothing more until it gives up.
  if (c.main)
  {
    mainOut.store(true);
  }
  if (!c.silent)
  {
    shutdown(c.fd, SHUT_WR);
  }
}

// How the target serves one channel: the stream, its rhythm, and whether it
// falls silent at its end.
struct Stream
{
  std::vector<uint8_t> bytes;
  const uint8_t* rhythm;
  bool silent;
};

bool acceptOne(std::vector<Conn>* conns, const Stream* streams)
{
  const int fd = accept4(server.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0)
  {
    return false;
  }
  Conn c;
  c.fd = fd;
  if (conns->size() < 2)
  {
    const Stream& s = streams[conns->size()];
    c.out = s.bytes;
    c.rhythm = s.rhythm;
    c.silent = s.silent;
    c.main = conns->empty();
  }
  conns->push_back(std::move(c));
  sendPending(conns->back());
  return true;
}

// Serves links until `wakeFd` is signalled, after the client has closed
// everything; then takes in what is left.
void serve(const Stream* streams, int wakeFd, std::vector<Conn>* conns)
{
  for (;;)
  {
    std::vector<pollfd> fds = {{server.listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (const Conn& c : *conns)
    {
      const short events = c.sent < c.out.size() ? POLLIN | POLLOUT : POLLIN;
      fds.push_back({c.fd, c.fd >= 0 ? events : short(0), 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0)
    {
      if (errno == EINTR)
      {
        continue;
      }
      fuzzFail("server poll failed");
    }
    for (size_t i = 0; i < conns->size(); ++i)
    {
      Conn& c = (*conns)[i];
      const short revents = fds[i + 2].revents;
      if (c.fd >= 0 && (revents & POLLOUT) != 0)
      {
        sendPending(c);
      }
      if (c.fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      {
        readAvailable(c);
      }
    }
    if ((fds[0].revents & POLLIN) != 0)
    {
      acceptOne(conns, streams);
    }
    if ((fds[1].revents & POLLIN) != 0)
    {
      break;
    }
  }
  // The client has closed its sockets: every stream ends, also on links it
  // made that were never accepted.
  while (acceptOne(conns, streams))
  {
  }
  for (Conn& c : *conns)
  {
    while (c.fd >= 0)
    {
      pollfd p = {c.fd, POLLIN, 0};
      poll(&p, 1, -1);
      readAvailable(c);
    }
  }
}

// True when `s`, read as a link (header, the size it gives, the result)
// and then data messages each as long as its header says, stops inside one
// of them: a server that falls silent there leaves the client a part that
// can never be whole.
bool stopsMidway(const std::vector<uint8_t>& s)
{
  SpiceLinkHeader header;
  if (s.size() < sizeof(header))
  {
    return !s.empty();
  }
  memcpy(&header, s.data(), sizeof(header));
  uint64_t at = sizeof(header) + uint64_t{header.size} + sizeof(uint32_t);
  while (at + sizeof(SpiceDataHeader) <= s.size())
  {
    SpiceDataHeader msg;
    memcpy(&msg, s.data() + at, sizeof(msg));
    at += sizeof(msg) + msg.size;
  }
  return at != s.size();
}

std::vector<uint8_t> decrypt(const uint8_t* in, size_t len)
{
  std::vector<uint8_t> out(len);
  size_t outLen = len;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(server.key, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0 &&
                  EVP_PKEY_decrypt(ctx, out.data(), &outLen, in, len) > 0;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? outLen : 0);
  return out;
}

// Body size of each message type this client sends, or 0 for a type it
// never sends on that channel.
size_t clientBodySize(uint16_t type, bool mainChannel)
{
  switch (type)
  {
  case SPICE_MSGC_ACK_SYNC:
    return sizeof(SpiceMsgcAckSync);
  case SPICE_MSGC_ACK:
    return 1;
  case SPICE_MSGC_PONG:
    return sizeof(SpiceMsgcPong);
  case SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST:
    return mainChannel ? sizeof(SpiceMsgcMainMouseModeRequest) : 0;
  default:
    return 0;
  }
}

// What arrived must be the start of what a client may send: when the
// client ends a session with the server's bytes still unread, its kernel
// resets the connection and drops whatever it had not put on the wire yet,
// so the tail may be missing, but nothing that arrived may be wrong.
void checkClientBytes(const Conn& c, size_t index, KeyKind key)
{
  if (index >= 2)
  {
    fuzzFail("the client made more than two links");
  }
  const bool mainChannel = index == 0;
  const std::vector<uint8_t>& in = c.in;
  if (in.size() < LINK_BYTES)
  {
    return;
  }
  SpiceLinkHeader header;
  SpiceLinkMess mess;
  memcpy(&header, in.data(), sizeof(header));
  memcpy(&mess, in.data() + sizeof(header), sizeof(mess));
  if (header.magic != SPICE_MAGIC || header.major_version != SPICE_VERSION_MAJOR ||
      header.size != sizeof(SpiceLinkMess) ||
      mess.channel_type != (mainChannel ? SPICE_CHANNEL_MAIN : SPICE_CHANNEL_INPUTS) ||
      mess.num_common_caps != 0 || mess.num_channel_caps != 0 ||
      mess.caps_offset != sizeof(SpiceLinkMess))
  {
    fuzzFail("the client's link header or message is wrong");
  }
  size_t at = LINK_BYTES;
  if (at < in.size() && key != KEY_RSA)
  {
    fuzzFail("the client sent more than its link with a key it cannot encrypt with");
  }
  const size_t keySize = static_cast<size_t>(EVP_PKEY_get_size(server.key));
  if (in.size() - at < keySize)
  {
    return;
  }
  const std::vector<uint8_t> password = decrypt(in.data() + at, keySize);
  if (password.size() != 1 || password[0] != 0)
  {
    fuzzFail("the client's password is not the empty one");
  }
  at += keySize;

  uint64_t serial = 0;
  while (in.size() - at >= sizeof(SpiceDataHeader))
  {
    SpiceDataHeader msg;
    memcpy(&msg, in.data() + at, sizeof(msg));
    at += sizeof(msg);
    const size_t body = clientBodySize(msg.type, mainChannel);
    if (body == 0 || msg.size != body || msg.sub_list != 0)
    {
      fuzzFail("the client sent a message it never sends");
    }
    if (msg.serial != serial++)
    {
      fuzzFail("the client's serials do not count up from 0");
    }
    if (in.size() - at < body)
    {
      return;
    }
    if (msg.type == SPICE_MSGC_ACK && in[at] != 0)
    {
      fuzzFail("the client's ACK is not 0");
    }
    at += body;
  }
}

// A public RSA key with a 256-bit modulus, which no key generator makes any
// more; the modulus need not be a product of primes for encrypting to fail.
EVP_PKEY* shortRsaKey()
{
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (n == nullptr || e == nullptr || build == nullptr || ctx == nullptr || !BN_set_bit(n, 255) ||
      !BN_set_bit(n, 0) || !BN_set_word(e, 65537) ||
      !OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) ||
      !OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) ||
      (params = OSSL_PARAM_BLD_to_param(build)) == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
  {
    fuzzFail("cannot make a short RSA key");
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(e);
  BN_free(n);
  return key;
}

std::vector<uint8_t> publicDer(EVP_PKEY* key)
{
  unsigned char* der = nullptr;
  const int len = key != nullptr ? i2d_PUBKEY(key, &der) : 0;
  if (len <= 0 || static_cast<size_t>(len) > sizeof(SpiceLinkReply::pub_key))
  {
    fuzzFail("no key that fits a link reply");
  }
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // As the viewer does first thing: every wait of the client then also
  // polls the stop descriptor, as it does in the viewer.
  if (!io_init())
  {
    fuzzFail("io_init failed");
  }
  server.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  server.keyDer[KEY_RSA] = publicDer(server.key);
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  server.keyDer[KEY_EC] = publicDer(ec);
  EVP_PKEY_free(ec);
  EVP_PKEY* small = shortRsaKey();
  server.keyDer[KEY_SHORT] = publicDer(small);
  EVP_PKEY_free(small);

  const SpiceLinkHeader header = {.magic = SPICE_MAGIC,
                                  .major_version = SPICE_VERSION_MAJOR,
                                  .minor_version = SPICE_VERSION_MINOR,
                                  .size = sizeof(SpiceLinkReply)};
  SpiceLinkReply reply = {};
  reply.error = SPICE_LINK_ERR_OK;
  memcpy(reply.pub_key, server.keyDer[KEY_RSA].data(), server.keyDer[KEY_RSA].size());
  reply.caps_offset = sizeof(SpiceLinkReply);
  const uint32_t result = SPICE_LINK_ERR_OK;
  const auto append = [](const void* p, size_t n)
  {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    server.goodLink.insert(server.goodLink.end(), b, b + n);
  };
  append(&header, sizeof(header));
  append(&reply, sizeof(reply));
  append(&result, sizeof(result));

  server.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof(addr);
  if (server.listenFd < 0 ||
      bind(server.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(server.listenFd, 8) != 0 ||
      getsockname(server.listenFd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0)
  {
    fuzzFail("no listener on 127.0.0.1");
  }
  server.port = ntohs(addr.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 3)
  {
    return 0;
  }
  const uint8_t flags = data[0];
  const uint8_t* rhythm = data + 3;
  const size_t header = 3 + RHYTHM_BYTES;
  if (size < header)
  {
    return 0;
  }
  const size_t mainLen =
      std::min(static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8, size - header);
  Stream streams[2] = {
      {std::vector<uint8_t>(data + header, data + header + mainLen), rhythm, false},
      {std::vector<uint8_t>(data + header + mainLen, data + size), rhythm, false},
  };
  const bool silence = (flags & 0x40) != 0;
  KeyKind keys[2] = {static_cast<KeyKind>(flags & 3), static_cast<KeyKind>(flags >> 2 & 3)};
  for (int i = 0; i < 2; ++i)
  {
    std::vector<uint8_t>& s = streams[i].bytes;
    if ((flags >> (4 + i) & 1) != 0)
    {
      s.insert(s.begin(), server.goodLink.begin(), server.goodLink.end());
      keys[i] = KEY_RSA;
    }
    else
    {
      const std::vector<uint8_t>& der = server.keyDer[keys[i]];
      if (!der.empty() && s.size() > KEY_AT)
      {
        memcpy(s.data() + KEY_AT, der.data(), std::min(der.size(), s.size() - KEY_AT));
      }
    }
    // Silent only where the client is bound to be waiting for the rest of a
    // part: silent between whole messages, it would rightly wait on.
    streams[i].silent = silence && stopsMidway(s);
  }
  io_set_bound_override(silence ? SILENT_BOUND_MS : 0);
  spice.quietPollMs = silence ? SILENT_BOUND_MS : SPICE_QUIET_POLL_MS;
  mainOut.store(false);
  serverTakesConnections = (flags & 0x80) != 0;
  spice.serverAlive = [] { return serverTakesConnections; };

  const int fdsBefore = countOpenFds();
  const int wakeFd = eventfd(0, EFD_CLOEXEC);
  std::vector<Conn> conns;
  std::thread peer(serve, streams, wakeFd, &conns);

  bool ended = true;
  if (spice_connect("127.0.0.1", server.port, ""))
  {
    ended = false;
    // In silence, once the main stream is out: a step for each message it
    // can hold, its cut, and one to spare.
    const size_t stepsAfterOut = streams[0].bytes.size() / sizeof(SpiceDataHeader) + 2;
    size_t after = 0;
    for (int step = 0; step < MAX_STEPS && !ended && (!silence || after <= stepsAfterOut); ++step)
    {
      after += mainOut.load() ? 1 : 0;
      ended = !spice_process();
    }
  }
  spice_disconnect();

  const uint64_t one = 1;
  if (write(wakeFd, &one, sizeof(one)) != sizeof(one))
  {
    fuzzFail("cannot wake the server thread");
  }
  peer.join();
  close(wakeFd);

  for (size_t i = 0; i < conns.size(); ++i)
  {
    checkClientBytes(conns[i], i, i < 2 ? keys[i] : KEY_AS_SENT);
  }
  // A main stream that stops, at its end or midway in silence, ends the
  // session long before MAX_STEPS pump steps.
  if (!ended && (silence || streams[0].bytes.size() < MAX_STEPS))
  {
    fuzzFail("the session went on after the main channel's stream stopped");
  }
  // The client's name lookup runs on a detached thread, which may close its
  // half of the lookup (an eventfd) a moment after the client went on: a
  // descriptor counts as left open when it is still open a second later.
  for (int wait = 0; wait < 1000 && countOpenFds() != fdsBefore; ++wait)
  {
    usleep(1000);
  }
  if (countOpenFds() != fdsBefore)
  {
    fuzzFail("a run left a descriptor open");
  }
  return 0;
}
