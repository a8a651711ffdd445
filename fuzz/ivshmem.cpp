// The ivshmem handshake fed items with and without descriptors: a UNIX
// socket, served by a thread of the target, sends the input's bytes in the
// pieces the input gives, each piece with the memfds the input attaches to
// it as SCM_RIGHTS, and ivshmem_connect runs against it as the viewer runs
// it.
//
// Input: pieces, each one header byte and then its bytes. The header's low
// five bits are the piece's length; bits 5 and 6 the number of descriptors
// in a first control message, bit 7 one more descriptor in a second control
// message (the kernel hands both over as one). Each descriptor then takes
// one byte: its memfd's size in units of 97 bytes (0 is an empty object).
//
// Besides the sanitizers' findings, the run fails when
//   - the process has more descriptors open afterwards than before: every
//     descriptor the server passes and the client does not keep is closed;
//   - the client maps anything but the memfd of the last piece that carried
//     exactly one descriptor and began within the third item (bytes 16 to
//     23; the kernel drops the descriptors of pieces the plain reads of the
//     first two items take), or a mapping that is not that whole object;
//   - such a piece exists, its object is not empty, version 0 came first and
//     24 bytes came in all, and yet the client does not attach.

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "io.h"
#include "ivshmem/ivshmem.h"

namespace
{

constexpr size_t MAX_PIECES = 16;
constexpr size_t SIZE_UNIT = 97;
// The third item, which carries the descriptor, spans these stream bytes.
constexpr size_t ITEM3_BEGIN = 16;
constexpr size_t ITEM3_END = 24;

struct Memfd
{
  size_t size;
  uint8_t tag; // every byte of the object
};

struct Piece
{
  std::vector<uint8_t> bytes;
  std::vector<Memfd> first;  // the first control message's descriptors
  std::vector<Memfd> second; // the second's
  size_t offset;             // of its first byte in the stream
};

std::string socketPath;
int listenFd = -1;

int makeMemfd(const Memfd& m)
{
  const int fd = memfd_create("zorbin-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(m.size)) != 0)
  {
    fuzzFail("memfd_create or ftruncate failed");
  }
  const std::vector<uint8_t> fill(m.size, m.tag);
  if (m.size > 0 && pwrite(fd, fill.data(), fill.size(), 0) != static_cast<ssize_t>(fill.size()))
  {
    fuzzFail("cannot fill a memfd");
  }
  return fd;
}

void appendRights(msghdr* msg, std::vector<uint8_t>* control, const std::vector<Memfd>& fds,
                  std::vector<int>* opened)
{
  if (fds.empty())
  {
    return;
  }
  const size_t at = control->size();
  control->resize(at + CMSG_SPACE(fds.size() * sizeof(int)));
  cmsghdr* cmsg = reinterpret_cast<cmsghdr*>(control->data() + at);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  for (size_t i = 0; i < fds.size(); ++i)
  {
    const int fd = makeMemfd(fds[i]);
    opened->push_back(fd);
    memcpy(CMSG_DATA(cmsg) + i * sizeof(int), &fd, sizeof(int));
  }
  msg->msg_controllen = control->size();
}

// Accepts the client and sends every piece; closing the connection ends
// the stream.
void serve(const std::vector<Piece>* pieces)
{
  const int conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0)
  {
    fuzzFail("accept failed");
  }
  for (const Piece& p : *pieces)
  {
    std::vector<int> opened;
    // Room for both control messages, aligned as cmsghdr wants.
    std::vector<uint8_t> control;
    control.reserve(2 * CMSG_SPACE(4 * sizeof(int)));
    iovec iov = {const_cast<uint8_t*>(p.bytes.data()), p.bytes.size()};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    appendRights(&msg, &control, p.first, &opened);
    appendRights(&msg, &control, p.second, &opened);
    msg.msg_control = control.empty() ? nullptr : control.data();
    // The client may have given up already; a piece that cannot go out ends
    // the stream.
    const ssize_t sent = sendmsg(conn, &msg, MSG_NOSIGNAL);
    for (const int fd : opened)
    {
      close(fd);
    }
    if (sent != static_cast<ssize_t>(p.bytes.size()))
    {
      break;
    }
  }
  close(conn);
}

std::vector<Piece> parse(const uint8_t* data, size_t size)
{
  std::vector<Piece> pieces;
  size_t at = 0;
  size_t offset = 0;
  uint8_t tag = 1;
  while (at < size && pieces.size() < MAX_PIECES)
  {
    const uint8_t head = data[at++];
    Piece p;
    p.offset = offset;
    const size_t firstCount = head >> 5 & 3;
    const size_t secondCount = head >> 7;
    for (size_t i = 0; i < firstCount + secondCount && at < size; ++i)
    {
      Memfd m = {data[at++] * SIZE_UNIT, tag++};
      (i < firstCount ? p.first : p.second).push_back(m);
    }
    const size_t len = std::min<size_t>(head & 31, size - at);
    p.bytes.assign(data + at, data + at + len);
    at += len;
    offset += len;
    pieces.push_back(std::move(p));
  }
  return pieces;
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
  char dir[] = "/tmp/zorbin-fuzz-ivshmem-XXXXXX";
  if (mkdtemp(dir) == nullptr)
  {
    fuzzFail("mkdtemp failed");
  }
  socketPath = std::string(dir) + "/socket";
  listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd, 4) != 0)
  {
    fuzzFail("no listener on the UNIX socket");
  }
  // The directory goes when the fuzzer ends; the socket is bound already.
  static const std::string dirPath = dir;
  atexit(
      []
      {
        unlink(socketPath.c_str());
        rmdir(dirPath.c_str());
      });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::vector<Piece> pieces = parse(data, size);

  // What a client that follows the protocol must end up with.
  std::vector<uint8_t> stream;
  const Memfd* expected = nullptr;
  for (const Piece& p : pieces)
  {
    stream.insert(stream.end(), p.bytes.begin(), p.bytes.end());
    const bool inItem3 = !p.bytes.empty() && p.offset >= ITEM3_BEGIN && p.offset < ITEM3_END;
    if (inItem3 && p.first.size() + p.second.size() == 1)
    {
      expected = p.first.empty() ? &p.second[0] : &p.first[0];
    }
  }
  int64_t version = -1;
  if (stream.size() >= sizeof(version))
  {
    memcpy(&version, stream.data(), sizeof(version));
  }
  const bool mustAttach =
      version == 0 && stream.size() >= ITEM3_END && expected != nullptr && expected->size > 0;

  const int fdsBefore = countOpenFds();
  std::thread peer(serve, &pieces);
  const bool attached = ivshmem_connect(socketPath.c_str());
  if (attached)
  {
    const uint8_t* map = static_cast<const uint8_t*>(ivshmem_get_map());
    const size_t mapSize = ivshmem_get_map_size();
    if (expected == nullptr || map == nullptr || mapSize != expected->size)
    {
      fuzzFail("the client mapped an object the protocol does not hand it");
    }
    for (size_t i = 0; i < mapSize; ++i)
    {
      if (map[i] != expected->tag)
      {
        fuzzFail("the mapping does not hold the object's bytes");
      }
    }
    ivshmem_close();
  }
  peer.join();
  if (mustAttach && !attached)
  {
    fuzzFail("a well-formed handshake did not attach");
  }
  if (countOpenFds() != fdsBefore)
  {
    fuzzFail("a run left a descriptor open");
  }
  return 0;
}
