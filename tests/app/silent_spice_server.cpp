// A SPICE server for the end-to-end tests that goes silent at a chosen
// point. Listens on 127.0.0.1:5900, the viewer's fixed endpoint, and ends
// on SIGINT/SIGTERM. Usage: silent_spice_server [MODE]
//   linked  (default) links every channel, then never says a word: no
//           SPICE_MSG_MAIN_INIT ever comes, so a viewer stays in its
//           readiness wait. Prints "linked channel N" for every link.
//   mute    accepts every connection and never reads or answers: the link
//           waits for a reply that never comes. Prints "accepted".
//   serve   a session that comes up (MAIN_INIT, the inputs link, INPUTS_INIT)
//           and then stays silent, reading nothing. Prints "linked channel
//           N" and, once both channels are up, "served".
//   stall   as serve, then, half a second after the inputs link, 10 of the
//           18 bytes of a message header on the main channel and nothing
//           more: the reader stalls in the middle of a message. Prints
//           "stalled at MS", the wall-clock milliseconds of those bytes.
//   squat   what another user who took the port first would do: links
//           every channel with a key of its own and prints what it learnt,
//           "accepted", then "password: TEXT" (decrypted) or "no link after
//           N bytes from the client".
// A second argument unix:PATH listens on that UNIX socket instead.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <spice/protocol.h>

#include "spice/messages.h"

namespace
{

volatile sig_atomic_t stopping = 0;

void onSignal(int)
{
  stopping = 1;
}

// Bytes read from the current client, for the squatter's report.
size_t bytesFromClient = 0;

bool readAll(int fd, void* buffer, size_t size)
{
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (size > 0)
  {
    ssize_t n = read(fd, p, size);
    if (n <= 0)
    {
      return false;
    }
    bytesFromClient += static_cast<size_t>(n);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* buffer, size_t size)
{
  return send(fd, buffer, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// The server side of one link; the channel type on success, -1 otherwise.
// `encrypted` (may be null) receives the client's encrypted password.
int link(int fd, const std::vector<uint8_t>& pubKey, size_t keySize,
         std::vector<uint8_t>* encrypted = nullptr)
{
  SpiceLinkHeader header;
  if (!readAll(fd, &header, sizeof(header)) || header.magic != SPICE_MAGIC ||
      header.size < sizeof(SpiceLinkMess) || header.size > 4096)
  {
    return -1;
  }
  std::vector<uint8_t> mess(header.size);
  if (!readAll(fd, mess.data(), mess.size()))
  {
    return -1;
  }
  SpiceLinkMess linkMess;
  memcpy(&linkMess, mess.data(), sizeof(linkMess));

  SpiceLinkHeader replyHeader = {SPICE_MAGIC, SPICE_VERSION_MAJOR, SPICE_VERSION_MINOR,
                                 sizeof(SpiceLinkReply)};
  SpiceLinkReply reply = {};
  reply.error = SPICE_LINK_ERR_OK;
  memcpy(reply.pub_key, pubKey.data(), sizeof(reply.pub_key));
  reply.caps_offset = sizeof(SpiceLinkReply);
  std::vector<uint8_t> password(keySize);
  uint32_t result = SPICE_LINK_ERR_OK;
  if (!writeAll(fd, &replyHeader, sizeof(replyHeader)) || !writeAll(fd, &reply, sizeof(reply)) ||
      !readAll(fd, password.data(), password.size()) || !writeAll(fd, &result, sizeof(result)))
  {
    return -1;
  }
  if (encrypted != nullptr)
  {
    *encrypted = password;
  }
  return linkMess.channel_type;
}

// One framed message from the server: data header, then the body.
bool sendMsg(int fd, uint16_t type, const void* body, uint32_t size)
{
  const SpiceDataHeader header = {.serial = 1, .type = type, .size = size, .sub_list = 0};
  return writeAll(fd, &header, sizeof(header)) && writeAll(fd, body, size);
}

} // namespace

int main(int argc, char** argv)
{
  const std::string mode = argc > 1 ? argv[1] : "linked";
  // "tablet" serves as "serve" does, as a server whose guest has an
  // absolute pointer: the client mode offered and in force.
  if (mode != "linked" && mode != "mute" && mode != "serve" && mode != "stall" &&
      mode != "tablet" && mode != "squat")
  {
    fprintf(stderr,
            "usage: silent_spice_server [linked|mute|serve|stall|tablet|squat] [unix:PATH]\n");
    return 2;
  }
  const std::string where = argc > 2 ? argv[2] : "";
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);

  EVP_PKEY* key = EVP_RSA_gen(1024);
  int derSize = key != nullptr ? i2d_PUBKEY(key, nullptr) : 0;
  if (derSize != SPICE_TICKET_PUBKEY_BYTES)
  {
    fprintf(stderr, "silent_spice_server: no 1024-bit RSA key\n");
    return 1;
  }
  std::vector<uint8_t> pubKey(static_cast<size_t>(derSize));
  uint8_t* out = pubKey.data();
  i2d_PUBKEY(key, &out);
  size_t keySize = static_cast<size_t>(EVP_PKEY_get_size(key));

  int listener = -1;
  if (where.rfind("unix:", 0) == 0)
  {
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", where.c_str() + 5);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 8) != 0)
    {
      perror("silent_spice_server: listen on the UNIX socket");
      return 1;
    }
  }
  else
  {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5900);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 8) != 0)
    {
      perror("silent_spice_server: listen on 127.0.0.1:5900");
      return 1;
    }
  }
  printf("listening\n");
  fflush(stdout);

  std::vector<int> linked; // kept open, and silent, until the end
  int mainFd = -1;
  while (!stopping)
  {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
    {
      continue;
    }
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
    {
      continue;
    }
    if (mode == "mute")
    {
      printf("accepted\n");
      fflush(stdout);
      linked.push_back(fd);
      continue;
    }
    if (mode == "squat")
    {
      printf("accepted\n");
      fflush(stdout);
      bytesFromClient = 0;
      std::vector<uint8_t> encrypted;
      if (link(fd, pubKey, keySize, &encrypted) < 0)
      {
        printf("no link after %zu bytes from the client\n", bytesFromClient);
        fflush(stdout);
        close(fd);
        continue;
      }
      // The key is this process's own, so the password is its to read.
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
      std::vector<uint8_t> plain(keySize);
      size_t plainSize = plain.size();
      if (ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
          EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
          EVP_PKEY_decrypt(ctx, plain.data(), &plainSize, encrypted.data(), encrypted.size()) > 0)
      {
        printf("password: %.*s\n", static_cast<int>(plainSize), plain.data());
      }
      fflush(stdout);
      EVP_PKEY_CTX_free(ctx);
      linked.push_back(fd);
      continue;
    }
    int type = link(fd, pubKey, keySize);
    if (type < 0)
    {
      close(fd);
      continue;
    }
    printf("linked channel %d\n", type);
    fflush(stdout);
    linked.push_back(fd);
    if (mode == "linked")
    {
      continue;
    }
    if (type == SPICE_CHANNEL_MAIN)
    {
      // As QEMU's server without a tablet in the guest: the server mode
      // only, so the viewer captures the pointer. What it asks for on this
      // channel is never read.
      SpiceMsgMainInit init = {};
      init.session_id = 0x5E55;
      init.supported_mouse_modes = SPICE_MOUSE_MODE_SERVER;
      init.current_mouse_mode = SPICE_MOUSE_MODE_SERVER;
      if (mode == "tablet")
      {
        init.supported_mouse_modes |= SPICE_MOUSE_MODE_CLIENT;
        init.current_mouse_mode = SPICE_MOUSE_MODE_CLIENT;
      }
      mainFd = fd;
      sendMsg(fd, SPICE_MSG_MAIN_INIT, &init, sizeof(init));
      continue;
    }
    const SpiceMsgInputsInit inputsInit = {.modifiers = 0};
    sendMsg(fd, SPICE_MSG_INPUTS_INIT, &inputsInit, sizeof(inputsInit));
    printf("served\n");
    fflush(stdout);
    if (mode == "stall" && mainFd >= 0)
    {
      // Late enough that the pump thread, not the readiness wait, reads it.
      const timespec half = {0, 500000000};
      nanosleep(&half, nullptr);
      const uint8_t part[10] = {1};
      writeAll(mainFd, part, sizeof(part));
      // A test that polls for this line sees it late on a busy machine, so
      // it times the viewer's bound from here, not from its own look.
      timespec now = {};
      clock_gettime(CLOCK_REALTIME, &now);
      printf("stalled at %lld\n",
             static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
      fflush(stdout);
    }
  }
  for (int fd : linked)
  {
    close(fd);
  }
  close(listener);
  EVP_PKEY_free(key);
  return 0;
}
