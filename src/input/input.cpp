// The event thread of input.h: the window's events into SPICE messages.
// Sections: the mouse requests it posts for the render thread; the
// translation of keys, motion, buttons and the wheel (handleEvent,
// handleBatch); inputWake and eventThread. The render thread's half is in
// pump.cpp, what the two share in handover.cpp.

#include "input/input.h"

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <SDL2/SDL.h>

#include "kb.h"
#include "log.h"
#include "input/handover.h"
#include "display/overlay.h"
#include "main/state.h"
#include "display/view.h"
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
// The tail's time is STOP_TAIL_TIME (input/handover.h).
constexpr int STOP_TAIL_EVENTS = 512;

// With the queue empty but a pump still under way, the thread looks again
// this often: a long pump (a flood of input keeps SDL's X11 handling busy for
// seconds) queues events all the while, and they should not wait for its end.
constexpr auto PUMP_UNDER_WAY_WAIT = std::chrono::milliseconds(1);

// The most wheel notches one event sends: a touchpad's burst or a broken
// device's huge amount must not become thousands of clicks.
constexpr uint32_t WHEEL_NOTCHES_MAX = 10;

// The hotkeys, held with Ctrl and Alt as QEMU's own displays have them.
constexpr SDL_Scancode HOTKEY_CAPTURE = SDL_SCANCODE_G;
constexpr SDL_Scancode HOTKEY_FULLSCREEN = SDL_SCANCODE_F;
constexpr SDL_Scancode HOTKEY_STATS = SDL_SCANCODE_S;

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

// Asks the render thread to toggle fullscreen; two toggles it has not yet
// carried out cancel each other.
void postFullscreenToggle()
{
  state.mouseRequest.fetch_xor(MOUSE_REQUEST_FULLSCREEN);
}

// What the event thread keeps for its whole run.
struct InputMode
{
  // The pointer is captured: relative mode, the pointer's grab and the
  // keyboard's. A local matter: the release key flips it whatever the
  // server answers.
  bool captured;
  // The server offers the client mouse mode (an absolute pointer in the
  // guest), as last acted on.
  bool absolute;
  int32_t mouseX; // last absolute position of a motion event, in frame pixels
  int32_t mouseY;
  // Ctrl and Alt as the window's key events left them (left and right).
  bool ctrl[2];
  bool alt[2];
  // Keys whose press was a hotkey: their release stays local too.
  std::bitset<SDL_NUM_SCANCODES> eaten;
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

// The release key's name as the viewer's texts give it.
const char* releaseKeyName()
{
  return state.releaseKey == SDL_SCANCODE_SCROLLLOCK
             ? "Scroll Lock"
             : SDL_GetScancodeName(static_cast<SDL_Scancode>(state.releaseKey));
}

// Captures or releases the pointer, and asks the server for the mode that
// goes with it: the server mode for relative motion while captured, the
// client mode (taken only where the guest has an absolute pointer) while
// free. `start` adds the blank cursor and the warp hint, once.
void setCapture(InputMode* m, bool captured, bool start)
{
  m->captured = captured;
  spice_mouse_mode(captured);
  postMouseRequest(start, captured);
}

void sayCaptured()
{
  LOG_INFO("press %s to release the pointer, and again to capture it (Ctrl+Alt+G does the same; "
           "Ctrl+Alt+F toggles fullscreen, Ctrl+Alt+S the stats)",
           releaseKeyName());
}

void sayAbsolute()
{
  LOG_INFO("the virtual machine has an absolute pointer: the pointer moves in and out of the "
           "window; press %s or Ctrl+Alt+G to capture it (Ctrl+Alt+F toggles fullscreen, "
           "Ctrl+Alt+S the stats)",
           releaseKeyName());
}

// Follows the server's offer of the client mode: taken by default when it
// comes (unless --capture), and the captured server mode when it goes while
// the pointer is free, since the client mode goes with it.
void followServer(InputMode* m, bool start)
{
  uint32_t supported = 0;
  uint32_t current = 0;
  spice_mouse_modes(&supported, &current);
  const bool offered = (supported & SPICE_MOUSE_MODE_CLIENT) != 0;
  if (!start && offered == m->absolute)
  {
    return;
  }
  m->absolute = offered;
  if (offered && !state.capture)
  {
    setCapture(m, false, start);
    sayAbsolute();
  }
  else if (start || !m->captured)
  {
    setCapture(m, true, start);
    sayCaptured();
  }
}

bool held(const bool sides[2])
{
  return sides[0] || sides[1];
}

// Ctrl and Alt are sent to the guest as any key; they are only watched, so
// that a hotkey is known as such.
void trackModifier(InputMode* m, SDL_Scancode scancode, bool down)
{
  switch (scancode)
  {
  case SDL_SCANCODE_LCTRL:
    m->ctrl[0] = down;
    break;
  case SDL_SCANCODE_RCTRL:
    m->ctrl[1] = down;
    break;
  case SDL_SCANCODE_LALT:
    m->alt[0] = down;
    break;
  case SDL_SCANCODE_RALT:
    m->alt[1] = down;
    break;
  default:
    break;
  }
}

// True when the press was a hotkey, carried out here and kept from the
// guest. Auto-repeats of a hotkey are kept too, and do nothing.
bool hotkey(InputMode* m, const SDL_KeyboardEvent& key)
{
  const SDL_Scancode scancode = key.keysym.scancode;
  if (scancode != HOTKEY_CAPTURE && scancode != HOTKEY_FULLSCREEN && scancode != HOTKEY_STATS)
  {
    return false;
  }
  const bool ctrl = held(m->ctrl) || (key.keysym.mod & KMOD_CTRL) != 0;
  const bool alt = held(m->alt) || (key.keysym.mod & KMOD_ALT) != 0;
  if (!ctrl || !alt)
  {
    return false;
  }
  m->eaten.set(scancode);
  if (key.repeat != 0)
  {
    return true;
  }
  if (scancode == HOTKEY_CAPTURE)
  {
    setCapture(m, !m->captured, false);
  }
  else if (scancode == HOTKEY_FULLSCREEN)
  {
    postFullscreenToggle();
  }
  else
  {
    overlayToggleStats();
  }
  return true;
}

void handleKeyDown(InputMode* m, const SDL_KeyboardEvent& key)
{
  const SDL_Scancode scancode = key.keysym.scancode;
  // The release key stays local: it flips the capture and never reaches
  // the guest. Auto-repeats flip again, as fresh presses do.
  if (scancode == state.releaseKey)
  {
    setCapture(m, !m->captured, false);
    return;
  }
  if (hotkey(m, key))
  {
    return;
  }
  trackModifier(m, scancode, true);
  uint32_t code = mapScancode(scancode);
  if (code != 0)
  {
    spice_key_down(code);
  }
}

void handleKeyUp(InputMode* m, SDL_Scancode scancode)
{
  if (scancode == state.releaseKey)
  {
    return;
  }
  if (static_cast<unsigned>(scancode) < SDL_NUM_SCANCODES && m->eaten.test(scancode))
  {
    m->eaten.reset(scancode);
    return;
  }
  trackModifier(m, scancode, false);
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
  const bool framed = viewToFrame(motion.x, motion.y, &frameX, &frameY);
  uint32_t supported = 0;
  uint32_t current = 0;
  spice_mouse_modes(&supported, &current);
  // The form is the one the server takes now: in its client mode it drops
  // relative motion and places the guest's pointer where the host's is, in
  // the frame's pixels, clamped to the picture's edge over the bars.
  if (current == SPICE_MOUSE_MODE_CLIENT)
  {
    if (framed)
    {
      spice_mouse_position(static_cast<uint32_t>(frameX), static_cast<uint32_t>(frameY));
    }
  }
  else if (m->captured)
  {
    int32_t dx = motion.xrel;
    int32_t dy = motion.yrel;
    // SDL drops motion that moves nothing, so a zero here is its first
    // motion after it warped the pointer, which it measures from nowhere.
    if (dx == 0 && dy == 0)
    {
      std::lock_guard<std::mutex> guard(handover.lock);
      if (handover.anchored)
      {
        dx = motion.x - handover.anchorX;
        dy = motion.y - handover.anchorY;
        handover.anchored = false;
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

// SDL's buttons as SPICE numbers them: the side buttons (X1, X2: X's
// buttons 8 and 9) are SPICE's side and extra buttons, which the server
// passes on as such; 0 for a button SPICE has no number for.
uint32_t spiceButton(Uint8 button)
{
  switch (button)
  {
  case SDL_BUTTON_LEFT:
    return SPICE_MOUSE_BUTTON_LEFT;
  case SDL_BUTTON_MIDDLE:
    return SPICE_MOUSE_BUTTON_MIDDLE;
  case SDL_BUTTON_RIGHT:
    return SPICE_MOUSE_BUTTON_RIGHT;
  case SDL_BUTTON_X1:
    return SPICE_MOUSE_BUTTON_SIDE;
  case SDL_BUTTON_X2:
    return SPICE_MOUSE_BUTTON_EXTRA;
  default:
    return 0;
  }
}

// One press and release per notch, in the direction of the vertical
// amount's sign (a "natural scrolling" device's flipped back, as SDL
// reports it); a purely horizontal scroll, which SPICE cannot carry, sends
// nothing.
void sendWheel(const SDL_MouseWheelEvent& wheel)
{
  int64_t y = wheel.y;
  if (wheel.direction == SDL_MOUSEWHEEL_FLIPPED)
  {
    y = -y;
  }
  if (y == 0)
  {
    return;
  }
  const uint32_t button = y > 0 ? SPICE_MOUSE_BUTTON_UP : SPICE_MOUSE_BUTTON_DOWN;
  const uint64_t amount = static_cast<uint64_t>(y > 0 ? y : -y);
  const uint32_t notches =
      amount < WHEEL_NOTCHES_MAX ? static_cast<uint32_t>(amount) : WHEEL_NOTCHES_MAX;
  for (uint32_t i = 0; i < notches; ++i)
  {
    spice_mouse_press(button);
    spice_mouse_release(button);
  }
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
    handleKeyDown(m, event.key);
    break;
  case SDL_KEYUP:
    handleKeyUp(m, event.key.keysym.scancode);
    break;
  case SDL_MOUSEMOTION:
    handleMotion(m, event.motion);
    break;
  case SDL_MOUSEBUTTONDOWN:
  case SDL_MOUSEBUTTONUP:
    if (const uint32_t button = spiceButton(event.button.button); button != 0)
    {
      sendPosition(event.button.x, event.button.y);
      if (event.type == SDL_MOUSEBUTTONDOWN)
      {
        spice_mouse_press(button);
      }
      else
      {
        spice_mouse_release(button);
      }
    }
    break;
  case SDL_MOUSEWHEEL:
    sendWheel(event.wheel);
    break;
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
    handoverWait(PUMP_UNDER_WAY_WAIT);
  }
}

// The server's modes changed: the event thread follows at once.
void onServerModes()
{
  handoverSignal(&handover.woken);
}

} // namespace

void inputWake()
{
  handoverSignal(&handover.woken);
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
  spice.mouse.onModes.store(onServerModes);
  struct Unhook
  {
    ~Unhook() { spice.mouse.onModes.store(nullptr); }
  } unhook;

  // The event queue and the window exist only once the render loop's set-up
  // is done; it may never be, so a stop ends the wait too.
  while (!state.videoReady.load())
  {
    if (!state.running.load())
    {
      return 0;
    }
    handoverWait();
  }

  InputMode mode{};
  followServer(&mode, true);

  while (state.running.load())
  {
    handoverWait();
    followServer(&mode, false);
    if (!handleBatch(&mode))
    {
      break;
    }
  }
  return 0;
}
