// How fast a lone key goes out, and what the event thread costs while
// nothing happens, with every real part in the path: a key sent to the
// viewer's window on the X server with XTest, the real render loop
// (renderThread, on a region in memory, on the main thread as in the viewer),
// the real event thread, and the inputs channel's socket, whose far end the
// benchmark reads. The render loop is met in its idle states (no new frame
// for a while: it has backed off) and while a guest writes frames. Run it on
// an X server (Xvfb).
//
// The ceiling beside each figure, in the same run and in turns with it: the
// same key with the render thread writing the message itself, on a socket of
// its own, the moment its pump queues the key (an SDL event watch, called
// just before the key enters SDL's queue). What the viewer adds over it is
// the hand-over to the event thread; what the ceiling itself takes is the X
// server and the render loop's way to the key.

#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "display_support.h"
#include "input/input.h"
#include "input/pump.h"
#include "main/state.h"
#include "mouse_mode_message.h"
#include "spice/messages.h"
#include "spice/spice.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr unsigned KEY_A = 38;        // X keycode of A on Xvfb's keymap
constexpr uint32_t KEY_A_CODE = 0x1e; // its PS/2 make code

// The guest's frames: a desktop at 1080p, the size the whole-viewer
// benchmark draws too.
constexpr uint32_t FRAME_W = 1920;
constexpr uint32_t FRAME_H = 1080;
constexpr size_t FRAME_BYTES = size_t{FRAME_W} * FRAME_H * 4;

// A key that has not gone out by then is lost.
constexpr auto KEY_LIMIT = std::chrono::seconds(1);

// The far end of one channel's socket, read message by message, so anything
// else the viewer sends meanwhile (a pointer warp's motion) is told apart.
struct Wire
{
  int fd = -1;
  std::vector<uint8_t> buf;
};

// Takes what has arrived without waiting. True when a whole message of
// `type` was among it; every whole message is consumed.
bool takeMessage(Wire* w, uint16_t type)
{
  uint8_t chunk[4096];
  ssize_t n;
  while ((n = recv(w->fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
  {
    w->buf.insert(w->buf.end(), chunk, chunk + n);
  }
  bool found = false;
  size_t at = 0;
  while (w->buf.size() - at >= sizeof(SpiceDataHeader))
  {
    SpiceDataHeader h;
    memcpy(&h, &w->buf[at], sizeof(h));
    if (w->buf.size() - at - sizeof(h) < h.size)
    {
      break;
    }
    found = found || h.type == type;
    at += sizeof(h) + h.size;
  }
  w->buf.erase(w->buf.begin(), w->buf.begin() + static_cast<long>(at));
  return found;
}

// Drops whatever whole messages have arrived.
void discardArrived(Wire* w)
{
  takeMessage(w, 0); // no message has type 0
}

// Waits for a message of `type` on `w`; when it came, or nothing after
// KEY_LIMIT.
bool awaitMessage(Wire* w, uint16_t type, Clock::time_point* when)
{
  const Clock::time_point end = Clock::now() + KEY_LIMIT;
  for (;;)
  {
    if (takeMessage(w, type))
    {
      *when = Clock::now();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p = {w->fd, POLLIN, 0};
    if (left.count() < 0 || poll(&p, 1, static_cast<int>(left.count()) + 1) == 0)
    {
      return false;
    }
  }
}

// The benchmark's side: its own X connection for XTest, the far ends of the
// viewer's two channels and of the ceiling's socket.
struct Bench
{
  Display* x = nullptr;
  Wire inputs;
  Wire mainChannel;
  Wire ceiling;
  Guest* guest = nullptr;
  uint64_t frames = 0; // the last frame number written
};

Bench bench;

// The ceiling's channel, written by the render thread inside its pump, and
// when the pump last queued a press of A. The watch comes after the event
// thread's own, which the render loop's first pump installs: the event
// thread is woken first, as without the ceiling.
SpiceChannel ceilingChannel;
std::atomic<bool> ceilingArmed{false};
std::atomic<Clock::rep> queuedAt{0};

int sendFromPump(void*, SDL_Event* e)
{
  if (e->type != SDL_KEYDOWN || e->key.keysym.scancode != SDL_SCANCODE_A)
  {
    return 0;
  }
  queuedAt.store(Clock::now().time_since_epoch().count());
  if (ceilingArmed.exchange(false))
  {
    const SpiceMsgcKeyDown msg = {.code = KEY_A_CODE};
    spice_write_msg(&ceilingChannel, SPICE_MSGC_INPUTS_KEY_DOWN, &msg, sizeof(msg));
  }
  return 0;
}

bool connect(SpiceChannel* near, Wire* far)
{
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
  {
    return false;
  }
  near->socket = fds[0];
  near->connected = true;
  // Linked by hand: the session is live, as a link would leave it.
  spice.live.store(true);
  far->fd = fds[1];
  return true;
}

double microsBetween(Clock::time_point from, Clock::time_point to)
{
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// One lone key: from the X request to its message, and to the moment the
// render thread's pump queued it; whether the guest's latest frame was still
// to be drawn when it was pressed.
struct Press
{
  bool sent;
  double us;
  double queuedUs;
  bool metFrame;
};

// Presses A, times it to its message on the viewer's inputs channel or, for
// the ceiling, on the ceiling's socket, then releases it and waits until the
// release has gone out too, so the next key is alone again.
Press pressAndTime(bool ceiling)
{
  discardArrived(&bench.inputs);
  discardArrived(&bench.ceiling);
  ceilingArmed.store(ceiling);
  Press p{};
  ZORBINHeader* h = bench.guest->region().header();
  const Clock::time_point start = Clock::now();
  XTestFakeKeyEvent(bench.x, KEY_A, True, CurrentTime);
  XFlush(bench.x);
  p.metFrame = header_load_client_frame(h) != header_load_frames(h);
  Clock::time_point out;
  p.sent = awaitMessage(ceiling ? &bench.ceiling : &bench.inputs, SPICE_MSGC_INPUTS_KEY_DOWN, &out);
  ceilingArmed.store(false);
  p.us = microsBetween(start, out);
  p.queuedUs = microsBetween(start, Clock::time_point(Clock::duration(queuedAt.load())));
  Clock::time_point ignored;
  // The event thread sends the ceiling's key as well.
  if (ceiling)
  {
    p.sent = awaitMessage(&bench.inputs, SPICE_MSGC_INPUTS_KEY_DOWN, &ignored) && p.sent;
  }
  XTestFakeKeyEvent(bench.x, KEY_A, False, CurrentTime);
  XFlush(bench.x);
  p.sent = awaitMessage(&bench.inputs, SPICE_MSGC_INPUTS_KEY_UP, &ignored) && p.sent;
  return p;
}

double percentile(std::vector<double> v, double p)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()))];
}

// Lone keys, one timed on the viewer's path and one on the ceiling's in each
// iteration (in turns which first), each after `quiet` and a random part of
// `jitter` without input, so they meet the render loop at every moment of
// its polls and of the frames it draws. The counters: medians and 90th
// percentiles of both, the event thread's hand-over (from the pump's queue
// to the wire) and the share of keys out within 1.5 ms. With `frames`, the
// keys split in two: those pressed while a frame was still to be drawn wait
// for the rest of the draw (on the ceiling's path too: the render thread
// reads the window system only between draws), the others show the render
// loop's own way to a key; so also the share of the first and the medians of
// both halves.
void loneKeys(benchmark::State& s, std::chrono::milliseconds quiet,
              std::chrono::milliseconds jitter, bool frames)
{
  std::minstd_rand random(12345);
  std::vector<double> keys;
  std::vector<double> ceilings;
  std::vector<double> handOvers;
  std::vector<double> freeKeys;
  std::vector<double> freeCeilings;
  std::vector<double> metKeys;
  std::vector<double> metCeilings;
  bool ceilingFirst = true;
  for (auto _ : s)
  {
    ceilingFirst = !ceilingFirst;
    for (int turn = 0; turn < 2; ++turn)
    {
      const bool ceiling = (turn == 0) == ceilingFirst;
      std::this_thread::sleep_for(quiet +
                                  std::chrono::microseconds(random() % (jitter.count() * 1000)));
      const Press p = pressAndTime(ceiling);
      if (!p.sent)
      {
        s.SkipWithError("a key did not reach the wire within a second");
        return;
      }
      (ceiling ? ceilings : keys).push_back(p.us);
      if (p.metFrame)
      {
        (ceiling ? metCeilings : metKeys).push_back(p.us);
      }
      else
      {
        (ceiling ? freeCeilings : freeKeys).push_back(p.us);
      }
      if (!ceiling)
      {
        handOvers.push_back(p.us - p.queuedUs);
        s.SetIterationTime(p.us / 1e6);
      }
    }
  }
  const double key = percentile(keys, 50);
  const double ceiling = percentile(ceilings, 50);
  s.counters["key_us"] = key;
  s.counters["key_p90_us"] = percentile(keys, 90);
  s.counters["ceiling_us"] = ceiling;
  s.counters["ceiling_p90_us"] = percentile(ceilings, 90);
  s.counters["ratio"] = ceiling > 0 ? key / ceiling : 0;
  s.counters["handover_us"] = percentile(handOvers, 50);
  s.counters["within_1500us"] = static_cast<double>(std::count_if(
                                    keys.begin(), keys.end(), [](double t) { return t <= 1500; })) /
                                static_cast<double>(std::max<size_t>(keys.size(), 1));
  if (frames)
  {
    s.counters["met_frame"] =
        static_cast<double>(metKeys.size() + metCeilings.size()) /
        static_cast<double>(std::max<size_t>(keys.size() + ceilings.size(), 1));
    s.counters["key_met_us"] = percentile(metKeys, 50);
    s.counters["ceiling_met_us"] = percentile(metCeilings, 50);
    s.counters["key_free_us"] = percentile(freeKeys, 50);
    s.counters["key_free_p90_us"] = percentile(freeKeys, 90);
    s.counters["ceiling_free_us"] = percentile(freeCeilings, 50);
  }
}

// The render loop idle: the frame on screen is the last for a while. The
// argument is the time without news before each key, in milliseconds.
void BM_LoneKeyIdle(benchmark::State& s)
{
  loneKeys(s, std::chrono::milliseconds(s.range(0)), std::chrono::milliseconds(20), false);
}
// After 150 ms the loop polls every millisecond, after a second every 8.
BENCHMARK(BM_LoneKeyIdle)
    ->Arg(150)
    ->Iterations(150)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoneKeyIdle)
    ->Arg(1100)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The render loop drawing: a guest numbers the frame anew `fps` times a
// second (the argument) while the keys come.
void BM_LoneKeyWhileDrawing(benchmark::State& s)
{
  const auto period = std::chrono::microseconds(1000000 / s.range(0));
  std::atomic<bool> drawing{true};
  std::thread guest(
      [&]
      {
        Clock::time_point next = Clock::now();
        while (drawing.load())
        {
          header_store_frames(bench.guest->region().header(), ++bench.frames);
          next += period;
          std::this_thread::sleep_until(next);
        }
      });
  loneKeys(s, std::chrono::milliseconds(20),
           std::chrono::duration_cast<std::chrono::milliseconds>(2 * period), true);
  drawing.store(false);
  guest.join();
  // Whatever was still to draw.
  bench.guest->drawn(bench.frames);
}
BENCHMARK(BM_LoneKeyWhileDrawing)
    ->Arg(30)
    ->Arg(60)
    ->Iterations(150)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The server's word on its mouse modes, as its main channel brings it
// (SPICE_MSG_MAIN_MOUSE_MODE), read as the viewer's reading thread would,
// after the init that the session linked by hand never had.
bool serverSays(uint16_t supported, uint16_t current)
{
  spice.scMain.initDone = true;
  const MouseModeMessage buf = mouseModeMessage(supported, current);
  return write(bench.mainChannel.fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size()) &&
         spice_on_main_channel_read();
}

// A lone motion of the pointer over the window, from the X request to its
// message on the inputs channel: POSITION in the server's client mode (a
// tablet in the guest: the pointer free), MOTION in its server mode (the
// pointer captured, relative motion). The argument: 1 for the client mode.
// Each motion is a few pixels back and forth after `quiet` and a random part
// of 20 ms without input, the render loop idle, as for the lone keys.
void BM_LoneMotion(benchmark::State& s)
{
  const bool client = s.range(0) == 1;
  const uint16_t want = client ? SPICE_MSGC_INPUTS_MOUSE_POSITION : SPICE_MSGC_INPUTS_MOUSE_MOTION;
  if (!serverSays(client ? 3 : 1, client ? SPICE_MOUSE_MODE_CLIENT : SPICE_MOUSE_MODE_SERVER))
  {
    s.SkipWithError("the mode message was not taken");
    return;
  }
  // The capture follows on the render thread; the pointer is put over the
  // picture's middle either way (relative mode warps it there too).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int x = 0;
  int y = 0;
  SDL_GetWindowPosition(state.window, &x, &y);
  XTestFakeMotionEvent(bench.x, -1, x + 200, y + 200, CurrentTime);
  XFlush(bench.x);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::minstd_rand random(6789);
  std::vector<double> motions;
  int step = 4;
  for (auto _ : s)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(150) +
                                std::chrono::microseconds(random() % 20000));
    discardArrived(&bench.inputs);
    step = -step;
    const Clock::time_point start = Clock::now();
    XTestFakeRelativeMotionEvent(bench.x, step, 0, CurrentTime);
    XFlush(bench.x);
    Clock::time_point out;
    if (!awaitMessage(&bench.inputs, want, &out))
    {
      s.SkipWithError("a motion did not reach the wire within a second");
      return;
    }
    motions.push_back(microsBetween(start, out));
    s.SetIterationTime(motions.back() / 1e6);
  }
  s.counters["motion_us"] = percentile(motions, 50);
  s.counters["motion_p90_us"] = percentile(motions, 90);
}
// After 150 ms without news the render loop polls every millisecond, as for
// BM_LoneKeyIdle/150 beside it.
BENCHMARK(BM_LoneMotion)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A thread's voluntary context switches, as the kernel counts them; -1 when
// it has none by that name (or tid).
long switchesOf(const std::string& task)
{
  FILE* f = fopen(("/proc/self/task/" + task + "/status").c_str(), "r");
  long switches = -1;
  char line[128];
  while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
  {
    sscanf(line, "voluntary_ctxt_switches: %ld", &switches);
  }
  if (f != nullptr)
  {
    fclose(f);
  }
  return switches;
}

std::string eventThreadTask()
{
  DIR* tasks = opendir("/proc/self/task");
  std::string found;
  while (dirent* d = tasks != nullptr && found.empty() ? readdir(tasks) : nullptr)
  {
    char comm[32] = {};
    FILE* f = fopen((std::string("/proc/self/task/") + d->d_name + "/comm").c_str(), "r");
    if (f != nullptr && fgets(comm, sizeof(comm), f) != nullptr &&
        strncmp(comm, "eventThread", 11) == 0)
    {
      found = d->d_name;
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
  return found;
}

// Wake-ups per second of the event thread and of the render loop (the main
// thread) while no frame and no input comes.
void BM_IdleWakeups(benchmark::State& s)
{
  const std::string event = eventThreadTask();
  const std::string render = std::to_string(getpid());
  if (event.empty())
  {
    s.SkipWithError("no event thread");
    return;
  }
  // Past the render loop's longest back-off.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  long eventWakeups = 0;
  long renderWakeups = 0;
  double seconds = 0;
  for (auto _ : s)
  {
    const long eventBefore = switchesOf(event);
    const long renderBefore = switchesOf(render);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    eventWakeups += switchesOf(event) - eventBefore;
    renderWakeups += switchesOf(render) - renderBefore;
  }
  s.counters["wakeups_per_s"] = static_cast<double>(eventWakeups) / seconds;
  s.counters["render_wakeups_per_s"] = static_cast<double>(renderWakeups) / seconds;
}
BENCHMARK(BM_IdleWakeups)->Iterations(3)->Unit(benchmark::kMillisecond);

// The first frame on screen, and the keys going to the viewer's window.
bool setUp(Guest& g)
{
  bench.guest = &g;
  bench.x = XOpenDisplay(nullptr);
  if (bench.x == nullptr)
  {
    fprintf(stderr, "no X display\n");
    return false;
  }
  const FrameDesc argb{FRAME_TYPE_ARGB, FRAME_COMP_NONE, FRAME_W, FRAME_H, FRAME_W};
  g.send(argb, ++bench.frames, std::vector<uint8_t>(FRAME_BYTES, 0x40));
  if (!g.drawn(bench.frames))
  {
    fprintf(stderr, "the first frame was not drawn\n");
    return false;
  }
  // Without a window manager the keys go where the focus is put.
  XSetInputFocus(bench.x, x11WindowOf(state.window), RevertToParent, CurrentTime);
  XSync(bench.x, False);
  SDL_AddEventWatch(sendFromPump, nullptr);
  // The event thread's first key, and whatever the window system still had
  // to say about the new window, are not a lone key's.
  return pressAndTime(false).sent;
}

} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
  {
    return 1;
  }
  stateReset();
  if (!connect(&spice.scInputs, &bench.inputs) || !connect(&spice.scMain, &bench.mainChannel) ||
      !connect(&ceilingChannel, &bench.ceiling))
  {
    return 1;
  }
  ShmRegion region(ZORBIN_HEADER_SIZE + FRAME_BYTES);
  state.running.store(true);
  SDL_Thread* events = SDL_CreateThread(eventThread, "eventThread", nullptr);
  bool ran = false;
  runViewer(region,
            [&](Guest& g)
            {
              ran = setUp(g);
              if (ran)
              {
                benchmark::RunSpecifiedBenchmarks();
              }
              // The window's own quit request ends the event thread on every
              // version of the hand-over, asleep or polling.
              SDL_Event quit = {};
              quit.type = SDL_QUIT;
              SDL_PushEvent(&quit);
              waitFor([] { return state.inputDone.load(); });
            });
  SDL_WaitThread(events, nullptr);
  pumpFreeCursor();
  if (bench.x != nullptr)
  {
    XCloseDisplay(bench.x);
  }
  SDL_Quit();
  benchmark::Shutdown();
  return ran ? 0 : 1;
}
