// The minimal SPICE client of spice.h.
// Sections: the client record, the silence bounds and their line; how a
// session ended (noteEnd and the checks behind its words) and the input
// messages' helpers; the channel link (spice_connect_channel over its steps
// linkOpen, linkHello, linkPassword with RSA-OAEP, linkResult); transport
// (spice_write, spice_read, spice_discard, spice_write_msg); the session
// (spice_connect, spice_process, going live, acks, the message handlers of
// both channels); the input senders (keys, mouse mode, motion, buttons).

#include "spice/spice.h"

#include "io.h"
#include "log.h"
#include "secret.h"
#include "spice/messages.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

// All zero apart from the two channel types, which never change.
Spice spice = {.endpoint = {.kind = SPICE_TRANSPORT_TCP,
                            .host = {},
                            .port = 0,
                            .path = {},
                            .caFile = nullptr,
                            .hostSubject = nullptr,
                            .fdSource = nullptr,
                            .fdContext = nullptr},
               .addr = {},
               .addrLen = 0,
               .sessionID = 0,
               .channelID = 0,
               .scMain = {.connected = false,
                          .initDone = false,
                          .channelType = SPICE_CHANNEL_MAIN,
                          .socket = 0,
                          .ackFrequency = 0,
                          .ackCount = 0,
                          .serial = 0,
                          .linkDeadline = 0,
                          .sendLock = {},
                          .tls = nullptr,
                          .tlsLock = {}},
               .scInputs = {.connected = false,
                            .initDone = false,
                            .channelType = SPICE_CHANNEL_INPUTS,
                            .socket = 0,
                            .ackFrequency = 0,
                            .ackCount = 0,
                            .serial = 0,
                            .linkDeadline = 0,
                            .sendLock = {},
                            .tls = nullptr,
                            .tlsLock = {}},
               .mouse = {.buttonState = 0, .modes = {0}, .onModes = {nullptr}},
               .live = false,
               .end = SPICE_END_NONE,
               .keyHeld = {},
               .serverAlive = nullptr,
               .quietPollMs = SPICE_QUIET_POLL_MS,
               .keepPassword = false};

namespace
{
// Notify texts are short status lines. A longer one is dropped unread rather
// than buffered, so the server cannot make the client allocate at will.
constexpr uint32_t NOTIFY_TEXT_MAX = 4096;

const char* channelName(const SpiceChannel* channel)
{
  return channel->channelType == SPICE_CHANNEL_MAIN ? "main" : "inputs";
}

// The bound on a channel's next wait: the rest of the link while it is
// being linked; afterwards a message or a send that stalls.
IoBound channelBound(const SpiceChannel* channel, bool sending)
{
  if (channel->linkDeadline != 0)
  {
    return {channel->linkDeadline, -1};
  }
  return io_idle(io_bound_ms(sending ? SPICE_SEND_BOUND_MS : SPICE_MESSAGE_BOUND_MS));
}

// When `result` is a bound that ran out: the line that tells which wait on
// the server ran out, and after how long, logged as a line of `func`.
void logSilence(const char* func, unsigned line, const SpiceChannel* channel, bool sending,
                IoResult result)
{
  if (result != IO_TIMEOUT)
  {
    return;
  }
  if (channel->linkDeadline != 0)
  {
    log_line('E', func, line, "SPICE server silent: the %s channel's link not done after %d ms",
             channelName(channel), io_bound_ms(SPICE_LINK_BOUND_MS));
  }
  else if (sending)
  {
    log_line('E', func, line, "SPICE server took nothing for %d ms on the %s channel",
             io_bound_ms(SPICE_SEND_BOUND_MS), channelName(channel));
  }
  else
  {
    log_line('E', func, line,
             "SPICE server silent for %d ms in the middle of a message on the %s channel",
             io_bound_ms(SPICE_MESSAGE_BOUND_MS), channelName(channel));
  }
}

// The silence line as the calling function's own.
#define LOG_SILENCE(channel, sending, result)                                                      \
  logSilence(__func__, __LINE__, channel, sending, result)

// The link's steps log under the link's name: the tests, the end-to-end
// scripts and the people who read the log know these lines as its own.
constexpr const char* LINK_FUNC = "spice_connect_channel";
#define LOG_LINK_ERROR(fmt, ...) LOG_AS('E', LINK_FUNC, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_LINK_ERROR_UNLESS_STOPPED(fmt, ...)                                                    \
  LOG_ERROR_AS_UNLESS_STOPPED(LINK_FUNC, fmt __VA_OPT__(, ) __VA_ARGS__)

struct BioFree
{
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree
{
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree
{
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct AddrinfoFree
{
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

const SpiceConnector* connectorOf()
{
  return &SPICE_CONNECTORS[spice.endpoint.kind < SPICE_TRANSPORT_MAX ? spice.endpoint.kind
                                                                     : SPICE_TRANSPORT_TCP];
}

// Whether the last spice_connect_channel got as far as a TCP connection. A
// server that answered and then failed the link would fail the same way on
// its other addresses, so spice_connect tries the next one only when this
// is false. Reading thread only.
bool serverReached = false;

// The first ending of a session or a link is its reason; what fails after
// it is the same ending seen again.
void noteEnd(SpiceEnd end)
{
  SpiceEnd none = SPICE_END_NONE;
  if (!io_stopped())
  {
    spice.end.compare_exchange_strong(none, end);
  }
}

// Held while the end of a stream is decided and told, by whichever thread
// meets it first: the reading thread, or an input sender whose write the
// server refused while the reader still looks whether the server is there.
// The other waits, so the loss is told in words before either chain.
std::mutex endLock;

// How long the look at a server that closed a session may take, and the
// pause before the second look: a server that is going away closes its
// clients' connections first and its listening socket a moment later.
constexpr int ALIVE_PROBE_MS = 200;
constexpr useconds_t ALIVE_RECHECK_US = 100 * 1000;

// Whether something still takes connections at spice.addr. The socket is
// closed before any link: an unlinked connection takes nothing from anyone.
bool addressTakesConnections()
{
  if (spice.addrLen == 0)
  {
    return false;
  }
  const int fd = socket(spice.addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0)
  {
    return false;
  }
  const IoResult result = io_connect(fd, reinterpret_cast<const sockaddr*>(&spice.addr),
                                     spice.addrLen, io_within(ALIVE_PROBE_MS));
  close(fd);
  return result == IO_DONE;
}

bool serverStillAlive()
{
  if (spice.serverAlive != nullptr)
  {
    return spice.serverAlive();
  }
  if (!addressTakesConnections())
  {
    return false;
  }
  usleep(ALIVE_RECHECK_US);
  return addressTakesConnections();
}

// Whether the end of the server's stream is next to read on the channel:
// the server closed its side.
bool serverEndedStream(const SpiceChannel* channel)
{
  char byte;
  return recv(channel->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A read or write that failed: notes why the session ended and, the first
// time the server is seen to have closed the stream, logs the words that
// tell it under `caller`'s name, ahead of the chain that follows. A linked
// session whose server still takes connections was taken over by another
// client: QEMU's server closes the old client's channels without a message
// when a new client links. A write decides only in a linked session and
// only when the server closed the stream (a write fails on a close of the
// viewer's own too): otherwise the reader tells what it meets, as the
// link's steps do theirs.
void tellEnd(const char* caller, const SpiceChannel* channel, IoResult result, int error,
             bool writing)
{
  if (writing && (channel->linkDeadline != 0 || result != IO_ERROR ||
                  (error != ECONNRESET && !(error == EPIPE && serverEndedStream(channel)))))
  {
    return;
  }
  const std::lock_guard<std::mutex> hold(endLock);
  if (io_stopped() || spice.end != SPICE_END_NONE)
  {
    return;
  }
  const bool closed = result == IO_END || (result == IO_ERROR && error == ECONNRESET) || writing;
  if (!closed)
  {
    noteEnd(SPICE_END_FAILED);
    return;
  }
  const bool taken = channel->linkDeadline == 0 && serverStillAlive();
  noteEnd(taken ? SPICE_END_TAKEN : SPICE_END_CLOSED);
  LOG_AS('E', caller, "%s",
         taken ? "another SPICE client took over the session"
               : "the SPICE server closed the connection");
}

size_t keySlot(uint32_t code)
{
  return code > 0xFF ? 0x100 | (code & 0xFF) : code;
}

// Once both channels are linked: releases in the guest the keys still held
// from an earlier session, then lets the input senders send.
bool goLive();

// An input message: sent only while the session is live, so that nothing
// reaches a channel in the middle of its link.
bool writeInput(SpiceChannel* channel, uint32_t type, const void* buffer, ssize_t size)
{
  return spice_write_msg(channel, type, buffer, size, true);
}

bool requestMouseMode(bool server)
{
  const SpiceMsgcMainMouseModeRequest msg = {
      .mouse_mode =
          static_cast<uint16_t>(server ? SPICE_MOUSE_MODE_SERVER : SPICE_MOUSE_MODE_CLIENT)};
  return spice_write_msg(&spice.scMain, SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST, &msg, sizeof(msg));
}

bool sendKeyUp(SpiceChannel* channel, uint32_t code, bool input)
{
  // The break code sets bit 7 of the last byte: E0 nn|80, or m|80. LANG1 and
  // LANG2 (F2, F1) already have it and so go unchanged.
  const SpiceMsgcKeyUp msg = {.code = code > 0xFF ? 0x80E0u | ((code & 0xFFu) << 8) : code | 0x80u};
  return input ? writeInput(channel, SPICE_MSGC_INPUTS_KEY_UP, &msg, sizeof(msg))
               : spice_write_msg(channel, SPICE_MSGC_INPUTS_KEY_UP, &msg, sizeof(msg));
}
} // namespace

// --- Link and transport ---

namespace
{

// The link's steps, in order. Each logs its failure under the link's name
// (LINK_FUNC) and says whether it succeeded; spice_connect_channel closes
// the channel once for all of them.

// Opens the connection through the channel's connector.
bool linkOpen(SpiceChannel* channel)
{
  // The connector checks who is at the other end before anything is sent.
  const IoResult connected =
      connectorOf()->open(channel, &spice.endpoint, channelBound(channel, true), &serverReached);
  if (connected != IO_DONE)
  {
    const int error = errno;
    logSilence(LINK_FUNC, __LINE__, channel, true, connected);
    noteEnd(connected == IO_ERROR ? SPICE_END_UNREACHABLE : SPICE_END_FAILED);
    if (connected == IO_ERROR && !serverReached)
    {
      char where[400];
      spice_transport_describe(&spice.endpoint, where, sizeof(where));
      LOG_LINK_ERROR("cannot connect to the SPICE server at %s: %s", where, strerror(error));
    }
    // Matched as it stands (the ivshmem client's twin says "socket connect failed").
    LOG_LINK_ERROR_UNLESS_STOPPED("socket connect failure");
    return false;
  }
  channel->connected = true;
  return true;
}

// Sends the client's link message and takes the server's reply, its public
// key, into `reply`; the server's capabilities are dropped.
bool linkHello(SpiceChannel* channel, SpiceLinkReply* reply)
{
  const SpiceLinkHeader header = {.magic = SPICE_MAGIC,
                                  .major_version = SPICE_VERSION_MAJOR,
                                  .minor_version = SPICE_VERSION_MINOR,
                                  .size = sizeof(SpiceLinkMess)};
  const SpiceLinkMess message = {.connection_id = spice.sessionID,
                                 .channel_type = channel->channelType,
                                 .channel_id = static_cast<uint8_t>(spice.channelID),
                                 .num_common_caps = 0,
                                 .num_channel_caps = 0,
                                 .caps_offset = sizeof(SpiceLinkMess)};
  // A failed send shows up as a failed read of the reply below.
  spice_write(channel, &header, sizeof(header));
  spice_write(channel, &message, sizeof(message));

  SpiceLinkHeader serverHeader;
  if (!spice_read(channel, &serverHeader, sizeof(serverHeader)))
  {
    LOG_LINK_ERROR_UNLESS_STOPPED("failed to read SpiceLinkHeader");
    return false;
  }
  if (serverHeader.magic != SPICE_MAGIC || serverHeader.major_version != SPICE_VERSION_MAJOR)
  {
    LOG_LINK_ERROR("invalid or unsupported protocol version");
    noteEnd(SPICE_END_REFUSED);
    return false;
  }
  if (serverHeader.size < sizeof(SpiceLinkReply))
  {
    LOG_LINK_ERROR("reported data size too small");
    noteEnd(SPICE_END_REFUSED);
    return false;
  }

  if (!spice_read(channel, reply, sizeof(*reply)))
  {
    LOG_LINK_ERROR_UNLESS_STOPPED("failed to read SpiceLinkReply");
    return false;
  }
  if (reply->error != SPICE_LINK_ERR_OK)
  {
    if (reply->error == SPICE_LINK_ERR_NEED_SECURED)
    {
      LOG_LINK_ERROR("the SPICE server takes the %s channel only over TLS: connect to its TLS port "
                     "with --spice tls:HOST:PORT",
                     channelName(channel));
    }
    else if (reply->error == SPICE_LINK_ERR_NEED_UNSECURED)
    {
      LOG_LINK_ERROR("the SPICE server takes the %s channel only without TLS: connect to its plain "
                     "port with --spice HOST:PORT",
                     channelName(channel));
    }
    LOG_LINK_ERROR("server replied with error %u", reply->error);
    noteEnd(SPICE_END_REFUSED);
    return false;
  }

  // The client announced no capabilities, so the server's are of no use; they
  // are dropped through the fixed scratch area whatever their count. Words
  // that do not come within the link's bound end the link: what follows
  // them would be read from inside the flood.
  const ssize_t capsSize =
      (static_cast<ssize_t>(reply->num_common_caps) + reply->num_channel_caps) * 4;
  if (!spice_discard(channel, capsSize))
  {
    LOG_LINK_ERROR_UNLESS_STOPPED("failed to read the server's capabilities");
    return false;
  }
  return true;
}

// Sends the password encrypted with the server's public key.
bool linkPassword(SpiceChannel* channel, const SpiceLinkReply& reply)
{
  std::unique_ptr<BIO, BioFree> bioKey(BIO_new(BIO_s_mem()));
  if (!bioKey)
  {
    // Matched as it stands, the local's name included.
    LOG_LINK_ERROR("failed to allocate bioKey");
    return false;
  }
  BIO_write(bioKey.get(), reply.pub_key, sizeof(reply.pub_key));
  std::unique_ptr<EVP_PKEY, PkeyFree> pubKey(d2i_PUBKEY_bio(bioKey.get(), nullptr));
  if (!pubKey)
  {
    LOG_LINK_ERROR("failed to decode the server's public key");
    noteEnd(SPICE_END_REFUSED);
    return false;
  }
  if (EVP_PKEY_get_base_id(pubKey.get()) != EVP_PKEY_RSA)
  {
    LOG_LINK_ERROR("the server's public key is not an RSA key");
    noteEnd(SPICE_END_REFUSED);
    return false;
  }

  // RSA-OAEP with SHA-1 and MGF1-SHA-1, empty label; the password goes with
  // its NUL, so an empty password is the single byte 0.
  const int keySize = EVP_PKEY_get_size(pubKey.get());
  std::vector<uint8_t> encrypted(keySize > 0 ? static_cast<size_t>(keySize) : 0);
  size_t encryptedSize = encrypted.size();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pubKey.get(), nullptr));
  if (keySize <= 0 || !ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), encrypted.data(), &encryptedSize,
                       reinterpret_cast<const uint8_t*>(secret_text()),
                       strlen(secret_text()) + 1) <= 0)
  {
    LOG_LINK_ERROR("rsa public encrypt failed");
    noteEnd(SPICE_END_REFUSED);
    return false;
  }
  ctx.reset();
  pubKey.reset();
  bioKey.reset();

  // The server expects exactly one modulus length of ciphertext.
  if (spice_write(channel, encrypted.data(), keySize) != keySize)
  {
    LOG_LINK_ERROR_UNLESS_STOPPED("failed to write encrypted data");
    return false;
  }
  return true;
}

// Takes the server's verdict on the link.
bool linkResult(SpiceChannel* channel)
{
  uint32_t result;
  if (!spice_read(channel, &result, sizeof(result)))
  {
    LOG_LINK_ERROR_UNLESS_STOPPED("failed to read SpiceLinkResult");
    return false;
  }
  if (result != SPICE_LINK_ERR_OK)
  {
    if (result == SPICE_LINK_ERR_PERMISSION_DENIED)
    {
      LOG_LINK_ERROR("the SPICE server refused the password");
    }
    LOG_LINK_ERROR("connect code error %u", result);
    noteEnd(SPICE_END_REFUSED);
    return false;
  }
  return true;
}

} // namespace

bool spice_connect_channel(SpiceChannel* channel)
{
  // Linking over an open channel would leak its socket and could leave
  // `connected` set on a descriptor that is no longer ours.
  spice_disconnect_channel(channel);

  channel->initDone = false;
  channel->ackFrequency = 0;
  channel->ackCount = 0;
  channel->serial = 0;
  // From here on every wait of the link counts against one bound.
  const IoDeadlineHold linkDeadline(&channel->linkDeadline, io_bound_ms(SPICE_LINK_BOUND_MS));

  serverReached = false;
  SpiceLinkReply reply;
  if (linkOpen(channel) && linkHello(channel, &reply) && linkPassword(channel, reply) &&
      linkResult(channel))
  {
    return true;
  }
  spice_disconnect_channel(channel);
  return false;
}

void spice_disconnect_channel(SpiceChannel* channel)
{
  // Under the send lock, so no other thread sends on a socket being closed;
  // a later send finds the channel not connected.
  std::lock_guard<std::mutex> lock(channel->sendLock);
  if (channel->connected)
  {
    connectorOf()->close(channel);
  }
  channel->connected = false;
}

ssize_t spice_write(const SpiceChannel* channel, const void* buffer, ssize_t size)
{
  if (!channel->connected)
  {
    LOG_ERROR("not connected");
    return -1;
  }
  if (buffer == nullptr)
  {
    LOG_ERROR("invalid buffer argument supplied");
    return -1;
  }
  if (size < 0)
  {
    LOG_ERROR("invalid size %zd", size);
    return -1;
  }

  // A send cut short by a signal is continued: half a message on the wire
  // would desynchronise the server's framing for good.
  size_t sent = 0;
  const IoResult result = connectorOf()->send(channel, buffer, static_cast<size_t>(size),
                                              channelBound(channel, true), &sent);
  if (result != IO_DONE)
  {
    tellEnd(__func__, channel, result, errno, true);
    LOG_SILENCE(channel, true, result);
    if (!io_stopped())
    {
      LOG_WARN("incomplete write");
    }
    return sent > 0 ? static_cast<ssize_t>(sent) : -1;
  }
  return static_cast<ssize_t>(sent);
}

bool spice_read(const SpiceChannel* channel, void* buffer, ssize_t size)
{
  if (!channel->connected)
  {
    LOG_ERROR("not connected");
    return false;
  }
  if (buffer == nullptr)
  {
    LOG_ERROR("invalid buffer argument supplied");
    return false;
  }
  if (size < 0)
  {
    LOG_ERROR("invalid size %zd", size);
    return false;
  }

  // TCP may hand over a message in pieces (the server writes its link reply
  // and its capability words separately), so read until all of it is here.
  const IoResult result = connectorOf()->read(channel, buffer, static_cast<size_t>(size),
                                              channelBound(channel, false), nullptr);
  if (result != IO_DONE)
  {
    tellEnd(__func__, channel, result, errno, false);
    LOG_SILENCE(channel, false, result);
    LOG_ERROR_UNLESS_STOPPED("incomplete read");
    return false;
  }
  return true;
}

bool spice_discard(const SpiceChannel* channel, ssize_t size)
{
  // A closed channel's descriptor number may already belong to someone else.
  if (!channel->connected || size < 0)
  {
    return false;
  }
  // Through the connector, which may have to decrypt what it drops.
  uint8_t scratch[8192];
  size_t left = static_cast<size_t>(size);
  IoResult result = IO_DONE;
  while (left > 0 && result == IO_DONE)
  {
    const size_t piece = std::min(left, sizeof(scratch));
    result = connectorOf()->read(channel, scratch, piece, channelBound(channel, false), nullptr);
    left -= piece;
  }
  if (result != IO_DONE)
  {
    tellEnd(__func__, channel, result, errno, false);
  }
  LOG_SILENCE(channel, false, result);
  return result == IO_DONE;
}

bool spice_write_msg(SpiceChannel* channel, uint32_t type, const void* buffer, ssize_t size,
                     bool input)
{
  // Held from taking the serial to the end of the body, so the pump thread's
  // replies and the event thread's input never interleave on the wire.
  std::lock_guard<std::mutex> lock(channel->sendLock);
  // Looked at under the lock: a session lost and being linked again clears
  // it before its channels close and sets it only once both are linked.
  if (input && !spice.live.load())
  {
    return false;
  }

  // The header carries the size in 32 bits; a larger body cannot be framed.
  if (size < 0 || size > static_cast<ssize_t>(UINT32_MAX))
  {
    LOG_ERROR("invalid message body size %zd", size);
    return false;
  }

  const SpiceDataHeader header = {.serial = channel->serial++,
                                  .type = static_cast<uint16_t>(type),
                                  .size = static_cast<uint32_t>(size),
                                  .sub_list = 0};
  if (spice_write(channel, &header, sizeof(header)) != static_cast<ssize_t>(sizeof(header)))
  {
    LOG_ERROR_UNLESS_STOPPED("failed to write message header");
    return false;
  }
  if (spice_write(channel, buffer, size) != size)
  {
    LOG_ERROR_UNLESS_STOPPED("failed to write message body");
    return false;
  }
  return true;
}

// --- Session ---

namespace
{
// The password has done its work once both channels are linked, or the
// link has failed; a relink that needs it asked to keep it.
void dropPasswordUnlessKept()
{
  if (!spice.keepPassword)
  {
    secret_wipe();
  }
}
} // namespace

bool spice_connect(const SpiceEndpoint* endpoint, const char* password)
{
  const char* text = password != nullptr ? password : "";
  const size_t len = strlen(text);
  if (len > SPICE_MAX_PASSWORD_LENGTH)
  {
    LOG_ERROR("the password is longer than %d characters, the most SPICE takes",
              SPICE_MAX_PASSWORD_LENGTH);
    secret_wipe();
    return false;
  }
  // An empty password is no secret: nothing to lock away or guard. A relink
  // may pass the kept one itself (secret_text()), which is already in place.
  if (len == 0)
  {
    secret_wipe();
  }
  else if (text != secret_text() && !secret_hold(text, len))
  {
    return false;
  }

  spice.endpoint = *endpoint;
  memset(&spice.addr, 0, sizeof(spice.addr));
  spice.addrLen = 0;
  spice.channelID = 0;
  // A new session's server tells its modes afresh.
  spice.mouse.modes.store(0);
  spice.end = SPICE_END_NONE;

  if (spice.endpoint.kind != SPICE_TRANSPORT_TCP && spice.endpoint.kind != SPICE_TRANSPORT_TLS)
  {
    if (spice_connect_channel(&spice.scMain))
    {
      return true;
    }
    dropPasswordUnlessKept();
    LOG_ERROR_UNLESS_STOPPED("connect main channel failed");
    return false;
  }

  const char* host = spice.endpoint.host;
  // Names and literals alike. A name may stand for several addresses
  // (localhost for ::1 and 127.0.0.1, with a server listening on one).
  // AI_ADDRCONFIG is left out: it drops loopback-only families, the very
  // case of a local SPICE server.
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(spice.endpoint.port);
  addrinfo* found = nullptr;
  const int resolved = spice_transport_resolve(host, service.c_str(), &hints, &found);
  if (resolved != 0)
  {
    LOG_ERROR_UNLESS_STOPPED("cannot resolve the SPICE server's host %s: %s",
                             log_escape(host).c_str(),
                             resolved == EAI_SYSTEM ? strerror(errno) : gai_strerror(resolved));
    dropPasswordUnlessKept();
    return false;
  }
  const std::unique_ptr<addrinfo, AddrinfoFree> list(found);

  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next)
  {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(spice.addr))
    {
      continue;
    }
    memcpy(&spice.addr, ai->ai_addr, ai->ai_addrlen);
    spice.addrLen = ai->ai_addrlen;
    if (spice_connect_channel(&spice.scMain))
    {
      return true;
    }
    // A stop ends the attempts too: it is no reason to try elsewhere.
    if (serverReached || io_stopped())
    {
      break;
    }
  }
  dropPasswordUnlessKept();
  LOG_ERROR_UNLESS_STOPPED("connect main channel failed");
  return false;
}

bool spice_connect(const char* host, uint16_t port, const char* password)
{
  SpiceEndpoint endpoint = {.kind = SPICE_TRANSPORT_TCP,
                            .host = {},
                            .port = port,
                            .path = {},
                            .caFile = nullptr,
                            .hostSubject = nullptr,
                            .fdSource = nullptr,
                            .fdContext = nullptr};
  if (host == nullptr || strlen(host) >= sizeof(endpoint.host))
  {
    LOG_ERROR("cannot resolve the SPICE server's host %s: %s",
              host != nullptr ? log_escape(host).c_str() : "(null)", gai_strerror(EAI_NONAME));
    return false;
  }
  memcpy(endpoint.host, host, strlen(host) + 1);
  return spice_connect(&endpoint, password);
}

void spice_keep_password(bool keep)
{
  spice.keepPassword = keep;
}

void spice_forget_password()
{
  spice.keepPassword = false;
  secret_wipe();
}

bool spice_process()
{
  // Polling a closed channel's old descriptor could steal another module's
  // data, so a session without a main channel has ended.
  if (!spice.scMain.connected)
  {
    LOG_ERROR("main channel not connected");
    return false;
  }

  // poll rather than select: a descriptor of 1024 or more must not overrun a
  // fixed-size set.
  pollfd fds[2] = {{.fd = spice.scMain.socket, .events = POLLIN, .revents = 0}};
  SpiceChannel* channels[2] = {&spice.scMain, nullptr};
  nfds_t count = 1;
  if (spice.scInputs.connected)
  {
    fds[1] = {.fd = spice.scInputs.socket, .events = POLLIN, .revents = 0};
    channels[1] = &spice.scInputs;
    count = 2;
  }
  // Ready channels are served in ascending descriptor order.
  if (count == 2 && fds[1].fd < fds[0].fd)
  {
    std::swap(fds[0], fds[1]);
    std::swap(channels[0], channels[1]);
  }

  // A TLS channel may hold decrypted bytes that a poll of its socket
  // cannot see: those are served without waiting.
  bool pending = false;
  for (nfds_t i = 0; i < count; ++i)
  {
    if (connectorOf()->pending(channels[i]))
    {
      fds[i].revents = POLLIN;
      pending = true;
    }
  }
  // A stop ends the wait at once; the caller, finding the run flag clear,
  // stops pumping.
  const IoResult ready = pending ? IO_DONE : io_poll(fds, count, spice.quietPollMs);
  if (ready == IO_STOPPED || ready == IO_TIMEOUT)
  {
    return true;
  }
  if (ready != IO_DONE)
  {
    // Matched as it stands, though the wait is a poll.
    LOG_ERROR("select failure");
    return false;
  }

  for (nfds_t i = 0; i < count; ++i)
  {
    if (fds[i].revents == 0)
    {
      continue;
    }
    if (channels[i] == &spice.scMain)
    {
      if (!spice_on_main_channel_read())
      {
        LOG_ERROR_UNLESS_STOPPED("failed to perform read on main channel");
        return false;
      }
      if (spice.scMain.connected && !spice_process_ack(&spice.scMain))
      {
        LOG_ERROR_UNLESS_STOPPED("failed to process ack on main channel");
        return false;
      }
    }
    else if (spice.scInputs.connected)
    {
      if (!spice_on_inputs_channel_read())
      {
        LOG_ERROR_UNLESS_STOPPED("failed to perform read on inputs channel");
        return false;
      }
      if (!spice_process_ack(&spice.scInputs))
      {
        LOG_ERROR_UNLESS_STOPPED("failed to process ack on inputs channel");
        return false;
      }
    }
  }
  return true;
}

void spice_mouse_modes(uint32_t* supported, uint32_t* current)
{
  const uint32_t word = spice.mouse.modes.load();
  *supported = word >> 16;
  *current = word & 0xFFFF;
}

bool spice_ready()
{
  return spice.scMain.connected && spice.scInputs.connected;
}

namespace
{
bool goLive()
{
  for (uint32_t slot = 0; slot < SPICE_KEY_SLOTS; ++slot)
  {
    if (spice.keyHeld[slot].exchange(false))
    {
      const uint32_t code = slot > 0xFF ? 0xE000 | (slot & 0xFF) : slot;
      if (!sendKeyUp(&spice.scInputs, code, false))
      {
        LOG_ERROR_UNLESS_STOPPED("failed to release a key held from the last session");
        return false;
      }
    }
  }
  spice.live.store(true);
  return true;
}
} // namespace

bool spice_end_retryable(SpiceEnd end)
{
  return end != SPICE_END_REFUSED && end != SPICE_END_TAKEN;
}

void spice_disconnect()
{
  // Before the closes, which wait for a sender under way: any later sender
  // finds the session not live.
  spice.live.store(false);
  spice_disconnect_channel(&spice.scMain);
  spice_disconnect_channel(&spice.scInputs);
  spice.sessionID = 0;
  dropPasswordUnlessKept();
}

bool spice_process_ack(SpiceChannel* channel)
{
  if (channel->ackFrequency == 0)
  {
    return true;
  }
  // Compared before counting: one ACK after every ackFrequency + 1 messages,
  // which is what the server's window means.
  const uint32_t counted = channel->ackCount++;
  if (counted != channel->ackFrequency)
  {
    return true;
  }
  channel->ackCount = 0;
  const uint8_t body = 0;
  return spice_write_msg(channel, SPICE_MSGC_ACK, &body, sizeof(body));
}

// --- Messages ---

bool spice_read_rest(SpiceMessage* message, void* buffer, uint32_t size)
{
  if (size > message->unread)
  {
    LOG_ERROR("%u bytes asked of a message with %u left", size, message->unread);
    return false;
  }
  if (size == 0)
  {
    return true;
  }
  if (!spice_read(message->channel, buffer, size))
  {
    return false;
  }
  message->unread -= size;
  return true;
}

bool spice_drop_rest(SpiceMessage* message)
{
  if (message->unread == 0)
  {
    return true;
  }
  if (!spice_discard(message->channel, message->unread))
  {
    LOG_ERROR_UNLESS_STOPPED("failed discarding the last %u bytes of a message of type %u",
                             message->unread, message->header.type);
    return false;
  }
  message->unread = 0;
  return true;
}

bool spice_read_message(SpiceMessage* message, const SpiceHandler* handler)
{
  // The header's size is the truth: a body too short for the record would
  // take its last fields from the next message.
  if (message->header.size < handler->recordSize)
  {
    LOG_ERROR("%s message too short: %u bytes, its record has %u", handler->name,
              message->header.size, handler->recordSize);
    return false;
  }
  alignas(uint64_t) uint8_t record[SPICE_RECORD_MAX];
  message->unread = message->header.size;
  if (handler->rest != SPICE_REST_LEFT && !spice_read_rest(message, record, handler->recordSize))
  {
    return false;
  }
  // Acting on a whole message only: a reply never goes out for a body that
  // then stalls.
  if (handler->rest == SPICE_REST_DROPPED && !spice_drop_rest(message))
  {
    return false;
  }
  if (!handler->handle(message, record))
  {
    return false;
  }
  return handler->rest == SPICE_REST_LEFT || spice_drop_rest(message);
}

namespace
{
// Common types: once the receiving channel's init has come, on either channel.

bool spice_on_migrate(SpiceMessage*, const void*)
{
  LOG_WARN("migration is not supported");
  return false;
}

bool spice_on_set_ack(SpiceMessage* message, const void* record)
{
  LOG_INFO("SPICE_MSG_SET_ACK");
  SpiceMsgSetAck in;
  memcpy(&in, record, sizeof(in));
  message->channel->ackFrequency = in.window;
  const SpiceMsgcAckSync out = {.generation = in.generation};
  return spice_write_msg(message->channel, SPICE_MSGC_ACK_SYNC, &out, sizeof(out));
}

bool spice_on_ping(SpiceMessage* message, const void* record)
{
  SpiceMsgPing in;
  memcpy(&in, record, sizeof(in));
  const SpiceMsgcPong out = {.id = in.id, .timestamp = in.timestamp};
  return spice_write_msg(message->channel, SPICE_MSGC_PONG, &out, sizeof(out));
}

bool spice_on_wait_or_disconnect(SpiceMessage*, const void*)
{
  LOG_FIXME("ignored wait-for-channels or disconnect message");
  return false;
}

bool spice_on_notify(SpiceMessage* message, const void* record)
{
  SpiceMsgNotify in;
  memcpy(&in, record, sizeof(in));
  // The text is what the message holds of it: message_len, or less when the
  // body ends first (a text without its NUL, or a length that lies).
  if (in.message_len > NOTIFY_TEXT_MAX)
  {
    LOG_WARN("notify message of %u bytes dropped", in.message_len);
    return true;
  }
  const uint32_t textSize = std::min(in.message_len, message->unread);
  // One byte more, so even an empty text has a buffer to stand in.
  std::vector<char> text(static_cast<size_t>(textSize) + 1, '\0');
  if (!spice_read_rest(message, text.data(), textSize))
  {
    return false;
  }
  // Ends at the first NUL and never runs past the text, whatever the server
  // put in its last byte; escaped, so the server writes no line or colour.
  LOG_INFO("notify message: %s", log_escape(text.data(), textSize).c_str());
  return true;
}

constexpr SpiceHandler COMMON_HANDLERS[] = {
    {.type = SPICE_MSG_MIGRATE,
     .when = SPICE_WHEN_AFTER_INIT,
     .recordSize = 0,
     .rest = SPICE_REST_LEFT,
     .name = "SPICE_MSG_MIGRATE",
     .handle = spice_on_migrate},
    {.type = SPICE_MSG_MIGRATE_DATA,
     .when = SPICE_WHEN_AFTER_INIT,
     .recordSize = 0,
     .rest = SPICE_REST_LEFT,
     .name = "SPICE_MSG_MIGRATE_DATA",
     .handle = spice_on_migrate},
    {.type = SPICE_MSG_SET_ACK,
     .when = SPICE_WHEN_AFTER_INIT,
     .recordSize = sizeof(SpiceMsgSetAck),
     .rest = SPICE_REST_DROPPED,
     .name = "SPICE_MSG_SET_ACK",
     .handle = spice_on_set_ack},
    {.type = SPICE_MSG_PING,
     .when = SPICE_WHEN_AFTER_INIT,
     .recordSize = sizeof(SpiceMsgPing),
     .rest = SPICE_REST_DROPPED,
     .name = "SPICE_MSG_PING",
     .handle = spice_on_ping},
    {.type = SPICE_MSG_WAIT_FOR_CHANNELS,
     .when = SPICE_WHEN_AFTER_INIT,
     .recordSize = 0,
     .rest = SPICE_REST_LEFT,
     .name = "SPICE_MSG_WAIT_FOR_CHANNELS",
     .handle = spice_on_wait_or_disconnect},
    {.type = SPICE_MSG_DISCONNECTING,
     .when = SPICE_WHEN_AFTER_INIT,
     .recordSize = 0,
     .rest = SPICE_REST_LEFT,
     .name = "SPICE_MSG_DISCONNECTING",
     .handle = spice_on_wait_or_disconnect},
    {.type = SPICE_MSG_NOTIFY,
     .when = SPICE_WHEN_AFTER_INIT,
     .recordSize = sizeof(SpiceMsgNotify),
     .rest = SPICE_REST_HANDLER,
     .name = "SPICE_MSG_NOTIFY",
     .handle = spice_on_notify},
};

// The main channel's own types.

// Keeps the server's modes and tells the event thread's hook of a change.
void setMouseModes(uint32_t supported, uint32_t current)
{
  const uint32_t word = (supported & 0xFFFF) << 16 | (current & 0xFFFF);
  if (spice.mouse.modes.exchange(word) == word)
  {
    return;
  }
  if (void (*told)() = spice.mouse.onModes.load(); told != nullptr)
  {
    told();
  }
}

bool spice_on_main_init(SpiceMessage* message, const void* record)
{
  SpiceMsgMainInit init;
  memcpy(&init, record, sizeof(init));
  message->channel->initDone = true;
  spice.sessionID = init.session_id;
  setMouseModes(init.supported_mouse_modes, init.current_mouse_mode);

  if (init.current_mouse_mode != SPICE_MOUSE_MODE_CLIENT && !requestMouseMode(false))
  {
    LOG_ERROR_UNLESS_STOPPED("failed to set mouse mode");
    return false;
  }

  // The inputs link carries the session id just received.
  const bool linked = spice_connect_channel(&spice.scInputs);
  dropPasswordUnlessKept();
  if (!linked)
  {
    LOG_ERROR_UNLESS_STOPPED("failed to connect inputs channel");
    return false;
  }
  return goLive();
}

// The server's modes changed: an absolute pointer came or went in the
// guest, or a request was granted.
bool spice_on_main_mouse_mode(SpiceMessage*, const void* record)
{
  SpiceMsgMainMouseMode in;
  memcpy(&in, record, sizeof(in));
  setMouseModes(in.supported_modes, in.current_mode);
  return true;
}

constexpr SpiceHandler MAIN_HANDLERS[] = {
    {.type = SPICE_MSG_MAIN_INIT,
     .when = SPICE_WHEN_BEFORE_INIT,
     .recordSize = sizeof(SpiceMsgMainInit),
     .rest = SPICE_REST_DROPPED,
     .name = "SPICE_MSG_MAIN_INIT",
     .handle = spice_on_main_init},
    {.type = SPICE_MSG_MAIN_MOUSE_MODE,
     .when = SPICE_WHEN_AFTER_INIT,
     .recordSize = sizeof(SpiceMsgMainMouseMode),
     .rest = SPICE_REST_DROPPED,
     .name = "SPICE_MSG_MAIN_MOUSE_MODE",
     .handle = spice_on_main_mouse_mode},
};

// The inputs channel's own types.

// The guest's lock-key state, and the server's count of motion messages:
// this client sends no modifiers of its own and does not throttle its
// motion, so neither is of use beyond keeping the framing.
bool spice_on_nothing(SpiceMessage*, const void*)
{
  return true;
}

bool spice_on_inputs_init(SpiceMessage* message, const void*)
{
  message->channel->initDone = true;
  return true;
}

bool spice_on_inputs_init_again(SpiceMessage*, const void*)
{
  LOG_ERROR("input init message already done");
  return false;
}

constexpr SpiceHandler INPUTS_HANDLERS[] = {
    {.type = SPICE_MSG_INPUTS_INIT,
     .when = SPICE_WHEN_BEFORE_INIT,
     .recordSize = sizeof(SpiceMsgInputsInit),
     .rest = SPICE_REST_DROPPED,
     .name = "SPICE_MSG_INPUTS_INIT",
     .handle = spice_on_inputs_init},
    {.type = SPICE_MSG_INPUTS_INIT,
     .when = SPICE_WHEN_AFTER_INIT,
     .recordSize = 0,
     .rest = SPICE_REST_LEFT,
     .name = "SPICE_MSG_INPUTS_INIT",
     .handle = spice_on_inputs_init_again},
    {.type = SPICE_MSG_INPUTS_KEY_MODIFIERS,
     .when = SPICE_WHEN_ALWAYS,
     .recordSize = sizeof(SpiceMsgInputsInit),
     .rest = SPICE_REST_DROPPED,
     .name = "SPICE_MSG_INPUTS_KEY_MODIFIERS",
     .handle = spice_on_nothing},
    {.type = SPICE_MSG_INPUTS_MOUSE_MOTION_ACK,
     .when = SPICE_WHEN_ALWAYS,
     .recordSize = 0,
     .rest = SPICE_REST_DROPPED,
     .name = "SPICE_MSG_INPUTS_MOUSE_MOTION_ACK",
     .handle = spice_on_nothing},
};

template <size_t N>
const SpiceHandler* findIn(const SpiceHandler (&table)[N], const SpiceChannel* channel,
                           uint16_t type)
{
  for (const SpiceHandler& h : table)
  {
    if (h.type == type &&
        (h.when == SPICE_WHEN_ALWAYS || (h.when == SPICE_WHEN_AFTER_INIT) == channel->initDone))
    {
      return &h;
    }
  }
  return nullptr;
}

// The record of every type fits the reader's area.
constexpr bool recordsFit(const SpiceHandler* table, size_t count)
{
  for (size_t i = 0; i < count; ++i)
  {
    if (table[i].recordSize > SPICE_RECORD_MAX)
    {
      return false;
    }
  }
  return true;
}
static_assert(recordsFit(COMMON_HANDLERS, std::size(COMMON_HANDLERS)));
static_assert(recordsFit(MAIN_HANDLERS, std::size(MAIN_HANDLERS)));
static_assert(recordsFit(INPUTS_HANDLERS, std::size(INPUTS_HANDLERS)));

} // namespace

bool spice_on_common_read(SpiceChannel* channel, SpiceDataHeader* header, bool* handled)
{
  *handled = false;
  if (!spice_read(channel, header, sizeof(*header)))
  {
    LOG_ERROR_UNLESS_STOPPED("read failure");
    return false;
  }
  const SpiceHandler* handler = findIn(COMMON_HANDLERS, channel, header->type);
  if (handler == nullptr)
  {
    return true;
  }
  *handled = true;
  SpiceMessage message = {.channel = channel, .header = *header, .unread = 0};
  return spice_read_message(&message, handler);
}

bool spice_on_main_channel_read()
{
  SpiceChannel* channel = &spice.scMain;
  SpiceDataHeader header;
  bool handled;
  if (!spice_on_common_read(channel, &header, &handled))
  {
    LOG_ERROR_UNLESS_STOPPED("read failure");
    return false;
  }
  if (handled)
  {
    return true;
  }

  SpiceMessage message = {.channel = channel, .header = header, .unread = 0};
  const SpiceHandler* handler = findIn(MAIN_HANDLERS, channel, header.type);
  if (handler != nullptr)
  {
    if (!spice_read_message(&message, handler))
    {
      // A session whose start failed has nothing left worth keeping.
      if (!channel->initDone)
      {
        spice_disconnect();
      }
      return false;
    }
    return true;
  }
  if (!channel->initDone)
  {
    spice_disconnect();
    LOG_ERROR("expected main init message but got type %u", header.type);
    return false;
  }
  LOG_WARN("main channel unhandled message type %u", header.type);
  message.unread = header.size;
  return spice_drop_rest(&message);
}

bool spice_on_inputs_channel_read()
{
  SpiceChannel* channel = &spice.scInputs;
  SpiceDataHeader header;
  bool handled;
  if (!spice_on_common_read(channel, &header, &handled))
  {
    LOG_ERROR_UNLESS_STOPPED("read failure");
    return false;
  }
  if (handled)
  {
    return true;
  }

  SpiceMessage message = {.channel = channel, .header = header, .unread = 0};
  const SpiceHandler* handler = findIn(INPUTS_HANDLERS, channel, header.type);
  if (handler != nullptr)
  {
    return spice_read_message(&message, handler);
  }
  LOG_WARN("inputs channel unhandled message type %u", header.type);
  message.unread = header.size;
  return spice_drop_rest(&message);
}

// --- Input senders ---

bool spice_key_down(uint32_t code)
{
  // An extended key 0xE0nn goes as the bytes E0 nn.
  const SpiceMsgcKeyDown msg = {.code = code > 0xFF ? 0xE0u | ((code & 0xFFu) << 8) : code};
  const bool sent = writeInput(&spice.scInputs, SPICE_MSGC_INPUTS_KEY_DOWN, &msg, sizeof(msg));
  if (sent)
  {
    spice.keyHeld[keySlot(code)].store(true);
  }
  return sent;
}

bool spice_key_up(uint32_t code)
{
  // A release that cannot go out now goes out at the next link.
  const bool sent = sendKeyUp(&spice.scInputs, code, true);
  if (sent)
  {
    spice.keyHeld[keySlot(code)].store(false);
  }
  return sent;
}

bool spice_mouse_mode(bool server)
{
  const SpiceMsgcMainMouseModeRequest msg = {
      .mouse_mode =
          static_cast<uint16_t>(server ? SPICE_MOUSE_MODE_SERVER : SPICE_MOUSE_MODE_CLIENT)};
  return writeInput(&spice.scMain, SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST, &msg, sizeof(msg));
}

bool spice_mouse_motion(int32_t x, int32_t y)
{
  const SpiceMsgcMouseMotion msg = {
      .x = x, .y = y, .button_state = static_cast<uint16_t>(spice.mouse.buttonState)};
  return writeInput(&spice.scInputs, SPICE_MSGC_INPUTS_MOUSE_MOTION, &msg, sizeof(msg));
}

bool spice_mouse_position(uint32_t x, uint32_t y)
{
  const SpiceMsgcMousePosition msg = {.x = x,
                                      .y = y,
                                      .button_state =
                                          static_cast<uint16_t>(spice.mouse.buttonState),
                                      .display_id = 0};
  return writeInput(&spice.scInputs, SPICE_MSGC_INPUTS_MOUSE_POSITION, &msg, sizeof(msg));
}

namespace
{
// Mask bit of a SPICE button number; the wheel and anything unknown have none.
uint32_t spice_button_mask(uint32_t button)
{
  switch (button)
  {
  case SPICE_MOUSE_BUTTON_LEFT:
    return SPICE_MOUSE_BUTTON_MASK_LEFT;
  case SPICE_MOUSE_BUTTON_MIDDLE:
    return SPICE_MOUSE_BUTTON_MASK_MIDDLE;
  case SPICE_MOUSE_BUTTON_RIGHT:
    return SPICE_MOUSE_BUTTON_MASK_RIGHT;
  case SPICE_MOUSE_BUTTON_SIDE:
    return SPICE_MOUSE_BUTTON_MASK_SIDE;
  case SPICE_MOUSE_BUTTON_EXTRA:
    return SPICE_MOUSE_BUTTON_MASK_EXTRA;
  default:
    return 0;
  }
}
} // namespace

bool spice_mouse_press(uint32_t button)
{
  // The mask changes even when the message cannot go out, so it keeps
  // tracking what is held.
  spice.mouse.buttonState |= spice_button_mask(button);
  const SpiceMsgcMousePress msg = {.button = static_cast<uint8_t>(button),
                                   .button_state = static_cast<uint16_t>(spice.mouse.buttonState)};
  return writeInput(&spice.scInputs, SPICE_MSGC_INPUTS_MOUSE_PRESS, &msg, sizeof(msg));
}

bool spice_mouse_release(uint32_t button)
{
  spice.mouse.buttonState &= ~spice_button_mask(button);
  const SpiceMsgcMouseRelease msg = {.button = static_cast<uint8_t>(button),
                                     .button_state =
                                         static_cast<uint16_t>(spice.mouse.buttonState)};
  return writeInput(&spice.scInputs, SPICE_MSGC_INPUTS_MOUSE_RELEASE, &msg, sizeof(msg));
}
