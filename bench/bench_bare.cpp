// zorbin_bench_bare: the ceiling beside the whole-viewer benchmark. A bare
// SDL loop that shows frames of one format the plainest way SDL offers, in
// a window and renderer made as the viewer makes them:
//
//   zorbin_bench_bare TYPE WxH FRAMES
//   zorbin_bench_bare surface WxH FRAMES
//
// argb, rgb and xor: the streaming texture of the frame's own SDL format
// (ARGB8888, RGB24) is locked once, and each frame is copied into it and
// unlocked; xor frames then go through a render target with OpenGL's XOR
// logic op, as they must. argb10 and yuv420p: SDL_UpdateTexture and
// SDL_UpdateYUVTexture of ARGB2101010 and YV12. Then clear, copy, present.
// surface: ARGB frames through the window surface with SDL's framebuffer
// acceleration off (MIT-SHM on X11): copy into it, SDL_UpdateWindowSurface.
// Prints one line:
//   F frames/s, frame us: median M p99 P

#include <GL/gl.h>
#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

// Runs `frame` FRAMES times, each after SDL's events, and prints the line.
template <typename F>
int timedLoop(int frames, F&& frame)
{
  std::vector<double> us;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i)
  {
    const auto t0 = std::chrono::steady_clock::now();
    SDL_PumpEvents();
    frame();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(us.begin(), us.end());
  printf("%.2f frames/s, frame us: median %.0f p99 %.0f\n", frames / s, us[us.size() / 2],
         us[std::min(us.size() - 1, us.size() * 99 / 100)]);
  SDL_Quit();
  return 0;
}

int surfaceLoop(const std::vector<uint8_t>& frame, unsigned w, unsigned h, int frames)
{
  SDL_Window* window =
      SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, static_cast<int>(w),
                       static_cast<int>(h), SDL_WINDOW_BORDERLESS);
  SDL_Surface* surface = window != nullptr ? SDL_GetWindowSurface(window) : nullptr;
  if (surface == nullptr)
  {
    fprintf(stderr, "set-up: %s\n", SDL_GetError());
    return 1;
  }
  return timedLoop(
      frames,
      [&]
      {
        for (unsigned y = 0; y < h; ++y)
        {
          memcpy(static_cast<uint8_t*>(surface->pixels) + static_cast<size_t>(y) * surface->pitch,
                 frame.data() + static_cast<size_t>(y) * w * 4, static_cast<size_t>(w) * 4);
        }
        SDL_UpdateWindowSurface(window);
      });
}

} // namespace

int main(int argc, char** argv)
{
  unsigned w = 0, h = 0;
  if (argc < 4 || sscanf(argv[2], "%ux%u", &w, &h) != 2)
  {
    fprintf(stderr, "usage: %s TYPE WxH FRAMES\n", argv[0]);
    return 2;
  }
  const char* type = argv[1];
  const int frames = atoi(argv[3]);
  const bool isXor = strcmp(type, "xor") == 0;
  const bool isSurface = strcmp(type, "surface") == 0;
  Uint32 format = SDL_PIXELFORMAT_ARGB8888;
  size_t len = static_cast<size_t>(w) * h * 4;
  if (strcmp(type, "rgb") == 0 || isXor)
  {
    format = SDL_PIXELFORMAT_RGB24;
    len = static_cast<size_t>(w) * h * 3;
  }
  else if (strcmp(type, "argb10") == 0)
  {
    format = SDL_PIXELFORMAT_ARGB2101010;
  }
  else if (strcmp(type, "yuv420p") == 0)
  {
    format = SDL_PIXELFORMAT_YV12;
    len = static_cast<size_t>(w) * h * 3 / 2;
  }
  else if (strcmp(type, "argb") != 0 && !isSurface)
  {
    fprintf(stderr, "unknown type %s\n", type);
    return 2;
  }
  std::vector<uint8_t> frame(len);
  for (size_t i = 0; i < len; ++i)
  {
    frame[i] = static_cast<uint8_t>((i * 131 + 7) % 255 + 1);
  }

  if (isSurface)
  {
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  }
  if (SDL_Init(SDL_INIT_VIDEO) < 0)
  {
    fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
    return 1;
  }
  if (isSurface)
  {
    return surfaceLoop(frame, w, h, frames);
  }
  SDL_Window* window =
      SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, static_cast<int>(w),
                       static_cast<int>(h), SDL_WINDOW_BORDERLESS);
  SDL_Renderer* renderer = window != nullptr ? SDL_CreateRenderer(window, -1, 0) : nullptr;
  SDL_Texture* texture = renderer != nullptr
                             ? SDL_CreateTexture(renderer, format, SDL_TEXTUREACCESS_STREAMING,
                                                 static_cast<int>(w), static_cast<int>(h))
                             : nullptr;
  SDL_Texture* target =
      isXor && texture != nullptr
          ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET,
                              static_cast<int>(w), static_cast<int>(h))
          : nullptr;
  if (texture == nullptr || (isXor && target == nullptr))
  {
    fprintf(stderr, "set-up: %s\n", SDL_GetError());
    return 1;
  }
  void* pixels = nullptr;
  int pitch = 0;
  SDL_LockTexture(texture, nullptr, &pixels, &pitch);

  return timedLoop(frames,
                   [&]
                   {
                     if (format == SDL_PIXELFORMAT_YV12)
                     {
                       const size_t p = static_cast<size_t>(w) * h;
                       SDL_UpdateYUVTexture(texture, nullptr, frame.data(), static_cast<int>(w),
                                            frame.data() + p, static_cast<int>(w / 2),
                                            frame.data() + p + p / 4, static_cast<int>(w / 2));
                     }
                     else if (format == SDL_PIXELFORMAT_ARGB2101010)
                     {
                       SDL_UpdateTexture(texture, nullptr, frame.data(), static_cast<int>(w * 4));
                     }
                     else
                     {
                       memcpy(pixels, frame.data(), len);
                       SDL_UnlockTexture(texture);
                     }
                     if (isXor)
                     {
                       SDL_SetRenderTarget(renderer, target);
                       SDL_RenderFlush(renderer);
                       glEnable(GL_COLOR_LOGIC_OP);
                       glLogicOp(GL_XOR);
                       SDL_RenderCopy(renderer, texture, nullptr, nullptr);
                       SDL_RenderFlush(renderer);
                       glDisable(GL_COLOR_LOGIC_OP);
                       SDL_SetRenderTarget(renderer, nullptr);
                     }
                     SDL_RenderClear(renderer);
                     SDL_RenderCopy(renderer, isXor ? target : texture, nullptr, nullptr);
                     SDL_RenderPresent(renderer);
                   });
}
