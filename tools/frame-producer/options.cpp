// The frame producer's command line. In order: the value parsers, the
// defaults, the help text by section, the table of options with their setters
// and the checks across options that parseOptions ends with, then the formats.

#include "options.h"

#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

namespace
{
constexpr unsigned DEFAULT_GOOD_EVERY = 10;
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

// A count from 1 to max.
bool parseCount(const char* s, uint64_t max, uint64_t* out)
{
  return parseU64(s, max, out) && *out != 0;
}

template <typename T, size_t N>
bool parseName(const char* s, const char* const (&names)[N], T* out)
{
  for (size_t i = 0; i < N; ++i)
  {
    if (names[i] != nullptr && strcmp(s, names[i]) == 0)
    {
      *out = static_cast<T>(i);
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

// The keys of the options that have a long name only, above every letter.
enum : int
{
  OPT_SHM_FILE = 256,
  OPT_STRIDE,
  OPT_VERSION_FIELD,
  OPT_CYCLE,
  OPT_ACK_TIMEOUT,
  OPT_REPORT,
  OPT_HOSTILE,
  OPT_GOOD_EVERY,
  OPT_NUMBER_STEP,
  OPT_ANNOUNCE,
  OPT_ANNOUNCE_HOLD,
};
} // namespace

ProducerOptions options = {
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
    .hostile = false,
    .hostileSeed = 0,
    .goodEvery = DEFAULT_GOOD_EVERY,
    .numberStep = 1,
    .announce = false,
    .announceWidth = 0,
    .announceHeight = 0,
    .announceHoldMs = PRODUCER_ANNOUNCE_HOLD_MS,
};

namespace
{
// The help text, section by section.
void printOptionsHelp()
{
  printf("Usage: zorbin-producer [options]\n"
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
         "\n"
         "A misbehaving guest:\n"
         "      --hostile SEED     between good frames, rewrite the header and the frame\n"
         "                         data as a broken or hostile guest could (below), the\n"
         "                         same way for the same SEED (0 to 2^64-1)\n"
         "      --good-every N     with --hostile: one good frame, then N-1 hostile steps\n"
         "                         (default %u)\n"
         "      --number-step N    number the frames 1, 1+N, 1+2N, ... (1 to 1000000,\n"
         "                         default 1): N-1 numbers skipped before every frame\n"
         "                         but the first\n"
         "      --announce WxH     first announce frames of the first format's type and\n"
         "                         compression at WxH, however large: a header with no\n"
         "                         frame data, numbered 1, which stands for a while; the\n"
         "                         frames follow it, numbered on from it\n"
         "      --announce-hold MS how long the announcement stands (1 to 60000,\n"
         "                         default %u)\n"
         "\n"
         "  -h, --help             this text\n"
         "\n",
         DEFAULT_GOOD_EVERY, static_cast<unsigned>(PRODUCER_ANNOUNCE_HOLD_MS));
}

void printOutputHelp()
{
  printf(
      "Output, on standard output: 'region: R bytes, frame data area A bytes' once\n"
      "attached; with --announce, 'announced N: TYPE[+rle] WxH, acked after U us'\n"
      "or '..., not acked in MS ms'; 'frame N: TYPE[+rle] WxH stride S' for the\n"
      "first frame and each change of format; the reports. Frames are numbered from 1. Each "
      "report, and\n"
      "the summary at exit (also on SIGINT or SIGTERM), is one line:\n"
      "  summary: frames W, acked A, not acked T, ack latency us: min .. median .. p99 .. max ..\n"
      "'not acked' counts frames whose number did not appear in clientFrame within\n"
      "the timeout; without a viewer every frame ends so and the producer goes on.\n"
      "Errors go to standard error as the viewer's log lines.\n"
      "\n");
}

// The patterns, with a table of their colours as each frame type stores them.
void printPatternsHelp()
{
  printf("Patterns. bars: eight vertical bars, bar i covering columns [i*W/8, (i+1)*W/8).\n"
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
         "run shows only the changes.\n");
}

void printHostileHelp()
{
  printf("\n"
         "--hostile: each good frame is a frame of the options above, numbered above\n"
         "every number written before it, and its acknowledgement is what the reports\n"
         "count and time (--count counts good frames, --fps paces them). Between two\n"
         "good frames come N-1 steps, each of one kind at random, left in place for up\n"
         "to 2 ms (a torn magic up to 5 ms; the first four kinds 10 to 40 ms, while the\n"
         "frame number goes on every 100 to 400 us, the same misfit in many frames):\n"
         "  type         frameType 0 or past the last type\n"
         "  comp         compType past the last compression\n"
         "  size         a side of 0 or a huge one, or plain ARGB of 16384x16384\n"
         "  stride       a stride that does not suit the width or the region, half\n"
         "               the time in the last good frame's format\n"
         "  magic        the magic torn (a byte changed, all zero, or its NUL not),\n"
         "               and the fields changed under it\n"
         "  number       a frame that fits, numbered ahead, back, or as before with\n"
         "               a new format; or with a new version field\n"
         "  rle-overrun  a BLACK_RLE frame whose stream runs to the end of the region\n"
         "               before its pixels are done: runs of length 0, ending exactly\n"
         "               at the end, in a literal pixel cut short, or in a run marker\n"
         "               whose length lies past the end\n"
         "  garbage      a frame that fits, of random data\n"
         "  during-draw  a frame of up to 1920x1080 that draws, then, up to 4 ms after\n"
         "               its number, a header field or its data rewritten\n"
         "The summary is then followed by one more line:\n"
         "  hostile: steps S, header changes C, type N, comp N, size N, ...\n"
         "where C counts the writes, good frames included, that changed the version,\n"
         "type, compression, width, height or stride: a viewer that logs what a guest\n"
         "causes once per change logs no more than twice that many such lines.\n"
         "\n");
}
} // namespace

void printHelp()
{
  printOptionsHelp();
  printOutputHelp();
  printPatternsHelp();
  printHostileHelp();
  printf("Exit status: 0 after the last frame or a signal, 1 on a bad option, when the\n"
         "region cannot be attached, or when a frame does not fit in it.\n");
}

namespace
{
// What the value setters learn that only the checks across options need.
struct OptionsSeen
{
  bool goodEvery; // --good-every was given
};

// The setters of the options that take a value: each reads the value into
// `options` and says whether it parsed.
bool setSocket(const char* value, OptionsSeen*)
{
  options.socketPath = value;
  return true;
}

bool setShmFile(const char* value, OptionsSeen*)
{
  options.shmFile = value;
  return true;
}

bool setType(const char* value, OptionsSeen*)
{
  return parseName(value, PRODUCER_TYPE_NAMES, &options.format.type);
}

bool setComp(const char* value, OptionsSeen*)
{
  return parseName(value, PRODUCER_COMP_NAMES, &options.format.comp);
}

bool setSize(const char* value, OptionsSeen*)
{
  return parseSize(value, &options.format.width, &options.format.height);
}

bool setStride(const char* value, OptionsSeen*)
{
  if (!parseU32(value, &options.format.stride) || options.format.stride == 0)
  {
    return false;
  }
  options.strideGiven = true;
  return true;
}

bool setPattern(const char* value, OptionsSeen*)
{
  return parseName(value, PATTERN_NAMES, &options.pattern);
}

bool setVersionField(const char* value, OptionsSeen*)
{
  return parseU32(value, &options.version);
}

bool setCycle(const char* value, OptionsSeen*)
{
  return parseU64(value, UINT64_MAX, &options.cycle);
}

bool setFps(const char* value, OptionsSeen*)
{
  return parseDouble(value, &options.fps);
}

bool setCount(const char* value, OptionsSeen*)
{
  return parseU64(value, UINT64_MAX, &options.count);
}

bool setAckTimeout(const char* value, OptionsSeen*)
{
  uint64_t ms;
  if (!parseU64(value, 3'600'000, &ms))
  {
    return false;
  }
  options.ackTimeoutNs = ms * 1'000'000;
  return true;
}

bool setReport(const char* value, OptionsSeen*)
{
  return parseDouble(value, &options.reportS);
}

bool setHostile(const char* value, OptionsSeen*)
{
  if (!parseU64(value, UINT64_MAX, &options.hostileSeed))
  {
    return false;
  }
  options.hostile = true;
  return true;
}

bool setGoodEvery(const char* value, OptionsSeen* seen)
{
  if (!parseCount(value, 1'000'000, &options.goodEvery))
  {
    return false;
  }
  seen->goodEvery = true;
  return true;
}

bool setNumberStep(const char* value, OptionsSeen*)
{
  return parseCount(value, 1'000'000, &options.numberStep);
}

bool setAnnounce(const char* value, OptionsSeen*)
{
  if (!parseSize(value, &options.announceWidth, &options.announceHeight))
  {
    return false;
  }
  options.announce = true;
  return true;
}

bool setAnnounceHold(const char* value, OptionsSeen*)
{
  return parseCount(value, 60'000, &options.announceHoldMs);
}

// One row per option that takes a value, in the order of the help text. A
// value that does not parse is logged as "<bad> '<value>'<hint>".
struct OptionRow
{
  const char* name; // the long name
  int key;          // the short option's letter, or an OPT_ value for a long one only
  bool (*set)(const char* value, OptionsSeen* seen);
  const char* bad;
  const char* hint;
};

constexpr OptionRow OPTIONS[] = {
    {.name = "socket", .key = 'S', .set = setSocket, .bad = nullptr, .hint = nullptr},
    {.name = "shm-file", .key = OPT_SHM_FILE, .set = setShmFile, .bad = nullptr, .hint = nullptr},
    {.name = "type",
     .key = 't',
     .set = setType,
     .bad = "unknown frame type",
     .hint = " (argb, rgb, yuv420p, argb10, xor)"},
    {.name = "comp",
     .key = 'c',
     .set = setComp,
     .bad = "unknown compression",
     .hint = " (none, rle)"},
    {.name = "size", .key = 's', .set = setSize, .bad = "bad size", .hint = " (WxH, both above 0)"},
    {.name = "stride", .key = OPT_STRIDE, .set = setStride, .bad = "bad stride", .hint = ""},
    {.name = "pattern",
     .key = 'p',
     .set = setPattern,
     .bad = "unknown pattern",
     .hint = " (bars, box)"},
    {.name = "version-field",
     .key = OPT_VERSION_FIELD,
     .set = setVersionField,
     .bad = "bad version field",
     .hint = ""},
    {.name = "cycle", .key = OPT_CYCLE, .set = setCycle, .bad = "bad cycle length", .hint = ""},
    {.name = "fps", .key = 'f', .set = setFps, .bad = "bad frame rate", .hint = ""},
    {.name = "count", .key = 'n', .set = setCount, .bad = "bad frame count", .hint = ""},
    {.name = "ack-timeout",
     .key = OPT_ACK_TIMEOUT,
     .set = setAckTimeout,
     .bad = "bad ack timeout",
     .hint = " (milliseconds, at most 3600000)"},
    {.name = "report",
     .key = OPT_REPORT,
     .set = setReport,
     .bad = "bad report interval",
     .hint = ""},
    {.name = "hostile",
     .key = OPT_HOSTILE,
     .set = setHostile,
     .bad = "bad hostile seed",
     .hint = ""},
    {.name = "good-every",
     .key = OPT_GOOD_EVERY,
     .set = setGoodEvery,
     .bad = "bad good-frame interval",
     .hint = " (1 to 1000000)"},
    {.name = "number-step",
     .key = OPT_NUMBER_STEP,
     .set = setNumberStep,
     .bad = "bad number step",
     .hint = " (1 to 1000000)"},
    {.name = "announce",
     .key = OPT_ANNOUNCE,
     .set = setAnnounce,
     .bad = "bad announced size",
     .hint = " (WxH, both above 0)"},
    {.name = "announce-hold",
     .key = OPT_ANNOUNCE_HOLD,
     .set = setAnnounceHold,
     .bad = "bad announcement hold",
     .hint = " (1 to 60000 ms)"},
};
constexpr size_t OPTION_ROWS = sizeof(OPTIONS) / sizeof(OPTIONS[0]);

// The rows as getopt_long takes them, with --help beside them. The short
// options start with ':' so that a missing value is told apart from an
// unknown option. Both lists end in the zeros they were filled with.
struct GetoptTables
{
  option longOpts[OPTION_ROWS + 2];
  char shortOpts[1 + 2 * OPTION_ROWS + 2];
};

GetoptTables getoptTables()
{
  GetoptTables t = {};
  size_t longs = 0;
  size_t shorts = 0;
  t.shortOpts[shorts++] = ':';
  for (const OptionRow& row : OPTIONS)
  {
    t.longOpts[longs++] = {row.name, required_argument, nullptr, row.key};
    if (row.key < OPT_SHM_FILE) // a letter
    {
      t.shortOpts[shorts++] = static_cast<char>(row.key);
      t.shortOpts[shorts++] = ':';
    }
  }
  t.longOpts[longs] = {"help", no_argument, nullptr, 'h'};
  t.shortOpts[shorts] = 'h';
  return t;
}

const OptionRow* optionRow(int key)
{
  for (const OptionRow& row : OPTIONS)
  {
    if (row.key == key)
    {
      return &row;
    }
  }
  return nullptr;
}

// The checks that look at several options at once, and the stride's default,
// which waits for the last --size. On a failure, the line to log is left in
// `why`: parseOptions logs it, as it logs every fault of the command line.
bool settleOptions(const OptionsSeen& seen, char* why, size_t size)
{
  ProducerOptions& p = options;
  if (seen.goodEvery && !p.hostile)
  {
    snprintf(why, size, "--good-every applies to --hostile only");
    return false;
  }
  // A hostile run numbers its good frames itself, above whatever it wrote.
  if (p.hostile && (p.numberStep != 1 || p.announce))
  {
    snprintf(why, size, "--number-step and --announce do not go with --hostile");
    return false;
  }
  if (!p.strideGiven)
  {
    p.format.stride = p.format.width;
  }
  else if (p.format.type != FRAME_TYPE_ARGB10 && p.cycle == 0)
  {
    snprintf(why, size, "--stride applies to argb10 frames only");
    return false;
  }
  if (p.format.stride < p.format.width)
  {
    snprintf(why, size, "stride %u is below the width %u", p.format.stride, p.format.width);
    return false;
  }
  return true;
}
} // namespace

bool parseOptions(int argc, char** argv, bool* help)
{
  static const GetoptTables tables = getoptTables();
  *help = false;
  OptionsSeen seen = {};
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, tables.shortOpts, tables.longOpts, nullptr)) != -1)
  {
    if (c == 'h')
    {
      *help = true;
      return true;
    }
    if (c == ':')
    {
      LOG_ERROR("option '%s' needs a value", argv[optind - 1]);
      return false;
    }
    const OptionRow* row = optionRow(c);
    if (row == nullptr)
    {
      LOG_ERROR("unknown option '%s' (see --help)", argv[optind - 1]);
      return false;
    }
    if (!row->set(optarg, &seen))
    {
      LOG_ERROR("%s '%s'%s", row->bad, optarg, row->hint);
      return false;
    }
  }
  if (optind < argc)
  {
    LOG_ERROR("unexpected argument '%s' (see --help)", argv[optind]);
    return false;
  }
  char why[96];
  if (!settleOptions(seen, why, sizeof(why)))
  {
    LOG_ERROR("%s", why);
    return false;
  }
  return true;
}

ProducerFormat formatAt(uint64_t step)
{
  const ProducerOptions& p = options;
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

ProducerFormat formatOf(uint64_t n)
{
  return formatAt(options.cycle == 0 ? 0 : (n - 1) / options.cycle);
}

size_t formatCount()
{
  // Past the two sizes, the cycle repeats.
  return options.cycle == 0 ? 1 : 2 * CYCLE_LEN;
}
