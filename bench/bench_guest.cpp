// zorbin_bench_guest: the guest's side of the whole-viewer benchmark. Maps
// the shared region straight from its file (the ivshmem server's object in
// /dev/shm), writes one frame of the given type and size, and then numbers
// it anew as soon as the viewer has acknowledged the last number, so what is
// measured is the viewer's own pace, not a producer's:
//
//   zorbin_bench_guest FILE TYPE WxH FRAMES [GAP_MS]
//
// TYPE is argb, rgb, yuv420p, argb10 or xor. With GAP_MS, each number
// follows the last acknowledgement only after that many milliseconds, as
// from a guest that has gone quiet. Prints one line:
//   acked N in S s: F frames/s, ack latency us: median M p99 P max X
// The first frame (a new format: texture and window are rebuilt) is not
// counted; with FRAMES 0 it is only written, for a viewer yet to start.
// Exit status 1 when the region cannot be mapped or the viewer
// does not acknowledge within 5 s.

#include "ZORBINHeader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

struct Type
{
  const char* name;
  FrameType type;
  unsigned num, den; // bytes per pixel as a fraction
};

constexpr Type TYPES[] = {
    {"argb", FRAME_TYPE_ARGB, 4, 1},       {"rgb", FRAME_TYPE_RGB, 3, 1},
    {"yuv420p", FRAME_TYPE_YUV420P, 3, 2}, {"argb10", FRAME_TYPE_ARGB10, 4, 1},
    {"xor", FRAME_TYPE_XOR, 3, 1},
};

// Waits for clientFrame to show `n`; false after 5 s.
bool awaitAck(ZORBINHeader* h, uint64_t n)
{
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (header_load_client_frame(h) != n)
  {
    if (Clock::now() > until)
    {
      return false;
    }
    // The viewer polls every 100 us; looking ten times as often keeps the
    // error of the figure small.
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
  return true;
}

double percentile(std::vector<double> v, double p)
{
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()))];
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 5)
  {
    fprintf(stderr, "usage: %s FILE TYPE WxH FRAMES [GAP_MS]\n", argv[0]);
    return 2;
  }
  const Type* type = nullptr;
  for (const Type& t : TYPES)
  {
    type = strcmp(t.name, argv[2]) == 0 ? &t : type;
  }
  unsigned w = 0, hgt = 0;
  if (type == nullptr || sscanf(argv[3], "%ux%u", &w, &hgt) != 2)
  {
    fprintf(stderr, "bad type or size\n");
    return 2;
  }
  const int frames = atoi(argv[4]);
  const int gapMs = argc > 5 ? atoi(argv[5]) : 0;

  const int fd = open(argv[1], O_RDWR);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
  {
    perror(argv[1]);
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED)
  {
    perror("mmap");
    return 1;
  }
  auto* h = static_cast<ZORBINHeader*>(map);
  uint8_t* data = static_cast<uint8_t*>(map) + ZORBIN_HEADER_SIZE;
  const size_t len = static_cast<size_t>(w) * hgt * type->num / type->den;
  if (len > size - ZORBIN_HEADER_SIZE)
  {
    fprintf(stderr, "a frame of %zu bytes does not fit\n", len);
    return 1;
  }
  // No byte is zero, so a stray BLACK_RLE reading would be visible; ARGB10's
  // alpha bits are all set.
  for (size_t i = 0; i < len; ++i)
  {
    data[i] = static_cast<uint8_t>((i * 131 + 7) % 255 + 1);
  }

  uint64_t n = header_load_frames(h);
  memcpy(h->magic, ZORBIN_MAGIC, sizeof(ZORBIN_MAGIC));
  h->version = 1;
  h->frameType = type->type;
  h->compType = FRAME_COMP_NONE;
  h->width = w;
  h->height = hgt;
  h->stride = w;
  h->dataLen = static_cast<uint32_t>(len);
  header_store_frames(h, ++n);
  if (frames == 0)
  {
    return 0;
  }
  if (!awaitAck(h, n))
  {
    fprintf(stderr, "frame %lu was not acknowledged\n", static_cast<unsigned long>(n));
    return 1;
  }

  std::vector<double> latencyUs;
  const auto start = Clock::now();
  auto busy = Clock::duration::zero();
  for (int i = 0; i < frames; ++i)
  {
    if (gapMs > 0)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    const auto written = Clock::now();
    header_store_frames(h, ++n);
    if (!awaitAck(h, n))
    {
      fprintf(stderr, "frame %lu was not acknowledged\n", static_cast<unsigned long>(n));
      return 1;
    }
    const auto acked = Clock::now() - written;
    busy += acked;
    latencyUs.push_back(std::chrono::duration<double, std::micro>(acked).count());
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  // With gaps the rate counts the time the viewer had each frame only.
  const double rate = frames / (gapMs > 0 ? std::chrono::duration<double>(busy).count() : s);
  printf("acked %d in %.2f s: %.2f frames/s, ack latency us: median %.0f p99 %.0f max %.0f\n",
         frames, s, rate, percentile(latencyUs, 50), percentile(latencyUs, 99),
         percentile(latencyUs, 100));
  return 0;
}
