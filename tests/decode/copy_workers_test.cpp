// The uncompressed copy and its four workers: every byte in place and none
// outside, hand-overs back to back and after the workers fell asleep, start
// and stop, and start-up when SDL cannot make a thread or a lock.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "display/copy.h"
#include "main/state.h"

// SDL's constructors, interposed: they count calls and fail the one chosen
// by a test, so start-up failures can be produced on demand.
namespace
{
enum Maker
{
  MAKE_SEM,
  MAKE_MUTEX,
  MAKE_COND,
  MAKE_THREAD,
  MAKERS
};
std::atomic<int> made[MAKERS];
std::atomic<int> failAt[MAKERS]; // 1-based call to fail; 0 never

bool shouldFail(Maker m)
{
  const int n = ++made[m];
  if (failAt[m] != 0 && n == failAt[m])
  {
    SDL_SetError("injected failure");
    return true;
  }
  return false;
}

template <typename F>
F real(const char* name)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C"
{
  SDL_sem* SDL_CreateSemaphore(Uint32 initial)
  {
    static auto fn = real<SDL_sem* (*)(Uint32)>("SDL_CreateSemaphore");
    return shouldFail(MAKE_SEM) ? nullptr : fn(initial);
  }
  SDL_mutex* SDL_CreateMutex(void)
  {
    static auto fn = real<SDL_mutex* (*)()>("SDL_CreateMutex");
    return shouldFail(MAKE_MUTEX) ? nullptr : fn();
  }
  SDL_cond* SDL_CreateCond(void)
  {
    static auto fn = real<SDL_cond* (*)()>("SDL_CreateCond");
    return shouldFail(MAKE_COND) ? nullptr : fn();
  }
#undef SDL_CreateThread
  SDL_Thread* SDL_CreateThread(SDL_ThreadFunction f, const char* name, void* data)
  {
    static auto fn =
        real<SDL_Thread* (*)(SDL_ThreadFunction, const char*, void*)>("SDL_CreateThread");
    return shouldFail(MAKE_THREAD) ? nullptr : fn(f, name, data);
  }
}

namespace
{

constexpr size_t GUARD = 64;
constexpr uint8_t GUARD_BYTE = 0xA5;
constexpr uint8_t OLD = 0xEE;
constexpr size_t FRAME_1080P = 1920 * 1080 * 4;
// Long enough to go to the workers.
constexpr size_t WORKER_LEN = COPY_INLINE_MAX + 4099;

void resetCounts()
{
  for (int m = 0; m < MAKERS; ++m)
  {
    made[m] = 0;
    failAt[m] = 0;
  }
}

// Copies `len` bytes of a pattern with compFunc_NONE into a destination with
// guard bytes on both sides, `srcLen` of them readable, and checks every
// byte of the destination and the guards.
void checkCopy(size_t len, size_t srcLen, uint32_t seed)
{
  std::vector<uint8_t> src(srcLen);
  for (size_t k = 0; k < srcLen; ++k)
  {
    src[k] = static_cast<uint8_t>((k * 131 + seed) % 251);
  }
  std::vector<uint8_t> buf(GUARD + len + GUARD, OLD);
  std::memset(buf.data(), GUARD_BYTE, GUARD);
  std::memset(buf.data() + GUARD + len, GUARD_BYTE, GUARD);

  compFunc_NONE(buf.data() + GUARD, src.data(), len, srcLen);

  const size_t copied = std::min(len, srcLen);
  for (size_t k = 0; k < GUARD; ++k)
  {
    ASSERT_EQ(buf[k], GUARD_BYTE) << "before dst at " << k;
    ASSERT_EQ(buf[GUARD + len + k], GUARD_BYTE) << "after dst at " << k;
  }
  ASSERT_TRUE(
      std::equal(src.begin(), src.begin() + static_cast<long>(copied), buf.begin() + GUARD));
  for (size_t k = copied; k < len; ++k)
  {
    ASSERT_EQ(buf[GUARD + k], OLD) << "written beyond the source at " << k;
  }
}

// Around the inline limit, a length that leaves a remainder in the last
// slice, a slice length that is not a whole number of pieces, and frames.
const size_t COPY_LENGTHS[] = {
    0,
    3,
    10,
    4095,
    COPY_INLINE_MAX,
    COPY_INLINE_MAX + 1,
    COPY_INLINE_MAX + 7,
    1 << 20,
    FRAME_1080P,
    FRAME_1080P + 3,
};

class CopyWorkers : public ::testing::Test
{
protected:
  void SetUp() override
  {
    stateReset();
    resetCounts();
    ASSERT_TRUE(startCopyThreads());
  }
  void TearDown() override { stopCopyThreads(); }
};

TEST_F(CopyWorkers, CopiesEveryByteAndNoMore)
{
  for (size_t len : COPY_LENGTHS)
  {
    SCOPED_TRACE(len);
    checkCopy(len, len, static_cast<uint32_t>(len));
  }
}

TEST_F(CopyWorkers, StopsAtTheEndOfTheSource)
{
  const std::pair<size_t, size_t> cases[] = {{10, 3},
                                             {FRAME_1080P, FRAME_1080P / 2 + 1},
                                             {FRAME_1080P, 0},
                                             {4 << 20, COPY_INLINE_MAX + 2},
                                             {4 << 20, COPY_INLINE_MAX - 2}};
  for (auto [len, srcLen] : cases)
  {
    SCOPED_TRACE(std::to_string(len) + " from " + std::to_string(srcLen));
    checkCopy(len, srcLen, 7);
  }
}

// Rows of 4-byte pixels through copyConvertRows: row r of `width` pixels from
// src + r * srcPitch to dst + r * dstPitch, the bytes between rows and
// around the destination untouched.
TEST_F(CopyWorkers, ConvertsEveryRowAndNothingBetween)
{
  struct Case
  {
    size_t width, rows, srcPitch, dstPitch;
  };
  const Case cases[] = {
      {0, 10, 0, 16},              // empty rows
      {7, 0, 28, 28},              // no rows
      {64, 48, 256, 256},          // short: on the calling thread
      {1920, 1080, 7680, 7680},    // 1080p, packed
      {1920, 1080, 8192, 7808},    // padded rows on both sides
      {100000, 7, 400000, 400004}, // rows longer than a piece
      {3840, 2161, 15360, 15360},  // 4K and a row that leaves a remainder
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.rows));
    const size_t srcLen = c.rows * c.srcPitch;
    std::vector<uint8_t> src(srcLen);
    for (size_t k = 0; k < srcLen; ++k)
    {
      src[k] = static_cast<uint8_t>((k * 131 + 17) % 251);
    }
    const size_t dstLen = c.rows * c.dstPitch;
    std::vector<uint8_t> buf(GUARD + dstLen + GUARD, OLD);
    copyConvertRows(convFunc_COPY32, buf.data() + GUARD, c.dstPitch, src.data(), c.srcPitch,
                    c.width, c.rows);
    std::vector<uint8_t> want(GUARD + dstLen + GUARD, OLD);
    for (size_t r = 0; r < c.rows && c.width > 0; ++r)
    {
      std::memcpy(want.data() + GUARD + r * c.dstPitch, src.data() + r * c.srcPitch, c.width * 4);
    }
    EXPECT_TRUE(buf == want);
  }
}

TEST_F(CopyWorkers, ManyHandOversBackToBack)
{
  // Lengths that cross the inline limit and sizes whose quarters differ, one
  // call right after the other, so each worker may still be busy, awake or
  // asleep when its next job comes.
  const size_t lengths[] = {COPY_INLINE_MAX + 5, 3 << 20, 3, 1 << 20, COPY_INLINE_MAX + 2};
  for (int n = 0; n < 250; ++n)
  {
    const size_t len = lengths[n % 5];
    checkCopy(len, len, static_cast<uint32_t>(n));
    if (HasFatalFailure())
    {
      return;
    }
  }
}

TEST_F(CopyWorkers, HandOversAfterTheWorkersFellAsleep)
{
  for (int n = 0; n < 30; ++n)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    checkCopy(WORKER_LEN, WORKER_LEN, static_cast<uint32_t>(n));
    if (HasFatalFailure())
    {
      return;
    }
  }
}

TEST_F(CopyWorkers, SecondStartStartsNothing)
{
  const int threads = made[MAKE_THREAD];
  EXPECT_EQ(threads, COPY_THREADS);
  SDL_Thread* first[COPY_THREADS];
  for (int i = 0; i < COPY_THREADS; ++i)
  {
    first[i] = state.cpyJobs[i].thread;
  }
  EXPECT_TRUE(startCopyThreads());
  EXPECT_EQ(made[MAKE_THREAD], threads);
  for (int i = 0; i < COPY_THREADS; ++i)
  {
    EXPECT_EQ(state.cpyJobs[i].thread, first[i]);
  }
  checkCopy(FRAME_1080P, FRAME_1080P, 3);
}

TEST_F(CopyWorkers, StopAndStartAgain)
{
  for (int round = 0; round < 20; ++round)
  {
    stopCopyThreads();
    EXPECT_EQ(state.cpySem, nullptr);
    EXPECT_EQ(state.cpyJobs[0].thread, nullptr);
    // Stopped workers leave the copy to the calling thread.
    checkCopy(WORKER_LEN, WORKER_LEN, static_cast<uint32_t>(round));
    stopCopyThreads();
    ASSERT_TRUE(startCopyThreads());
    checkCopy(WORKER_LEN, WORKER_LEN, static_cast<uint32_t>(round + 1));
  }
  EXPECT_EQ(made[MAKE_THREAD], 21 * COPY_THREADS);
}

// Holds copy workers at the seams, so a test can make one of them late.
struct Holds
{
  std::mutex lock;
  std::condition_variable changed;
  bool second = false;  // the second copy is about to be handed over
  int worker0Takes = 0; // copies worker 0 has taken
  bool releaseWorker0 = false;
  bool releaseOthers = false;

  // Waits for `pred` for up to five seconds; a failure instead of a hang.
  template <typename Pred>
  bool wait(std::unique_lock<std::mutex>& held, Pred pred)
  {
    return changed.wait_for(held, std::chrono::seconds(5), pred);
  }
};
Holds holds;

// Worker 0 is held with the first copy it takes, until the second copy has
// been handed over; the other workers are held in the second copy until
// worker 0 has come back for it, so worker 0 meets the second copy alone,
// still holding the first.
void holdWorker(int index)
{
  std::unique_lock<std::mutex> held(holds.lock);
  if (index == 0)
  {
    if (++holds.worker0Takes == 1)
    {
      holds.changed.notify_all();
      if (!holds.wait(held, [] { return holds.releaseWorker0; }))
      {
        ADD_FAILURE() << "worker 0 was never released";
      }
    }
    holds.changed.notify_all();
    return;
  }
  if (holds.second)
  {
    holds.wait(held, [] { return holds.releaseOthers; });
  }
}

void holdCaller()
{
  std::unique_lock<std::mutex> held(holds.lock);
  if (!holds.second)
  {
    return;
  }
  holds.releaseWorker0 = true;
  holds.changed.notify_all();
  // Worker 0 is back for the second copy once it has done what it could
  // with the first one.
  if (!holds.wait(held, [] { return holds.worker0Takes == 2; }))
  {
    ADD_FAILURE() << "worker 0 never took the second copy";
  }
  holds.releaseOthers = true;
  holds.changed.notify_all();
}

// A worker that takes a copy and is held before it touches it, while that
// copy ends without it and the next one is handed over, must touch nothing
// of either: not the first copy's destination after the copy returned, nor
// a piece of the second copy through the first one's pointers.
TEST_F(CopyWorkers, AWorkerLateForItsCopyTouchesNothing)
{
  constexpr size_t LEN = 4 << 20;
  std::vector<uint8_t> srcA(LEN, 0x11), dstA(LEN, OLD), srcB(LEN), dstB(LEN, OLD);
  for (size_t k = 0; k < LEN; ++k)
  {
    srcB[k] = static_cast<uint8_t>(k * 7 + 3);
  }
  copySetTestHooks(holdWorker, holdCaller);

  std::thread caller(
      [&]
      {
        compFunc_NONE(dstA.data(), srcA.data(), LEN, LEN);
        EXPECT_EQ(dstA, srcA);
        {
          std::unique_lock<std::mutex> held(holds.lock);
          EXPECT_TRUE(holds.wait(held, [] { return holds.worker0Takes == 1; }))
              << "worker 0 never took the first copy";
          holds.second = true;
        }
        // Anything written here from now on came from a worker that was late.
        std::fill(dstA.begin(), dstA.end(), OLD);
        compFunc_NONE(dstB.data(), srcB.data(), LEN, LEN);
      });
  caller.join();
  copySetTestHooks(nullptr, nullptr);

  EXPECT_EQ(holds.worker0Takes, 2);
  EXPECT_EQ(std::count(dstA.begin(), dstA.end(), OLD), static_cast<long>(LEN))
      << "the first copy's destination was written after it returned";
  EXPECT_TRUE(dstB == srcB) << "the second copy is not whole";
}

TEST(CopyWorkersStart, FailuresReleaseWhatWasMadeAndCopyingGoesOn)
{
  struct Case
  {
    Maker maker;
    int failAt;
    const char* log;
  };
  const Case cases[] = {
      {MAKE_SEM, 1, "E startCopyThreads: SDL_CreateSemaphore failed: injected failure"},
      {MAKE_MUTEX, 1, "E startCopyThreads: SDL_CreateMutex failed: injected failure"},
      {MAKE_COND, 2, "E startCopyThreads: SDL_CreateCond failed: injected failure"},
      {MAKE_THREAD, 3, "E startCopyThreads: SDL_CreateThread failed: injected failure"},
      {MAKE_THREAD, 4, "E startCopyThreads: SDL_CreateThread failed: injected failure"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.log + std::to_string(c.failAt));
    stateReset();
    resetCounts();
    failAt[c.maker] = c.failAt;
    {
      LogCapture cap;
      EXPECT_FALSE(startCopyThreads());
      EXPECT_EQ(cap.chain(), std::vector<std::string>{c.log});
    }
    // Nothing is left behind: the threads that did start were joined.
    EXPECT_EQ(state.cpySem, nullptr);
    for (const CopyJob& job : state.cpyJobs)
    {
      EXPECT_EQ(job.thread, nullptr);
      EXPECT_EQ(job.mutex, nullptr);
      EXPECT_EQ(job.cond, nullptr);
    }
    // Without workers the copy is made on the calling thread.
    checkCopy(FRAME_1080P + 3, FRAME_1080P + 3, 11);
    stopCopyThreads();

    // The failure does not stick: a later start works.
    resetCounts();
    ASSERT_TRUE(startCopyThreads());
    checkCopy(FRAME_1080P, FRAME_1080P, 12);
    stopCopyThreads();
  }
}

TEST(CopyWorkersStart, CopiesWithoutEverStarting)
{
  stateReset();
  stopCopyThreads();
  for (size_t len : COPY_LENGTHS)
  {
    SCOPED_TRACE(len);
    checkCopy(len, len, 5);
  }
}

} // namespace
