#include "main/decode.h"

#include <SDL.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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
// hand-over, after the worker's last claim of the previous slice.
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
#if defined(__SSE2__)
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
    // jobs' fields hold this call's slices: the render thread writes them
    // again only after this worker's post.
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

  const size_t part = len / COPY_THREADS;
  for (int i = 0; i < COPY_THREADS; ++i)
  {
    CopyJob& job = state.cpyJobs[i];
    SDL_LockMutex(job.mutex);
    job.dst = dst + i * part;
    job.src = src + i * part;
    job.len = i == COPY_THREADS - 1 ? len - i * part : part;
    copyCtl.nextChunk[i].store(0, std::memory_order_relaxed);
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

void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  const size_t pixels = len / 3;
  size_t i = 0; // pixels accounted for; the next write goes to dst + 3 * i
  size_t s = 0; // source bytes consumed
  while (i < pixels)
  {
#if defined(__SSE2__)
    // Literal pixels come in long stretches: test 16 of them at once for a
    // black marker and copy the whole block when there is none.
    while (pixels - i >= 16 && srcLen - s >= 48)
    {
      const __m128i zero = _mm_setzero_si128();
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + s));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + s + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + s + 32));
      const uint64_t m =
          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)))) |
          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero))))
              << 16 |
          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, zero))))
              << 32;
      // Bit 3k is set when all three bytes of pixel k are zero.
      const uint64_t black = m & (m >> 1) & (m >> 2) & 0x249249249249ULL;
      if (black == 0)
      {
        uint8_t* d = dst + 3 * i;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), c);
        i += 16;
        s += 48;
        continue;
      }
      const size_t lit = static_cast<size_t>(__builtin_ctzll(black)) / 3;
      copyBytes(dst + 3 * i, src + s, 3 * lit);
      i += lit;
      s += 3 * lit;
      break;
    }
    if (i >= pixels)
    {
      break;
    }
#endif
    // One item; a literal or a run header cut off by the end of the source
    // ends decoding without reading past it.
    if (srcLen - s < 3)
    {
      break;
    }
    const uint8_t* p = src + s;
    if ((p[0] | p[1] | p[2]) != 0)
    {
      uint8_t* d = dst + 3 * i;
      d[0] = p[0];
      d[1] = p[1];
      d[2] = p[2];
      ++i;
      s += 3;
      continue;
    }
    if (srcLen - s < sizeof(RLEHeader))
    {
      break;
    }
    const size_t run = static_cast<size_t>(p[3]) | static_cast<size_t>(p[4]) << 8;
    s += sizeof(RLEHeader);
    // A run that reaches the end of the destination ends decoding.
    if (run >= pixels - i)
    {
      break;
    }
    i += run;
  }
}
