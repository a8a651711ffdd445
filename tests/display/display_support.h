#pragma once
// Helpers for the display tests: what reached the X server's window, a shared
// region that ends at a guard page, a guest that writes frames into it, and a
// BLACK_RLE encoder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "ZORBINHeader.h"
#include "log_capture.h"
#include "main/state.h"
#include "window_pixels.h"

// The X window behind an SDL window; 0 when there is none.
unsigned long x11WindowOf(SDL_Window* window);

// Resizes a window as a window manager or the user does: from another
// client, over a connection of its own.
void resizeFromOutside(unsigned long window, int width, int height);

// Another client's window over `window`, white, of its size and at its
// place, on a connection of its own, while the record lives (or until
// uncover()): as a dialog of another program over the viewer.
class Cover
{
public:
  explicit Cover(unsigned long window);
  ~Cover();
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;

  void uncover();

private:
  void* display_;
  unsigned long cover_ = 0;
};

// Reads windows over a connection of its own, so any thread may use one.
class ScreenReader
{
public:
  ScreenReader();
  ~ScreenReader();
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  Picture read(unsigned long window);

private:
  void* display_;
};

inline int channelDiff(Rgb a, Rgb b)
{
  int worst = 0;
  for (int shift = 0; shift < 24; shift += 8)
  {
    int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    worst = std::max(worst, d < 0 ? -d : d);
  }
  return worst;
}

// Empty when `s` shows `expect` (width x height, row-major) to within
// `tolerance` per channel; otherwise the size mismatch or the first wrong
// pixels, for the failure message.
inline std::string screenMismatch(const Picture& s, int width, int height,
                                  const std::vector<Rgb>& expect, int tolerance = 0)
{
  if (s.width != width || s.height != height)
  {
    return "window is " + std::to_string(s.width) + "x" + std::to_string(s.height) + ", expected " +
           std::to_string(width) + "x" + std::to_string(height);
  }
  std::string out;
  int wrong = 0;
  for (int y = 0; y < height; ++y)
  {
    for (int x = 0; x < width; ++x)
    {
      Rgb got = s.at(x, y);
      Rgb want = expect[static_cast<size_t>(y) * width + x];
      if (channelDiff(got, want) > tolerance)
      {
        if (wrong < 4)
        {
          char buf[96];
          snprintf(buf, sizeof(buf), "(%d,%d) is %06x, expected %06x; ", x, y, got, want);
          out += buf;
        }
        ++wrong;
      }
    }
  }
  if (wrong != 0)
  {
    out += std::to_string(wrong) + " pixels wrong";
  }
  return out;
}

// Polls until `pred` holds or `timeout` passes; true when it held. The
// default is generous: a sanitizer build on a loaded two-core machine may
// take seconds for a first fullscreen frame, and a wait that holds costs
// only the time until it does.
inline constexpr std::chrono::milliseconds WAIT_DEFAULT{20000};
// For what the window shows, once the frame behind it was drawn.
inline constexpr std::chrono::milliseconds SHOWN_WAIT{5000};
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = WAIT_DEFAULT)
{
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred())
  {
    if (std::chrono::steady_clock::now() > end)
    {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The chain logged since the last call, for tests that check it step by step.
class NewLines
{
public:
  explicit NewLines(LogCapture& cap) : cap_(cap) {}

  std::vector<std::string> operator()()
  {
    std::vector<std::string> all = cap_.chain();
    std::vector<std::string> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  // Waits for `count` new lines, then returns all the new ones. Lines logged
  // by the render loop after work of unknown length (a rebuild on a busy
  // machine) come later than any fixed pause would allow.
  std::vector<std::string> await(size_t count)
  {
    waitFor([&] { return cap_.chain().size() >= seen_ + count; });
    return (*this)();
  }

private:
  LogCapture& cap_;
  size_t seen_ = 0;
};

// The path runViewer draws through: ZORBIN_TEST_RENDERER (gl, surface or
// auto) names it, so one test program runs on each path; gl without it.
inline RenderChoice testRenderChoice()
{
  const char* e = getenv("ZORBIN_TEST_RENDERER");
  if (e != nullptr && strcmp(e, "surface") == 0)
  {
    return RENDER_CHOICE_SURFACE;
  }
  if (e != nullptr && strcmp(e, "auto") == 0)
  {
    return RENDER_CHOICE_AUTO;
  }
  return RENDER_CHOICE_GL;
}

// The lines a viewer on the test's path logs at start for a region without
// a descriptor: none on OpenGL; on the window surface, that frames are
// copied.
inline std::vector<std::string> pathStartLines(bool withFd = false)
{
  if (testRenderChoice() != RENDER_CHOICE_SURFACE || withFd)
  {
    return {};
  }
  return {"I followRegion: frames are copied into the window: the viewer holds no descriptor of "
          "the shared region"};
}

// A shared region of `size` bytes (header included) whose last byte sits
// right before a PROT_NONE page, so any read past the region faults. The
// region starts 8-aligned; when `size` is not a multiple of 8 the few bytes
// up to the next multiple lie between the region's end and the guard.
class ShmRegion
{
public:
  // A memfd the X server can map too, of exactly `size` bytes (no guard
  // page), as the ivshmem server hands out; fd() gives its descriptor.
  struct Memfd
  {
  };
  ShmRegion(size_t size, Memfd) : size_(size)
  {
    fd_ = memfd_create("zorbin-test-region", MFD_CLOEXEC);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0)
    {
      abort();
    }
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED)
    {
      abort();
    }
    map_ = static_cast<uint8_t*>(m);
    mapLen_ = size;
    base_ = map_;
  }
  explicit ShmRegion(size_t size) : size_(size)
  {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t padded = (size + 7) & ~size_t{7};
    mapLen_ = (padded + page - 1) / page * page + page;
    void* m = mmap(nullptr, mapLen_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
    {
      abort();
    }
    map_ = static_cast<uint8_t*>(m);
    mprotect(map_ + mapLen_ - page, page, PROT_NONE);
    base_ = map_ + (mapLen_ - page - padded);
  }
  ~ShmRegion()
  {
    munmap(map_, mapLen_);
    if (fd_ >= 0)
    {
      close(fd_);
    }
  }
  ShmRegion(const ShmRegion&) = delete;
  ShmRegion& operator=(const ShmRegion&) = delete;

  ZORBINHeader* header() { return reinterpret_cast<ZORBINHeader*>(base_); }
  uint8_t* data() { return base_ + ZORBIN_HEADER_SIZE; }
  size_t size() const { return size_; }
  size_t dataLen() const { return size_ - ZORBIN_HEADER_SIZE; }
  // The memfd behind the region; -1 for an anonymous one, unless another
  // descriptor was made to stand in for it (not owned: the caller closes it).
  int fd() const { return standIn_ >= 0 ? standIn_ : fd_; }
  void setStandInFd(int fd) { standIn_ = fd; }

private:
  size_t size_;
  int fd_ = -1;
  int standIn_ = -1;
  size_t mapLen_ = 0;
  uint8_t* map_ = nullptr;
  uint8_t* base_ = nullptr;
};

// The fields of one frame, written by the guest stand-in.
struct FrameDesc
{
  uint32_t frameType;
  uint32_t compType;
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint32_t version = 1;
};

template <typename T>
void storeField(T& field, T value)
{
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Writes data, then the describing fields, then the number, as a producer
// must, and then the magic, unless told not to; `data` may be shorter than
// the frame data area. The magic comes last because a viewer starting up
// draws what it finds as soon as the magic is there, whatever the number
// says: a viewer that finds the magic then also finds the first frame's
// number, and with that number everything written before it. (A guest in
// another process may write in any order; a guest thread here must publish
// this way for ThreadSanitizer to see the hand-over.)
inline void writeFrame(ShmRegion& region, const FrameDesc& d, uint64_t frames,
                       const std::vector<uint8_t>& data, bool magic = true)
{
  ZORBINHeader* h = region.header();
  if (!data.empty())
  {
    memcpy(region.data(), data.data(), std::min(data.size(), region.dataLen()));
  }
  storeField(h->version, d.version);
  storeField(h->frameType, static_cast<FrameType>(d.frameType));
  storeField(h->compType, static_cast<FrameComp>(d.compType));
  storeField(h->width, d.width);
  storeField(h->height, d.height);
  storeField(h->stride, d.stride);
  header_store_frames(h, frames);
  if (magic)
  {
    memcpy(h->magic, ZORBIN_MAGIC, sizeof(ZORBIN_MAGIC));
  }
}

// Damages or repairs the magic, as a guest may at any time.
inline void writeMagicByte(ShmRegion& region, size_t i, char c)
{
  region.header()->magic[i] = c;
}

// BLACK_RLE: the block is cut into 3-byte pixels; each all-zero pixel
// becomes part of a run, every other is a literal. The last block.size() % 3
// bytes are not encoded (the decoder never writes them).
inline std::vector<uint8_t> rleEncode(const std::vector<uint8_t>& block)
{
  std::vector<uint8_t> out;
  const size_t pixels = block.size() / 3;
  size_t i = 0;
  while (i < pixels)
  {
    const uint8_t* p = &block[i * 3];
    if (p[0] == 0 && p[1] == 0 && p[2] == 0)
    {
      size_t run = 0;
      while (i + run < pixels && run < 65535 && block[(i + run) * 3] == 0 &&
             block[(i + run) * 3 + 1] == 0 && block[(i + run) * 3 + 2] == 0)
      {
        ++run;
      }
      out.insert(out.end(),
                 {0, 0, 0, static_cast<uint8_t>(run & 0xFF), static_cast<uint8_t>(run >> 8)});
      i += run;
    }
    else
    {
      out.insert(out.end(), p, p + 3);
      ++i;
    }
  }
  return out;
}

// What a BLACK_RLE frame leaves in a buffer that held `before`: the
// non-zero pixels of `block` written, the zero ones kept.
inline std::vector<uint8_t> rleApply(std::vector<uint8_t> before, const std::vector<uint8_t>& block)
{
  for (size_t i = 0; i + 3 <= block.size(); i += 3)
  {
    if (block[i] != 0 || block[i + 1] != 0 || block[i + 2] != 0)
    {
      memcpy(&before[i], &block[i], 3);
    }
  }
  return before;
}

// Frame data of each packed type from a picture of 0x00RRGGBB colours, rows
// `stride` pixels apart; `pad` fills the pixels between width and stride.
inline std::vector<uint8_t> packARGB(const std::vector<Rgb>& pic, int width, int height, int stride,
                                     Rgb pad = 0x00FF00FF)
{
  std::vector<uint8_t> out(static_cast<size_t>(stride) * height * 4);
  for (int y = 0; y < height; ++y)
  {
    for (int x = 0; x < stride; ++x)
    {
      Rgb c = x < width ? pic[static_cast<size_t>(y) * width + x] : pad;
      uint32_t v = 0xFF000000u | c;
      memcpy(&out[(static_cast<size_t>(y) * stride + x) * 4], &v, 4);
    }
  }
  return out;
}

inline std::vector<uint8_t> packRGB(const std::vector<Rgb>& pic, int width, int height, int stride,
                                    Rgb pad = 0x00FF00FF)
{
  std::vector<uint8_t> out(static_cast<size_t>(stride) * height * 3);
  for (int y = 0; y < height; ++y)
  {
    for (int x = 0; x < stride; ++x)
    {
      Rgb c = x < width ? pic[static_cast<size_t>(y) * width + x] : pad;
      uint8_t* p = &out[(static_cast<size_t>(y) * stride + x) * 3];
      p[0] = static_cast<uint8_t>(c >> 16);
      p[1] = static_cast<uint8_t>(c >> 8);
      p[2] = static_cast<uint8_t>(c);
    }
  }
  return out;
}

// 10-bit channels holding the 8-bit value in their top bits, so the colour
// the window shows is exactly `pic`.
inline std::vector<uint8_t> packARGB10(const std::vector<Rgb>& pic, int width, int height,
                                       int stride, Rgb pad = 0x00FF00FF)
{
  std::vector<uint8_t> out(static_cast<size_t>(stride) * height * 4);
  for (int y = 0; y < height; ++y)
  {
    for (int x = 0; x < stride; ++x)
    {
      Rgb c = x < width ? pic[static_cast<size_t>(y) * width + x] : pad;
      uint32_t r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
      uint32_t v = (3u << 30) | (r << 22) | (g << 12) | (b << 2);
      memcpy(&out[(static_cast<size_t>(y) * stride + x) * 4], &v, 4);
    }
  }
  return out;
}

// A picture where neighbouring pixels, rows and columns all differ, and no
// pixel is black.
inline std::vector<Rgb> pattern(int width, int height, unsigned seed = 0)
{
  std::vector<Rgb> pic(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
  {
    for (int x = 0; x < width; ++x)
    {
      uint32_t r = (x * 7 + seed * 29 + 16) & 0xFF;
      uint32_t g = (y * 11 + seed * 53 + 32) & 0xFF;
      uint32_t b = ((x + y) * 5 + seed * 97 + 64) & 0xFF;
      pic[static_cast<size_t>(y) * width + x] = (r << 16) | (g << 8) | b | 0x010101;
    }
  }
  return pic;
}

// The colour SDL shows for one YUV sample (BT.601, limited range, which SDL
// picks for pictures of up to 576 lines).
inline Rgb yuvToRgb(int y, int u, int v)
{
  auto clamp = [](double c)
  {
    int i = static_cast<int>(c + 0.5);
    return static_cast<uint32_t>(i < 0 ? 0 : (i > 255 ? 255 : i));
  };
  double yy = 1.164 * (y - 16);
  uint32_t r = clamp(yy + 1.596 * (v - 128));
  uint32_t g = clamp(yy - 0.391 * (u - 128) - 0.813 * (v - 128));
  uint32_t b = clamp(yy + 2.018 * (u - 128));
  return (r << 16) | (g << 8) | b;
}

// The guest's side of one run of the render loop: writes frames into the
// region and looks at what the window shows.
class Guest
{
public:
  explicit Guest(ShmRegion& region) : region_(region) {}

  ShmRegion& region() { return region_; }
  void send(const FrameDesc& d, uint64_t frames, const std::vector<uint8_t>& data)
  {
    writeFrame(region_, d, frames, data);
  }
  // True once clientFrame says frame `n` was drawn.
  bool drawn(uint64_t n, std::chrono::milliseconds timeout = WAIT_DEFAULT)
  {
    return waitFor([&] { return header_load_client_frame(region_.header()) == n; }, timeout);
  }
  // True when clientFrame stays at `n` for a while: nothing newer was drawn.
  bool stillAt(uint64_t n)
  {
    return !waitFor([&] { return header_load_client_frame(region_.header()) != n; },
                    std::chrono::milliseconds(80));
  }
  Picture shown() { return reader_.read(window_); }
  // Empty once the window shows `expect` at width x height; else why not.
  std::string shows(int width, int height, const std::vector<Rgb>& expect)
  {
    waitFor([&] { return screenMismatch(shown(), width, height, expect).empty(); }, SHOWN_WAIT);
    return screenMismatch(shown(), width, height, expect);
  }
  void setWindow(unsigned long window) { window_ = window; }

private:
  ShmRegion& region_;
  ScreenReader reader_;
  unsigned long window_ = 0;
};

// Runs renderThread on this thread against `region`, as main does, while
// `guest` runs on a thread of its own once the window exists; when the
// guest returns the run flag is cleared. Destroys the window and renderer
// afterwards. Returns renderThread's result. Draws through `choice`.
int runViewer(ShmRegion& region, const std::function<void(Guest&)>& guest,
              RenderChoice choice = testRenderChoice());
