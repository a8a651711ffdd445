// Both halves of local input, behind input.h.
// Sections: the hand-over (the wake-up, the event watch, the mouse requests);
// the event thread's translation of keys, motion, buttons and the wheel into
// SPICE messages (handleEvent, handleBatch); the render thread's pump
// (applyMouseRequests, pumpInputEvents); eventThread.

#include "main/input.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

#include "kb.h"
#include "log.h"
#include "main/state.h"
#include "main/view.h"
#include "spice/spice.h"

namespace
{

// Events taken from SDL's queue at a time: one lock of the queue per chunk
// instead of one per event, so a flood of input contends less with the
// render thread's pump, which queues under the same lock.
constexpr int EVENT_CHUNK = 64;

// What the event thread still sends after a stop: keys that came in the same
// pump as a quit request are a handful; a flood of synthetic input can leave
// tens of thousands queued, which would hold up the stop for as long as the
// server takes to swallow them. Whatever is left over is dropped; the server
// releases any key still held in the guest when the session closes.
constexpr int STOP_TAIL_EVENTS = 512;
constexpr auto STOP_TAIL_TIME = std::chrono::milliseconds(100);

// With the queue empty but a pump still under way, the thread looks again
// this often: a long pump (a flood of input keeps SDL's X11 handling busy for
// seconds) queues events all the while, and they should not wait for its end.
constexpr auto PUMP_UNDER_WAY_WAIT = std::chrono::milliseconds(1);

// The wake-up between the render thread's pump and the event thread, and
// where SDL left the pointer when it last turned relative mode on.
struct HandOver
{
  std::mutex lock;
  std::condition_variable cond;
  bool queued;         // events were queued, or video became ready
  bool woken;          // wakeEventThread was called
  bool videoTold;      // render thread only: the first pump has signalled
  bool watching;       // render thread only: onQueued is installed
  bool backlogDropped; // render thread only: said so once
  // Render thread only: when a pump first queued an event after a stop.
  bool pumpStopping;
  std::chrono::steady_clock::time_point pumpStopSeen;
  // Set while the event thread waits, so SDL's queueing of each event costs
  // only a look at this flag unless the thread is asleep.
  std::atomic<bool> asleep;
  // SDL turns relative mode on by warping the pointer to the window's centre
  // and reports the first motion after that with no relative movement; the
  // centre it warped to tells the real one. Render thread writes, event
  // thread takes it once.
  bool anchored;
  int anchorX;
  int anchorY;
};

// Made once and never destroyed: an exit that runs the static destructors
// while the event thread waits on the condition variable (Xlib's exit on a
// lost X connection, which may come on any thread's X call) would wait in
// its destruction for ever.
HandOver& handOver = *new HandOver();

// Sleeps until a pump has queued events or wakeEventThread was called, or, if
// `limit` is given, until it has passed.
void waitForPump(std::chrono::milliseconds limit = std::chrono::milliseconds::zero())
{
  std::unique_lock<std::mutex> guard(handOver.lock);
  auto ready = [] { return handOver.queued || handOver.woken; };
  handOver.asleep.store(true);
  if (limit == std::chrono::milliseconds::zero())
  {
    handOver.cond.wait(guard, ready);
  }
  else
  {
    handOver.cond.wait_for(guard, limit, ready);
  }
  handOver.asleep.store(false);
  handOver.queued = false;
  handOver.woken = false;
}

void signalEventThread(bool* flag)
{
  {
    std::lock_guard<std::mutex> guard(handOver.lock);
    *flag = true;
  }
  handOver.cond.notify_one();
}

// SDL calls this for every event it queues, on the queueing thread, just
// before the event enters the queue. A pump that a flood of input keeps busy
// for seconds queues events all the while; they go out as they come instead
// of at its end. An event that slips past a thread just falling asleep is
// caught by the next event or by the check at the end of the pump.
// True on the render thread while it is inside SDL_PumpEvents.
thread_local bool insidePump = false;

// SDL's X11 backend checks every key release against its whole backlog of
// unread X events (to tell auto-repeats), so a flood of input keeps it inside
// one SDL_PumpEvents for minutes, with the render thread, and so the stop,
// held there. After a stop that input would be dropped anyway: throwing the
// backlog away lets the pump return at once.
void dropWindowSystemBacklog()
{
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (state.window == nullptr || SDL_GetWindowWMInfo(state.window, &info) != SDL_TRUE ||
      info.subsystem != SDL_SYSWM_X11)
  {
    return;
  }
  if (!handOver.backlogDropped)
  {
    handOver.backlogDropped = true;
    LOG_INFO("stopping: the window system's unread input is dropped");
  }
  XSync(info.info.x11.display, True);
}

int onQueued(void*, SDL_Event*)
{
  // What came in with the stop (keys behind a quit request) is still the
  // event thread's tail; only what is left once the tail's time is up goes.
  if (insidePump && !state.running.load())
  {
    const auto now = std::chrono::steady_clock::now();
    if (!handOver.pumpStopping)
    {
      handOver.pumpStopping = true;
      handOver.pumpStopSeen = now;
    }
    if (now - handOver.pumpStopSeen >= STOP_TAIL_TIME)
    {
      dropWindowSystemBacklog();
    }
  }
  if (handOver.asleep.load())
  {
    signalEventThread(&handOver.queued);
  }
  return 0;
}

// Posts a mouse request for the render thread: the start-up set (blank
// hidden cursor, warp hint, relative mode on) and/or a relative mode.
// Requests not yet taken are merged; the latest mode wins.
void postMouseRequest(bool start, bool relative)
{
  unsigned old = state.mouseRequest.load();
  unsigned want;
  do
  {
    want = (old & MOUSE_REQUEST_START) | (start ? MOUSE_REQUEST_START : 0) | MOUSE_REQUEST_MODE |
           (relative ? MOUSE_REQUEST_RELATIVE : 0);
  } while (!state.mouseRequest.compare_exchange_weak(old, want));
}

// What the event thread keeps for its whole run.
struct InputMode
{
  bool serverMode; // server mouse mode (relative motion); false: client mode
  int32_t mouseX;  // last absolute position of a motion event, in frame pixels
  int32_t mouseY;
  // After a stop: when it was seen and how many events were handled since.
  bool stopping;
  std::chrono::steady_clock::time_point stopSeen;
  int tail;
};

// True while an event may still be handled: always before a stop, and for a
// bounded tail after it.
bool mayHandle(InputMode* m)
{
  if (state.running.load())
  {
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!m->stopping)
  {
    m->stopping = true;
    m->stopSeen = now;
    m->tail = 0;
  }
  return m->tail < STOP_TAIL_EVENTS && now - m->stopSeen < STOP_TAIL_TIME;
}

void handleKeyDown(InputMode* m, SDL_Scancode scancode)
{
  // Scroll Lock stays local: it switches the mouse mode and never reaches
  // the guest. Auto-repeats switch again, as fresh presses do.
  if (scancode == SDL_SCANCODE_SCROLLLOCK)
  {
    m->serverMode = !m->serverMode;
    spice_mouse_mode(m->serverMode);
    postMouseRequest(false, m->serverMode);
    return;
  }
  uint32_t code = mapScancode(scancode);
  if (code != 0)
  {
    spice_key_down(code);
  }
}

void handleKeyUp(SDL_Scancode scancode)
{
  if (scancode == SDL_SCANCODE_SCROLLLOCK)
  {
    return;
  }
  uint32_t code = mapScancode(scancode);
  if (code != 0)
  {
    spice_key_up(code);
  }
}

void handleMotion(InputMode* m, const SDL_MouseMotionEvent& motion)
{
  int32_t frameX = 0;
  int32_t frameY = 0;
  viewToFrame(motion.x, motion.y, &frameX, &frameY);
  if (m->serverMode)
  {
    int32_t dx = motion.xrel;
    int32_t dy = motion.yrel;
    // SDL drops motion that moves nothing, so a zero here is its first
    // motion after it warped the pointer, which it measures from nowhere.
    if (dx == 0 && dy == 0)
    {
      std::lock_guard<std::mutex> guard(handOver.lock);
      if (handOver.anchored)
      {
        dx = motion.x - handOver.anchorX;
        dy = motion.y - handOver.anchorY;
        handOver.anchored = false;
      }
    }
    spice_mouse_motion(dx, dy);
  }
  else
  {
    spice_mouse_motion(frameX - m->mouseX, frameY - m->mouseY);
  }
  m->mouseX = frameX;
  m->mouseY = frameY;
}

// The guest's pointer lives in the frame's pixels; the window may show the
// frame scaled.
void sendPosition(int windowX, int windowY)
{
  int32_t frameX = 0;
  int32_t frameY = 0;
  viewToFrame(windowX, windowY, &frameX, &frameY);
  spice_mouse_position(static_cast<uint32_t>(frameX), static_cast<uint32_t>(frameY));
}

// The senders' results are ignored: an input message that cannot go out is
// lost, and the next event is handled all the same.
void handleEvent(InputMode* m, const SDL_Event& event)
{
  switch (event.type)
  {
  case SDL_QUIT:
    // The rest of the batch is still handled, within the stop's tail.
    stateStop();
    break;
  case SDL_KEYDOWN:
    handleKeyDown(m, event.key.keysym.scancode);
    break;
  case SDL_KEYUP:
    handleKeyUp(event.key.keysym.scancode);
    break;
  case SDL_MOUSEMOTION:
    handleMotion(m, event.motion);
    break;
  case SDL_MOUSEBUTTONDOWN:
    sendPosition(event.button.x, event.button.y);
    spice_mouse_press(event.button.button);
    break;
  case SDL_MOUSEBUTTONUP:
    sendPosition(event.button.x, event.button.y);
    spice_mouse_release(event.button.button);
    break;
  case SDL_MOUSEWHEEL:
  {
    // Only exactly one notch up counts as up; everything else, a purely
    // horizontal scroll (0) included, goes down.
    uint32_t button = event.wheel.y == 1 ? SPICE_MOUSE_BUTTON_UP : SPICE_MOUSE_BUTTON_DOWN;
    spice_mouse_press(button);
    spice_mouse_release(button);
    break;
  }
  default:
    break;
  }
}

// Handles events until the queue is empty and no pump is under way. False
// when the stop's tail ran out with events left; they are dropped.
bool handleBatch(InputMode* m)
{
  SDL_Event events[EVENT_CHUNK];
  for (;;)
  {
    const int n = SDL_PeepEvents(events, EVENT_CHUNK, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    for (int i = 0; i < n; ++i)
    {
      if (!mayHandle(m))
      {
        const int left =
            n - i +
            SDL_PeepEvents(nullptr, SDL_MAX_SINT32, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        LOG_WARN("stopped with %d input events not sent", left);
        return false;
      }
      if (m->stopping)
      {
        ++m->tail;
      }
      handleEvent(m, events[i]);
    }
    if (n > 0)
    {
      continue;
    }
    // A pump under way may still be queueing events that came from the
    // window system together with those just handled, such as keys behind
    // a quit request; they belong to this batch.
    if (!state.pumping.load())
    {
      return true;
    }
    if (!mayHandle(m))
    {
      return false;
    }
    waitForPump(PUMP_UNDER_WAY_WAIT);
  }
}

// --- The render thread's half ---

// Carries out the pending mouse requests: relative mode first, then the
// blank cursor, hidden, and the warp hint (once; kept in state.cursor).
// Results are not tested.
void applyMouseRequests()
{
  unsigned request = state.mouseRequest.exchange(0);
  if (request & MOUSE_REQUEST_MODE)
  {
    const bool relative = (request & MOUSE_REQUEST_RELATIVE) != 0;
    // With the warp hint SDL turns relative mode on by warping the pointer to
    // the centre of the window that has the keyboard focus; without a focus
    // it warps nowhere.
    SDL_Window* focus = SDL_GetKeyboardFocus();
    const bool warps = relative && focus != nullptr && SDL_GetRelativeMouseMode() == SDL_FALSE &&
                       SDL_GetHintBoolean(SDL_HINT_MOUSE_RELATIVE_MODE_WARP, SDL_FALSE);
    SDL_SetRelativeMouseMode(relative ? SDL_TRUE : SDL_FALSE);
    if (warps)
    {
      int w = 0;
      int h = 0;
      SDL_GetWindowSize(focus, &w, &h);
      std::lock_guard<std::mutex> guard(handOver.lock);
      handOver.anchored = true;
      handOver.anchorX = w / 2;
      handOver.anchorY = h / 2;
    }
  }
  if ((request & MOUSE_REQUEST_START) && state.cursor == nullptr)
  {
    // 8 zero bytes are both the image and the mask: every pixel transparent.
    static const int32_t cursorData[2] = {0, 0};
    const Uint8* bits = reinterpret_cast<const Uint8*>(cursorData);
    state.cursor = SDL_CreateCursor(bits, bits, 8, 8, 4, 4);
    SDL_SetCursor(state.cursor);
    SDL_ShowCursor(SDL_DISABLE);
    SDL_SetHintWithPriority("SDL_MOUSE_RELATIVE_MODE_WARP", "1", SDL_HINT_OVERRIDE);
    // The pointer is now captured and invisible; nothing else would tell.
    LOG_INFO("press Scroll Lock to release the pointer, and again to capture it");
  }
}

} // namespace

void pumpInputEvents()
{
  // SDL keeps its event watches for the life of the process, across
  // SDL_Quit, so one is enough.
  if (!handOver.watching)
  {
    handOver.watching = true;
    SDL_AddEventWatch(onQueued, nullptr);
  }
  state.pumping.store(true);
  insidePump = true;
  SDL_PumpEvents();
  insidePump = false;
  state.pumping.store(false);
  applyMouseRequests();
  // The event thread sleeps until there is something for it; the first pump
  // also tells it that video is up.
  if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) == SDL_TRUE || !handOver.videoTold)
  {
    handOver.videoTold = true;
    signalEventThread(&handOver.queued);
  }
}

void wakeEventThread()
{
  signalEventThread(&handOver.woken);
}

void freeMouseCursor()
{
  if (state.cursor != nullptr)
  {
    SDL_FreeCursor(state.cursor);
    state.cursor = nullptr;
  }
}

int eventThread(void*)
{
  // However this thread ends, the pump thread may close the session then.
  struct InputDone
  {
    ~InputDone() { state.inputDone.store(true); }
  } inputDone;

  // After a start that failed or was stopped the session is gone or going:
  // nothing is sent, and a stop logs nothing.
  if (!state.running.load())
  {
    return 0;
  }
  spice_mouse_mode(true);

  // The event queue and the window exist only once the render loop's set-up
  // is done; it may never be, so a stop ends the wait too.
  while (!state.videoReady.load())
  {
    if (!state.running.load())
    {
      return 0;
    }
    waitForPump();
  }

  postMouseRequest(true, true);
  InputMode mode{};
  mode.serverMode = true;

  while (state.running.load())
  {
    waitForPump();
    if (!handleBatch(&mode))
    {
      break;
    }
  }
  return 0;
}
