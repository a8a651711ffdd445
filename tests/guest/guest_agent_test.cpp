// The guest agent's pieces that run the same on a host: finding the ivshmem
// device in a sysfs tree, reading framebuffer pixels of each layout, change
// detection, BLACK_RLE frames as the viewer's own decoder sees them, the
// header it writes, and its evtest lines.

#include "evtest.h"
#include "fb.h"
#include "frame.h"
#include "pci.h"
#include "rle.h"

#include "log_capture.h"
#include "display/blackrle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/input-event-codes.h>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// ---------------------------------------------------------------------------
// The PCI device in sysfs

// A private directory that is removed with the test.
struct TempDir
{
  fs::path path;
  TempDir()
  {
    char tmpl[] = "/tmp/guest_agent_test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void writeFile(const fs::path& p, const std::string& text)
{
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// One PCI function of a fake tree; a null file is left out.
struct FakeFunction
{
  const char* name;
  const char* vendor;
  const char* device;
};

struct FindCase
{
  const char* what;
  std::vector<FakeFunction> functions;
  const char* want; // null: none found
};

TEST(GuestPci, FindsTheIvshmemFunction)
{
  const FindCase cases[] = {
      {"one among others",
       {{"0000:00:00.0", "0x8086\n", "0x1237\n"},
        {"0000:00:02.0", "0x1234\n", "0x1111\n"},
        {"0000:00:03.0", "0x1af4\n", "0x1110\n"}},
       "0000:00:03.0"},
      {"the vendor's other device", {{"0000:00:03.0", "0x1af4\n", "0x1000\n"}}, nullptr},
      {"another vendor's device 0x1110", {{"0000:00:03.0", "0x8086\n", "0x1110\n"}}, nullptr},
      {"two: the first by name, not by creation",
       {{"0000:00:05.0", "0x1af4\n", "0x1110\n"}, {"0000:00:04.0", "0x1af4\n", "0x1110\n"}},
       "0000:00:04.0"},
      {"unreadable entries are passed over",
       {{"0000:00:01.0", nullptr, "0x1110\n"},
        {"0000:00:01.1", "0x1af4\n", nullptr},
        {"0000:00:01.2", "banana\n", "0x1110\n"},
        {"0000:00:01.3", "", "0x1110\n"},
        {"0000:00:01.4", "0x1af4 junk\n", "0x1110\n"},
        {"0000:00:06.0", "0x1af4\n", "0x1110\n"}},
       "0000:00:06.0"},
      {"an empty tree", {}, nullptr},
  };
  for (const FindCase& c : cases)
  {
    SCOPED_TRACE(c.what);
    TempDir tree;
    fs::create_directories(tree.path);
    for (const FakeFunction& f : c.functions)
    {
      fs::create_directories(tree.path / f.name);
      if (f.vendor != nullptr)
      {
        writeFile(tree.path / f.name / "vendor", f.vendor);
      }
      if (f.device != nullptr)
      {
        writeFile(tree.path / f.name / "device", f.device);
      }
    }
    std::string path = "untouched";
    LogCapture cap;
    bool found = guest_pci_find(tree.path.c_str(), 0x1af4, 0x1110, &path);
    if (c.want == nullptr)
    {
      EXPECT_FALSE(found);
      EXPECT_EQ(path, "untouched");
      ASSERT_EQ(cap.lines().size(), 1u);
      EXPECT_EQ(cap.lines()[0].level, 'E');
    }
    else
    {
      EXPECT_TRUE(found);
      EXPECT_EQ(path, (tree.path / c.want).string());
      EXPECT_TRUE(cap.lines().empty());
    }
  }
}

TEST(GuestPci, NoTreeIsAnError)
{
  std::string path;
  LogCapture cap;
  EXPECT_FALSE(guest_pci_find("/nonexistent/devices", 0x1af4, 0x1110, &path));
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(GuestPci, EnablesAndMapsTheWholeBar)
{
  TempDir dev;
  writeFile(dev.path / "enable", "0\n");
  writeFile(dev.path / "resource2", std::string(12288, '\0'));
  uint8_t* map = nullptr;
  size_t size = 0;
  ASSERT_TRUE(guest_pci_map_bar(dev.path.string(), 2, &map, &size));
  EXPECT_EQ(size, 12288u);
  std::ifstream enable(dev.path / "enable");
  std::string word;
  enable >> word;
  EXPECT_EQ(word, "1");

  // Read-write and shared: what the agent writes is in the memory itself.
  memcpy(map + 12280, "shared!", 8);
  munmap(map, size);
  std::ifstream bar(dev.path / "resource2", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(bar)), std::istreambuf_iterator<char>());
  EXPECT_STREQ(bytes.c_str() + 12280, "shared!");
}

TEST(GuestPci, MappingFailures)
{
  struct Case
  {
    const char* what;
    bool enable;
    const char* resource2; // null: no file
  } cases[] = {
      {"a function that cannot be enabled", false, "xxxx"},
      {"no BAR 2", true, nullptr},
      {"an empty BAR 2", true, ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    TempDir dev;
    fs::create_directories(dev.path);
    if (c.enable)
    {
      writeFile(dev.path / "enable", "0\n");
    }
    if (c.resource2 != nullptr)
    {
      writeFile(dev.path / "resource2", c.resource2);
    }
    uint8_t* map = nullptr;
    size_t size = 0;
    LogCapture cap;
    EXPECT_FALSE(guest_pci_map_bar(dev.path.string(), 2, &map, &size));
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(cap.lines().size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Framebuffer pixels to ARGB

constexpr GuestFbFormat XRGB32 = {1, 1, 32, 4, {16, 8}, {8, 8}, {0, 8}};
constexpr GuestFbFormat XBGR32 = {1, 1, 32, 4, {0, 8}, {8, 8}, {16, 8}};
constexpr GuestFbFormat BGR24 = {1, 1, 24, 3, {16, 8}, {8, 8}, {0, 8}};
constexpr GuestFbFormat RGB565 = {1, 1, 16, 2, {11, 5}, {5, 6}, {0, 5}};

struct PixelCase
{
  const char* what;
  GuestFbFormat format;
  std::vector<uint8_t> bytes; // one pixel as the framebuffer holds it
  bool clearBlack;
  uint32_t argb;
};

TEST(GuestFb, PixelsOfEachLayout)
{
  const PixelCase cases[] = {
      {"32-bit x,R,G,B: the byte left 0 becomes opaque alpha",
       XRGB32,
       {0x30, 0x20, 0x10, 0x00},
       false,
       0xFF102030},
      {"32-bit: whatever the unused byte holds",
       XRGB32,
       {0x30, 0x20, 0x10, 0x7F},
       false,
       0xFF102030},
      {"32-bit black stays opaque", XRGB32, {0, 0, 0, 0}, false, 0xFF000000},
      {"32-bit black for BLACK_RLE is 0 whole", XRGB32, {0, 0, 0, 0x55}, true, 0},
      {"32-bit colour for BLACK_RLE stays opaque", XRGB32, {0, 0, 1, 0}, true, 0xFF010000},
      {"32-bit x,B,G,R", XBGR32, {0x30, 0x20, 0x10, 0x00}, false, 0xFF302010},
      {"24-bit B,G,R", BGR24, {0x30, 0x20, 0x10}, false, 0xFF102030},
      {"24-bit black for BLACK_RLE", BGR24, {0, 0, 0}, true, 0},
      {"16-bit 5:6:5 white is full white", RGB565, {0xFF, 0xFF}, false, 0xFFFFFFFF},
      {"16-bit 5:6:5 red", RGB565, {0x00, 0xF8}, false, 0xFFFF0000},
      {"16-bit 5:6:5 widens by repeating the top bits", RGB565, {0x10, 0x84}, false, 0xFF848284},
  };
  for (const PixelCase& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(guest_fb_format_supported(c.format));
    uint32_t out = 0xDEADBEEF;
    guest_fb_to_argb(c.format, c.bytes.data(), 0, 1, &out, c.clearBlack);
    EXPECT_EQ(out, c.argb) << std::hex << out;
  }
}

TEST(GuestFb, OnlyTheAskedRowsAreWrittenAndPaddingIsSkipped)
{
  // 3x4 pixels of 32 bits, rows 16 bytes apart: 4 bytes of padding that must
  // never show up as a pixel.
  GuestFbFormat f = XRGB32;
  f.width = 3;
  f.height = 4;
  f.lineLength = 16;
  std::vector<uint8_t> screen(f.lineLength * f.height, 0xEE);
  for (uint32_t y = 0; y < f.height; ++y)
  {
    for (uint32_t x = 0; x < f.width; ++x)
    {
      uint8_t* p = &screen[y * f.lineLength + x * 4];
      p[0] = uint8_t(x); // blue
      p[1] = uint8_t(y); // green
      p[2] = 0x80;       // red
    }
  }
  std::vector<uint32_t> argb(f.width * f.height, 0x12345678);
  guest_fb_to_argb(f, screen.data(), 1, 2, argb.data(), false);
  for (uint32_t y = 0; y < f.height; ++y)
  {
    for (uint32_t x = 0; x < f.width; ++x)
    {
      uint32_t want = y == 1 || y == 2 ? 0xFF800000u | y << 8 | x : 0x12345678u;
      EXPECT_EQ(argb[y * f.width + x], want) << "x " << x << " y " << y;
    }
  }
}

TEST(GuestFb, UnsupportedModes)
{
  struct Case
  {
    const char* what;
    GuestFbFormat format;
  } cases[] = {
      {"8 bits a pixel (a palette)", {640, 480, 8, 640, {0, 3}, {3, 3}, {6, 2}}},
      {"a channel of no bits", {640, 480, 32, 2560, {16, 0}, {8, 8}, {0, 8}}},
      {"a channel wider than 8 bits", {640, 480, 32, 2560, {20, 10}, {10, 10}, {0, 10}}},
      {"a channel past the pixel", {640, 480, 16, 1280, {12, 5}, {5, 6}, {0, 5}}},
      {"rows shorter than the width", {640, 480, 32, 2556, {16, 8}, {8, 8}, {0, 8}}},
      {"no pixels", {0, 480, 32, 2560, {16, 8}, {8, 8}, {0, 8}}},
  };
  for (const Case& c : cases)
  {
    EXPECT_FALSE(guest_fb_format_supported(c.format)) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Change detection

struct ChangeCase
{
  const char* what;
  std::vector<size_t> touched; // byte offsets changed in the screen
  bool changed;
  uint32_t first, last;
};

TEST(GuestChange, FindsTheRowsThatChanged)
{
  // 5 rows of 13 pixel bytes (not a multiple of 8, so the tail of a row is
  // compared too) 16 bytes apart.
  const uint32_t rows = 5;
  const size_t pitch = 16, rowBytes = 13;
  const ChangeCase cases[] = {
      {"nothing", {}, false, 0, 0},
      {"one byte in the middle row", {2 * pitch + 5}, true, 2, 2},
      {"the last pixel byte of a row", {3 * pitch + 12}, true, 3, 3},
      {"the first and the last row", {0, 4 * pitch + 7}, true, 0, 4},
      {"padding alone", {1 * pitch + 13, 4 * pitch + 15}, false, 0, 0},
  };
  for (const ChangeCase& c : cases)
  {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> screen(pitch * rows);
    for (size_t i = 0; i < screen.size(); ++i)
    {
      screen[i] = uint8_t(i * 7);
    }
    std::vector<uint8_t> shadow = screen;
    for (size_t at : c.touched)
    {
      screen[at] ^= 0x40;
    }
    uint32_t first = 99, last = 99;
    EXPECT_EQ(
        guest_rows_changed(screen.data(), shadow.data(), rows, pitch, rowBytes, &first, &last),
        c.changed);
    if (c.changed)
    {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
    }
    // Pixels now match, so the same screen is no change the next time.
    for (uint32_t y = 0; y < rows; ++y)
    {
      EXPECT_EQ(memcmp(&screen[y * pitch], &shadow[y * pitch], rowBytes), 0) << "row " << y;
    }
    EXPECT_FALSE(
        guest_rows_changed(screen.data(), shadow.data(), rows, pitch, rowBytes, &first, &last));
  }
}

// ---------------------------------------------------------------------------
// BLACK_RLE frames through the viewer's decoder

constexpr uint32_t W = 8, H = 3;
using Picture = std::vector<uint32_t>; // ARGB, black as 0 (clearBlack)

// The agent's sender: its frames, and the picture it sent last, from which
// it marks what changed as the agent marks changed rows: one span from the
// first to the last byte that differs.
struct Sender
{
  GuestRleFrames frames;
  Picture last = Picture(W * H, 0);
  bool first = true;

  // Segments of 4 chunks (3 pixels), so a picture of 8x3 pixels has 8 of
  // them and no pixel row starts a segment but the first.
  Sender() { EXPECT_TRUE(guest_rle_init(&frames, W * H * 4, 12)); }

  std::vector<uint8_t> frame(const Picture& p)
  {
    const uint8_t* now = reinterpret_cast<const uint8_t*>(p.data());
    const uint8_t* before = reinterpret_cast<const uint8_t*>(last.data());
    size_t len = p.size() * 4, from = len, to = 0;
    for (size_t i = 0; i < len; ++i)
    {
      if (first || now[i] != before[i])
      {
        from = std::min(from, i);
        to = i + 1;
      }
    }
    guest_rle_changed(&frames, from, to);
    first = false;
    last = p;
    std::vector<uint8_t> stream(producer_rle_bound(len) + 64);
    size_t n = 0;
    EXPECT_TRUE(guest_rle_build(&frames, now, stream.data(), stream.size(), &n));
    stream.resize(n);
    return stream;
  }
};

// The viewer's texture buffer, decoded into by its own BLACK_RLE decoder.
struct Viewer
{
  std::vector<uint8_t> buffer;
  explicit Viewer(uint8_t fill) : buffer(W * H * 4, fill) {}
  void draw(const std::vector<uint8_t>& stream)
  {
    compFunc_BLACK_RLE(buffer.data(), stream.data(), buffer.size(), stream.size());
  }
};

// What the viewer shows equals the picture: every pixel that is not black
// exactly, every black one at most 1 in any byte (near black, alpha
// included, which the viewer blends onto black).
void expectShows(const Viewer& v, const Picture& p)
{
  for (size_t i = 0; i < p.size(); ++i)
  {
    uint32_t got;
    memcpy(&got, &v.buffer[i * 4], 4);
    if (p[i] != 0)
    {
      EXPECT_EQ(got, p[i]) << "pixel " << i;
    }
    else
    {
      EXPECT_EQ(got & 0xFEFEFEFE, 0u) << "pixel " << i << " should be black: " << std::hex << got;
    }
  }
}

Picture picture(std::initializer_list<std::pair<size_t, uint32_t>> lit)
{
  Picture p(W * H, 0);
  for (auto [at, v] : lit)
  {
    p[at] = v;
  }
  return p;
}

TEST(GuestRle, BlackOverTextIsWrittenAndBlackOverBlackIsSkipped)
{
  // Text appears, part of it is erased, the screen is cleared: each erase
  // writes black over what the viewer holds, which BLACK_RLE can only do by
  // sending near black.
  const Picture text =
      picture({{0, 0xFFAAAAAA}, {1, 0xFFAAAAAA}, {9, 0xFFFFFFFF}, {23, 0xFF0000AA}});
  const Picture erased = picture({{0, 0xFFAAAAAA}, {23, 0xFF0000AA}});
  const Picture clear = picture({});

  Sender s;
  Viewer v(0xAB); // a viewer whose buffer holds something else entirely
  std::vector<uint8_t> first = s.frame(text);
  v.draw(first);
  expectShows(v, text);
  guest_rle_drawn(&s.frames);

  std::vector<uint8_t> second = s.frame(erased);
  v.draw(second);
  expectShows(v, erased);
  guest_rle_drawn(&s.frames);

  // Nothing changed: the black already shown is skipped, not sent again, so
  // the stream is shorter than the frame that erased.
  std::vector<uint8_t> third = s.frame(erased);
  v.draw(third);
  expectShows(v, erased);
  EXPECT_LT(third.size(), second.size());
  guest_rle_drawn(&s.frames);

  v.draw(s.frame(clear));
  expectShows(v, clear);
}

TEST(GuestRle, AViewerThatStartsOnTheLatestFrameShowsIt)
{
  const Picture a = picture({{3, 0xFF123456}, {4, 0xFF654321}, {10, 0xFFAAAAAA}});
  const Picture b = picture({{4, 0xFF654321}, {17, 0xFFAAAAAA}});
  Sender s;
  Viewer old(0);
  old.draw(s.frame(a));
  guest_rle_drawn(&s.frames);
  std::vector<uint8_t> latest = s.frame(b);
  old.draw(latest);
  expectShows(old, b);
  // A viewer started now makes a new, black texture and draws only the
  // frame in the region.
  Viewer fresh(0);
  fresh.draw(latest);
  expectShows(fresh, b);
}

TEST(GuestRle, AfterAFrameTheViewerMayHaveMissedEveryBlackChunkIsSent)
{
  const Picture a = picture({{0, 0xFFAAAAAA}, {5, 0xFFAAAAAA}});
  const Picture b = picture({{5, 0xFFAAAAAA}});
  const Picture c = picture({{12, 0xFFAAAAAA}});
  Sender s;
  Viewer v(0);
  v.draw(s.frame(a));
  guest_rle_drawn(&s.frames);
  // Frame b erases pixel 0, but its acknowledgement never comes and the
  // viewer, busy, goes straight to the frame after it.
  (void)s.frame(b);
  guest_rle_forget(&s.frames);
  std::vector<uint8_t> next = s.frame(c);
  v.draw(next);
  expectShows(v, c);
  // Or the agent wrote the next frame while the viewer was still decoding
  // the one before, and its buffer holds anything at all.
  Viewer torn(0xAB);
  torn.draw(next);
  expectShows(torn, c);
}

TEST(GuestRle, AChangeRebuildsItsSegmentsAlone)
{
  // One pixel changes in the middle: the stream before it and after it is
  // the stream of the frame before, byte for byte.
  const Picture a = picture({{0, 0xFFAAAAAA}, {11, 0xFF00AA00}, {23, 0xFFAAAAAA}});
  Picture b = a;
  b[12] = 0xFF0000AA;
  Sender s;
  Viewer v(0);
  v.draw(s.frame(a));
  guest_rle_drawn(&s.frames);
  std::vector<uint8_t> before = s.frame(a);
  guest_rle_drawn(&s.frames);
  std::vector<uint8_t> after = s.frame(b);
  v.draw(after);
  expectShows(v, b);
  // Pixel 12 is bytes 48 to 51, in segment 4 (bytes 48 to 59), black before:
  // one run of 4, 5 bytes. Only those 5 bytes of the stream before may
  // differ in the stream after.
  size_t common = std::min(before.size(), after.size()), head = 0, tail = 0;
  while (head < common && before[head] == after[head])
  {
    ++head;
  }
  while (tail < common - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
  {
    ++tail;
  }
  EXPECT_LE(before.size() - head - tail, 5u);
  EXPECT_GT(after.size(), before.size()); // the run became literals
}

TEST(GuestRle, SegmentSizesAndAStreamThatDoesNotFit)
{
  GuestRleFrames r;
  for (size_t bytes : {size_t{0}, size_t{4}, size_t{3} * 65536})
  {
    EXPECT_FALSE(guest_rle_init(&r, 96, bytes)) << bytes;
  }
  ASSERT_TRUE(guest_rle_init(&r, 96, 3 * 65535));
  ASSERT_TRUE(guest_rle_init(&r, 96, 12));

  const Picture p = picture({{0, 0xFFAAAAAA}, {9, 0xFFAAAAAA}});
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(p.data());
  guest_rle_changed(&r, 0, 96);
  std::vector<uint8_t> small(8), big(512);
  size_t n = 0;
  EXPECT_FALSE(guest_rle_build(&r, bytes, small.data(), small.size(), &n));
  // A frame that never went out leaves the viewer's buffer unknown: the next
  // one sends every black chunk.
  ASSERT_TRUE(guest_rle_build(&r, bytes, big.data(), big.size(), &n));
  Viewer v(0xAB);
  v.draw(std::vector<uint8_t>(big.begin(), big.begin() + n));
  expectShows(v, p);
}

// ---------------------------------------------------------------------------
// The header

TEST(GuestHeader, AnnouncesAFrame)
{
  alignas(8) uint8_t raw[ZORBIN_HEADER_SIZE];
  memset(raw, 0xAB, sizeof(raw));
  auto* h = reinterpret_cast<ZORBINHeader*>(raw);
  guest_announce(h, 7, FRAME_COMP_BLACK_RLE, 1024, 768, 123456);
  EXPECT_TRUE(header_has_magic(h));
  EXPECT_EQ(h->frameType, FRAME_TYPE_ARGB);
  EXPECT_EQ(h->compType, FRAME_COMP_BLACK_RLE);
  EXPECT_EQ(h->width, 1024u);
  EXPECT_EQ(h->height, 768u);
  // The viewer copies stride x height pixels into a texture of width x
  // height: only stride equal to the width fills it row for row.
  EXPECT_EQ(h->stride, 1024u);
  EXPECT_EQ(h->dataLen, 123456u);
  EXPECT_EQ(header_load_frames(h), 7u);
  // clientFrame is the viewer's.
  EXPECT_EQ(header_load_client_frame(h), 0xABABABABABABABABull);

  guest_announce(h, 8, FRAME_COMP_NONE, 1024, 768, uint64_t{1} << 33);
  EXPECT_EQ(h->compType, FRAME_COMP_NONE);
  EXPECT_EQ(h->dataLen, UINT32_MAX);
  EXPECT_EQ(header_load_frames(h), 8u);
}

TEST(GuestHeader, FirstNumber)
{
  struct Case
  {
    const char* what;
    bool magic;
    char byte17;
    uint64_t frames;
    uint64_t want;
  } cases[] = {
      {"a fresh region", false, 0, 0, 1},
      {"a region without the magic but a number", false, 0, 41, 1},
      {"the last boot's frame 41", true, 0, 41, 42},
      {"a magic whose 17th byte is not NUL", true, 'x', 41, 1},
      {"a number that would wrap to 0", true, 0, UINT64_MAX, 1},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    alignas(8) uint8_t raw[ZORBIN_HEADER_SIZE] = {};
    auto* h = reinterpret_cast<ZORBINHeader*>(raw);
    if (c.magic)
    {
      memcpy(h->magic, ZORBIN_MAGIC, sizeof(ZORBIN_MAGIC));
      h->magic[16] = c.byte17;
    }
    header_store_frames(h, c.frames);
    EXPECT_EQ(guest_first_number(h), c.want);
  }
}

// ---------------------------------------------------------------------------
// evtest lines

TEST(GuestEvtest, Lines)
{
  struct Case
  {
    uint16_t type, code;
    int32_t value;
    const char* want;
  } cases[] = {
      {EV_KEY, KEY_A, 1, "Event: time 12.000345, type 1 (EV_KEY), code 30 (KEY_A), value 1"},
      {EV_KEY, KEY_KPENTER, 0,
       "Event: time 12.000345, type 1 (EV_KEY), code 96 (KEY_KPENTER), value 0"},
      // 272 is also BTN_MOUSE, and 256 BTN_MISC: the names of ranges.
      {EV_KEY, BTN_LEFT, 1, "Event: time 12.000345, type 1 (EV_KEY), code 272 (BTN_LEFT), value 1"},
      {EV_KEY, BTN_0, 1, "Event: time 12.000345, type 1 (EV_KEY), code 256 (BTN_0), value 1"},
      {EV_REL, REL_WHEEL, -1,
       "Event: time 12.000345, type 2 (EV_REL), code 8 (REL_WHEEL), value -1"},
      {EV_ABS, ABS_Y, 16383, "Event: time 12.000345, type 3 (EV_ABS), code 1 (ABS_Y), value 16383"},
      // ABS_MT_SLOT is the first multi-touch code, after the reserved 0x2e.
      {EV_ABS, ABS_MT_SLOT, 2,
       "Event: time 12.000345, type 3 (EV_ABS), code 47 (ABS_MT_SLOT), value 2"},
      {EV_ABS, 0x2e, 0, "Event: time 12.000345, type 3 (EV_ABS), code 46 (ABS_RESERVED), value 0"},
      {EV_MSC, MSC_SCAN, 0x1e,
       "Event: time 12.000345, type 4 (EV_MSC), code 4 (MSC_SCAN), value 1e"},
      {EV_SYN, SYN_REPORT, 0, "Event: time 12.000345, -------------- SYN_REPORT ------------"},
      {0x1f, 5, 3, "Event: time 12.000345, type 31 (?), code 5 (?), value 3"},
      {EV_KEY, 0x2fe, 1, "Event: time 12.000345, type 1 (EV_KEY), code 766 (?), value 1"},
  };
  for (const Case& c : cases)
  {
    char buf[160];
    EXPECT_STREQ(guest_evtest_line(12, 345, c.type, c.code, c.value, buf, sizeof(buf)), c.want);
  }
}

TEST(GuestEvtest, AxisLines)
{
  struct Case
  {
    uint16_t code;
    int32_t value, min, max;
    const char* want;
  } cases[] = {
      {ABS_X, 0, 0, 32767, "axis 0 (ABS_X): value 0, min 0, max 32767"},
      {ABS_WHEEL, -3, -127, 127, "axis 8 (ABS_WHEEL): value -3, min -127, max 127"},
      {0x3f, 1, 0, 1, "axis 63 (?): value 1, min 0, max 1"},
  };
  for (const Case& c : cases)
  {
    char buf[96];
    EXPECT_STREQ(guest_evtest_axis_line(c.code, c.value, c.min, c.max, buf, sizeof(buf)), c.want);
  }
  // A short buffer holds the line's start, ended.
  char small[12];
  EXPECT_STREQ(guest_evtest_axis_line(ABS_X, 0, 0, 32767, small, sizeof(small)), "axis 0 (ABS");
}

} // namespace
