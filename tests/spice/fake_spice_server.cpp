// The scripted SPICE server of fake_spice_server.h.
// Sections: the RSA key and the password's decryption; FakeConn, one
// accepted connection (exact reads and writes, framed messages);
// FakeSpiceServer, the listener and the link with its injected faults.

#include "fake_spice_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace
{
constexpr int kIoTimeoutMs = 5000;
// Larger than any message the client sends.
constexpr uint32_t kMaxClientBody = 1u << 20;

struct Keys
{
  EVP_PKEY* rsa = nullptr;          // the server's own key
  std::vector<uint8_t> rsaDer;      // its SubjectPublicKeyInfo
  std::vector<uint8_t> ecDer;       // a key of the wrong kind
  std::vector<uint8_t> smallRsaDer; // a key too short for OAEP
};

std::vector<uint8_t> publicDer(EVP_PKEY* key)
{
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  std::vector<uint8_t> out;
  if (len > 0)
  {
    out.assign(der, der + len);
  }
  OPENSSL_free(der);
  return out;
}

// Generated once per process: RSA key generation is the slow part.
const Keys& keys()
{
  static Keys k;
  static std::once_flag once;
  std::call_once(once,
                 []
                 {
                   k.rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
                   k.rsaDer = publicDer(k.rsa);
                   EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
                   k.ecDer = publicDer(ec);
                   EVP_PKEY_free(ec);
                   EVP_PKEY* small =
                       EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512));
                   k.smallRsaDer = publicDer(small);
                   EVP_PKEY_free(small);
                 });
  return k;
}

bool decrypt(const std::vector<uint8_t>& in, std::vector<uint8_t>* out)
{
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys().rsa, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
  size_t len = in.size();
  out->assign(len, 0);
  ok = ok && EVP_PKEY_decrypt(ctx, out->data(), &len, in.data(), in.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  out->resize(ok ? len : 0);
  return ok;
}

bool waitReadable(int fd, int ms)
{
  pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
  int rc;
  do
  {
    rc = poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}
} // namespace

// --- FakeConn ---

FakeConn::~FakeConn()
{
  close();
}

void FakeConn::adopt(int fd)
{
  close();
  fd_ = fd;
  serial_ = 0;
  // Without it the link reply, written after the header, would wait for the
  // client's delayed ACK.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval tv = {.tv_sec = kIoTimeoutMs / 1000, .tv_usec = 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void FakeConn::close(bool reset)
{
  if (fd_ < 0)
  {
    return;
  }
  if (reset)
  {
    linger l = {.l_onoff = 1, .l_linger = 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  ::close(fd_);
  fd_ = -1;
}

bool FakeConn::readExact(void* buffer, size_t size)
{
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < size)
  {
    const ssize_t n = recv(fd_, p + got, size - got, 0);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n <= 0)
    {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool FakeConn::writeAll(const void* buffer, size_t size)
{
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  size_t sent = 0;
  while (sent < size)
  {
    const ssize_t n = send(fd_, p + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n <= 0)
    {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool FakeConn::waitForClose(size_t* received, int ms)
{
  uint8_t scratch[4096];
  size_t total = 0;
  for (;;)
  {
    if (!waitReadable(fd_, ms))
    {
      return false;
    }
    const ssize_t n = recv(fd_, scratch, sizeof(scratch), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET))
    {
      if (received != nullptr)
      {
        *received = total;
      }
      return true;
    }
    if (n < 0 && errno != EINTR)
    {
      return false;
    }
    if (n > 0)
    {
      total += static_cast<size_t>(n);
    }
  }
}

bool FakeConn::quiet(int ms)
{
  return !waitReadable(fd_, ms);
}

bool FakeConn::sendMsg(uint16_t type, const std::vector<uint8_t>& body, int64_t headerSize)
{
  const SpiceDataHeader header = {
      .serial = serial_++,
      .type = type,
      .size =
          static_cast<uint32_t>(headerSize >= 0 ? headerSize : static_cast<int64_t>(body.size())),
      .sub_list = 0};
  return writeAll(&header, sizeof(header)) && writeAll(body.data(), body.size());
}

bool FakeConn::recvMsg(Msg* msg)
{
  SpiceDataHeader header;
  if (!readExact(&header, sizeof(header)) || header.size > kMaxClientBody)
  {
    return false;
  }
  msg->serial = header.serial;
  msg->type = header.type;
  msg->subList = header.sub_list;
  msg->body.assign(header.size, 0);
  return readExact(msg->body.data(), msg->body.size());
}

// --- FakeSpiceServer ---

FakeSpiceServer::FakeSpiceServer(bool ipv6)
{
  keys();
  if (ipv6)
  {
    listenFd_ = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  }
  else
  {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  listen(listenFd_, 8);
}

FakeSpiceServer::~FakeSpiceServer()
{
  stopListening();
}

void FakeSpiceServer::stopListening()
{
  if (listenFd_ >= 0)
  {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

size_t FakeSpiceServer::keySize()
{
  return static_cast<size_t>(EVP_PKEY_get_size(keys().rsa));
}

bool FakeSpiceServer::accept(FakeConn* conn, int ms)
{
  if (listenFd_ < 0 || !waitReadable(listenFd_, ms))
  {
    return false;
  }
  const int fd = ::accept(listenFd_, nullptr, nullptr);
  if (fd < 0)
  {
    return false;
  }
  conn->adopt(fd);
  return true;
}

bool FakeSpiceServer::link(FakeConn& conn, LinkSeen* seen, const LinkScript& script)
{
  using Cut = LinkScript::Cut;
  if (!conn.readExact(&seen->header, sizeof(seen->header)) ||
      !conn.readExact(&seen->mess, sizeof(seen->mess)))
  {
    return false;
  }
  if (script.cut == Cut::AtOnce)
  {
    conn.close();
    return true;
  }

  const size_t capsBytes = 4 * (script.commonCaps.size() + script.channelCaps.size());
  const SpiceLinkHeader header = {
      .magic = script.magic,
      .major_version = script.major,
      .minor_version = script.minor,
      .size = static_cast<uint32_t>(script.size >= 0 ? script.size
                                                     : static_cast<int64_t>(178 + capsBytes))};
  if (script.cut == Cut::InHeader)
  {
    conn.writeAll(&header, 10);
    conn.close();
    return true;
  }
  if (!conn.writeAll(&header, sizeof(header)))
  {
    return false;
  }

  SpiceLinkReply reply = {};
  reply.error = script.error;
  const Keys& k = keys();
  switch (script.key)
  {
  case LinkScript::Key::Good:
    memcpy(reply.pub_key, k.rsaDer.data(), std::min(k.rsaDer.size(), sizeof(reply.pub_key)));
    break;
  case LinkScript::Key::Garbage:
    memset(reply.pub_key, 0x5A, sizeof(reply.pub_key));
    break;
  case LinkScript::Key::NotRsa:
    memcpy(reply.pub_key, k.ecDer.data(), std::min(k.ecDer.size(), sizeof(reply.pub_key)));
    break;
  case LinkScript::Key::TooSmall:
    memcpy(reply.pub_key, k.smallRsaDer.data(),
           std::min(k.smallRsaDer.size(), sizeof(reply.pub_key)));
    break;
  }
  reply.num_common_caps = static_cast<uint32_t>(script.commonCaps.size());
  reply.num_channel_caps = static_cast<uint32_t>(script.channelCaps.size());
  reply.caps_offset = sizeof(SpiceLinkReply);
  if (script.cut == Cut::InReply)
  {
    conn.writeAll(&reply, 100);
    conn.close();
    return true;
  }
  if (!conn.writeAll(&reply, sizeof(reply)))
  {
    return false;
  }
  if (script.cut == Cut::InCaps || script.cut == Cut::ResetInCaps)
  {
    conn.close(script.cut == Cut::ResetInCaps);
    return true;
  }
  // Written apart from the reply, as a real server does.
  for (const std::vector<uint32_t>* caps : {&script.commonCaps, &script.channelCaps})
  {
    if (!caps->empty() && !conn.writeAll(caps->data(), caps->size() * 4))
    {
      return false;
    }
  }
  // A client that gave up at the reply sends no password; its close is what
  // the test looks for.
  if (script.error != SPICE_LINK_ERR_OK || script.key != LinkScript::Key::Good)
  {
    return true;
  }

  std::vector<uint8_t> encrypted(keySize());
  if (!conn.readExact(encrypted.data(), encrypted.size()))
  {
    return false;
  }
  seen->encryptedSize = encrypted.size();
  seen->decrypted = decrypt(encrypted, &seen->password);
  if (script.cut == Cut::BeforeResult)
  {
    conn.close();
    return true;
  }
  return conn.writeAll(&script.result, sizeof(script.result));
}

uint16_t closedPort(bool ipv6)
{
  FakeSpiceServer server(ipv6);
  const uint16_t port = server.port();
  server.stopListening();
  return port;
}
