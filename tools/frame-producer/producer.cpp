// zorbin-producer: writes test frames into the shared frame buffer the way
// the guest does, and measures how fast the viewer acknowledges them.
//
// One thread. The region is attached through the ivshmem server, like the
// viewer attaches it, or mapped straight from a file. Each frame is written
// only after the viewer has acknowledged the one before (or the wait for it
// timed out), so the producer does not rewrite a frame while it is read.

#include "frames.h"
#include "rle.h"
#include "stats.h"

#include "ZORBINHeader.h"
#include "ivshmem/ivshmem.h"
#include "log.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
struct ProducerFormat
{
  FrameType type;
  FrameComp comp;
  uint32_t width, height, stride;
};

struct Producer
{
  // Options.
  const char* socketPath;
  const char* shmFile;
  ProducerFormat format;
  bool strideGiven;
  ProducerPattern pattern;
  double fps;       // 0: no pacing, the next frame follows the ack
  uint64_t count;   // 0: for ever
  uint64_t cycle;   // 0: one format throughout
  uint32_t version; // written into the header's version field
  uint64_t ackTimeoutNs;
  double reportS; // 0: summary at exit only

  // The region.
  uint8_t* map;
  size_t mapSize;

  // Pictures: the one being written and the one the window shows now, which
  // the next XOR frame is built on.
  std::vector<uint8_t> picture, shown, scratch, packed;
  ProducerFormat shownFormat;
  bool haveShown;

  // clientFrame as found at start: a leftover from an earlier run must not
  // pass for an acknowledgement.
  uint64_t staleClientFrame;
  bool viewerSeen;

  ProducerStats total, period;
  uint64_t periodFirst;

  std::atomic<bool> stop; // set by SIGINT/SIGTERM
};

Producer producer = {
    .socketPath = "/tmp/ivshmem_socket",
    .shmFile = nullptr,
    .format = {FRAME_TYPE_ARGB, FRAME_COMP_NONE, 1280, 720, 1280},
    .strideGiven = false,
    .pattern = PRODUCER_PATTERN_BOX,
    .fps = 30,
    .count = 0,
    .cycle = 0,
    .version = 1,
    .ackTimeoutNs = 200'000'000,
    .reportS = 5,
    .map = nullptr,
    .mapSize = 0,
    .picture = {},
    .shown = {},
    .scratch = {},
    .packed = {},
    .shownFormat = {},
    .haveShown = false,
    .staleClientFrame = 0,
    .viewerSeen = false,
    .total = {},
    .period = {},
    .periodFirst = 1,
    .stop = false,
};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores the flag");

constexpr const char* TYPE_NAMES[FRAME_TYPE_MAX] = {nullptr,   "argb",   "rgb",
                                                    "yuv420p", "argb10", "xor"};
constexpr const char* COMP_NAMES[FRAME_COMP_MAX] = {"none", "rle"};
constexpr const char* PATTERN_NAMES[PRODUCER_PATTERN_MAX] = {"bars", "box"};

// Every frame type and compression, in the order --cycle goes through them.
constexpr struct
{
  FrameType type;
  FrameComp comp;
} CYCLE[] = {
    {FRAME_TYPE_ARGB, FRAME_COMP_NONE},    {FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE},
    {FRAME_TYPE_RGB, FRAME_COMP_NONE},     {FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE},
    {FRAME_TYPE_YUV420P, FRAME_COMP_NONE}, {FRAME_TYPE_ARGB10, FRAME_COMP_NONE},
    {FRAME_TYPE_XOR, FRAME_COMP_NONE},     {FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE},
};
constexpr size_t CYCLE_LEN = sizeof(CYCLE) / sizeof(CYCLE[0]);

void onSignal(int)
{
  producer.stop.store(true, std::memory_order_relaxed);
}

uint64_t nowNs()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

void sleepNs(uint64_t ns)
{
  timespec ts = {time_t(ns / 1'000'000'000u), long(ns % 1'000'000'000u)};
  nanosleep(&ts, nullptr); // a signal cuts it short, which is what we want
}

void printHelp()
{
  printf(
      "Usage: zorbin-producer [options]\n"
      "Writes test frames into the ZORBIN shared frame buffer, as the guest does, and\n"
      "reports how long the viewer takes to acknowledge each one (clientFrame).\n"
      "\n"
      "Shared memory:\n"
      "  -S, --socket PATH      ivshmem server socket (default /tmp/ivshmem_socket)\n"
      "      --shm-file PATH    map this file instead, e.g. /dev/shm/ivshmem (no server)\n"
      "\n"
      "Frames:\n"
      "  -t, --type T           argb, rgb, yuv420p, argb10 or xor (default argb)\n"
      "  -c, --comp C           none or rle (BLACK_RLE); yuv420p and argb10 frames are\n"
      "                         always written plain, whatever the header says\n"
      "  -s, --size WxH         frame size in pixels (default 1280x720); yuv420p needs\n"
      "                         an even width and height\n"
      "      --stride N         row length in pixels of argb10 frames, at least the\n"
      "                         width (default the width); other types use the width\n"
      "  -p, --pattern P        bars or box (default box)\n"
      "      --version-field N  value of the header's version field (default 1)\n"
      "      --cycle N          switch format every N frames: argb, argb+rle, rgb,\n"
      "                         rgb+rle, yuv420p, argb10, xor, xor+rle at the given size,\n"
      "                         then all eight again at half the size, and so on\n"
      "\n"
      "Timing:\n"
      "  -f, --fps N            frames per second; 0 = next frame as soon as the last\n"
      "                         is acknowledged (default 30)\n"
      "  -n, --count N          frames to write, 0 = until interrupted (default 0)\n"
      "      --ack-timeout MS   wait at most this long for each acknowledgement before\n"
      "                         writing the next frame (default 200)\n"
      "      --report S         seconds between reports, 0 = summary only (default 5)\n"
      "  -h, --help             this text\n"
      "\n"
      "Frames are numbered from 1. Each report, and the summary at exit (also on\n"
      "SIGINT or SIGTERM), is one line on standard output:\n"
      "  summary: frames W, acked A, not acked T, ack latency us: min .. median .. p99 .. max ..\n"
      "'not acked' counts frames whose number did not appear in clientFrame within\n"
      "the timeout; without a viewer every frame ends so and the producer goes on.\n"
      "\n"
      "Patterns. bars: eight vertical bars, bar i covering columns [i*W/8, (i+1)*W/8).\n"
      "box: the same bars with a grey square, min(W,H)/4 on a side and vertically\n"
      "centred (side and corner rounded down to even, for whole yuv420p chroma\n"
      "blocks), moving right %u pixels per frame over the first seven bars (it never\n"
      "enters the black bar, which BLACK_RLE frames could not restore).\n"
      "\n"
      "Colours as each type stores them (black is all zero in every type so that\n"
      "BLACK_RLE skips it; yuv420p chroma is taken from each 2x2 block's top left):\n"
      "  colour     R  G  B   argb      argb10     Y   U   V\n",
      PRODUCER_BOX_STEP);
  static constexpr const char* names[8] = {"white",   "yellow", "cyan", "green",
                                           "magenta", "red",    "blue", "black"};
  for (int i = 0; i <= 8; ++i)
  {
    ProducerRGB c = i < 8 ? PRODUCER_BARS[i] : PRODUCER_BOX;
    uint8_t y, u, v;
    producer_rgb_to_yuv(c, &y, &u, &v);
    printf("  %-8s  %02X %02X %02X  %08X  %08X  %3u %3u %3u\n", i < 8 ? names[i] : "box grey", c.r,
           c.g, c.b, producer_argb(c), producer_argb10(c), y, u, v);
  }
  printf("\n"
         "XOR frames: frame 1, and the first XOR frame after any change of format\n"
         "(type, compression or size), carry the whole picture, which the viewer\n"
         "combines with black; every later one carries only the change from the frame\n"
         "before, so the window shows the same pattern as with the other types as long\n"
         "as the viewer draws every frame. A viewer started in the middle of an XOR\n"
         "run shows only the changes.\n"
         "\n"
         "Exit status: 0 after the last frame or a signal, 1 on a bad option, when the\n"
         "region cannot be attached, or when a frame does not fit in it.\n");
}

bool parseU64(const char* s, uint64_t max, uint64_t* out)
{
  if (s == nullptr || *s < '0' || *s > '9')
  {
    return false;
  }
  char* end;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > max)
  {
    return false;
  }
  *out = v;
  return true;
}

bool parseU32(const char* s, uint32_t* out)
{
  uint64_t v;
  if (!parseU64(s, UINT32_MAX, &v))
  {
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parseDouble(const char* s, double* out)
{
  char* end;
  errno = 0;
  double v = strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0' || !(v >= 0) || v > 1e6)
  {
    return false;
  }
  *out = v;
  return true;
}

template <size_t N>
bool parseName(const char* s, const char* const (&names)[N], uint32_t* out)
{
  for (size_t i = 0; i < N; ++i)
  {
    if (names[i] != nullptr && strcmp(s, names[i]) == 0)
    {
      *out = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

bool parseSize(const char* s, uint32_t* w, uint32_t* h)
{
  const char* x = strchr(s, 'x');
  if (x == nullptr)
  {
    return false;
  }
  std::string ws(s, x);
  return parseU32(ws.c_str(), w) && parseU32(x + 1, h) && *w > 0 && *h > 0;
}

enum : int
{
  OPT_SHM_FILE = 256,
  OPT_STRIDE,
  OPT_VERSION_FIELD,
  OPT_CYCLE,
  OPT_ACK_TIMEOUT,
  OPT_REPORT,
};

// False (logged) on a bad option; *help tells that --help was asked for.
bool parseOptions(int argc, char** argv, bool* help)
{
  static const option longOpts[] = {
      {"socket", required_argument, nullptr, 'S'},
      {"shm-file", required_argument, nullptr, OPT_SHM_FILE},
      {"type", required_argument, nullptr, 't'},
      {"comp", required_argument, nullptr, 'c'},
      {"size", required_argument, nullptr, 's'},
      {"stride", required_argument, nullptr, OPT_STRIDE},
      {"pattern", required_argument, nullptr, 'p'},
      {"version-field", required_argument, nullptr, OPT_VERSION_FIELD},
      {"cycle", required_argument, nullptr, OPT_CYCLE},
      {"fps", required_argument, nullptr, 'f'},
      {"count", required_argument, nullptr, 'n'},
      {"ack-timeout", required_argument, nullptr, OPT_ACK_TIMEOUT},
      {"report", required_argument, nullptr, OPT_REPORT},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  *help = false;
  Producer& p = producer;
  uint32_t v;
  uint64_t ms;
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, ":S:t:c:s:p:f:n:h", longOpts, nullptr)) != -1)
  {
    switch (c)
    {
    case 'S':
      p.socketPath = optarg;
      break;
    case OPT_SHM_FILE:
      p.shmFile = optarg;
      break;
    case 't':
      if (!parseName(optarg, TYPE_NAMES, &v))
      {
        LOG_ERROR("unknown frame type '%s' (argb, rgb, yuv420p, argb10, xor)", optarg);
        return false;
      }
      p.format.type = static_cast<FrameType>(v);
      break;
    case 'c':
      if (!parseName(optarg, COMP_NAMES, &v))
      {
        LOG_ERROR("unknown compression '%s' (none, rle)", optarg);
        return false;
      }
      p.format.comp = static_cast<FrameComp>(v);
      break;
    case 's':
      if (!parseSize(optarg, &p.format.width, &p.format.height))
      {
        LOG_ERROR("bad size '%s' (WxH, both above 0)", optarg);
        return false;
      }
      break;
    case OPT_STRIDE:
      if (!parseU32(optarg, &p.format.stride) || p.format.stride == 0)
      {
        LOG_ERROR("bad stride '%s'", optarg);
        return false;
      }
      p.strideGiven = true;
      break;
    case 'p':
      if (!parseName(optarg, PATTERN_NAMES, &v))
      {
        LOG_ERROR("unknown pattern '%s' (bars, box)", optarg);
        return false;
      }
      p.pattern = static_cast<ProducerPattern>(v);
      break;
    case OPT_VERSION_FIELD:
      if (!parseU32(optarg, &p.version))
      {
        LOG_ERROR("bad version field '%s'", optarg);
        return false;
      }
      break;
    case OPT_CYCLE:
      if (!parseU64(optarg, UINT64_MAX, &p.cycle))
      {
        LOG_ERROR("bad cycle length '%s'", optarg);
        return false;
      }
      break;
    case 'f':
      if (!parseDouble(optarg, &p.fps))
      {
        LOG_ERROR("bad frame rate '%s'", optarg);
        return false;
      }
      break;
    case 'n':
      if (!parseU64(optarg, UINT64_MAX, &p.count))
      {
        LOG_ERROR("bad frame count '%s'", optarg);
        return false;
      }
      break;
    case OPT_ACK_TIMEOUT:
      if (!parseU64(optarg, 3'600'000, &ms))
      {
        LOG_ERROR("bad ack timeout '%s' (milliseconds, at most 3600000)", optarg);
        return false;
      }
      p.ackTimeoutNs = ms * 1'000'000;
      break;
    case OPT_REPORT:
      if (!parseDouble(optarg, &p.reportS))
      {
        LOG_ERROR("bad report interval '%s'", optarg);
        return false;
      }
      break;
    case 'h':
      *help = true;
      return true;
    case ':':
      LOG_ERROR("option '%s' needs a value", argv[optind - 1]);
      return false;
    default:
      LOG_ERROR("unknown option '%s' (see --help)", argv[optind - 1]);
      return false;
    }
  }
  if (optind < argc)
  {
    LOG_ERROR("unexpected argument '%s' (see --help)", argv[optind]);
    return false;
  }
  if (!p.strideGiven)
  {
    p.format.stride = p.format.width;
  }
  else if (p.format.type != FRAME_TYPE_ARGB10 && p.cycle == 0)
  {
    LOG_ERROR("--stride applies to argb10 frames only");
    return false;
  }
  if (p.format.stride < p.format.width)
  {
    LOG_ERROR("stride %u is below the width %u", p.format.stride, p.format.width);
    return false;
  }
  return true;
}

// The format of step `step` of --cycle (0 without it).
ProducerFormat formatAt(uint64_t step)
{
  const Producer& p = producer;
  if (p.cycle == 0)
  {
    ProducerFormat f = p.format;
    if (f.type != FRAME_TYPE_ARGB10)
    {
      f.stride = f.width;
    }
    return f;
  }
  ProducerFormat f = {CYCLE[step % CYCLE_LEN].type, CYCLE[step % CYCLE_LEN].comp, p.format.width,
                      p.format.height, p.format.width};
  if (step / CYCLE_LEN % 2 == 1)
  {
    // Half size, kept even for yuv420p and at least 2x2.
    f.width = f.width / 2 & ~1u;
    f.height = f.height / 2 & ~1u;
    f.width = f.width < 2 ? 2 : f.width;
    f.height = f.height < 2 ? 2 : f.height;
  }
  f.stride = f.type == FRAME_TYPE_ARGB10 && p.strideGiven ? p.format.stride : f.width;
  return f;
}

// The format of frame `n` (from 1).
ProducerFormat formatOf(uint64_t n)
{
  return formatAt(producer.cycle == 0 ? 0 : (n - 1) / producer.cycle);
}

// The viewer's sameness of formats; the version never changes within a run
// and the stride takes no part.
bool sameFormat(const ProducerFormat& a, const ProducerFormat& b)
{
  return a.type == b.type && a.comp == b.comp && a.width == b.width && a.height == b.height;
}

// Checks that frames of format `f` have a layout and fit in the region's
// frame data area. BLACK_RLE streams are checked again as they are encoded.
bool checkFormat(const ProducerFormat& f)
{
  uint64_t bytes = producer_frame_bytes(f.type, f.width, f.height, f.stride);
  if (bytes == 0)
  {
    LOG_ERROR("%s frames of %ux%u (stride %u) have no layout%s", TYPE_NAMES[f.type], f.width,
              f.height, f.stride,
              f.type == FRAME_TYPE_YUV420P ? ": yuv420p needs an even width and height" : "");
    return false;
  }
  uint64_t area = producer.mapSize - ZORBIN_HEADER_SIZE;
  if (bytes > area)
  {
    LOG_ERROR("a %ux%u %s frame (stride %u) takes %" PRIu64
              " bytes, the frame data area has only %" PRIu64 " (region %zu bytes)",
              f.width, f.height, TYPE_NAMES[f.type], f.stride, bytes, area, producer.mapSize);
    return false;
  }
  return true;
}

bool mapShmFile(const char* path)
{
  int fd = open(path, O_RDWR);
  if (fd < 0)
  {
    LOG_ERROR("cannot open '%s': %s", path, strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0)
  {
    LOG_ERROR("cannot stat '%s': %s", path, strerror(errno));
    close(fd);
    return false;
  }
  if (st.st_size <= static_cast<off_t>(ZORBIN_HEADER_SIZE))
  {
    LOG_ERROR("'%s' has %lld bytes, not even room for the header and a frame", path,
              static_cast<long long>(st.st_size));
    close(fd);
    return false;
  }
  void* m =
      mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd); // the mapping keeps the object alive
  if (m == MAP_FAILED)
  {
    LOG_ERROR("cannot map '%s': %s", path, strerror(errno));
    return false;
  }
  producer.map = static_cast<uint8_t*>(m);
  producer.mapSize = static_cast<size_t>(st.st_size);
  return true;
}

bool attachRegion()
{
  if (producer.shmFile != nullptr)
  {
    if (!mapShmFile(producer.shmFile))
    {
      LOG_ERROR("no shared memory from '%s'", producer.shmFile);
      return false;
    }
    return true;
  }
  if (!ivshmem_connect(producer.socketPath))
  {
    LOG_ERROR("failed to attach the shared memory of the ivshmem server at '%s'",
              producer.socketPath);
    return false;
  }
  producer.map = static_cast<uint8_t*>(ivshmem_get_map());
  producer.mapSize = ivshmem_get_map_size();
  if (producer.map == nullptr || producer.mapSize <= ZORBIN_HEADER_SIZE)
  {
    LOG_ERROR("the shared memory of '%s' has no room for a frame (%zu bytes)", producer.socketPath,
              producer.mapSize);
    return false;
  }
  return true;
}

// Writes the data of frame `n` in format `f` into the frame data area; its
// length goes to *dataLen. False (logged) when a BLACK_RLE stream does not
// fit.
bool writeData(uint64_t n, const ProducerFormat& f, uint64_t* dataLen)
{
  Producer& p = producer;
  uint8_t* area = p.map + ZORBIN_HEADER_SIZE;
  size_t areaLen = p.mapSize - ZORBIN_HEADER_SIZE;
  size_t pictureLen = size_t{f.width} * f.height * 3;
  p.picture.resize(pictureLen);
  producer_draw(p.pattern, n, f.width, f.height, p.picture.data());

  const uint8_t* source = p.picture.data();
  if (f.type == FRAME_TYPE_XOR)
  {
    // The viewer builds XOR frames on a picture of their own, which starts
    // black at frame 1 and whenever the format changes (the compression
    // included); within one format it holds the frame before.
    p.scratch.resize(pictureLen);
    if (n != 1 && p.haveShown && sameFormat(p.shownFormat, f))
    {
      producer_xor(p.picture.data(), p.shown.data(), pictureLen, p.scratch.data());
    }
    else
    {
      memcpy(p.scratch.data(), p.picture.data(), pictureLen);
    }
    source = p.scratch.data();
  }

  bool encoded =
      f.comp == FRAME_COMP_BLACK_RLE &&
      (f.type == FRAME_TYPE_ARGB || f.type == FRAME_TYPE_RGB || f.type == FRAME_TYPE_XOR);
  uint64_t plainLen = producer_frame_bytes(f.type, f.width, f.height, f.stride);
  if (!encoded)
  {
    producer_pack(f.type, source, f.width, f.height, f.stride, area);
    *dataLen = plainLen;
  }
  else
  {
    // RGB and XOR frames are the picture's own bytes; only ARGB needs packing
    // before it is encoded.
    const uint8_t* plain = source;
    if (f.type == FRAME_TYPE_ARGB)
    {
      p.packed.resize(plainLen);
      producer_pack(f.type, source, f.width, f.height, f.stride, p.packed.data());
      plain = p.packed.data();
    }
    size_t len;
    if (!producer_rle_encode(plain, plainLen, area, areaLen, &len))
    {
      LOG_ERROR("frame %" PRIu64 ": the BLACK_RLE stream of a %ux%u %s frame is longer than the "
                "%zu bytes of the frame data area",
                n, f.width, f.height, TYPE_NAMES[f.type], areaLen);
      return false;
    }
    *dataLen = len;
  }
  p.shown.swap(p.picture);
  p.shownFormat = f;
  p.haveShown = true;
  return true;
}

void writeHeader(uint64_t n, const ProducerFormat& f, uint64_t dataLen)
{
  auto* h = reinterpret_cast<ZORBINHeader*>(producer.map);
  h->version = producer.version;
  h->frameType = f.type;
  h->compType = f.comp;
  h->width = f.width;
  h->height = f.height;
  h->stride = f.stride;
  h->dataLen = dataLen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(dataLen);
  if (!header_has_magic(h))
  {
    memcpy(h->magic, ZORBIN_MAGIC, sizeof(ZORBIN_MAGIC));
  }
  // Release: the viewer that sees the new number sees the data and fields.
  header_store_frames(h, n);
}

// Waits for the viewer to acknowledge frame `n` and counts the outcome. An
// interrupted wait counts neither way.
void awaitAck(uint64_t n, uint64_t writtenAt)
{
  Producer& p = producer;
  auto* h = reinterpret_cast<ZORBINHeader*>(p.map);
  while (!p.stop.load(std::memory_order_relaxed))
  {
    uint64_t client = header_load_client_frame(h);
    uint64_t now = nowNs();
    p.viewerSeen = p.viewerSeen || client != p.staleClientFrame;
    if (client == n && p.viewerSeen)
    {
      for (ProducerStats* s : {&p.total, &p.period})
      {
        s->acked++;
        s->ackNs.push_back(now - writtenAt);
      }
      return;
    }
    if (now - writtenAt >= p.ackTimeoutNs)
    {
      p.total.timedOut++;
      p.period.timedOut++;
      return;
    }
    // The viewer polls every 100 us; checking ten times as often keeps the
    // measuring error small without spinning a core.
    sleepNs(10'000);
  }
}

void report(const char* label, ProducerStats* s)
{
  char line[256];
  printf("%s\n", producer_report(label, s, line, sizeof(line)));
  fflush(stdout);
}

void describe(uint64_t n, const ProducerFormat& f)
{
  printf("frame %" PRIu64 ": %s%s %ux%u stride %u\n", n, TYPE_NAMES[f.type],
         f.comp == FRAME_COMP_BLACK_RLE ? "+rle" : "", f.width, f.height, f.stride);
  fflush(stdout);
}

// Writes frames until the count is reached or a signal comes. False when a
// frame cannot be written.
bool run()
{
  Producer& p = producer;
  auto* h = reinterpret_cast<ZORBINHeader*>(p.map);
  p.staleClientFrame = header_load_client_frame(h);
  uint64_t period = p.fps > 0 ? static_cast<uint64_t>(1e9 / p.fps) : 0;
  uint64_t next = nowNs();
  uint64_t nextReport = next + static_cast<uint64_t>(p.reportS * 1e9);
  // Every format the run will use must fit before the first frame is
  // written, so a long --cycle run does not fail an hour in.
  size_t formats = p.cycle == 0 ? 1 : 2 * CYCLE_LEN;
  for (size_t i = 0; i < formats; ++i)
  {
    if (!checkFormat(formatAt(i)))
    {
      LOG_ERROR("the frames do not fit the region");
      return false;
    }
  }
  ProducerFormat last = {};
  for (uint64_t n = 1; (p.count == 0 || n <= p.count) && !p.stop.load(); ++n)
  {
    ProducerFormat f = formatOf(n);
    if (n == 1 || memcmp(&f, &last, sizeof(f)) != 0)
    {
      describe(n, f);
      last = f;
    }
    uint64_t dataLen;
    if (!writeData(n, f, &dataLen))
    {
      LOG_ERROR("cannot write frame %" PRIu64, n);
      return false;
    }
    writeHeader(n, f, dataLen);
    uint64_t writtenAt = nowNs();
    p.total.written++;
    p.period.written++;
    awaitAck(n, writtenAt);

    uint64_t now = nowNs();
    if (p.reportS > 0 && now >= nextReport)
    {
      char label[64];
      snprintf(label, sizeof(label), "frames %" PRIu64 "-%" PRIu64, p.periodFirst, n);
      report(label, &p.period);
      p.period = {};
      p.periodFirst = n + 1;
      nextReport = now + static_cast<uint64_t>(p.reportS * 1e9);
    }
    if (period != 0 && (p.count == 0 || n < p.count))
    {
      next += period;
      // Behind schedule (a slow viewer, timeouts): start afresh from now
      // rather than rush to catch up.
      if (next < now)
      {
        next = now;
      }
      while (nowNs() < next && !p.stop.load(std::memory_order_relaxed))
      {
        sleepNs(next - nowNs() > 100'000'000 ? 100'000'000 : next - nowNs());
      }
    }
  }
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  bool help;
  if (!parseOptions(argc, argv, &help))
  {
    LOG_ERROR("bad command line (see --help)");
    return 1;
  }
  if (help)
  {
    printHelp();
    return 0;
  }

  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Sleeps of 10 us would otherwise last the default 50 us slack and more.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  if (!attachRegion())
  {
    LOG_ERROR("giving up");
    return 1;
  }
  printf("region: %zu bytes, frame data area %zu bytes\n", producer.mapSize,
         producer.mapSize - ZORBIN_HEADER_SIZE);
  bool ok = run();
  report("summary", &producer.total);
  if (!ok)
  {
    LOG_ERROR("giving up");
    return 1;
  }
  return 0;
}
