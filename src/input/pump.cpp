// The render thread's half of local input, behind pump.h: the pump of the
// window system's events into SDL's queue, the event watch that wakes the
// event thread as they come, and the mouse requests it posted.

#include "input/pump.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include <SDL2/SDL.h>

#include "log.h"
#include "input/handover.h"
#include "main/state.h"
#include "display/xwatch.h"

namespace
{

// What the pump keeps from one call to the next. Render thread only.
struct Pump
{
  bool videoTold;      // the first pump has signalled
  bool watching;       // onQueued is installed
  bool backlogDropped; // said so once
  // When a pump first queued an event after a stop.
  bool pumpStopping;
  std::chrono::steady_clock::time_point pumpStopSeen;
};
Pump pump;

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
  const WindowSystem ws = xwatchWindowSystem(state.window);
  if (ws.display == nullptr)
  {
    return;
  }
  if (!pump.backlogDropped)
  {
    pump.backlogDropped = true;
    LOG_INFO("stopping: the window system's unread input is dropped");
  }
  xwatchDropUnreadInput(ws);
}

int onQueued(void*, SDL_Event*)
{
  // What came in with the stop (keys behind a quit request) is still the
  // event thread's tail; only what is left once the tail's time is up goes.
  if (insidePump && !state.running.load())
  {
    const auto now = std::chrono::steady_clock::now();
    if (!pump.pumpStopping)
    {
      pump.pumpStopping = true;
      pump.pumpStopSeen = now;
    }
    if (now - pump.pumpStopSeen >= STOP_TAIL_TIME)
    {
      dropWindowSystemBacklog();
    }
  }
  if (handover.asleep.load())
  {
    handoverSignal(&handover.queued);
  }
  return 0;
}

// Carries out the pending mouse requests: relative mode first, with the
// keyboard's grab beside it, then the blank cursor, hidden, and the warp hint
// (once; kept in state.cursor). Until the first picture only the fullscreen
// toggle is taken: nothing is captured over a window that shows nothing.
// Returns the requests that are the render loop's (the fullscreen toggle).
// Results are not tested.
unsigned applyMouseRequests()
{
  const unsigned taken = state.pictureShown.load() ? ~0u : MOUSE_REQUEST_FULLSCREEN;
  unsigned request = state.mouseRequest.fetch_and(~taken) & taken;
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
    // While the pointer is captured the window manager's keys (Alt+F4,
    // Print) go to the guest, as they do in QEMU's own displays.
    if (state.window != nullptr)
    {
      SDL_SetWindowKeyboardGrab(state.window, relative ? SDL_TRUE : SDL_FALSE);
    }
    if (warps)
    {
      int w = 0;
      int h = 0;
      SDL_GetWindowSize(focus, &w, &h);
      std::lock_guard<std::mutex> guard(handover.lock);
      handover.anchored = true;
      handover.anchorX = w / 2;
      handover.anchorY = h / 2;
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
  }
  return request & MOUSE_REQUEST_FULLSCREEN;
}

} // namespace

unsigned pumpInputEvents()
{
  // SDL keeps its event watches for the life of the process, across
  // SDL_Quit, so one is enough.
  if (!pump.watching)
  {
    pump.watching = true;
    SDL_AddEventWatch(onQueued, nullptr);
  }
  state.pumping.store(true);
  insidePump = true;
  SDL_PumpEvents();
  insidePump = false;
  state.pumping.store(false);
  const unsigned forLoop = applyMouseRequests();
  // The event thread sleeps until there is something for it; the first pump
  // also tells it that video is up.
  if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) == SDL_TRUE || !pump.videoTold)
  {
    pump.videoTold = true;
    handoverSignal(&handover.queued);
  }
  return forLoop;
}

void pumpFreeCursor()
{
  if (state.cursor != nullptr)
  {
    SDL_FreeCursor(state.cursor);
    state.cursor = nullptr;
  }
}
