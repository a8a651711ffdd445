// zorbin_bench_guest: the guest's side of the whole-viewer benchmark. Maps
// the shared region straight from its file (the ivshmem server's object in
// /dev/shm), writes one frame of the given type and size, and then numbers
// it anew as soon as the viewer has acknowledged the last number, so what is
// measured is the viewer's own pace, not a producer's:
//
//   zorbin_bench_guest [--move] [--rle full|band] FILE TYPE WxH FRAMES [GAP_MS]
//   zorbin_bench_guest --memcpy WxH COUNT
//
// TYPE is argb, rgb, yuv420p, argb10 or xor. With GAP_MS, each number
// follows the last acknowledgement only after that many milliseconds, as
// from a guest that has gone quiet. With --move each frame is new content:
// before it is numbered (outside the measured time) the next of a pool of
// 128 MiB of distinct frames is copied into the region, so the viewer reads
// memory its caches do not hold, as from a guest whose picture moves. With
// --rle the frames are BLACK_RLE streams (argb, rgb, xor): "full" is every
// pixel a literal, "band" changes rows 500 to 502 only (a typed character)
// and skips the rest with runs; band frames alternate between two contents.
// Prints one line:
//   acked N in S s: F frames/s, ack latency us: median M p99 P max X
// --memcpy measures the ceiling beside it: one cold memcpy of a WxH ARGB
// frame on one thread, from the same kind of pool into a buffer of the
// frame's size, COUNT times; prints
//   memcpy us: median M p99 P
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

constexpr size_t POOL_BYTES = size_t{128} << 20;

// `count` frames of `len` bytes (0: at least two, as many as fill
// POOL_BYTES), each of another content and none with a zero byte.
std::vector<std::vector<uint8_t>> makePool(size_t len, size_t count = 0)
{
  std::vector<std::vector<uint8_t>> pool(
      count > 0 ? count : std::max<size_t>(2, POOL_BYTES / std::max<size_t>(len, 1)));
  for (size_t f = 0; f < pool.size(); ++f)
  {
    pool[f].resize(len);
    for (size_t i = 0; i < len; ++i)
    {
      pool[f][i] = static_cast<uint8_t>((i * 131 + 7 + f * 17) % 255 + 1);
    }
  }
  return pool;
}

// One cold memcpy of a frame on one thread: the floor of any copy path.
int coldMemcpy(unsigned w, unsigned h, int count)
{
  const size_t len = static_cast<size_t>(w) * h * 4;
  std::vector<std::vector<uint8_t>> pool = makePool(len);
  std::vector<uint8_t> dst(len, 1);
  std::vector<double> us;
  for (int i = 0; i < count; ++i)
  {
    const auto t0 = Clock::now();
    memcpy(dst.data(), pool[static_cast<size_t>(i) % pool.size()].data(), len);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  printf("memcpy us: median %.0f p99 %.0f\n", percentile(us, 50), percentile(us, 99));
  return 0;
}

void putRun(std::vector<uint8_t>* out, size_t pixels)
{
  while (pixels > 0)
  {
    const size_t run = std::min<size_t>(pixels, 65535);
    out->insert(out->end(), {0, 0, 0, static_cast<uint8_t>(run), static_cast<uint8_t>(run >> 8)});
    pixels -= run;
  }
}

// BLACK_RLE streams of a frame of `len` decoded bytes: every 3-byte pixel a
// literal taken from `content` (no zero bytes), or only those of rows
// 500 to 502 (`rowBytes` long) with runs before and after.
std::vector<uint8_t> rleStream(const std::vector<uint8_t>& content, size_t len, size_t rowBytes,
                               bool band)
{
  const size_t pixels = len / 3;
  if (!band)
  {
    return std::vector<uint8_t>(content.begin(), content.begin() + static_cast<long>(pixels * 3));
  }
  const size_t first = 500 * rowBytes / 3;
  const size_t end = std::min(pixels, 503 * rowBytes / 3);
  std::vector<uint8_t> out;
  putRun(&out, first);
  out.insert(out.end(), content.begin() + static_cast<long>(first * 3),
             content.begin() + static_cast<long>(end * 3));
  putRun(&out, pixels - end);
  return out;
}

} // namespace

int main(int argc, char** argv)
{
  const char* usage = "usage: %s [--move] [--rle full|band] FILE TYPE WxH FRAMES [GAP_MS]\n"
                      "       %s --memcpy WxH COUNT\n";
  if (argc == 4 && strcmp(argv[1], "--memcpy") == 0)
  {
    unsigned mw = 0, mh = 0;
    if (sscanf(argv[2], "%ux%u", &mw, &mh) != 2)
    {
      fprintf(stderr, usage, argv[0], argv[0]);
      return 2;
    }
    return coldMemcpy(mw, mh, atoi(argv[3]));
  }
  bool move = false;
  const char* rle = nullptr;
  const char* prog = argv[0];
  while (argc > 1 && strncmp(argv[1], "--", 2) == 0)
  {
    if (strcmp(argv[1], "--move") == 0)
    {
      move = true;
      argv += 1;
      argc -= 1;
    }
    else if (strcmp(argv[1], "--rle") == 0 && argc > 2)
    {
      rle = argv[2];
      argv += 2;
      argc -= 2;
    }
    else
    {
      break;
    }
  }
  if (argc < 5 || (rle != nullptr && strcmp(rle, "full") != 0 && strcmp(rle, "band") != 0))
  {
    fprintf(stderr, usage, prog, prog);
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
  const bool decoded =
      type->type == FRAME_TYPE_ARGB || type->type == FRAME_TYPE_RGB || type->type == FRAME_TYPE_XOR;
  if (rle != nullptr && (!decoded || hgt < 503))
  {
    fprintf(stderr, "BLACK_RLE frames are argb, rgb or xor of at least 503 rows\n");
    return 2;
  }
  // No byte is zero, so a stray BLACK_RLE reading would be visible; ARGB10's
  // alpha bits are all set.
  std::vector<std::vector<uint8_t>> pool = makePool(move ? len : 0);
  std::vector<std::vector<uint8_t>> frameData;
  if (rle != nullptr || !move)
  {
    // Only two: a whole pool takes seconds to fill, which a benchmark that
    // samples while the frames come would spend waiting.
    std::vector<std::vector<uint8_t>> two = makePool(len, 2);
    for (const std::vector<uint8_t>& c : two)
    {
      frameData.push_back(rle != nullptr ? rleStream(c, len, static_cast<size_t>(w) * type->num,
                                                     strcmp(rle, "band") == 0)
                                         : c);
    }
  }
  if (!frameData.empty() && frameData[0].size() > size - ZORBIN_HEADER_SIZE)
  {
    fprintf(stderr, "a stream of %zu bytes does not fit\n", frameData[0].size());
    return 1;
  }
  auto fill = [&](int i)
  {
    const std::vector<uint8_t>& c = move && rle == nullptr
                                        ? pool[static_cast<size_t>(i) % pool.size()]
                                        : frameData[static_cast<size_t>(i) % frameData.size()];
    memcpy(data, c.data(), c.size());
  };
  fill(0);

  uint64_t n = header_load_frames(h);
  memcpy(h->magic, ZORBIN_MAGIC, sizeof(ZORBIN_MAGIC));
  h->version = 1;
  h->frameType = type->type;
  h->compType = rle != nullptr ? FRAME_COMP_BLACK_RLE : FRAME_COMP_NONE;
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
    if (move || rle != nullptr)
    {
      // Outside the measured time: the guest's own work.
      fill(i + 1);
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
  // With gaps, and where the guest writes each frame anew, the rate counts
  // the time the viewer had each frame only.
  const double rate =
      frames /
      (gapMs > 0 || move || rle != nullptr ? std::chrono::duration<double>(busy).count() : s);
  printf("acked %d in %.2f s: %.2f frames/s, ack latency us: median %.0f p99 %.0f max %.0f\n",
         frames, s, rate, percentile(latencyUs, 50), percentile(latencyUs, 99),
         percentile(latencyUs, 100));
  return 0;
}
