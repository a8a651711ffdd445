// The copy workers: a pool of four threads that share a frame's copy or row
// conversion with the render thread, and the plain copies that run on them
// (compFunc_NONE, copyConvertRows, the as-they-stand conversions). The
// decoders and the pixel conversions themselves are in blackrle.cpp and
// convert.cpp.

#include "display/copy.h"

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
  // Already running (a test that started them itself): nothing to start.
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

void copyConvertRows(ConvFunc conv, uint8_t* dst, size_t dstPitch, const uint8_t* src,
                     size_t srcPitch, size_t width, size_t rows)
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

void convFunc_COPY24(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  copyBytes(dst, src, pixels * 3);
}

void convFunc_COPY32(uint8_t* dst, const uint8_t* src, size_t pixels)
{
  copyBytes(dst, src, pixels * 4);
}
