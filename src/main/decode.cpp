#include "main/decode.h"

#include <SDL.h>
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

// A slice is copied in pieces of this size, which the worker that owns the
// slice and the render thread claim one at a time: whoever is free takes the
// next one, so a worker that wakes late or runs slowly holds up the frame by
// one piece at most.
constexpr size_t COPY_CHUNK = 256 * 1024;

// The copy workers' life, beside their job slots in `state`. `started` and
// `spin` belong to the render thread; `quit` is set by stopCopyThreads while
// it holds each job's mutex in turn, so a worker that tests it under its
// mutex never misses it. `nextChunk[i]` is the next piece of slice i to be
// claimed; the render thread resets it under job i's mutex with each
// hand-over, after every worker's last claim of the previous call and before
// any job of the new call is handed over.
struct CopyControl
{
  bool started;
  bool spin;
  std::atomic<bool> quit;
  std::atomic<size_t> nextChunk[COPY_THREADS];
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

// Copies the pieces of job `i`'s slice that nobody has claimed yet.
void copyChunks(int i, uint8_t* dst, const uint8_t* src, size_t len)
{
  const size_t chunks = (len + COPY_CHUNK - 1) / COPY_CHUNK;
  for (;;)
  {
    const size_t c = copyCtl.nextChunk[i].fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks)
    {
      return;
    }
    const size_t off = c * COPY_CHUNK;
    copyBytes(dst + off, src + off, std::min(COPY_CHUNK, len - off));
  }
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

// Waits until `count` slices have been posted as done.
void waitSlices(int count)
{
  if (copyCtl.spin)
  {
    const auto until = std::chrono::steady_clock::now() + COPY_SPIN_MAX;
    while (count > 0)
    {
      if (SDL_SemTryWait(state.cpySem) == 0)
      {
        --count;
      }
      else if (std::chrono::steady_clock::now() >= until)
      {
        break;
      }
#if defined(__x86_64__)
      else
      {
        _mm_pause();
      }
#endif
    }
  }
  for (; count > 0; --count)
  {
    SDL_SemWait(state.cpySem);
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

int copyThread(void* arg)
{
  CopyJob* job = static_cast<CopyJob*>(arg);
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
    // A job handed over before quit was set is still copied and posted, so
    // the render thread never waits for a completion that cannot come.
    job->rdy = false;
    uint8_t* dst = static_cast<uint8_t*>(job->dst);
    const uint8_t* src = static_cast<const uint8_t*>(job->src);
    size_t len = job->len;
    SDL_UnlockMutex(job->mutex);

    // Its own slice first, then whatever is left of the others. The other
    // jobs' fields hold this call's slices: the render thread writes them all
    // before it hands over any job, and again only after this worker's post.
    const int own = static_cast<int>(job - state.cpyJobs);
    copyChunks(own, dst, src, len);
    for (int k = 1; k < COPY_THREADS; ++k)
    {
      CopyJob& other = state.cpyJobs[(own + k) % COPY_THREADS];
      SDL_LockMutex(other.mutex);
      dst = static_cast<uint8_t*>(other.dst);
      src = static_cast<const uint8_t*>(other.src);
      len = other.len;
      SDL_UnlockMutex(other.mutex);
      copyChunks((own + k) % COPY_THREADS, dst, src, len);
    }
    SDL_SemPost(state.cpySem);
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

  // Every slice is in place before any job is handed over: a worker that
  // takes its own job helps with the others, and must never find one that
  // still holds the last call's pointers, nor see its claims reset under it.
  const size_t part = len / COPY_THREADS;
  for (int i = 0; i < COPY_THREADS; ++i)
  {
    CopyJob& job = state.cpyJobs[i];
    SDL_LockMutex(job.mutex);
    job.dst = dst + i * part;
    job.src = src + i * part;
    job.len = i == COPY_THREADS - 1 ? len - i * part : part;
    copyCtl.nextChunk[i].store(0, std::memory_order_relaxed);
    SDL_UnlockMutex(job.mutex);
  }
  for (int i = 0; i < COPY_THREADS; ++i)
  {
    CopyJob& job = state.cpyJobs[i];
    SDL_LockMutex(job.mutex);
    job.rdy = true;
    SDL_UnlockMutex(job.mutex);
    // Signalled after the unlock, so the woken worker does not run straight
    // into the mutex it needs. It cannot miss the signal: it tests `rdy`
    // under the mutex before it waits.
    SDL_CondSignal(job.cond);
  }

  // A worker that was asleep needs tens of microseconds to get going, and
  // far longer when the host is busy. So the render thread does not wait for
  // the workers to wake: it copies pieces itself, from the last slice handed
  // over backwards, while each worker that wakes copies pieces of its own
  // slice and then of the others. When every piece is claimed, a job that no
  // worker has taken yet is taken back, and only the workers that did take
  // theirs are waited for. A worker woken for a job taken back finds `rdy`
  // clear and sleeps again.
  for (int i = COPY_THREADS - 1; i >= 0; --i)
  {
    CopyJob& job = state.cpyJobs[i];
    copyChunks(i, static_cast<uint8_t*>(job.dst), static_cast<const uint8_t*>(job.src), job.len);
  }
  int pending = 0;
  for (CopyJob& job : state.cpyJobs)
  {
    SDL_LockMutex(job.mutex);
    if (!job.rdy)
    {
      ++pending;
    }
    job.rdy = false;
    SDL_UnlockMutex(job.mutex);
  }
  waitSlices(pending);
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
};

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
void blackRleScalar(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  RleCursor c{dst, src, len / 3, srcLen, 0, 0};
  while (c.i < c.pixels && rleItem(c))
  {
  }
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

void blackRleSse2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  RleCursor c{dst, src, len / 3, srcLen, 0, 0};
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
        c.i += first / 3;
        c.s += first;
        if (!rleRun(c))
        {
          return;
        }
        continue;
      }
      _mm_storeu_si128(out, a);
      _mm_storeu_si128(out + 1, b);
      _mm_storeu_si128(out + 2, d);
      c.i += 16;
      c.s += 48;
    }
    if (c.i >= c.pixels || !rleItem(c))
    {
      return;
    }
  }
}

__attribute__((target("avx2"))) void blackRleAvx2(uint8_t* dst, const uint8_t* src, size_t len,
                                                  size_t srcLen)
{
  RleCursor c{dst, src, len / 3, srcLen, 0, 0};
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
        c.i += first / 3;
        c.s += first;
        if (!rleRun(c))
        {
          return;
        }
        continue;
      }
      _mm256_storeu_si256(out, a);
      _mm256_storeu_si256(out + 1, b);
      _mm256_storeu_si256(out + 2, d);
      c.i += 32;
      c.s += 96;
    }
    if (c.i >= c.pixels || !rleItem(c))
    {
      return;
    }
  }
}

bool blackRleHasAvx2()
{
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
#if defined(__x86_64__)
  if (blackRleHasAvx2())
  {
    blackRleAvx2(dst, src, len, srcLen);
  }
  else
  {
    blackRleSse2(dst, src, len, srcLen);
  }
#else
  blackRleScalar(dst, src, len, srcLen);
#endif
}
