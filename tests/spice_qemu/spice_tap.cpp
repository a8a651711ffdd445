// The relay of spice_tap.h.
// Sections: byte helpers; the listener and its stop (start, stop,
// acceptLoop); relay, which pumps one connection both ways; feed, which
// parses what went by into links and messages; the recorded results.

#include "spice_tap.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace
{
enum Stage
{
  STAGE_LINK_HEADER,
  STAGE_LINK_BODY, // the client's link message or the server's reply
  STAGE_PASSWORD,  // client only
  STAGE_RESULT,    // server only
  STAGE_DATA_HEADER,
  STAGE_BODY,
  STAGE_BROKEN,
};

constexpr size_t LINK_HEADER_SIZE = 16;
constexpr size_t LINK_REPLY_SIZE = 178;
constexpr size_t DATA_HEADER_SIZE = 18;
constexpr size_t HEAD_KEPT = 64;
constexpr uint32_t LINK_MAGIC = 0x51444552;

uint32_t le32(const uint8_t* p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t le64(const uint8_t* p)
{
  return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}

int keyBytesOf(const uint8_t* der, size_t size)
{
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(size));
  if (key == nullptr)
  {
    return 0;
  }
  int bytes = EVP_PKEY_get_size(key);
  EVP_PKEY_free(key);
  return bytes;
}

bool sendAll(int fd, const uint8_t* data, size_t n)
{
  while (n > 0)
  {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR)
    {
      continue;
    }
    if (w <= 0)
    {
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
} // namespace

struct SpiceTap::Stream
{
  int connection = 0;
  bool fromServer = false;
  Stage stage = STAGE_LINK_HEADER;
  size_t need = LINK_HEADER_SIZE;
  std::vector<uint8_t> fixed;
  uint64_t bodyLeft = 0;
  TapMessage current{};
};

bool SpiceTap::start(uint16_t serverPort, std::string* error)
{
  serverPort_ = serverPort;
  started_ = std::chrono::steady_clock::now();
  if (pipe(wakePipe_) != 0)
  {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd_, 4) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
  {
    *error = std::string("listen: ") + strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread(&SpiceTap::acceptLoop, this);
  return true;
}

double SpiceTap::msSinceStart() const
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_)
      .count();
}

void SpiceTap::wake()
{
  if (wakePipe_[1] >= 0)
  {
    char c = 0;
    ssize_t ignored = write(wakePipe_[1], &c, 1);
    (void)ignored;
  }
}

void SpiceTap::stop()
{
  wake();
  if (acceptThread_.joinable())
  {
    acceptThread_.join();
  }
  for (std::thread& t : relays_)
  {
    t.join();
  }
  relays_.clear();
  for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]})
  {
    if (*fd >= 0)
    {
      close(*fd);
      *fd = -1;
    }
  }
}

void SpiceTap::acceptLoop()
{
  int connection = 0;
  for (;;)
  {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0)
    {
      if (errno == EINTR)
      {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0)
    {
      return;
    }
    int client = accept(listenFd_, nullptr, nullptr);
    if (client < 0)
    {
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      TapLink link{};
      link.connection = connection;
      link.linkResult = -1;
      link.acceptedMs = msSinceStart();
      links_.push_back(link);
    }
    relays_.emplace_back(&SpiceTap::relay, this, connection, client);
    ++connection;
  }
}

void SpiceTap::relay(int connection, int client)
{
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(serverPort_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
  {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.push_back("connection " + std::to_string(connection) + ": cannot reach the server");
    close(client);
    if (server >= 0)
    {
      close(server);
    }
    return;
  }
  // Both ends see the other's segments as soon as they are sent, as they
  // would without the relay.
  int one = 1;
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  Stream fromClient;
  fromClient.connection = connection;
  Stream fromServer;
  fromServer.connection = connection;
  fromServer.fromServer = true;
  std::vector<uint8_t> buffer(65536);
  bool open = true;
  while (open)
  {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0)
    {
      if (errno == EINTR)
      {
        continue;
      }
      break;
    }
    if (fds[2].revents != 0)
    {
      break;
    }
    for (int side = 0; side < 2 && open; ++side)
    {
      if (fds[side].revents == 0)
      {
        continue;
      }
      int from = side == 0 ? client : server;
      int to = side == 0 ? server : client;
      Stream* stream = side == 0 ? &fromClient : &fromServer;
      ssize_t n = read(from, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR)
      {
        continue;
      }
      if (n <= 0)
      {
        bool midMessage = stream->stage == STAGE_BODY || !stream->fixed.empty();
        if (midMessage)
        {
          std::lock_guard<std::mutex> guard(lock_);
          faults_.push_back("connection " + std::to_string(connection) + ": " +
                            (side == 0 ? "client" : "server") + " stream ended inside a message");
        }
        open = false;
        break;
      }
      // Recorded before it is passed on, so that whatever one side has seen
      // is already in the record when a test looks.
      feed(stream, buffer.data(), static_cast<size_t>(n));
      if (!sendAll(to, buffer.data(), static_cast<size_t>(n)))
      {
        open = false;
        break;
      }
    }
  }
  close(client);
  close(server);
}

void SpiceTap::feed(Stream* s, const uint8_t* data, size_t n)
{
  auto fault = [&](const std::string& why)
  {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.push_back("connection " + std::to_string(s->connection) + " " +
                      (s->fromServer ? "server" : "client") + ": " + why);
    s->stage = STAGE_BROKEN;
  };
  while (n > 0 && s->stage != STAGE_BROKEN)
  {
    if (s->stage == STAGE_BODY)
    {
      size_t take = static_cast<size_t>(std::min<uint64_t>(s->bodyLeft, n));
      size_t keep = std::min(take, HEAD_KEPT - std::min(HEAD_KEPT, s->current.head.size()));
      s->current.head.insert(s->current.head.end(), data, data + keep);
      s->bodyLeft -= take;
      data += take;
      n -= take;
      if (s->bodyLeft == 0)
      {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back(s->current);
        s->stage = STAGE_DATA_HEADER;
        s->need = DATA_HEADER_SIZE;
      }
      continue;
    }
    if (s->stage == STAGE_PASSWORD && s->need == 0)
    {
      // The client encrypts with the server's key, whose reply the relay has
      // already parsed by the time the client can answer it.
      std::lock_guard<std::mutex> guard(lock_);
      s->need = static_cast<size_t>(links_[s->connection].keyBytes);
    }
    if (s->need == 0)
    {
      fault("password sent before a usable server key");
      break;
    }
    size_t take = std::min(s->need - s->fixed.size(), n);
    s->fixed.insert(s->fixed.end(), data, data + take);
    data += take;
    n -= take;
    if (s->fixed.size() < s->need)
    {
      continue;
    }
    const uint8_t* f = s->fixed.data();
    std::unique_lock<std::mutex> guard(lock_);
    TapLink& link = links_[s->connection];
    switch (s->stage)
    {
    case STAGE_LINK_HEADER:
    {
      uint32_t size = le32(f + 12);
      guard.unlock();
      if (le32(f) != LINK_MAGIC || size > 65536 || (s->fromServer && size < LINK_REPLY_SIZE) ||
          (!s->fromServer && size < 18))
      {
        fault("bad link header");
        break;
      }
      guard.lock();
      if (s->fromServer)
      {
        link.serverMinor = le32(f + 8);
        link.serverSize = size;
      }
      s->stage = STAGE_LINK_BODY;
      s->need = size;
      break;
    }
    case STAGE_LINK_BODY:
      if (s->fromServer)
      {
        link.linkError = le32(f);
        link.keyBytes = keyBytesOf(f + 4, 162);
        s->stage = STAGE_RESULT;
        s->need = 4;
      }
      else
      {
        link.connectionId = le32(f);
        link.channelType = f[4];
        link.commonCaps = le32(f + 6);
        link.channelCaps = le32(f + 10);
        s->stage = STAGE_PASSWORD;
        s->need = 0;
      }
      break;
    case STAGE_PASSWORD:
      link.passwordBytes = static_cast<uint32_t>(s->need);
      s->stage = STAGE_DATA_HEADER;
      s->need = DATA_HEADER_SIZE;
      break;
    case STAGE_RESULT:
      link.linkResult = le32(f);
      s->stage = STAGE_DATA_HEADER;
      s->need = DATA_HEADER_SIZE;
      break;
    case STAGE_DATA_HEADER:
    {
      TapMessage m{};
      m.connection = s->connection;
      m.fromServer = s->fromServer;
      m.atMs = msSinceStart();
      m.serial = le64(f);
      m.type = static_cast<uint16_t>(f[8] | f[9] << 8);
      m.size = le32(f + 10);
      if (m.size == 0)
      {
        messages_.push_back(m);
      }
      else
      {
        s->current = m;
        s->bodyLeft = m.size;
        s->stage = STAGE_BODY;
      }
      s->need = DATA_HEADER_SIZE;
      break;
    }
    case STAGE_BODY:
    case STAGE_BROKEN:
      break;
    }
    s->fixed.clear();
  }
}

std::vector<TapLink> SpiceTap::links()
{
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<TapLink>(links_.begin(), links_.end());
}

std::vector<TapMessage> SpiceTap::messages()
{
  std::lock_guard<std::mutex> guard(lock_);
  return messages_;
}

std::vector<std::string> SpiceTap::faults()
{
  std::lock_guard<std::mutex> guard(lock_);
  return faults_;
}
