// The zorbin-producer program itself: what it writes into a region mapped
// from a file, what it refuses, and a run against the project's ivshmem
// server in which this test plays the viewer and acknowledges some frames.

#include "frames.h"
#include "log_capture.h"
#include "rle.h"

#include "ZORBINHeader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

namespace
{

const char* toolPath(const char* var)
{
  const char* p = getenv(var);
  return p != nullptr ? p : "";
}

struct Proc
{
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

bool spawn(const char* path, const Args& args, Proc* p)
{
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0)
  {
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (const std::string& a : args)
  {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int rc = posix_spawn(&p->pid, path, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  p->out = out[0];
  p->err = err[0];
  return rc == 0;
}

// Reads both pipes to their end, then reaps the child; its exit status, or
// -1 when it did not exit normally.
int finish(Proc* p, std::string* out, std::string* err)
{
  pollfd fds[2] = {{p->out, POLLIN, 0}, {p->err, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  while (open > 0)
  {
    if (poll(fds, 2, -1) < 0 && errno != EINTR)
    {
      break;
    }
    for (int i = 0; i < 2; ++i)
    {
      if (fds[i].fd < 0 || fds[i].revents == 0)
      {
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0)
      {
        sinks[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  int status;
  waitpid(p->pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Result
{
  int rc;
  std::string out, err;
};

Result runProducer(const Args& args)
{
  Result r = {-1, "", ""};
  Proc p;
  if (spawn(toolPath("PRODUCER"), args, &p))
  {
    r.rc = finish(&p, &r.out, &r.err);
  }
  return r;
}

std::vector<std::string> chainOf(const std::string& text)
{
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size())
  {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    LogLine l;
    if (LogCapture::parse(line, &l))
    {
      out.push_back(std::string(1, l.level) + " " + l.func + ": " + l.msg);
    }
  }
  return out;
}

struct Summary
{
  uint64_t frames = 0, acked = 0, notAcked = 0;
  bool latency = false;
  double minUs = 0, medianUs = 0, p99Us = 0, maxUs = 0;
};

bool parseSummary(const std::string& out, Summary* s)
{
  size_t at = out.find("summary: ");
  if (at == std::string::npos)
  {
    return false;
  }
  std::string line = out.substr(at, out.find('\n', at) - at);
  int used = 0;
  if (sscanf(line.c_str(),
             "summary: frames %" SCNu64 ", acked %" SCNu64 ", not acked %" SCNu64
             ", ack latency us: %n",
             &s->frames, &s->acked, &s->notAcked, &used) != 3 ||
      used == 0)
  {
    return false;
  }
  std::string rest = line.substr(static_cast<size_t>(used));
  if (rest == "none")
  {
    return true;
  }
  s->latency = true;
  return sscanf(rest.c_str(), "min %lf median %lf p99 %lf max %lf", &s->minUs, &s->medianUs,
                &s->p99Us, &s->maxUs) == 4;
}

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

} // namespace

TEST(ProducerRun, HelpDocumentsTheOptionsAndTheColours)
{
  Result r = runProducer({"--help"});
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const char* word : {"--socket", "--shm-file", "--type", "--comp", "--size", "--stride",
                           "--pattern", "--version-field", "--cycle", "--fps", "--count",
                           "--ack-timeout", "--report", "argb10", "yuv420p", "xor", "rle"})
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
  void SetUp() override
  {
    socketPath = "/tmp/zorbin-producer-" + std::to_string(getpid()) + ".sock";
    shmName = "zorbin-producer-test-" + std::to_string(getpid());
    ASSERT_TRUE(spawn(toolPath("IVSHMEM_SERVER"),
                      {"-F", "-S", socketPath, "-m", shmName, "-l", "1M"}, &server));
    // Ready once it accepts a connection.
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i)
    {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof(a.sun_path), "%s", socketPath.c_str());
      up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(fd);
      if (!up)
      {
        usleep(10'000);
      }
    }
    ASSERT_TRUE(up) << "the ivshmem server did not come up";
    int fd = shm_open(shmName.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << shmName;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    mapSize = static_cast<size_t>(st.st_size);
    void* m = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(m, MAP_FAILED);
    map = static_cast<uint8_t*>(m);
  }

  void TearDown() override
  {
    if (map != nullptr)
    {
      munmap(map, mapSize);
    }
    if (server.pid > 0)
    {
      kill(server.pid, SIGTERM);
      std::string out, err;
      EXPECT_EQ(finish(&server, &out, &err), 0) << err;
    }
  }

  ZORBINHeader* header() { return reinterpret_cast<ZORBINHeader*>(map); }

  // Plays the viewer: acknowledges each frame whose number `ack` accepts,
  // as soon as it appears, until `done` says so.
  template <typename Ack, typename Done>
  void actAsViewer(Ack ack, Done done)
  {
    uint64_t seen = 0;
    for (int spins = 0; spins < 2'000'000 && !done(seen); ++spins)
    {
      uint64_t n = header_load_frames(header());
      if (n != seen && header_has_magic(header()))
      {
        seen = n;
        if (ack(n))
        {
          header_store_client_frame(header(), n);
        }
      }
      usleep(20);
    }
  }

  std::string socketPath, shmName;
  Proc server;
  uint8_t* map = nullptr;
  size_t mapSize = 0;
};

TEST_F(ProducerWithServer, CountsAcknowledgedAndUnacknowledgedFrames)
{
  Proc producer;
  ASSERT_TRUE(spawn(toolPath("PRODUCER"),
                    {"-S", socketPath, "-t", "xor", "-c", "rle", "--size", "64x48", "-n", "6",
                     "--fps", "0", "--ack-timeout", "300", "--report", "0"},
                    &producer));
  // Frames 2, 4 and 5 are acknowledged, 1, 3 and 6 left to time out.
  actAsViewer([](uint64_t n) { return n == 2 || n == 4 || n == 5; },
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
  ZORBINHeader* h = header();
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
                    {"-S", socketPath, "--cycle", "3", "--size", "64x48", "--fps", "500",
                     "--ack-timeout", "5000", "--report", "0.05"},
                    &producer));
  // Acknowledge everything; stop it mid-run, through all eight formats.
  actAsViewer([](uint64_t) { return true; }, [](uint64_t seen) { return seen >= 30; });
  kill(producer.pid, SIGTERM);
  std::string out, err;
  ASSERT_EQ(finish(&producer, &out, &err), 0) << err;

  Summary s;
  ASSERT_TRUE(parseSummary(out, &s)) << out;
  uint64_t frames = header_load_frames(header());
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
