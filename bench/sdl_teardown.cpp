// The ceiling for the viewer's stop: a bare SDL program that opens a window
// and a renderer as the viewer does, presents, and on SIGINT tears them down
// and quits. What it takes from the signal to its exit is SDL's and Mesa's
// own teardown, below which no viewer can stop.
// Usage: sdl_teardown (prints "ready" once the window is shown)

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <SDL2/SDL.h>

namespace
{
std::atomic<bool> running{true};

void onSignal(int)
{
  running.store(false);
}
} // namespace

int main()
{
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  if (SDL_Init(SDL_INIT_VIDEO) < 0)
  {
    fprintf(stderr, "sdl_teardown: %s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("sdl_teardown", SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, 640, 480, SDL_WINDOW_BORDERLESS);
  SDL_Renderer* renderer = window != nullptr ? SDL_CreateRenderer(window, -1, 0) : nullptr;
  if (renderer == nullptr)
  {
    fprintf(stderr, "sdl_teardown: %s\n", SDL_GetError());
    return 1;
  }
  SDL_RenderClear(renderer);
  SDL_RenderPresent(renderer);
  printf("ready\n");
  fflush(stdout);
  // The viewer's render loop looks at its flag every 100 us.
  while (running.load())
  {
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    const timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
