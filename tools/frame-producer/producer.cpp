// zorbin-producer: writes test frames into the shared frame buffer the way
// the guest does, and measures how fast the viewer acknowledges them; with
// --hostile it misbehaves between good frames (hostile.h).
//
// One thread. The region is attached through the ivshmem server, like the
// viewer attaches it, or mapped straight from a file. Each frame is written
// only after the viewer has acknowledged the one before (or the wait for it
// timed out), so the producer does not rewrite a frame while it is read;
// only the hostile steps do that on purpose. What to write comes from the
// command line (options.h); this file is the loop that writes it.
//
// Sections: clocks and signals; the region (checkFormat, a file or the
// ivshmem server); writing a frame's data and header and waiting for its
// acknowledgement; the report and the hostile steps' report; run and main.

#include "frames.h"
#include "hostile.h"
#include "options.h"
#include "rle.h"
#include "stats.h"

#include "ZORBINHeader.h"
#include "ivshmem/ivshmem.h"
#include "log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The run's state; what it writes is in `options`.
struct Producer
{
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
    LOG_ERROR("%s frames of %ux%u (stride %u) have no layout%s", PRODUCER_TYPE_NAMES[f.type],
              f.width, f.height, f.stride,
              f.type == FRAME_TYPE_YUV420P ? ": yuv420p needs an even width and height" : "");
    return false;
  }
  uint64_t area = producer.mapSize - ZORBIN_HEADER_SIZE;
  if (bytes > area)
  {
    LOG_ERROR("a %ux%u %s frame (stride %u) takes %" PRIu64
              " bytes, the frame data area has only %" PRIu64 " (region %zu bytes)",
              f.width, f.height, PRODUCER_TYPE_NAMES[f.type], f.stride, bytes, area,
              producer.mapSize);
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
  if (options.shmFile != nullptr)
  {
    if (!mapShmFile(options.shmFile))
    {
      LOG_ERROR("no shared memory from '%s'", options.shmFile);
      return false;
    }
    return true;
  }
  if (!ivshmem_connect(options.socketPath))
  {
    LOG_ERROR("failed to attach the shared memory of the ivshmem server at '%s'",
              options.socketPath);
    return false;
  }
  producer.map = static_cast<uint8_t*>(ivshmem_get_map());
  producer.mapSize = ivshmem_get_map_size();
  if (producer.map == nullptr || producer.mapSize <= ZORBIN_HEADER_SIZE)
  {
    LOG_ERROR("the shared memory of '%s' has no room for a frame (%zu bytes)", options.socketPath,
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
  producer_draw(options.pattern, n, f.width, f.height, p.picture.data());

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
                n, f.width, f.height, PRODUCER_TYPE_NAMES[f.type], areaLen);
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
  h->version = options.version;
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
  if (options.hostile)
  {
    hostile_note(h);
  }
}

enum class AckWait
{
  ACKED,
  TIMED_OUT,
  STOPPED,
};

// Waits up to `timeoutNs` after `writtenAt` for the viewer to acknowledge
// frame `n`; when it does, *ackedAt is when that was seen.
AckWait waitForAck(uint64_t n, uint64_t writtenAt, uint64_t timeoutNs, uint64_t* ackedAt)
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
      *ackedAt = now;
      return AckWait::ACKED;
    }
    if (now - writtenAt >= timeoutNs)
    {
      return AckWait::TIMED_OUT;
    }
    // The viewer polls every 100 us; checking ten times as often keeps the
    // measuring error small without spinning a core.
    sleepNs(10'000);
  }
  return AckWait::STOPPED;
}

// Waits for the viewer to acknowledge frame `n` and counts the outcome. An
// interrupted wait counts neither way.
void awaitAck(uint64_t n, uint64_t writtenAt)
{
  Producer& p = producer;
  uint64_t ackedAt = 0;
  switch (waitForAck(n, writtenAt, options.ackTimeoutNs, &ackedAt))
  {
  case AckWait::ACKED:
    for (ProducerStats* s : {&p.total, &p.period})
    {
      s->acked++;
      s->ackNs.push_back(ackedAt - writtenAt);
    }
    break;
  case AckWait::TIMED_OUT:
    p.total.timedOut++;
    p.period.timedOut++;
    break;
  case AckWait::STOPPED:
    break;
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
  printf("frame %" PRIu64 ": %s%s %ux%u stride %u\n", n, PRODUCER_TYPE_NAMES[f.type],
         f.comp == FRAME_COMP_BLACK_RLE ? "+rle" : "", f.width, f.height, f.stride);
  fflush(stdout);
}

// The hostile steps between two good frames, each held for the time it
// asks for, renumbered meanwhile where it asks for that.
void misbehave()
{
  Producer& p = producer;
  for (uint64_t i = 1; i < options.goodEvery && !p.stop.load(std::memory_order_relaxed); ++i)
  {
    const HostileStep step = hostile_step(p.map, p.mapSize);
    if (step.kind == HOSTILE_DURING_DRAW)
    {
      sleepNs(uint64_t{step.rewriteAfterUs} * 1000);
      hostile_rewrite(p.map, p.mapSize);
    }
    const uint64_t end = nowNs() + uint64_t{step.holdUs} * 1000;
    for (uint64_t now = nowNs(); now < end; now = nowNs())
    {
      if (step.renumberUs == 0)
      {
        sleepNs(end - now);
        break;
      }
      sleepNs(std::min(end - now, uint64_t{step.renumberUs} * 1000));
      hostile_renumber(p.map);
    }
  }
}

// The steps by kind and the header changes, the line after the summary.
void reportHostile()
{
  uint64_t steps = 0;
  for (uint64_t n : hostile.steps)
  {
    steps += n;
  }
  printf("hostile: steps %" PRIu64 ", header changes %" PRIu64, steps, hostile.changes);
  for (size_t k = 0; k < HOSTILE_KIND_MAX; ++k)
  {
    printf(", %s %" PRIu64, HOSTILE_KIND_NAMES[k], hostile.steps[k]);
  }
  printf("\n");
  fflush(stdout);
}

// The announcement of --announce, numbered 1: frames of the first format's
// type and compression at the announced size, with no frame data. A viewer
// that cannot draw such frames never acknowledges it; the wait is only for
// the viewer to have seen it before the frames follow.
void announce()
{
  ProducerFormat f = formatAt(0);
  f.width = options.announceWidth;
  f.height = options.announceHeight;
  f.stride = f.width;
  writeHeader(1, f, 0);
  const uint64_t writtenAt = nowNs();
  uint64_t ackedAt = 0;
  const AckWait got = waitForAck(1, writtenAt, options.announceHoldMs * 1'000'000, &ackedAt);
  printf("announced 1: %s%s %ux%u, ", PRODUCER_TYPE_NAMES[f.type],
         f.comp == FRAME_COMP_BLACK_RLE ? "+rle" : "", f.width, f.height);
  if (got == AckWait::ACKED)
  {
    printf("acked after %" PRIu64 " us\n", (ackedAt - writtenAt) / 1000);
  }
  else
  {
    printf("not acked in %" PRIu64 " ms\n", options.announceHoldMs);
  }
  fflush(stdout);
  // Held for the whole time even when acknowledged, as the frames' pace
  // then does not depend on the viewer.
  const uint64_t until = writtenAt + options.announceHoldMs * 1'000'000;
  for (uint64_t now = nowNs(); now < until && !producer.stop.load(std::memory_order_relaxed);
       now = nowNs())
  {
    sleepNs(until - now);
  }
}

// Writes frames until the count is reached or a signal comes. False when a
// frame cannot be written.
bool run()
{
  Producer& p = producer;
  auto* h = reinterpret_cast<ZORBINHeader*>(p.map);
  p.staleClientFrame = header_load_client_frame(h);
  uint64_t period = options.fps > 0 ? static_cast<uint64_t>(1e9 / options.fps) : 0;
  uint64_t next = nowNs();
  uint64_t nextReport = next + static_cast<uint64_t>(options.reportS * 1e9);
  // Every format the run will use must fit before the first frame is
  // written, so a long --cycle run does not fail an hour in.
  for (size_t i = 0; i < formatCount(); ++i)
  {
    if (!checkFormat(formatAt(i)))
    {
      LOG_ERROR("the frames do not fit the region");
      return false;
    }
  }
  if (options.hostile)
  {
    hostile_init(options.hostileSeed);
  }
  // Headers written before frame 1.
  uint64_t before = 0;
  if (options.announce)
  {
    announce();
    before = 1;
  }
  ProducerFormat last = {};
  for (uint64_t n = 1; (options.count == 0 || n <= options.count) && !p.stop.load(); ++n)
  {
    // A hostile run's good frame takes a number the viewer cannot have seen.
    const uint64_t number =
        options.hostile ? hostile_next_good() : 1 + (before + n - 1) * options.numberStep;
    ProducerFormat f = formatOf(n);
    if (n == 1 || memcmp(&f, &last, sizeof(f)) != 0)
    {
      describe(number, f);
      last = f;
    }
    uint64_t dataLen;
    if (!writeData(n, f, &dataLen))
    {
      LOG_ERROR("cannot write frame %" PRIu64, number);
      return false;
    }
    writeHeader(number, f, dataLen);
    uint64_t writtenAt = nowNs();
    p.total.written++;
    p.period.written++;
    awaitAck(number, writtenAt);
    if (options.hostile)
    {
      misbehave();
    }

    uint64_t now = nowNs();
    if (options.reportS > 0 && now >= nextReport)
    {
      char label[64];
      snprintf(label, sizeof(label), "frames %" PRIu64 "-%" PRIu64, p.periodFirst, n);
      report(label, &p.period);
      p.period = {};
      p.periodFirst = n + 1;
      nextReport = now + static_cast<uint64_t>(options.reportS * 1e9);
    }
    if (period != 0 && (options.count == 0 || n < options.count))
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
  if (options.hostile)
  {
    reportHostile();
  }
  if (!ok)
  {
    LOG_ERROR("giving up");
    return 1;
  }
  return 0;
}
