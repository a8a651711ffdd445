#pragma once
// Local input: the event thread turns the window's keyboard, mouse and wheel
// events into SPICE input messages; Scroll Lock switches the mouse mode.
//
// Hand-over with the render thread. SDL promises event pumping, relative
// mouse mode and cursor calls only on the thread that owns video, and only
// SDL_PeepEvents on any thread. So the render thread pumps (SDL_PumpEvents)
// and carries out the mouse requests below; the event thread takes the
// queued events in order with SDL_PeepEvents and makes no other SDL call.

#include <SDL2/SDL.h>

#include "main/state.h"

// Body of the event thread ("eventThread"). Asks the server for its mouse
// mode, waits until state.videoReady (or until state.running is cleared),
// then handles every queued event in batches, sleeping 1000 us whenever the
// queue is empty, until state.running is found clear. Sets state.inputDone
// as it returns. Always 0.
int eventThread(void* arg);

// Posts a mouse request for the render thread: the start-up set (blank
// hidden cursor, warp hint, relative mode on) and/or a relative mode.
// Requests not yet taken are merged; the latest mode wins. Any thread.
inline void postMouseRequest(bool start, bool relative)
{
  unsigned old = state.mouseRequest.load();
  unsigned want;
  do
  {
    want = (old & MOUSE_REQUEST_START) | (start ? MOUSE_REQUEST_START : 0) | MOUSE_REQUEST_MODE |
           (relative ? MOUSE_REQUEST_RELATIVE : 0);
  } while (!state.mouseRequest.compare_exchange_weak(old, want));
}

// Carries out the pending mouse requests: relative mode first, then the
// blank cursor, hidden, and the warp hint (once; kept in state.cursor).
// Results are not tested. Render thread only, right after SDL_PumpEvents.
inline void applyMouseRequests()
{
  unsigned request = state.mouseRequest.exchange(0);
  if (request & MOUSE_REQUEST_MODE)
  {
    SDL_SetRelativeMouseMode((request & MOUSE_REQUEST_RELATIVE) ? SDL_TRUE : SDL_FALSE);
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
}

// Pumps the window system's events into SDL's queue, then carries out the
// pending mouse requests. Events that one pump brings in are all handled in
// the event thread's current batch, as if that thread had pumped them
// itself. Render thread only.
inline void pumpInputEvents()
{
  state.pumping.store(true);
  SDL_PumpEvents();
  state.pumping.store(false);
  applyMouseRequests();
}

// Frees the blank cursor, if any. Main (render) thread, after the event
// thread has ended.
inline void freeMouseCursor()
{
  if (state.cursor != nullptr)
  {
    SDL_FreeCursor(state.cursor);
    state.cursor = nullptr;
  }
}
