#include "main/input.h"

#include <thread>
#include <unistd.h>

#include "kb.h"
#include "log.h"
#include "spice/spice.h"

namespace
{

// What the event thread keeps for its whole run.
struct InputMode
{
  bool serverMode; // server mouse mode (relative motion); false: client mode
  int32_t mouseX;  // last absolute position of a motion event
  int32_t mouseY;
};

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

// The senders' results are ignored: an input message that cannot go out is
// lost, and the next event is handled all the same.
void handleEvent(InputMode* m, const SDL_Event& event)
{
  switch (event.type)
  {
  case SDL_QUIT:
    // The rest of the batch is still handled; the flag is tested between
    // batches only.
    stateStop();
    break;
  case SDL_KEYDOWN:
    handleKeyDown(m, event.key.keysym.scancode);
    break;
  case SDL_KEYUP:
    handleKeyUp(event.key.keysym.scancode);
    break;
  case SDL_MOUSEMOTION:
    if (m->serverMode)
    {
      spice_mouse_motion(event.motion.xrel, event.motion.yrel);
    }
    else
    {
      spice_mouse_motion(event.motion.x - m->mouseX, event.motion.y - m->mouseY);
    }
    m->mouseX = event.motion.x;
    m->mouseY = event.motion.y;
    break;
  case SDL_MOUSEBUTTONDOWN:
    spice_mouse_position(static_cast<uint32_t>(event.button.x),
                         static_cast<uint32_t>(event.button.y));
    spice_mouse_press(event.button.button);
    break;
  case SDL_MOUSEBUTTONUP:
    spice_mouse_position(static_cast<uint32_t>(event.button.x),
                         static_cast<uint32_t>(event.button.y));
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

} // namespace

int eventThread(void*)
{
  // However this thread ends, the pump thread may close the session then.
  struct InputDone
  {
    ~InputDone() { state.inputDone.store(true); }
  } inputDone;

  spice_mouse_mode(true);

  // The event queue and the window exist only once the render loop's set-up
  // is done; it may never be, so a cleared run flag ends the wait too.
  while (!state.videoReady.load())
  {
    if (!state.running.load())
    {
      return 0;
    }
    usleep(1000);
  }

  postMouseRequest(true, true);
  InputMode mode{true, 0, 0};

  while (state.running.load())
  {
    SDL_Event event;
    for (;;)
    {
      while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0)
      {
        handleEvent(&mode, event);
      }
      // A pump under way may still be queueing events that came from the
      // window system together with those just handled, such as keys behind
      // a quit request; they belong to this batch.
      if (!state.pumping.load())
      {
        break;
      }
      std::this_thread::yield();
    }
    usleep(1000);
  }
  return 0;
}
