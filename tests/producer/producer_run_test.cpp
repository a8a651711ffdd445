// The zorbin-producer program itself: what it writes into a region mapped
// from a file, what it refuses, and a run against the project's ivshmem
// server in which this test plays the viewer and acknowledges some frames.
//
// Sections: a region in a file and the expected bytes; ProducerRun (help
// and man page, every type and compression, XOR frames, a leftover
// clientFrame, refusals, a missing region); ProducerWithServer, runs against
// the ivshmem server (acknowledgements, SIGTERM, a hostile run, numbering).

#include "frames.h"
#include "option_names.h"
#include "producer_support.h"
#include "rle.h"

#include "ZORBINHeader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace producer_test;

namespace
{

// A region in a temporary file, mapped here as the viewer would map it.
struct FileRegion
{
  std::string path;
  uint8_t* map = nullptr;
  size_t size = 0;

  explicit FileRegion(size_t bytes) : size(bytes)
  {
    char tmpl[] = "/tmp/zorbin-producer-test-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0)
    {
      ADD_FAILURE() << "cannot create " << path;
      return;
    }
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    map = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
  }
  ~FileRegion()
  {
    if (map != nullptr)
    {
      munmap(map, size);
    }
    unlink(path.c_str());
  }
  ZORBINHeader* header() { return reinterpret_cast<ZORBINHeader*>(map); }
  const uint8_t* data() { return map + ZORBIN_HEADER_SIZE; }
};

Bytes drawn(ProducerPattern pattern, uint64_t frame, uint32_t w, uint32_t h)
{
  Bytes rgb(size_t{w} * h * 3);
  producer_draw(pattern, frame, w, h, rgb.data());
  return rgb;
}

Bytes packed(FrameType type, const Bytes& rgb, uint32_t w, uint32_t h, uint32_t stride)
{
  Bytes out(producer_frame_bytes(type, w, h, stride));
  EXPECT_TRUE(producer_pack(type, rgb.data(), w, h, stride, out.data()));
  return out;
}

Bytes encoded(const Bytes& plain)
{
  Bytes out(producer_rle_bound(plain.size()));
  size_t len = 0;
  EXPECT_TRUE(producer_rle_encode(plain.data(), plain.size(), out.data(), out.size(), &len));
  out.resize(len);
  return out;
}

constexpr uint64_t UNTOUCHED = 0x5555555555555555ull;

// Ended, but not yet reaped: its pipes can still be read to their end.
bool hasExited(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, name, state;
  stat >> pidField >> name >> state;
  return !stat || state == "Z";
}

} // namespace

TEST(ProducerRun, HelpDocumentsTheOptionsAndTheColours)
{
  Result r = runProducer({"--help"});
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const char* word : {"--socket",    "--shm-file",  "--type",        "--comp",
                           "--size",      "--stride",    "--pattern",     "--version-field",
                           "--cycle",     "--fps",       "--count",       "--ack-timeout",
                           "--report",    "--hostile",   "--good-every",  "argb10",
                           "yuv420p",     "xor",         "rle",           "rle-overrun",
                           "during-draw", "Exit status", "--number-step", "--announce"})
  {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  // The documented values are the ones written.
  for (ProducerRGB c : PRODUCER_BARS)
  {
    char want[64];
    uint8_t y, u, v;
    producer_rgb_to_yuv(c, &y, &u, &v);
    snprintf(want, sizeof(want), "%02X %02X %02X  %08X  %08X  %3u %3u %3u", c.r, c.g, c.b,
             producer_argb(c), producer_argb10(c), y, u, v);
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  }
}

TEST(ProducerRun, TheManPageNamesEveryOptionOfTheHelp)
{
  Result r = runProducer({"--help"});
  ASSERT_EQ(r.rc, 0) << r.err;
  std::ifstream in(std::string(getenv("ZORBIN_SOURCE_DIR")) + "/docs/man/zorbin-producer.1");
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::set<std::string> help = optionNames(r.out);
  const std::set<std::string> man = optionNames(page);
  EXPECT_GE(help.size(), 20u);
  for (const std::string& name : help)
  {
    EXPECT_EQ(man.count(name), 1u) << name << " is in --help, not in the man page";
  }
}

TEST(ProducerRun, WritesEveryTypeAndCompression)
{
  struct
  {
    const char* type;
    const char* comp;
    FrameType frameType;
    FrameComp compType;
    uint32_t stride;
  } cases[] = {
      {"argb", "none", FRAME_TYPE_ARGB, FRAME_COMP_NONE, 40},
      {"argb", "rle", FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, 40},
      {"rgb", "none", FRAME_TYPE_RGB, FRAME_COMP_NONE, 40},
      {"rgb", "rle", FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, 40},
      {"yuv420p", "none", FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 40},
      // The header says BLACK_RLE, the data stays plain: no decoder reads it.
      {"yuv420p", "rle", FRAME_TYPE_YUV420P, FRAME_COMP_BLACK_RLE, 40},
      {"argb10", "none", FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 48},
      {"argb10", "rle", FRAME_TYPE_ARGB10, FRAME_COMP_BLACK_RLE, 48},
      {"xor", "none", FRAME_TYPE_XOR, FRAME_COMP_NONE, 40},
      {"xor", "rle", FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, 40},
  };
  const uint32_t w = 40, h = 16;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.type << "+" << c.comp);
    FileRegion region(64 * 1024);
    ASSERT_NE(region.map, nullptr);
    header_store_client_frame(region.header(), UNTOUCHED);
    Args args = {"--shm-file",
                 region.path,
                 "-t",
                 c.type,
                 "-c",
                 c.comp,
                 "--size",
                 "40x16",
                 "-p",
                 "bars",
                 "-n",
                 "1",
                 "--fps",
                 "0",
                 "--ack-timeout",
                 "20",
                 "--version-field",
                 "7"};
    if (c.frameType == FRAME_TYPE_ARGB10)
    {
      args.insert(args.end(), {"--stride", "48"});
    }
    Result r = runProducer(args);
    ASSERT_EQ(r.rc, 0) << r.err;

    ZORBINHeader* hdr = region.header();
    EXPECT_TRUE(header_has_magic(hdr));
    EXPECT_EQ(hdr->version, 7u);
    EXPECT_EQ(hdr->frameType, c.frameType);
    EXPECT_EQ(hdr->compType, c.compType);
    EXPECT_EQ(hdr->width, w);
    EXPECT_EQ(hdr->height, h);
    EXPECT_EQ(hdr->stride, c.stride);
    EXPECT_EQ(header_load_frames(hdr), 1u);
    EXPECT_EQ(header_load_client_frame(hdr), UNTOUCHED);

    Bytes want = packed(c.frameType, drawn(PRODUCER_PATTERN_BARS, 1, w, h), w, h, c.stride);
    bool decoded = c.frameType == FRAME_TYPE_ARGB || c.frameType == FRAME_TYPE_RGB ||
                   c.frameType == FRAME_TYPE_XOR;
    if (c.compType == FRAME_COMP_BLACK_RLE && decoded)
    {
      want = encoded(want);
      EXPECT_LT(want.size(), producer_frame_bytes(c.frameType, w, h, c.stride));
    }
    EXPECT_EQ(hdr->dataLen, want.size());
    EXPECT_EQ(Bytes(region.data(), region.data() + want.size()), want);

    Summary s;
    ASSERT_TRUE(parseSummary(r.out, &s)) << r.out;
    EXPECT_EQ(s.frames, 1u);
    EXPECT_EQ(s.acked, 0u);
    EXPECT_EQ(s.notAcked, 1u);
    EXPECT_FALSE(s.latency);
  }
}

TEST(ProducerRun, XORFramesCarryOnlyTheChange)
{
  const uint32_t w = 64, h = 32;
  for (const char* comp : {"none", "rle"})
  {
    SCOPED_TRACE(comp);
    FileRegion region(64 * 1024);
    ASSERT_NE(region.map, nullptr);
    Result r = runProducer({"--shm-file", region.path, "-t", "xor", "-c", comp, "--size", "64x32",
                            "-p", "box", "-n", "3", "--fps", "0", "--ack-timeout", "10"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Bytes change(size_t{w} * h * 3);
    Bytes now = drawn(PRODUCER_PATTERN_BOX, 3, w, h), before = drawn(PRODUCER_PATTERN_BOX, 2, w, h);
    producer_xor(now.data(), before.data(), change.size(), change.data());
    Bytes want = strcmp(comp, "rle") == 0 ? encoded(change) : change;
    EXPECT_EQ(header_load_frames(region.header()), 3u);
    EXPECT_EQ(region.header()->dataLen, want.size());
    EXPECT_EQ(Bytes(region.data(), region.data() + want.size()), want);
  }
}

TEST(ProducerRun, XORFramesStartAfreshAfterAFormatChange)
{
  // --cycle 2: frames 13-14 are xor, 15-16 xor+rle. The viewer starts a new
  // XOR picture at each format change, the compression's included.
  const uint32_t w = 64, h = 32;
  struct
  {
    const char* count;
    Bytes want;
  } cases[] = {
      {"14", Bytes()},
      {"15", encoded(drawn(PRODUCER_PATTERN_BOX, 15, w, h))},
  };
  Bytes now = drawn(PRODUCER_PATTERN_BOX, 14, w, h), before = drawn(PRODUCER_PATTERN_BOX, 13, w, h);
  cases[0].want.resize(now.size());
  producer_xor(now.data(), before.data(), now.size(), cases[0].want.data());
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.count);
    FileRegion region(64 * 1024);
    ASSERT_NE(region.map, nullptr);
    Result r = runProducer({"--shm-file", region.path, "--cycle", "2", "--size", "64x32", "-n",
                            c.count, "--fps", "0", "--ack-timeout", "1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(region.header()->frameType, FRAME_TYPE_XOR);
    EXPECT_EQ(region.header()->dataLen, c.want.size());
    EXPECT_EQ(Bytes(region.data(), region.data() + c.want.size()), c.want);
  }
}

TEST(ProducerRun, ALeftoverClientFrameIsNoAcknowledgement)
{
  // An earlier run left clientFrame at 2; with no viewer about, frame 2 of
  // this run must still count as not acknowledged.
  FileRegion region(64 * 1024);
  ASSERT_NE(region.map, nullptr);
  header_store_client_frame(region.header(), 2);
  Result r = runProducer({"--shm-file", region.path, "--size", "40x16", "-n", "3", "--fps", "0",
                          "--ack-timeout", "20"});
  ASSERT_EQ(r.rc, 0) << r.err;
  Summary s;
  ASSERT_TRUE(parseSummary(r.out, &s)) << r.out;
  EXPECT_EQ(s.frames, 3u);
  EXPECT_EQ(s.acked, 0u);
  EXPECT_EQ(s.notAcked, 3u);
  EXPECT_EQ(header_load_client_frame(region.header()), 2u);
}

TEST(ProducerRun, RefusesFramesThatDoNotFitBeforeWritingAny)
{
  struct
  {
    size_t regionBytes;
    Args args;
    std::vector<std::string> chain;
  } cases[] = {
      {4096,
       {"--size", "64x64"},
       {"E checkFormat: a 64x64 argb frame (stride 64) takes 16384 bytes, the frame data area "
        "has only 4024 (region 4096 bytes)",
        "E run: the frames do not fit the region", "E main: giving up"}},
      // A cycle is checked whole: its argb10 frames are the ones too large.
      {64 * 1024,
       {"--size", "40x16", "--cycle", "2", "--stride", "2000"},
       {"E checkFormat: a 40x16 argb10 frame (stride 2000) takes 120160 bytes, the frame data "
        "area has only 65464 (region 65536 bytes)",
        "E run: the frames do not fit the region", "E main: giving up"}},
      {64 * 1024,
       {"-t", "yuv420p", "--size", "5x4"},
       {"E checkFormat: yuv420p frames of 5x4 (stride 5) have no layout: yuv420p needs an even "
        "width and height",
        "E run: the frames do not fit the region", "E main: giving up"}},
      // Too small for a header and a frame.
      {72,
       {},
       {"E mapShmFile: '@' has 72 bytes, not even room for the header and a frame",
        "E attachRegion: no shared memory from '@'", "E main: giving up"}},
  };
  for (auto& c : cases)
  {
    FileRegion region(c.regionBytes);
    ASSERT_NE(region.map, nullptr);
    SCOPED_TRACE(c.chain[0]);
    Args args = {"--shm-file", region.path, "--fps", "0", "-n", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = runProducer(args);
    EXPECT_EQ(r.rc, 1);
    for (std::string& line : c.chain)
    {
      for (size_t at; (at = line.find('@')) != std::string::npos;)
      {
        line.replace(at, 1, region.path);
      }
    }
    EXPECT_EQ(chainOf(r.err), c.chain);
    EXPECT_FALSE(header_has_magic(region.header()));
    EXPECT_EQ(header_load_frames(region.header()), 0u);
  }
}

TEST(ProducerRun, RefusesBadCommandLines)
{
  const std::string bad = "E main: bad command line (see --help)";
  struct
  {
    Args args;
    std::string first;
  } cases[] = {
      {{"--type", "bgr"},
       "E parseOptions: unknown frame type 'bgr' (argb, rgb, yuv420p, argb10, xor)"},
      {{"-c", "lz4"}, "E parseOptions: unknown compression 'lz4' (none, rle)"},
      {{"--size", "0x10"}, "E parseOptions: bad size '0x10' (WxH, both above 0)"},
      {{"--size", "64x"}, "E parseOptions: bad size '64x' (WxH, both above 0)"},
      {{"--size", "99999999999x2"}, "E parseOptions: bad size '99999999999x2' (WxH, both above 0)"},
      {{"--stride", "100"}, "E parseOptions: --stride applies to argb10 frames only"},
      {{"-t", "argb10", "--size", "20x4", "--stride", "10"},
       "E parseOptions: stride 10 is below the width 20"},
      {{"--fps", "-1"}, "E parseOptions: bad frame rate '-1'"},
      {{"--count", "ten"}, "E parseOptions: bad frame count 'ten'"},
      {{"--ack-timeout", "-5"},
       "E parseOptions: bad ack timeout '-5' (milliseconds, at most 3600000)"},
      {{"--pattern", "plasma"}, "E parseOptions: unknown pattern 'plasma' (bars, box)"},
      {{"--bogus"}, "E parseOptions: unknown option '--bogus' (see --help)"},
      {{"-t"}, "E parseOptions: option '-t' needs a value"},
      {{"extra"}, "E parseOptions: unexpected argument 'extra' (see --help)"},
      {{"--hostile", "-3"}, "E parseOptions: bad hostile seed '-3'"},
      {{"--hostile", "1", "--good-every", "0"},
       "E parseOptions: bad good-frame interval '0' (1 to 1000000)"},
      {{"--good-every", "4"}, "E parseOptions: --good-every applies to --hostile only"},
      {{"--number-step", "0"}, "E parseOptions: bad number step '0' (1 to 1000000)"},
      {{"--number-step", "1000001"}, "E parseOptions: bad number step '1000001' (1 to 1000000)"},
      {{"--announce", "16384"}, "E parseOptions: bad announced size '16384' (WxH, both above 0)"},
      {{"--announce", "0x16384"},
       "E parseOptions: bad announced size '0x16384' (WxH, both above 0)"},
      {{"--announce-hold", "0"}, "E parseOptions: bad announcement hold '0' (1 to 60000 ms)"},
      {{"--hostile", "1", "--number-step", "2"},
       "E parseOptions: --number-step and --announce do not go with --hostile"},
      {{"--announce", "64x64", "--hostile", "1"},
       "E parseOptions: --number-step and --announce do not go with --hostile"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.first);
    Result r = runProducer(c.args);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(chainOf(r.err), (std::vector<std::string>{c.first, bad}));
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProducerRun, FailsClearlyWithoutTheRegion)
{
  Result r = runProducer({"--shm-file", "/nonexistent/zorbin-shm"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(chainOf(r.err), (std::vector<std::string>{
                                "E mapShmFile: cannot open '/nonexistent/zorbin-shm': No such "
                                "file or directory",
                                "E attachRegion: no shared memory from '/nonexistent/zorbin-shm'",
                                "E main: giving up"}));

  r = runProducer({"-S", "/nonexistent/zorbin.sock"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(chainOf(r.err),
            (std::vector<std::string>{
                "E ivshmem_connect: cannot connect to the ivshmem server at "
                "/nonexistent/zorbin.sock: No such file or directory",
                "E ivshmem_connect: socket connect failed",
                "E attachRegion: failed to attach the shared memory of the ivshmem server at "
                "'/nonexistent/zorbin.sock'",
                "E main: giving up"}));
}

// ---------------------------------------------------------------------------
// Against the project's ivshmem server

class ProducerWithServer : public testing::Test
{
protected:
  void SetUp() override { server.start(); }
  void TearDown() override { server.stop(); }
  IvshmemServer server;
};

TEST_F(ProducerWithServer, CountsAcknowledgedAndUnacknowledgedFrames)
{
  Proc producer;
  ASSERT_TRUE(spawn(toolPath("PRODUCER"),
                    {"-S", server.socketPath, "-t", "xor", "-c", "rle", "--size", "64x48", "-n",
                     "6", "--fps", "0", "--ack-timeout", "300", "--report", "0"},
                    &producer));
  // Frames 2, 4 and 5 are acknowledged, 1, 3 and 6 left to time out.
  server.actAsViewer([](uint64_t n) { return n == 2 || n == 4 || n == 5; },
                     [](uint64_t seen) { return seen == 6; });
  std::string out, err;
  ASSERT_EQ(finish(&producer, &out, &err), 0) << err;

  Summary s;
  ASSERT_TRUE(parseSummary(out, &s)) << out;
  EXPECT_EQ(s.frames, 6u);
  EXPECT_EQ(s.acked, 3u);
  EXPECT_EQ(s.notAcked, 3u);
  ASSERT_TRUE(s.latency);
  EXPECT_GT(s.minUs, 0);
  EXPECT_LE(s.minUs, s.medianUs);
  EXPECT_LE(s.medianUs, s.p99Us);
  EXPECT_LE(s.p99Us, s.maxUs);
  EXPECT_LT(s.maxUs, 300'000); // an ack, not a timeout

  EXPECT_NE(err.find("Client ID"), std::string::npos) << err;
  ZORBINHeader* h = server.header();
  EXPECT_TRUE(header_has_magic(h));
  EXPECT_EQ(h->frameType, FRAME_TYPE_XOR);
  EXPECT_EQ(h->compType, FRAME_COMP_BLACK_RLE);
  EXPECT_EQ(h->width, 64u);
  EXPECT_EQ(h->height, 48u);
  EXPECT_EQ(h->stride, 64u);
  EXPECT_EQ(header_load_frames(h), 6u);
  EXPECT_EQ(header_load_client_frame(h), 5u); // ours; the producer never writes it
}

TEST_F(ProducerWithServer, StopsOnSIGTERMWithASummary)
{
  Proc producer;
  ASSERT_TRUE(spawn(toolPath("PRODUCER"),
                    {"-S", server.socketPath, "--cycle", "3", "--size", "64x48", "--fps", "500",
                     "--ack-timeout", "5000", "--report", "0.05"},
                    &producer));
  // Acknowledge everything; stop it mid-run, through all eight formats.
  server.actAsViewer([](uint64_t) { return true; }, [](uint64_t seen) { return seen >= 30; });
  kill(producer.pid, SIGTERM);
  std::string out, err;
  ASSERT_EQ(finish(&producer, &out, &err), 0) << err;

  Summary s;
  ASSERT_TRUE(parseSummary(out, &s)) << out;
  uint64_t frames = header_load_frames(server.header());
  EXPECT_GE(frames, 30u);
  EXPECT_EQ(s.frames, frames);
  EXPECT_EQ(s.notAcked, 0u);
  // The last frame's wait may have been cut short by the signal.
  EXPECT_GE(s.acked + 1, s.frames);
  EXPECT_TRUE(s.latency);
  EXPECT_NE(out.find("frames 1-"), std::string::npos) << "no periodic report:\n" << out;
  EXPECT_NE(out.find("frame 22: xor+rle 64x48 stride 64"), std::string::npos) << out;
  EXPECT_NE(out.find("frame 25: argb 32x24 stride 32"), std::string::npos) << out;
}

// A hostile run, this test playing a viewer that acknowledges every number
// it finds: only the good frames count and are timed, each numbered above
// everything before it, and the steps between them are reported by kind.
TEST_F(ProducerWithServer, AHostileRunCountsItsGoodFramesAndReportsItsSteps)
{
  Proc producer;
  ASSERT_TRUE(spawn(toolPath("PRODUCER"),
                    {"-S", server.socketPath, "--hostile", "11", "--good-every", "6", "--size",
                     "64x48", "-n", "20", "--fps", "0", "--ack-timeout", "2000", "--report", "0"},
                    &producer));
  // A good frame numbered like the one before would go unacknowledged here.
  server.actAsViewer([](uint64_t) { return true; },
                     [&](uint64_t) { return hasExited(producer.pid); });
  std::string out, err;
  ASSERT_EQ(finish(&producer, &out, &err), 0) << err;

  Summary s;
  ASSERT_TRUE(parseSummary(out, &s)) << out;
  EXPECT_EQ(s.frames, 20u);
  EXPECT_EQ(s.acked, 20u);
  EXPECT_EQ(s.notAcked, 0u);
  const size_t at = out.find("\nhostile: steps 100, header changes ");
  ASSERT_NE(at, std::string::npos) << out;
  uint64_t byKind = 0;
  for (const char* kind : {"type", "comp", "size", "stride", "magic", "number", "rle-overrun",
                           "garbage", "during-draw"})
  {
    const size_t k = out.find(std::string(", ") + kind + " ", at);
    ASSERT_NE(k, std::string::npos) << kind << "\n" << out;
    byKind += strtoull(out.c_str() + k + 3 + strlen(kind), nullptr, 10);
  }
  EXPECT_EQ(byKind, 100u);
}

// A guest that announces a format it never sends, then skips numbers: the
// announcement is numbered 1, has the announced size, the first format's
// type and compression and no data, and stands a while, so the viewer sees
// it; the frames follow, numbered on from it, the step apart. A viewer that
// cannot draw the announced frames leaves it unacknowledged; one that
// acknowledges anything is told so.
TEST_F(ProducerWithServer, AnnouncesAFormatThenNumbersFramesAStepApart)
{
  using Clock = std::chrono::steady_clock;
  struct Seen
  {
    uint64_t n;
    uint32_t type, comp, width, height, stride;
    bool data;
    Clock::time_point at;
  };
  struct Round
  {
    bool ackAnnouncement;
    const char* hold; // --announce-hold, or null for the default of 200 ms
    std::chrono::milliseconds atLeast;
  };
  for (const Round& round : {Round{false, nullptr, std::chrono::milliseconds(100)},
                             Round{true, "600", std::chrono::milliseconds(500)}})
  {
    const bool ackAnnouncement = round.ackAnnouncement;
    SCOPED_TRACE(ackAnnouncement ? "announcement acknowledged" : "announcement refused");
    // As a fresh region: no header left by the round before.
    memset(server.map, 0, ZORBIN_HEADER_SIZE);
    std::vector<std::string> args = {"-S",
                                     server.socketPath,
                                     "-t",
                                     "rgb",
                                     "-c",
                                     "rle",
                                     "--size",
                                     "64x48",
                                     "-n",
                                     "4",
                                     "--fps",
                                     "0",
                                     "--ack-timeout",
                                     "2000",
                                     "--report",
                                     "0",
                                     "--announce",
                                     "16384x16384",
                                     "--number-step",
                                     "3"};
    if (round.hold != nullptr)
    {
      args.insert(args.end(), {"--announce-hold", round.hold});
    }
    Proc producer;
    ASSERT_TRUE(spawn(toolPath("PRODUCER"), args, &producer));
    std::vector<Seen> seen;
    server.actAsViewer(
        [&](uint64_t n)
        {
          const ZORBINHeader* h = server.header();
          seen.push_back({n, h->frameType, h->compType, h->width, h->height, h->stride,
                          h->dataLen != 0, Clock::now()});
          return n != 1 || ackAnnouncement;
        },
        [&](uint64_t) { return hasExited(producer.pid); });
    std::string out, err;
    ASSERT_EQ(finish(&producer, &out, &err), 0) << err;

    ASSERT_EQ(seen.size(), 5u) << out;
    EXPECT_EQ(seen[0].n, 1u);
    EXPECT_EQ(seen[0].type, FRAME_TYPE_RGB);
    EXPECT_EQ(seen[0].comp, FRAME_COMP_BLACK_RLE);
    EXPECT_EQ(seen[0].width, 16384u);
    EXPECT_EQ(seen[0].height, 16384u);
    EXPECT_EQ(seen[0].stride, 16384u);
    EXPECT_FALSE(seen[0].data);
    for (size_t k = 1; k < seen.size(); ++k)
    {
      SCOPED_TRACE(k);
      EXPECT_EQ(seen[k].n, 1 + 3 * k);
      EXPECT_EQ(seen[k].width, 64u);
      EXPECT_EQ(seen[k].height, 48u);
      EXPECT_TRUE(seen[k].data);
    }
    // It stands for its hold; far less would be a producer that does not wait.
    EXPECT_GE(seen[1].at - seen[0].at, round.atLeast);

    const std::string announced = "\nannounced 1: rgb+rle 16384x16384, ";
    const size_t at = out.find(announced);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string outcome = out.substr(at + announced.size(), 11);
    EXPECT_EQ(outcome, ackAnnouncement ? "acked after" : "not acked i") << out;
    Summary s;
    ASSERT_TRUE(parseSummary(out, &s)) << out;
    EXPECT_EQ(s.frames, 4u); // the announcement is not a frame
    EXPECT_EQ(s.acked, 4u);
    EXPECT_EQ(s.notAcked, 0u);
  }
}
