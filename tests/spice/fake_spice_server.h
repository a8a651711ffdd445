#pragma once
// A scripted SPICE server for the client's tests: a real TCP listener on
// 127.0.0.1 (or ::1) with an RSA key of its own, which plays the server side of the
// link (with a fault injected at any step) and then lets a test exchange
// framed messages byte for byte. It exists for what a real server never
// sends; every socket has a timeout, so a client that misbehaves makes a
// test fail instead of hang.

#include <cstdint>
#include <string>
#include <vector>

#include <spice/protocol.h>

// One accepted connection, server side. Closed by its destructor.
class FakeConn
{
public:
  FakeConn() = default;
  ~FakeConn();
  FakeConn(const FakeConn&) = delete;
  FakeConn& operator=(const FakeConn&) = delete;

  int fd() const { return fd_; }
  void adopt(int fd);
  // Closes the connection; `reset` sends an RST instead of a FIN.
  void close(bool reset = false);

  // All `size` bytes within the timeout, or false.
  bool readExact(void* buffer, size_t size);
  bool writeAll(const void* buffer, size_t size);
  bool writeAll(const std::vector<uint8_t>& bytes) { return writeAll(bytes.data(), bytes.size()); }
  // True when the peer closes (end of stream) within `ms`; `received` counts
  // what it sent before.
  bool waitForClose(size_t* received = nullptr, int ms = 5000);
  // True when no byte arrives within `ms`.
  bool quiet(int ms = 100);

  // Sends a data header and `body`; the header's size is body.size() unless
  // `headerSize` overrides it.
  bool sendMsg(uint16_t type, const std::vector<uint8_t>& body, int64_t headerSize = -1);
  template <typename T>
  bool sendMsg(uint16_t type, const T& body)
  {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&body);
    return sendMsg(type, std::vector<uint8_t>(p, p + sizeof(T)));
  }

  struct Msg
  {
    uint64_t serial = 0;
    uint16_t type = 0;
    uint32_t subList = 0;
    std::vector<uint8_t> body;
  };
  // One framed message from the client; false on timeout, end of stream or
  // a size beyond anything the client sends.
  bool recvMsg(Msg* msg);

private:
  int fd_ = -1;
  uint64_t serial_ = 0;
};

// How the server side of one link behaves. The defaults make a link that
// succeeds.
struct LinkScript
{
  enum class Key
  {
    Good,     // the server's 1024-bit RSA key
    Garbage,  // bytes that are no DER key at all
    NotRsa,   // a valid EC P-256 SubjectPublicKeyInfo
    TooSmall, // a 512-bit RSA key: OAEP with SHA-1 takes at most 22 bytes
  };
  // Where the server stops by closing the connection.
  enum class Cut
  {
    None,
    AtOnce,       // after reading the client's link header and message
    InHeader,     // after 10 of the 16 link header bytes
    InReply,      // after the header and 100 of the 178 reply bytes
    InCaps,       // after the reply, before the capability words it announced
    ResetInCaps,  // the same, but with an RST
    BeforeResult, // after reading the encrypted password
  };

  uint32_t magic = SPICE_MAGIC;
  uint32_t major = SPICE_VERSION_MAJOR;
  uint32_t minor = SPICE_VERSION_MINOR;
  int64_t size = -1; // -1: 178 + the capability words
  uint32_t error = SPICE_LINK_ERR_OK;
  Key key = Key::Good;
  std::vector<uint32_t> commonCaps;
  std::vector<uint32_t> channelCaps;
  uint32_t result = SPICE_LINK_ERR_OK;
  Cut cut = Cut::None;
};

// What the server saw of one link.
struct LinkSeen
{
  SpiceLinkHeader header = {};
  SpiceLinkMess mess = {};
  size_t encryptedSize = 0;      // bytes of encrypted password taken
  std::vector<uint8_t> password; // decrypted
  bool decrypted = false;
};

class FakeSpiceServer
{
public:
  // Listens on an ephemeral port of 127.0.0.1, or of ::1 only.
  explicit FakeSpiceServer(bool ipv6 = false);
  ~FakeSpiceServer();
  FakeSpiceServer(const FakeSpiceServer&) = delete;
  FakeSpiceServer& operator=(const FakeSpiceServer&) = delete;

  uint16_t port() const { return port_; }
  // Stops listening: connects are then refused.
  void stopListening();

  // Accepts one connection within `ms`.
  bool accept(FakeConn* conn, int ms = 5000);
  // Plays the server side of a link. True when the script ran to its end
  // (for a failing script: up to its fault), filling `seen`.
  bool link(FakeConn& conn, LinkSeen* seen, const LinkScript& script = {});

  // The server's key size in bytes (128).
  static size_t keySize();

private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 (or ::1) where nothing listens.
uint16_t closedPort(bool ipv6 = false);
