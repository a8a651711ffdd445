// What the copy workers and the decoders do, behind decode.h.
// Sections, in order: the copy workers (pieces claimed one at a time, the
// workers' start and stop, copyThread); compFunc_NONE and convertRows, which
// hand work to them; the pixel conversions with their SSSE3 and AVX2 forms;
// the BLACK_RLE decoders (scalar, SSE2, AVX2) and compFunc_BLACK_RLE.

#include "main/decode.h"

#include <SDL2/SDL.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "log.h"
#include "main/state.h"

namespace
{

// How long the render thread polls the completion count before it sleeps on
// it. A sleeping thread takes tens of microseconds to be woken again on a
// virtual machine, about the time of copying a quarter of a 1080p frame, so
// waiting busily pays off as long as the workers have cores of their own.
constexpr std::chrono::microseconds COPY_SPIN_MAX{1000};

// A copy is cut into pieces of about this many bytes of destination, which
// the workers and the render thread claim one at a time: whoever is free
// takes the next one, so a worker that wakes late or runs slowly holds up
// the frame by one piece at most.
constexpr size_t COPY_CHUNK = 256 * 1024;

// One copy: `units` units (bytes, or rows of pixels) cut into one slice per
// worker, each slice into pieces of `pieceUnits` units. A helper copies a
// piece only after it has claimed it under this copy's generation, so a
// worker that comes late, holding a copy that has ended, claims nothing of
// the next one and never writes through stale pointers.
struct CopyCall
{
  uint32_t gen = 0;
  void (*run)(const CopyCall& call, size_t begin,
              size_t end) = nullptr; // copies units [begin, end)
  uint8_t* dst = nullptr;
  const uint8_t* src = nullptr;
  size_t dstPitch = 0; // rows only: bytes from one row to the next
  size_t srcPitch = 0;
  size_t width = 0; // rows only: pixels in a row
  ConvFunc conv = nullptr;
  size_t units = 0;
  size_t pieceUnits = 1;
};

// The copy workers' life, beside their job slots in `state`. `started`,
// `spin` and `gen` belong to the render thread; `quit` is set by
// stopCopyThreads while it holds each job's mutex in turn, so a worker that
// tests it under its mutex never misses it. `calls[i]` is job i's copy of
// the current call, written and read under job i's mutex only, beside the
// slot's own dst, src and len, which name job i's slice (its first
// destination and source byte, and its units). `claims[i]`
// holds the generation of the current call in its top 32 bits and the next
// unclaimed piece of slice i below them; `done` counts the pieces of the
// current call that are in place, and the helper that completes the last
// one, if it is a worker, posts state.cpySem once.
struct CopyControl
{
  bool started;
  bool spin;
  uint32_t gen;
  std::atomic<bool> quit;
  CopyCall calls[COPY_THREADS];
  std::atomic<uint64_t> claims[COPY_THREADS];
  std::atomic<size_t> done;
  // Tests' seams; a worker that wakes late for a copy that has ended may
  // read them while a test sets them.
  std::atomic<void (*)(int)> workerHook;
  std::atomic<void (*)()> callerHook;
};

CopyControl copyCtl;

void copyBytes(void* dst, const void* src, size_t len)
{
  // memcpy with a length of 0 still wants valid pointers.
  if (len > 0)
  {
    std::memcpy(dst, src, len);
  }
}

void runBytes(const CopyCall& call, size_t begin, size_t end)
{
  copyBytes(call.dst + begin, call.src + begin, end - begin);
}

void runRows(const CopyCall& call, size_t begin, size_t end)
{
  for (size_t r = begin; r < end; ++r)
  {
    call.conv(call.dst + r * call.dstPitch, call.src + r * call.srcPitch, call.width);
  }
}

// Units [first, last) of slice i.
void sliceBounds(const CopyCall& call, int i, size_t* first, size_t* last)
{
  const size_t part = call.units / COPY_THREADS;
  *first = i * part;
  *last = i == COPY_THREADS - 1 ? call.units : *first + part;
}

size_t slicePieces(const CopyCall& call, int i)
{
  size_t first, last;
  sliceBounds(call, i, &first, &last);
  return (last - first + call.pieceUnits - 1) / call.pieceUnits;
}

// Claims the next piece of slice i for `call`; false when the slice is used
// up or belongs to another call by now.
bool claimPiece(const CopyCall& call, int i, size_t* piece)
{
  const size_t pieces = slicePieces(call, i);
  uint64_t c = copyCtl.claims[i].load(std::memory_order_relaxed);
  for (;;)
  {
    if (static_cast<uint32_t>(c >> 32) != call.gen || (c & 0xFFFFFFFFu) >= pieces)
    {
      return false;
    }
    if (copyCtl.claims[i].compare_exchange_weak(c, c + 1, std::memory_order_relaxed))
    {
      *piece = static_cast<size_t>(c & 0xFFFFFFFFu);
      return true;
    }
  }
}

// Copies every piece of slice i that it can claim for `call`. True when it
// completed the call's last piece.
bool copySlice(const CopyCall& call, int i, size_t totalPieces)
{
  size_t first, last, piece;
  sliceBounds(call, i, &first, &last);
  bool completed = false;
  while (claimPiece(call, i, &piece))
  {
    const size_t begin = first + piece * call.pieceUnits;
    call.run(call, begin, std::min(begin + call.pieceUnits, last));
    // Release: whoever sees the count complete sees the bytes too.
    completed = copyCtl.done.fetch_add(1, std::memory_order_acq_rel) + 1 == totalPieces;
  }
  return completed;
}

size_t totalPieces(const CopyCall& call)
{
  size_t n = 0;
  for (int i = 0; i < COPY_THREADS; ++i)
  {
    n += slicePieces(call, i);
  }
  return n;
}

// The cores this process may run on, which a container or taskset may hold
// below the machine's count.
int usableCpus()
{
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
  {
    return CPU_COUNT(&set);
  }
  return SDL_GetCPUCount();
}

// Wakes every worker, waits for it to leave its loop and releases the job
// slots and the semaphore. Handles slots that were only partly made.
void releaseCopyThreads()
{
  copyCtl.quit.store(true);
  for (CopyJob& job : state.cpyJobs)
  {
    if (job.mutex != nullptr && job.cond != nullptr)
    {
      SDL_LockMutex(job.mutex);
      SDL_CondBroadcast(job.cond);
      SDL_UnlockMutex(job.mutex);
    }
  }
  for (CopyJob& job : state.cpyJobs)
  {
    if (job.thread != nullptr)
    {
      SDL_WaitThread(job.thread, nullptr);
    }
    if (job.cond != nullptr)
    {
      SDL_DestroyCond(job.cond);
    }
    if (job.mutex != nullptr)
    {
      SDL_DestroyMutex(job.mutex);
    }
    job = CopyJob{};
  }
  if (state.cpySem != nullptr)
  {
    SDL_DestroySemaphore(state.cpySem);
    state.cpySem = nullptr;
  }
  copyCtl.quit.store(false);
  copyCtl.started = false;
}

// Waits for the one post of the worker that completed a call's last piece.
void waitLastPiece()
{
  if (copyCtl.spin)
  {
    const auto until = std::chrono::steady_clock::now() + COPY_SPIN_MAX;
    while (std::chrono::steady_clock::now() < until)
    {
      if (SDL_SemTryWait(state.cpySem) == 0)
      {
        return;
      }
#if defined(__x86_64__)
      _mm_pause();
#endif
    }
  }
  SDL_SemWait(state.cpySem);
}

// Runs `call` on the workers and this thread and returns when every piece is
// in place. The call's generation is new, and every slice's claims carry it,
// before any worker is handed the call.
void runCall(CopyCall call)
{
  call.gen = ++copyCtl.gen;
  const size_t total = totalPieces(call);
  if (total == 0)
  {
    return;
  }
  copyCtl.done.store(0, std::memory_order_relaxed);
  for (int i = 0; i < COPY_THREADS; ++i)
  {
    copyCtl.claims[i].store(static_cast<uint64_t>(call.gen) << 32, std::memory_order_relaxed);
  }
  for (int i = 0; i < COPY_THREADS; ++i)
  {
    CopyJob& job = state.cpyJobs[i];
    size_t first, last;
    sliceBounds(call, i, &first, &last);
    const bool rows = call.run == runRows;
    SDL_LockMutex(job.mutex);
    copyCtl.calls[i] = call;
    job.dst = call.dst + first * (rows ? call.dstPitch : 1);
    job.src = call.src + first * (rows ? call.srcPitch : 1);
    job.len = last - first;
    job.rdy = true;
    SDL_UnlockMutex(job.mutex);
    // Signalled after the unlock, so the woken worker does not run straight
    // into the mutex it needs. It cannot miss the signal: it tests `rdy`
    // under the mutex before it waits.
    SDL_CondSignal(job.cond);
  }
  if (void (*hook)() = copyCtl.callerHook.load(std::memory_order_relaxed); hook != nullptr)
  {
    hook();
  }

  // A worker that was asleep needs tens of microseconds to get going, and
  // far longer when the host is busy. So this thread does not wait for the
  // workers to wake: it copies pieces itself, from the last slice backwards,
  // while each worker that wakes copies pieces of its own slice and then of
  // the others. Only a worker that claimed a piece can hold the call up; one
  // that wakes after every piece is claimed finds nothing left and sleeps
  // again.
  // Either this thread completed the last piece, or the worker that did
  // posts once.
  bool last = false;
  for (int i = COPY_THREADS - 1; i >= 0; --i)
  {
    last = copySlice(call, i, total) || last;
  }
  if (!last)
  {
    waitLastPiece();
  }
}

} // namespace

bool startCopyThreads()
{
  // A second entry of the render loop finds the workers still running.
  if (copyCtl.started)
  {
    return true;
  }

  state.cpySem = SDL_CreateSemaphore(0);
  if (state.cpySem == nullptr)
  {
    LOG_ERROR("SDL_CreateSemaphore failed: %s", SDL_GetError());
    return false;
  }
  for (CopyJob& job : state.cpyJobs)
  {
    job = CopyJob{};
    job.mutex = SDL_CreateMutex();
    if (job.mutex == nullptr)
    {
      LOG_ERROR("SDL_CreateMutex failed: %s", SDL_GetError());
      releaseCopyThreads();
      return false;
    }
    job.cond = SDL_CreateCond();
    if (job.cond == nullptr)
    {
      LOG_ERROR("SDL_CreateCond failed: %s", SDL_GetError());
      releaseCopyThreads();
      return false;
    }
    job.thread = SDL_CreateThread(copyThread, "copyThread", &job);
    if (job.thread == nullptr)
    {
      LOG_ERROR("SDL_CreateThread failed: %s", SDL_GetError());
      releaseCopyThreads();
      return false;
    }
  }
  // Waiting busily only pays when the render thread does not take a core
  // that a worker needs.
  copyCtl.spin = usableCpus() > COPY_THREADS;
  copyCtl.started = true;
  return true;
}

void stopCopyThreads()
{
  if (copyCtl.started)
  {
    releaseCopyThreads();
  }
}

void copySetTestHooks(void (*worker)(int index), void (*caller)())
{
  copyCtl.workerHook.store(worker, std::memory_order_relaxed);
  copyCtl.callerHook.store(caller, std::memory_order_relaxed);
}

int copyThread(void* arg)
{
  CopyJob* job = static_cast<CopyJob*>(arg);
  const int own = static_cast<int>(job - state.cpyJobs);
  // As a batch thread a worker never preempts the thread that wakes it. An
  // ordinary thread woken by the render thread may take the render thread's
  // own core and stall it for a whole slice, while the render thread is
  // still handing the other jobs over.
  sched_param param{};
  const int err = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  if (err != 0)
  {
    LOG_WARN("pthread_setschedparam failed: %s", strerror(err));
  }
  for (;;)
  {
    SDL_LockMutex(job->mutex);
    while (!job->rdy && !copyCtl.quit.load())
    {
      SDL_CondWait(job->cond, job->mutex);
    }
    if (!job->rdy)
    {
      SDL_UnlockMutex(job->mutex);
      return 0;
    }
    // A call handed over before quit was set is still served, so the
    // render thread never waits for a piece that nobody copies.
    job->rdy = false;
    const CopyCall call = copyCtl.calls[own];
    SDL_UnlockMutex(job->mutex);
    if (void (*hook)(int) = copyCtl.workerHook.load(std::memory_order_relaxed); hook != nullptr)
    {
      hook(own);
    }

    // Its own slice first, then whatever is left of the others.
    const size_t total = totalPieces(call);
    bool last = false;
    for (int k = 0; k < COPY_THREADS; ++k)
    {
      last = copySlice(call, (own + k) % COPY_THREADS, total) || last;
    }
    if (last)
    {
      SDL_SemPost(state.cpySem);
    }
  }
}

void compFunc_NONE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  if (len > srcLen)
  {
    len = srcLen;
  }
  if (!copyCtl.started || len <= COPY_INLINE_MAX)
  {
    copyBytes(dst, src, len);
    return;
  }
  runCall({.run = runBytes, .dst = dst, .src = src, .units = len, .pieceUnits = COPY_CHUNK});
}

void convertRows(ConvFunc conv, uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                 size_t width, size_t rows)
{
  const CopyCall call{
      .run = runRows,
      .dst = dst,
      .src = src,
      .dstPitch = dstPitch,
      .srcPitch = srcPitch,
      .width = width,
      .conv = conv,
      .units = rows,
      .pieceUnits = std::max<size_t>(1, COPY_CHUNK / std::max<size_t>(1, width * 4)),
  };
  if (!copyCtl.started || rows * width * 4 <= COPY_INLINE_MAX)
  {
    runRows(call, 0, rows);
    return;
  }
  runCall(call);
}

void rgb24Scalar(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  for (size_t i = 0; i < pixels; ++i)
  {
    const uint8_t* p = src + 3 * i;
    const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

#if defined(__x86_64__)
namespace
{
// Byte by byte, the scalar loop takes several cycles a pixel, so a 4K frame
// costs more than its plain copy even on four workers. A byte shuffle turns
// four pixels at a time around and puts the zero byte in (an index of -128
// gives 0). The first half takes the 12 bytes R G B of four pixels at a
// vector's start to the 16 bytes B G R 0 of each; the second half does the
// same for four pixels 4 bytes into the vector.
alignas(32) constexpr int8_t RGB24_ORDER[32] = {
    2, 1, 0, -128, 5, 4, 3, -128, 8,  7,  6,  -128, 11, 10, 9,  -128,
    6, 5, 4, -128, 9, 8, 7, -128, 12, 11, 10, -128, 15, 14, 13, -128,
};

// 16 pixels from exactly their 48 bytes: the 4 pixels at each 12-byte step
// brought to the start of a vector, then shuffled.
__attribute__((target("ssse3"))) inline void rgb24Block16(uint8_t* dst, const uint8_t* src)
{
  const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(RGB24_ORDER));
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
  __m128i* out = reinterpret_cast<__m128i*>(dst);
  _mm_storeu_si128(out, _mm_shuffle_epi8(a, order));
  _mm_storeu_si128(out + 1, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), order));
  _mm_storeu_si128(out + 2, _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), order));
  _mm_storeu_si128(out + 3, _mm_shuffle_epi8(_mm_srli_si128(c, 4), order));
}

// 16 bytes from `low` in the low lane, 16 from `high` in the high one.
__attribute__((target("avx2"))) inline __m256i loadLanes(const uint8_t* low, const uint8_t* high)
{
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}
} // namespace

__attribute__((target("ssse3"))) void rgb24Ssse3(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  size_t i = 0;
  for (; pixels - i >= 16; i += 16)
  {
    rgb24Block16(dst + 4 * i, src + 3 * i);
  }
  rgb24Scalar(dst + 4 * i, src + 3 * i, pixels - i);
}

__attribute__((target("avx2"))) void rgb24Avx2(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  // The shuffle works within each 128-bit lane, so each lane is loaded with
  // its own four pixels at its start. The last lane of a block loads from 4
  // bytes earlier and shuffles from there, so no load reaches past the
  // block's 96 bytes, which may end the frame data area.
  const __m256i order =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(RGB24_ORDER)));
  const __m256i orderLast = _mm256_load_si256(reinterpret_cast<const __m256i*>(RGB24_ORDER));
  size_t i = 0;
  // 32 pixels, 96 bytes, at a time.
  for (; pixels - i >= 32; i += 32)
  {
    const uint8_t* p = src + 3 * i;
    __m256i* out = reinterpret_cast<__m256i*>(dst + 4 * i);
    _mm256_storeu_si256(out, _mm256_shuffle_epi8(loadLanes(p, p + 12), order));
    _mm256_storeu_si256(out + 1, _mm256_shuffle_epi8(loadLanes(p + 24, p + 36), order));
    _mm256_storeu_si256(out + 2, _mm256_shuffle_epi8(loadLanes(p + 48, p + 60), order));
    _mm256_storeu_si256(out + 3, _mm256_shuffle_epi8(loadLanes(p + 72, p + 80), orderLast));
  }
  if (pixels - i >= 16)
  {
    rgb24Block16(dst + 4 * i, src + 3 * i);
    i += 16;
  }
  rgb24Scalar(dst + 4 * i, src + 3 * i, pixels - i);
}

bool cpuHasSsse3()
{
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

bool cpuHasAvx2()
{
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

void convFunc_RGB24(uint8_t* dst, const uint8_t* src, size_t pixels)
{
#if defined(__x86_64__)
  if (cpuHasAvx2())
  {
    rgb24Avx2(dst, src, pixels);
  }
  else if (cpuHasSsse3())
  {
    rgb24Ssse3(dst, src, pixels);
  }
  else
  {
    rgb24Scalar(dst, src, pixels);
  }
#else
  rgb24Scalar(dst, src, pixels);
#endif
}

void convFunc_ARGB2101010(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  for (size_t i = 0; i < pixels; ++i)
  {
    uint32_t p;
    std::memcpy(&p, src + 4 * i, 4);
    // SDL drops the low two bits of each colour and spreads the alpha's two
    // over eight: 0, 85, 170, 255.
    const uint32_t v =
        (p >> 30) * 85u << 24 | (p >> 22 & 0xFF) << 16 | (p >> 12 & 0xFF) << 8 | (p >> 2 & 0xFF);
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

// The shuffle's pixels, a stretch at a time from a buffer that stays in the
// first-level cache, then combined a word at a time: still one pass over dst.
void convFunc_XOR_RGB24(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  constexpr size_t STRETCH = 256;
  alignas(32) uint8_t conv[STRETCH * 4];
  for (size_t done = 0; done < pixels; done += STRETCH)
  {
    const size_t n = std::min(STRETCH, pixels - done);
    convFunc_RGB24(conv, src + 3 * done, n);
    uint8_t* d = dst + 4 * done;
    // Whole pixels of fixed size, which the compiler turns into vector XORs.
    for (size_t k = 0; k < n; ++k)
    {
      uint32_t a = 0;
      uint32_t b = 0;
      std::memcpy(&a, d + 4 * k, 4);
      std::memcpy(&b, conv + 4 * k, 4);
      a ^= b;
      std::memcpy(d + 4 * k, &a, 4);
    }
  }
}

void convFunc_COPY24(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  copyBytes(dst, src, pixels * 3);
}

void convFunc_COPY32(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  copyBytes(dst, src, pixels * 4);
}

namespace
{

// Where a BLACK_RLE decode stands: `i` pixels accounted for, the next write
// at dst + 3 * i; `s` source bytes consumed, never more than srcLen.
struct RleCursor
{
  uint8_t* dst;
  const uint8_t* src;
  size_t pixels;
  size_t srcLen;
  size_t i;
  size_t s;
  // Bytes of dst that literals have written: [lo, hi); lo > hi while none.
  size_t lo;
  size_t hi;
};

inline RleCursor rleStart(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  return RleCursor{dst, src, len / 3, srcLen, 0, 0, SIZE_MAX, 0};
}

// Notes that literals wrote bytes 3 * i to 3 * i + n.
inline void rleWrote(RleCursor& c, size_t n)
{
  c.lo = std::min(c.lo, 3 * c.i);
  c.hi = std::max(c.hi, 3 * c.i + n);
}

inline void rleReport(const RleCursor& c, RleSpan* span)
{
  if (span != nullptr)
  {
    *span = c.lo < c.hi ? RleSpan{c.lo, c.hi} : RleSpan{0, 0};
  }
}

// The run whose three zero bytes stand at src + s.
inline bool rleRun(RleCursor& c)
{
  if (c.srcLen - c.s < sizeof(RLEHeader))
  {
    return false;
  }
  const uint8_t* p = c.src + c.s;
  const size_t run = static_cast<size_t>(p[3]) | static_cast<size_t>(p[4]) << 8;
  c.s += sizeof(RLEHeader);
  // A run that reaches the end of the destination ends decoding unwritten.
  if (run >= c.pixels - c.i)
  {
    return false;
  }
  c.i += run;
  return true;
}

// Decodes one item. False when decoding ends: the pixels are accounted for,
// a run reaches the end of the destination, or the item is cut off by the
// end of the source (then nothing past it is read).
inline bool rleItem(RleCursor& c)
{
  if (c.srcLen - c.s < 3)
  {
    return false;
  }
  const uint8_t* p = c.src + c.s;
  if ((p[0] | p[1] | p[2]) != 0)
  {
    uint8_t* d = c.dst + 3 * c.i;
    rleWrote(c, 3);
    d[0] = p[0];
    d[1] = p[1];
    d[2] = p[2];
    c.s += 3;
    return ++c.i < c.pixels;
  }
  return rleRun(c);
}

// Bit 3k of the result is set when pixel k, bits 3k to 3k + 2 of a mask of
// zero bytes, is all zero: the start of a run.
inline uint64_t blackPixels(uint64_t zeroBytes)
{
  return zeroBytes & (zeroBytes >> 1) & (zeroBytes >> 2) & 0x249249249249ULL;
}

} // namespace

// Literal pixels come in long stretches, so the vector variants test a whole
// block of them for a run marker at once and copy the block when there is
// none; everything else goes item by item.
void blackRleScalar(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span)
{
  RleCursor c = rleStart(dst, src, len, srcLen);
  while (c.i < c.pixels && rleItem(c))
  {
  }
  rleReport(c, span);
}

#if defined(__x86_64__)
namespace
{
// Stores the bytes of `v` where `mask` is set and leaves the others as they
// are at `out`.
inline void blend16(__m128i* out, __m128i v, __m128i mask)
{
  const __m128i old = _mm_loadu_si128(out);
  _mm_storeu_si128(out, _mm_or_si128(_mm_and_si128(mask, v), _mm_andnot_si128(mask, old)));
}
} // namespace

void blackRleSse2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span)
{
  RleCursor c = rleStart(dst, src, len, srcLen);
  const __m128i zero = _mm_setzero_si128();
  while (c.i < c.pixels)
  {
    // 16 pixels, 48 bytes, at a time.
    while (c.pixels - c.i >= 16 && c.srcLen - c.s >= 48)
    {
      const uint8_t* p = c.src + c.s;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
      const uint64_t za = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)));
      const uint64_t zb = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero)));
      const uint64_t zd = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(d, zero)));
      const uint64_t black = blackPixels(za | zb << 16 | zd << 32);
      __m128i* out = reinterpret_cast<__m128i*>(c.dst + 3 * c.i);
      if (black != 0)
      {
        // As in blackRleAvx2: the literals before the marker, blended with
        // the destination's own bytes above them.
        // The marker's byte offset; the pixels before it are literals.
        const size_t first = static_cast<size_t>(__builtin_ctzll(black));
        const __m128i keep = _mm_set1_epi8(static_cast<char>(first));
        const __m128i at = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i step = _mm_set1_epi8(16);
        const __m128i atB = _mm_add_epi8(at, step);
        const __m128i atD = _mm_add_epi8(atB, step);
        blend16(out, a, _mm_cmpgt_epi8(keep, at));
        blend16(out + 1, b, _mm_cmpgt_epi8(keep, atB));
        blend16(out + 2, d, _mm_cmpgt_epi8(keep, atD));
        if (first != 0)
        {
          rleWrote(c, first);
        }
        c.i += first / 3;
        c.s += first;
        if (!rleRun(c))
        {
          rleReport(c, span);
          return;
        }
        continue;
      }
      _mm_storeu_si128(out, a);
      _mm_storeu_si128(out + 1, b);
      _mm_storeu_si128(out + 2, d);
      rleWrote(c, 48);
      c.i += 16;
      c.s += 48;
    }
    if (c.i >= c.pixels || !rleItem(c))
    {
      rleReport(c, span);
      return;
    }
  }
  rleReport(c, span);
}

__attribute__((target("avx2"))) void blackRleAvx2(uint8_t* dst, const uint8_t* src, size_t len,
                                                  size_t srcLen, RleSpan* span)
{
  RleCursor c = rleStart(dst, src, len, srcLen);
  const __m256i zero = _mm256_setzero_si256();
  while (c.i < c.pixels)
  {
    // 32 pixels, 96 bytes, at a time, tested as two halves of 16.
    while (c.pixels - c.i >= 32 && c.srcLen - c.s >= 96)
    {
      const uint8_t* p = c.src + c.s;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
      const uint64_t za = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
      const uint64_t zb = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)));
      const uint64_t zd = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(d, zero)));
      const uint64_t low = blackPixels(za | (zb & 0xFFFF) << 32);
      const uint64_t high = blackPixels(zb >> 16 | zd << 16);
      __m256i* out = reinterpret_cast<__m256i*>(c.dst + 3 * c.i);
      if ((low | high) != 0)
      {
        // The marker's byte offset; the pixels before it are literals.
        const size_t first = low != 0 ? static_cast<size_t>(__builtin_ctzll(low))
                                      : 48 + static_cast<size_t>(__builtin_ctzll(high));
        // Write the literals before the run without a call or a branch on
        // their count: the block's bytes below `first`, blended with what the
        // destination already holds from there on. The whole block lies inside
        // the destination, and writing back its own bytes changes nothing.
        const __m256i keep = _mm256_set1_epi8(static_cast<char>(first));
        const __m256i at =
            _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                             20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
        const __m256i step = _mm256_set1_epi8(32);
        const __m256i atB = _mm256_add_epi8(at, step);
        const __m256i atD = _mm256_add_epi8(atB, step);
        _mm256_storeu_si256(
            out, _mm256_blendv_epi8(_mm256_loadu_si256(out), a, _mm256_cmpgt_epi8(keep, at)));
        _mm256_storeu_si256(out + 1, _mm256_blendv_epi8(_mm256_loadu_si256(out + 1), b,
                                                        _mm256_cmpgt_epi8(keep, atB)));
        _mm256_storeu_si256(out + 2, _mm256_blendv_epi8(_mm256_loadu_si256(out + 2), d,
                                                        _mm256_cmpgt_epi8(keep, atD)));
        if (first != 0)
        {
          rleWrote(c, first);
        }
        c.i += first / 3;
        c.s += first;
        if (!rleRun(c))
        {
          rleReport(c, span);
          return;
        }
        continue;
      }
      _mm256_storeu_si256(out, a);
      _mm256_storeu_si256(out + 1, b);
      _mm256_storeu_si256(out + 2, d);
      rleWrote(c, 96);
      c.i += 32;
      c.s += 96;
    }
    if (c.i >= c.pixels || !rleItem(c))
    {
      rleReport(c, span);
      return;
    }
  }
  rleReport(c, span);
}

#endif

void blackRleSpan(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span)
{
#if defined(__x86_64__)
  if (cpuHasAvx2())
  {
    blackRleAvx2(dst, src, len, srcLen, span);
  }
  else
  {
    blackRleSse2(dst, src, len, srcLen, span);
  }
#else
  blackRleScalar(dst, src, len, srcLen, span);
#endif
}

void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  blackRleSpan(dst, src, len, srcLen, nullptr);
}
