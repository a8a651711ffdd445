// How fast the event thread takes what the render thread queues: the time
// from an event entering SDL's queue to the event thread having taken it,
// for one event and for a burst. The event thread sleeps 1000 us whenever
// the queue is empty, so a lone event waits half of that on average.
// Events of a type the thread ignores are used, so nothing goes to SPICE.

#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>
#include <chrono>
#include <thread>

#include "main/input.h"
#include "main/state.h"

namespace
{

struct EventThread
{
  EventThread()
  {
    SDL_Init(SDL_INIT_EVENTS);
    stateReset();
    state.running.store(true);
    state.videoReady.store(true);
    thread = SDL_CreateThread(eventThread, "eventThread", nullptr);
  }
  ~EventThread()
  {
    state.running.store(false);
    SDL_WaitThread(thread, nullptr);
    SDL_Quit();
  }
  SDL_Thread* thread;
};

void push(int count)
{
  SDL_Event e = {};
  e.type = SDL_USEREVENT;
  for (int i = 0; i < count; ++i)
  {
    SDL_PushEvent(&e);
  }
}

void waitTaken()
{
  while (SDL_HasEvent(SDL_USEREVENT))
  {
    std::this_thread::yield();
  }
}

// A lone event at a random moment of the thread's sleep: measured from the
// push, not from the wait before it, so the figure is the mean latency.
void BM_HandOverOne(benchmark::State& s)
{
  static EventThread thread;
  unsigned phase = 12345;
  for (auto _ : s)
  {
    phase = phase * 1103515245u + 12345u;
    std::this_thread::sleep_for(std::chrono::microseconds((phase >> 16) % 1000));
    auto start = std::chrono::steady_clock::now();
    push(1);
    waitTaken();
    s.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_HandOverOne)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HandOverBurst(benchmark::State& s)
{
  static EventThread thread;
  const int count = static_cast<int>(s.range(0));
  for (auto _ : s)
  {
    push(count);
    waitTaken();
  }
  s.SetItemsProcessed(s.iterations() * count);
}
BENCHMARK(BM_HandOverBurst)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
