#pragma once
// The end of every test that made the viewer's window, itself or through the
// render loop: the next set-up, in this test or the next one, must find
// nothing left behind in `state`.

#include <SDL2/SDL.h>

#include "main/state.h"

inline void destroyViewerWindow()
{
  if (state.renderer != nullptr)
  {
    SDL_DestroyRenderer(state.renderer);
  }
  if (state.window != nullptr)
  {
    SDL_DestroyWindow(state.window);
  }
  state.renderer = nullptr;
  state.window = nullptr;
}
