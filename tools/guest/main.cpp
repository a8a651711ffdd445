// zorbin-guest: runs inside the guest as the producer side of the shared
// frame buffer. It maps the ivshmem device's shared memory and the guest's
// framebuffer, and publishes the screen as ARGB frames whenever it changed,
// at most 60 times a second, each after the viewer acknowledged the one
// before or the wait for it timed out. Once a second it prints what it
// published and how fast the viewer acknowledged; with --input-log it also
// prints what the guest's input layer receives.
//
// One thread publishes; --input-log adds one that only reads input devices.
// Output goes to standard output, which the guest's /init points at the
// serial console.
//
// Sections: clocks and the command line; attaching the device and the
// framebuffer; writing a frame and waiting for its acknowledgement; publish
// and the once-a-second report; run and main.

#include "fb.h"
#include "frame.h"
#include "input.h"
#include "pci.h"
#include "rle.h"
#include "stats.h"

#include "ZORBINHeader.h"
#include "log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <string>
#include <sys/prctl.h>
#include <vector>

namespace
{

struct Guest
{
  // Options.
  bool rle;
  bool inputLog;
  const char* fbPath;
  const char* pciDir;
  uint64_t periodNs;     // shortest time between two frames
  uint64_t ackTimeoutNs; // longest wait for an acknowledgement

  // The shared region and the screen.
  uint8_t* map;
  size_t mapSize;
  GuestFb fb;

  // The screen as last published, in the framebuffer's own layout: the
  // reference of change detection and the source of every conversion, so a
  // frame is one consistent picture however the console draws meanwhile.
  std::vector<uint8_t> shadow;
  // BLACK_RLE only: the picture as ARGB, and its frames.
  std::vector<uint32_t> argb;
  GuestRleFrames rleFrames;

  uint64_t number;  // of the next frame
  uint64_t overdue; // the last frame if its wait timed out, else 0
  bool published;   // the first frame is out
  bool acked;       // the viewer acknowledged a frame
  ProducerStats total, period;
};

Guest guest = {
    .rle = false,
    .inputLog = false,
    .fbPath = "/dev/fb0",
    .pciDir = "/sys/bus/pci/devices",
    .periodNs = 1'000'000'000 / 60,
    .ackTimeoutNs = 200'000'000,
    .map = nullptr,
    .mapSize = 0,
    .fb = {},
    .shadow = {},
    .argb = {},
    .rleFrames = {},
    .number = 1,
    .overdue = 0,
    .published = false,
    .acked = false,
    .total = {},
    .period = {},
};

uint64_t nowNs(clockid_t clock = CLOCK_MONOTONIC)
{
  timespec ts;
  clock_gettime(clock, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

void sleepNs(uint64_t ns)
{
  timespec ts = {time_t(ns / 1'000'000'000u), long(ns % 1'000'000'000u)};
  nanosleep(&ts, nullptr);
}

// Seconds since the guest's kernel started, which is how a boot is timed.
double uptime()
{
  return nowNs(CLOCK_BOOTTIME) / 1e9;
}

void printHelp()
{
  printf("Usage: zorbin-guest [--rle] [--input-log]\n"
         "Runs in the guest: publishes /dev/fb0 as ARGB frames in the shared memory of\n"
         "the ivshmem PCI device (1af4:1110, BAR 2) whenever the screen changed, at most\n"
         "60 times a second, and prints one line a second with the frames published,\n"
         "acknowledged by the viewer, and the acknowledgement latency.\n"
         "  --rle        BLACK_RLE frames instead of plain ones\n"
         "  --input-log  also print every event of /dev/input/event* as evtest does\n");
}

bool parseOptions(int argc, char** argv, bool* help)
{
  static const option longOpts[] = {
      {"rle", no_argument, nullptr, 'r'},
      {"input-log", no_argument, nullptr, 'i'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  *help = false;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", longOpts, nullptr)) != -1)
  {
    switch (c)
    {
    case 'r':
      guest.rle = true;
      break;
    case 'i':
      guest.inputLog = true;
      break;
    case 'h':
      *help = true;
      return true;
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
  return true;
}

bool attach()
{
  std::string device;
  if (!guest_pci_find(guest.pciDir, GUEST_IVSHMEM_VENDOR, GUEST_IVSHMEM_DEVICE, &device) ||
      !guest_pci_map_bar(device, 2, &guest.map, &guest.mapSize))
  {
    LOG_ERROR("no shared memory");
    return false;
  }
  if (!guest_fb_open(guest.fbPath, &guest.fb))
  {
    LOG_ERROR("no screen to publish");
    return false;
  }
  const GuestFbFormat& f = guest.fb.format;
  size_t pixels = size_t{f.width} * f.height;
  size_t need = guest.rle ? producer_rle_bound(pixels * 4) : pixels * 4;
  if (guest.mapSize < ZORBIN_HEADER_SIZE + need)
  {
    LOG_ERROR("the %zu bytes of shared memory hold no %ux%u frame (%zu bytes and the header)",
              guest.mapSize, f.width, f.height, need);
    return false;
  }
  guest.shadow.assign(size_t{f.height} * f.lineLength, 0);
  // Three rows a segment: a multiple of 3 bytes whatever the width, and a
  // typed character changes a handful of them.
  if (guest.rle && !guest_rle_init(&guest.rleFrames, pixels * 4, size_t{f.width} * 4 * 3))
  {
    LOG_ERROR("rows of %u pixels are too long for BLACK_RLE segments", f.width);
    return false;
  }
  guest.argb.assign(guest.rle ? pixels : 0, 0);
  guest.number = guest_first_number(reinterpret_cast<ZORBINHeader*>(guest.map));
  printf("zorbin-guest: shared memory %s, %zu bytes; screen %ux%u, %u bits per pixel, %u bytes a "
         "line; %s frames from number %" PRIu64 "\n",
         device.c_str(), guest.mapSize, f.width, f.height, f.bitsPerPixel, f.lineLength,
         guest.rle ? "ARGB BLACK_RLE" : "ARGB", guest.number);
  fflush(stdout);
  return true;
}

// Writes the frame whose rows first..last changed into the frame data area;
// its length goes to *dataLen. False (logged) when a BLACK_RLE stream does
// not fit.
bool writeFrame(uint32_t first, uint32_t last, size_t* dataLen)
{
  const GuestFbFormat& f = guest.fb.format;
  uint8_t* area = guest.map + ZORBIN_HEADER_SIZE;
  size_t len = size_t{f.width} * f.height * 4;
  if (!guest.rle)
  {
    // The area keeps the frame before, so only the rows that changed need
    // writing again.
    guest_fb_to_argb(f, guest.shadow.data(), first, last - first + 1,
                     reinterpret_cast<uint32_t*>(area), false);
    *dataLen = len;
    return true;
  }
  guest_fb_to_argb(f, guest.shadow.data(), first, last - first + 1, guest.argb.data(), true);
  size_t rowBytes = size_t{f.width} * 4;
  guest_rle_changed(&guest.rleFrames, first * rowBytes, (size_t{last} + 1) * rowBytes);
  if (!guest_rle_build(&guest.rleFrames, reinterpret_cast<const uint8_t*>(guest.argb.data()), area,
                       guest.mapSize - ZORBIN_HEADER_SIZE, dataLen))
  {
    LOG_ERROR("the BLACK_RLE stream of frame %" PRIu64 " does not fit the shared memory",
              guest.number);
    return false;
  }
  return true;
}

// The viewer has drawn the frame published last.
void drawn(bool late)
{
  guest_rle_drawn(&guest.rleFrames);
  guest.overdue = 0;
  if (!guest.acked)
  {
    guest.acked = true;
    printf("zorbin-guest: first frame acknowledged at %.3f s%s\n", uptime(),
           late ? ", after its wait had timed out" : "");
    fflush(stdout);
  }
}

// Waits for the viewer to acknowledge frame `n` and counts the outcome.
void awaitAck(uint64_t n, uint64_t writtenAt)
{
  auto* h = reinterpret_cast<ZORBINHeader*>(guest.map);
  for (;;)
  {
    uint64_t now = nowNs();
    if (header_load_client_frame(h) == n)
    {
      for (ProducerStats* s : {&guest.total, &guest.period})
      {
        s->acked++;
        s->ackNs.push_back(now - writtenAt);
      }
      drawn(false);
      return;
    }
    if (now - writtenAt >= guest.ackTimeoutNs)
    {
      guest.total.timedOut++;
      guest.period.timedOut++;
      // The viewer may draw the frame later, or never: until it says so,
      // what its buffer holds is unknown.
      guest_rle_forget(&guest.rleFrames);
      guest.overdue = n;
      return;
    }
    // The viewer polls every 100 us; looking twice as often keeps the
    // measured latency close to the real one.
    sleepNs(50'000);
  }
}

void publish(uint32_t first, uint32_t last)
{
  const GuestFbFormat& f = guest.fb.format;
  size_t dataLen;
  if (!writeFrame(first, last, &dataLen))
  {
    LOG_ERROR("frame %" PRIu64 " not published", guest.number);
    return;
  }
  auto* h = reinterpret_cast<ZORBINHeader*>(guest.map);
  uint64_t n = guest.number++;
  guest_announce(h, n, guest.rle ? FRAME_COMP_BLACK_RLE : FRAME_COMP_NONE, f.width, f.height,
                 dataLen);
  uint64_t writtenAt = nowNs();
  guest.total.written++;
  guest.period.written++;
  if (!guest.published)
  {
    guest.published = true;
    printf("zorbin-guest: first frame published at %.3f s\n", uptime());
    fflush(stdout);
  }
  awaitAck(n, writtenAt);
}

void report()
{
  char line[256];
  producer_report("zorbin-guest", &guest.period, line, sizeof(line));
  printf("%s; since start: frames %" PRIu64 ", acked %" PRIu64 ", not acked %" PRIu64 "\n", line,
         guest.total.written, guest.total.acked, guest.total.timedOut);
  fflush(stdout);
  guest.period = {};
  // The latencies of the whole run would grow without end; the counts do not.
  guest.total.ackNs.clear();
}

void run()
{
  const GuestFbFormat& f = guest.fb.format;
  size_t rowBytes = size_t{f.width} * (f.bitsPerPixel / 8);
  uint64_t next = nowNs();
  uint64_t nextReport = next + 1'000'000'000;
  auto* h = reinterpret_cast<ZORBINHeader*>(guest.map);
  for (;;)
  {
    // A viewer that was slow (making its window, say) acknowledges after
    // the wait: a screen that stays the same brings no other frame to learn
    // it from.
    if (guest.overdue != 0 && header_load_client_frame(h) == guest.overdue)
    {
      drawn(true);
    }
    uint32_t first = 0, last = f.height - 1;
    bool changed = guest_rows_changed(guest.fb.pixels, guest.shadow.data(), f.height, f.lineLength,
                                      rowBytes, &first, &last);
    if (!guest.published)
    {
      // The first frame is the whole screen, black or not.
      first = 0;
      last = f.height - 1;
      changed = true;
    }
    if (changed)
    {
      publish(first, last);
    }
    uint64_t now = nowNs();
    if (now >= nextReport)
    {
      report();
      nextReport += 1'000'000'000;
      if (nextReport <= now)
      {
        nextReport = now + 1'000'000'000;
      }
    }
    next += guest.periodNs;
    if (next < now)
    {
      next = now; // a slow viewer: start afresh rather than rush
    }
    sleepNs(next - now);
  }
}

} // namespace

int main(int argc, char** argv)
{
  bool help;
  if (!parseOptions(argc, argv, &help))
  {
    return 1;
  }
  if (help)
  {
    printHelp();
    return 0;
  }
  // Sleeps of 50 us would otherwise last the default 50 us slack and more.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (!attach())
  {
    LOG_ERROR("giving up");
    return 1;
  }
  if (guest.inputLog && !guest_input_log_start())
  {
    LOG_ERROR("going on without the input log");
  }
  run();
}
