// The decoders' speed against a plain memcpy of the same bytes.
//
// Frames are ARGB (4 bytes a pixel) at 1920x1080 and 3840x2160. "warm" copies
// the same source into the same destination on every iteration, so both stay
// in the caches; "cold" rotates through pairs of buffers that together are
// many times the size of the last-level cache, as a viewer copying a fresh
// frame out of shared memory meets it. "asleep" waits a few milliseconds
// before each timed call, so the copy workers have gone to sleep as they do
// between the frames of a 60 Hz guest; it is timed by hand around the call.
// The row conversions of RGB24 and ARGB2101010 frames run on the same
// workers; RGB24's variants each beside the one chosen at run time. YUV420P
// goes through SDL's own conversion, on one thread. The split copies use threads
// that wait busily for their slice, a ceiling that no hand-over through locks can beat.

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "display/blackrle.h"
#include "display/convert.h"
#include "display/copy.h"
#include "main/state.h"

namespace
{

constexpr size_t FRAME_1080P = 1920 * 1080 * 4;
constexpr size_t FRAME_4K = 3840 * 2160 * 4;
// Larger than any last-level cache this runs on, many times over.
constexpr size_t COLD_BYTES = size_t(512) << 20;

struct Buffers
{
  std::vector<std::vector<uint8_t>> src;
  std::vector<std::vector<uint8_t>> dst;
  size_t next = 0;
};

// One pair of buffers for warm runs, or enough pairs to exceed COLD_BYTES on
// each side for cold runs. Every page is touched once before timing.
Buffers& buffers(size_t len, bool cold)
{
  static std::vector<std::pair<std::pair<size_t, bool>, Buffers>> made;
  for (auto& [key, b] : made)
  {
    if (key.first == len && key.second == cold)
    {
      return b;
    }
  }
  // Only one set at a time, so the machine's memory is not the limit.
  made.clear();
  made.emplace_back(std::make_pair(len, cold), Buffers{});
  Buffers& b = made.back().second;
  const size_t pairs = cold ? (COLD_BYTES + len - 1) / len : 1;
  for (size_t i = 0; i < pairs; ++i)
  {
    b.src.emplace_back(len, static_cast<uint8_t>(i + 1));
    b.dst.emplace_back(len, 0);
  }
  return b;
}

void setCounters(benchmark::State& st, size_t len)
{
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(len));
}

void BM_memcpy(benchmark::State& st)
{
  const size_t len = static_cast<size_t>(st.range(0));
  Buffers& b = buffers(len, st.range(1) != 0);
  for (auto _ : st)
  {
    const size_t k = b.next++ % b.src.size();
    std::memcpy(b.dst[k].data(), b.src[k].data(), len);
    benchmark::ClobberMemory();
  }
  setCounters(st, len);
}

void BM_compFunc_NONE(benchmark::State& st)
{
  const size_t len = static_cast<size_t>(st.range(0));
  Buffers& b = buffers(len, st.range(1) != 0);
  startCopyThreads();
  for (auto _ : st)
  {
    const size_t k = b.next++ % b.src.size();
    compFunc_NONE(b.dst[k].data(), b.src[k].data(), len, len);
    benchmark::ClobberMemory();
  }
  setCounters(st, len);
}

// RGB24 and ARGB2101010 frames converted row by row on the copy workers,
// beside compFunc_NONE of the ARGB frame of the same size: the bytes counted
// are the destination's, 4 a pixel, in both.
template <ConvFunc conv, size_t srcBytes>
void BM_convertRows(benchmark::State& st)
{
  const size_t len = static_cast<size_t>(st.range(0));
  const size_t width = len == FRAME_1080P ? 1920 : 3840;
  const size_t rows = len / (width * 4);
  Buffers& b = buffers(len, st.range(1) != 0);
  startCopyThreads();
  for (auto _ : st)
  {
    const size_t k = b.next++ % b.src.size();
    copyConvertRows(conv, b.dst[k].data(), width * 4, b.src[k].data(), width * srcBytes, width,
                    rows);
    benchmark::ClobberMemory();
  }
  setCounters(st, len);
}

// YUV420P frames as the window surface's path converts them: SDL's own
// conversion, on one thread, into ARGB8888 (the source is 1.5 bytes a pixel
// at the start of each buffer; the bytes counted are the destination's).
void BM_yuvSdl(benchmark::State& st)
{
  const size_t len = static_cast<size_t>(st.range(0));
  const int width = len == FRAME_1080P ? 1920 : 3840;
  const int rows = static_cast<int>(len / (static_cast<size_t>(width) * 4));
  Buffers& b = buffers(len, st.range(1) != 0);
  for (auto _ : st)
  {
    const size_t k = b.next++ % b.src.size();
    SDL_ConvertPixels(width, rows, SDL_PIXELFORMAT_IYUV, b.src[k].data(), width,
                      SDL_PIXELFORMAT_ARGB8888, b.dst[k].data(), width * 4);
    benchmark::ClobberMemory();
  }
  setCounters(st, len);
}

// As a frame at 60 Hz meets the workers: asleep since the last one.
template <bool viaWorkers>
void BM_asleep(benchmark::State& st)
{
  const size_t len = static_cast<size_t>(st.range(0));
  Buffers& b = buffers(len, st.range(1) != 0);
  startCopyThreads();
  for (auto _ : st)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    const size_t k = b.next++ % b.src.size();
    const auto t0 = std::chrono::steady_clock::now();
    if (viaWorkers)
    {
      compFunc_NONE(b.dst[k].data(), b.src[k].data(), len, len);
    }
    else
    {
      std::memcpy(b.dst[k].data(), b.src[k].data(), len);
    }
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::ClobberMemory();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  setCounters(st, len);
}

// N threads that wait busily for a generation number and copy 1/N each.
class SpinPool
{
public:
  explicit SpinPool(int n) : n_(n)
  {
    for (int i = 0; i < n; ++i)
    {
      threads_.emplace_back([this, i] { run(i); });
    }
  }
  ~SpinPool()
  {
    quit_.store(true);
    gen_.fetch_add(1);
    for (std::thread& t : threads_)
    {
      t.join();
    }
  }
  void copy(uint8_t* dst, const uint8_t* src, size_t len)
  {
    dst_ = dst;
    src_ = src;
    len_ = len;
    done_.store(0, std::memory_order_relaxed);
    gen_.fetch_add(1, std::memory_order_release);
    while (done_.load(std::memory_order_acquire) != n_)
    {
    }
  }

private:
  void run(int i)
  {
    uint64_t seen = 0;
    for (;;)
    {
      uint64_t g;
      while ((g = gen_.load(std::memory_order_acquire)) == seen)
      {
      }
      seen = g;
      if (quit_.load())
      {
        return;
      }
      const size_t part = len_ / static_cast<size_t>(n_);
      const size_t off = static_cast<size_t>(i) * part;
      const size_t n = i == n_ - 1 ? len_ - off : part;
      std::memcpy(dst_ + off, src_ + off, n);
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  int n_;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> gen_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> quit_{false};
  uint8_t* dst_ = nullptr;
  const uint8_t* src_ = nullptr;
  size_t len_ = 0;
};

void BM_split(benchmark::State& st)
{
  const size_t len = static_cast<size_t>(st.range(0));
  Buffers& b = buffers(len, st.range(1) != 0);
  SpinPool pool(static_cast<int>(st.range(2)));
  for (auto _ : st)
  {
    const size_t k = b.next++ % b.src.size();
    pool.copy(b.dst[k].data(), b.src[k].data(), len);
    benchmark::ClobberMemory();
  }
  setCounters(st, len);
}

// BLACK_RLE streams for a 1920x1080 frame of 3-byte pixels.
std::vector<uint8_t> encodeBlackRle(const std::vector<uint8_t>& px)
{
  std::vector<uint8_t> out;
  size_t i = 0;
  const size_t n = px.size() / 3;
  while (i < n)
  {
    const uint8_t* p = &px[3 * i];
    if ((p[0] | p[1] | p[2]) != 0)
    {
      out.insert(out.end(), p, p + 3);
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < n && run < 65535 &&
           (px[3 * (i + run)] | px[3 * (i + run) + 1] | px[3 * (i + run) + 2]) == 0)
    {
      ++run;
    }
    out.insert(out.end(), {0, 0, 0, static_cast<uint8_t>(run), static_cast<uint8_t>(run >> 8)});
    i += run;
  }
  return out;
}

// Frames for the BLACK_RLE decoder, 1920x1080 pixels of 3 bytes:
// 0 literal-heavy: a busy picture, black in specks of 1 to 4 pixels between
//   stretches of 20 to 179 coloured pixels, about one pixel in fifty;
// 1 run-heavy: a dark desktop, black runs of 50 to 2000 pixels between
//   stretches of 1 to 100 coloured pixels;
// 2 literal only: no black pixel at all, the decoder's upper bound.
std::vector<uint8_t> rleFrame(int kind, size_t len)
{
  std::mt19937 rng(42);
  std::vector<uint8_t> px(len, 0);
  size_t i = 0;
  const size_t n = len / 3;
  while (i < n)
  {
    const size_t lit = kind == 1 ? 1 + rng() % 100 : kind == 0 ? 20 + rng() % 160 : n;
    for (size_t k = 0; k < lit && i < n; ++k, ++i)
    {
      px[3 * i] = static_cast<uint8_t>(rng() | 1);
      px[3 * i + 1] = static_cast<uint8_t>(rng());
      px[3 * i + 2] = static_cast<uint8_t>(rng());
    }
    i += kind == 1 ? 50 + rng() % 1951 : 1 + rng() % 4;
  }
  return encodeBlackRle(px);
}

constexpr size_t RLE_LEN = 1920 * 1080 * 3;

// The decoded bytes per second; "cold" rotates through copies of the stream
// and destinations larger than the caches, as memcpy's cold runs do.
template <CompFunc decode>
void BM_BLACK_RLE(benchmark::State& st)
{
  const std::vector<uint8_t> stream = rleFrame(static_cast<int>(st.range(0)), RLE_LEN);
  const size_t copies = st.range(1) != 0 ? COLD_BYTES / RLE_LEN + 1 : 1;
  std::vector<std::vector<uint8_t>> src(copies, stream);
  std::vector<std::vector<uint8_t>> dst(copies, std::vector<uint8_t>(RLE_LEN, 0));
  size_t next = 0;
  for (auto _ : st)
  {
    const size_t k = next++ % copies;
    decode(dst[k].data(), src[k].data(), RLE_LEN, stream.size());
    benchmark::ClobberMemory();
  }
  setCounters(st, RLE_LEN);
  st.counters["stream_bytes"] = static_cast<double>(stream.size());
}

void rleArgs(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"frame", "cold"})->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);
}

// memcpy of the bytes a BLACK_RLE frame decodes to.
void rgbArgs(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"bytes", "cold"})
      ->ArgsProduct({{int64_t(RLE_LEN)}, {0, 1}})
      ->Unit(benchmark::kMicrosecond);
}

void frameArgs(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"bytes", "cold"});
  for (int64_t len : {int64_t(FRAME_1080P), int64_t(FRAME_4K)})
  {
    for (int64_t cold : {0, 1})
    {
      b->Args({len, cold});
    }
  }
  b->Unit(benchmark::kMicrosecond);
}

// The hand-over's own cost: the shortest copy that goes to the workers, and
// a few lengths above it to show where they start to pay.
void handOverArgs(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"bytes", "cold"});
  for (int64_t len : {int64_t(COPY_INLINE_MAX + 1), int64_t(2) << 20, int64_t(4) << 20})
  {
    b->Args({len, 0});
  }
  b->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK(BM_memcpy)->Apply(frameArgs);
BENCHMARK(BM_compFunc_NONE)->Apply(frameArgs);
BENCHMARK_TEMPLATE(BM_convertRows, convFunc_RGB24, 3)->Apply(frameArgs);
BENCHMARK_TEMPLATE(BM_convertRows, convertRgb24Scalar, 3)->Apply(frameArgs);
#if defined(__x86_64__)
BENCHMARK_TEMPLATE(BM_convertRows, convertRgb24Ssse3, 3)->Apply(frameArgs);
#endif
BENCHMARK_TEMPLATE(BM_convertRows, convFunc_ARGB2101010, 4)->Apply(frameArgs);
BENCHMARK(BM_yuvSdl)->Apply(frameArgs);
BENCHMARK(BM_split)
    ->ArgNames({"bytes", "cold", "threads"})
    ->ArgsProduct({{int64_t(FRAME_1080P), int64_t(FRAME_4K)}, {0, 1}, {2, 8}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy)->Apply(handOverArgs);
BENCHMARK(BM_compFunc_NONE)->Apply(handOverArgs);
BENCHMARK_TEMPLATE(BM_asleep, false)->Apply(handOverArgs)->UseManualTime()->Iterations(300);
BENCHMARK_TEMPLATE(BM_asleep, true)->Apply(handOverArgs)->UseManualTime()->Iterations(300);
BENCHMARK_TEMPLATE(BM_asleep, false)->Apply(frameArgs)->UseManualTime()->Iterations(200);
BENCHMARK_TEMPLATE(BM_asleep, true)->Apply(frameArgs)->UseManualTime()->Iterations(200);
BENCHMARK_TEMPLATE(BM_BLACK_RLE, compFunc_BLACK_RLE)->Apply(rleArgs);
BENCHMARK_TEMPLATE(BM_BLACK_RLE, blackRleScalar)->Apply(rleArgs);
#if defined(__x86_64__)
BENCHMARK_TEMPLATE(BM_BLACK_RLE, blackRleSse2)->Apply(rleArgs);
#endif
BENCHMARK(BM_memcpy)->Apply(rgbArgs);

BENCHMARK_MAIN();
