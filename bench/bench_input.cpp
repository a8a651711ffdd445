// How fast a key goes out, and what the event thread costs while nothing
// happens, with every real part in the path: a key sent to an SDL window on
// the X server with XTest, the render thread's pump at the render loop's
// idle cadence (a pump whenever the millisecond tick has moved on, 100 us
// apart), the real event thread, and the inputs channel's socket, whose far
// end the benchmark reads. Run it on an X server (Xvfb).
//
// The ceiling beside each figure is the same path without the event thread:
// the render thread itself writes a message as soon as its pump has brought
// the key in, so what is left over is the hand-over.

#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "main/input.h"
#include "main/state.h"
#include "spice/spice.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr unsigned KEY_A = 38; // X keycode of A on Xvfb's keymap
constexpr auto RENDER_IDLE_PAUSE = std::chrono::microseconds(100);

struct Viewer
{
  Display* x = nullptr;
  int inputsFar = -1;
  int mainFar = -1;
  SDL_Thread* thread = nullptr;
  bool ok = false;

  Viewer()
  {
    stateReset();
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
    {
      fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
      return;
    }
    state.window = SDL_CreateWindow("ZORBIN Test", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                    320, 240, SDL_WINDOW_BORDERLESS);
    x = XOpenDisplay(nullptr);
    if (state.window == nullptr || x == nullptr)
    {
      fprintf(stderr, "no window or no X display\n");
      return;
    }
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    SDL_GetWindowWMInfo(state.window, &info);
    // Without a window manager the keys go where the focus is put.
    XSetInputFocus(x, info.info.x11.window, RevertToParent, CurrentTime);
    XSync(x, False);

    int inputs[2];
    int main[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, inputs) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM, 0, main) != 0)
    {
      return;
    }
    spice.scInputs.socket = inputs[0];
    spice.scInputs.connected = true;
    spice.scMain.socket = main[0];
    spice.scMain.connected = true;
    inputsFar = inputs[1];
    mainFar = main[1];

    state.running.store(true);
    state.videoReady.store(true);
    ok = true;
  }

  // Started only once the ceiling has been measured, which must have SDL's
  // queue to itself.
  bool startEventThread()
  {
    if (thread == nullptr && ok)
    {
      thread = SDL_CreateThread(eventThread, "eventThread", nullptr);
    }
    return thread != nullptr;
  }

  ~Viewer()
  {
    if (thread != nullptr)
    {
      // The window's own quit request ends the event thread on every version
      // of the hand-over.
      SDL_Event quit = {};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
      while (!state.inputDone.load())
      {
        pumpInputEvents();
        std::this_thread::sleep_for(RENDER_IDLE_PAUSE);
      }
      SDL_WaitThread(thread, nullptr);
    }
    freeMouseCursor();
    if (x != nullptr)
    {
      XCloseDisplay(x);
    }
    SDL_Quit();
  }
};

Viewer& viewer()
{
  static Viewer v;
  return v;
}

// One pass of the render loop while no frame comes.
void renderIdlePass(uint64_t* lastPump, void (*pump)())
{
  const uint64_t now = SDL_GetTicks64();
  if (now != *lastPump)
  {
    *lastPump = now;
    pump();
  }
  std::this_thread::sleep_for(RENDER_IDLE_PAUSE);
}

bool readable(int fd)
{
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void drain(int fd)
{
  char buf[4096];
  while (readable(fd) && read(fd, buf, sizeof(buf)) > 0)
  {
  }
}

// Renders idle passes for `span`, then for a random part of a millisecond,
// so each key meets the pump at another moment of its tick.
void idleFor(Viewer& v, Clock::duration span, unsigned* phase, uint64_t* lastPump, void (*pump)())
{
  *phase = *phase * 1103515245u + 12345u;
  const Clock::time_point end =
      Clock::now() + span + std::chrono::microseconds((*phase >> 16) % 1000);
  while (Clock::now() < end)
  {
    renderIdlePass(lastPump, pump);
    drain(v.inputsFar);
    drain(v.mainFar);
  }
}

// Key presses from their X events to their messages on the inputs channel,
// with `pump` as the render thread's pump.
void keyToWire(benchmark::State& s, Viewer& v, void (*pump)())
{
  unsigned phase = 12345;
  uint64_t lastPump = 0;
  double worst = 0;
  for (auto _ : s)
  {
    idleFor(v, std::chrono::milliseconds(3), &phase, &lastPump, pump);
    const Clock::time_point start = Clock::now();
    XTestFakeKeyEvent(v.x, KEY_A, True, CurrentTime);
    XFlush(v.x);
    while (!readable(v.inputsFar))
    {
      renderIdlePass(&lastPump, pump);
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    worst = std::max(worst, took);
    s.SetIterationTime(took);
    XTestFakeKeyEvent(v.x, KEY_A, False, CurrentTime);
    XFlush(v.x);
  }
  s.counters["worst_us"] = worst * 1e6;
}

// The ceiling: the render thread's pump alone, the message written by the
// render thread the moment the key is in SDL's queue.
void pumpAndSend()
{
  SDL_PumpEvents();
  SDL_Event e;
  while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_KEYDOWN, SDL_KEYDOWN) > 0)
  {
    spice_key_down(0x1e);
  }
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

void BM_KeyToWireCeiling(benchmark::State& s)
{
  Viewer& v = viewer();
  if (!v.ok || v.thread != nullptr)
  {
    s.SkipWithError("no viewer, or the event thread already runs");
    return;
  }
  keyToWire(s, v, pumpAndSend);
}
BENCHMARK(BM_KeyToWireCeiling)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

void BM_KeyToWire(benchmark::State& s)
{
  Viewer& v = viewer();
  if (!v.startEventThread())
  {
    s.SkipWithError("no viewer");
    return;
  }
  keyToWire(s, v, pumpInputEvents);
}
BENCHMARK(BM_KeyToWire)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

// The event thread's voluntary context switches, as counted by the kernel.
long eventThreadSwitches()
{
  DIR* tasks = opendir("/proc/self/task");
  long switches = -1;
  while (dirent* d = tasks != nullptr ? readdir(tasks) : nullptr)
  {
    const std::string dir = std::string("/proc/self/task/") + d->d_name;
    char comm[32] = {};
    FILE* f = fopen((dir + "/comm").c_str(), "r");
    if (f == nullptr)
    {
      continue;
    }
    const bool isEventThread =
        fgets(comm, sizeof(comm), f) != nullptr && strncmp(comm, "eventThread", 11) == 0;
    fclose(f);
    if (!isEventThread)
    {
      continue;
    }
    f = fopen((dir + "/status").c_str(), "r");
    char line[128];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
    {
      sscanf(line, "voluntary_ctxt_switches: %ld", &switches);
    }
    if (f != nullptr)
    {
      fclose(f);
    }
  }
  if (tasks != nullptr)
  {
    closedir(tasks);
  }
  return switches;
}

// Wake-ups of the event thread per second while the render loop idles and
// no input comes.
void BM_IdleWakeups(benchmark::State& s)
{
  Viewer& v = viewer();
  if (!v.startEventThread())
  {
    s.SkipWithError("no viewer");
    return;
  }
  uint64_t lastPump = 0;
  unsigned phase = 1;
  // Whatever the window system still had to say about the new window.
  idleFor(v, std::chrono::milliseconds(200), &phase, &lastPump, pumpInputEvents);
  long wakeups = 0;
  double seconds = 0;
  for (auto _ : s)
  {
    const long before = eventThreadSwitches();
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(1))
    {
      renderIdlePass(&lastPump, pumpInputEvents);
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    wakeups += eventThreadSwitches() - before;
  }
  s.counters["wakeups_per_s"] = static_cast<double>(wakeups) / seconds;
}
BENCHMARK(BM_IdleWakeups)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
