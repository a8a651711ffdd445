// The window's text: the status line and the stats overlay, rendered with
// SDL_ttf in a font fontconfig finds, put over the picture by the draw path.

#include "display/overlay.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include "log.h"
#include "main/state.h"

namespace
{

// What fontconfig is asked for; any font it matches will do, DejaVu's (which
// the viewer's package list installs) is what it finds on Debian.
constexpr const char* FONT_PATTERN = "DejaVu Sans Mono:style=Book";
constexpr int FONT_POINTS = 15;
// Room around the text inside its box, and between a box and the window's
// edge.
constexpr int PAD = 6;
constexpr int MARGIN = 8;
// The boxes are dark and see-through, so the picture stays readable beneath.
constexpr Uint8 BOX_ALPHA = 176;
// The plot of frame times: a bar of PLOT_BAR pixels per frame time, the
// highest PLOT_H pixels tall, a frame of PLOT_FULL_MS or more reaching the top.
constexpr int PLOT_BAR = 2;
constexpr int PLOT_H = 40;
constexpr float PLOT_FULL_MS = 50.0f;
constexpr size_t STATUS_MAX = 256;
constexpr size_t STATS_MAX = 1024;

struct Overlay
{
  // Guards the text the other threads set and its versions.
  std::mutex lock;
  char status[STATUS_MAX];
  uint64_t statusVersion;
  char stats[STATS_MAX];
  float plot[OVERLAY_PLOT_POINTS];
  unsigned plotCount;
  uint64_t statsVersion;
  // Lock-free, so a frame with nothing shown costs two loads.
  std::atomic<bool> statusSet;
  std::atomic<bool> statsShown;
  std::atomic<bool> changed;

  // Render thread only.
  bool started;
  TTF_Font* font;
  SDL_Surface* surface[OVERLAY_PIECES];
  uint64_t drawnVersion[OVERLAY_PIECES]; // text version the surface shows
  int drawnWrap[OVERLAY_PIECES];         // width it was wrapped to
  uint64_t putVersion[OVERLAY_PIECES];   // what the put is told
  uint64_t renders;                      // surfaces rendered, for putVersion

  // overlayPutRenderer's uploads, textures of `owner`.
  SDL_Renderer* owner;
  SDL_Texture* texture[OVERLAY_PIECES];
  uint64_t textureVersion[OVERLAY_PIECES];
};

Overlay overlay;

// The file of the font fontconfig matches to FONT_PATTERN, into path.
bool findFont(char* path, size_t len)
{
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr)
  {
    LOG_ERROR("fontconfig has no configuration");
    return false;
  }
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(FONT_PATTERN));
  bool found = false;
  if (pattern != nullptr)
  {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcChar8* file = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
    {
      snprintf(path, len, "%s", reinterpret_cast<const char*>(file));
      found = true;
    }
    if (match != nullptr)
    {
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  if (!found)
  {
    LOG_ERROR("fontconfig matches no font to \"%s\"", FONT_PATTERN);
  }
  return found;
}

void freeSurfaces()
{
  for (unsigned p = 0; p < OVERLAY_PIECES; ++p)
  {
    SDL_FreeSurface(overlay.surface[p]);
    overlay.surface[p] = nullptr;
    overlay.drawnVersion[p] = 0;
  }
}

// A dark box holding `text` (lines apart at '\n', wrapped at `wrap` pixels
// when it is not 0) and, under it, bars of `plot`. Null, logged, on failure.
SDL_Surface* renderBox(const char* text, int wrap, const float* plot, unsigned count)
{
  const SDL_Color white{255, 255, 255, 255};
  SDL_Surface* lines =
      TTF_RenderUTF8_Blended_Wrapped(overlay.font, text, white, static_cast<Uint32>(wrap));
  if (lines == nullptr)
  {
    LOG_ERROR("cannot render the window's text: %s", TTF_GetError());
    return nullptr;
  }
  const int plotW = static_cast<int>(count) * PLOT_BAR;
  const int plotH = count > 0 ? PLOT_H + PAD : 0;
  const int w = (lines->w > plotW ? lines->w : plotW) + 2 * PAD;
  const int h = lines->h + plotH + 2 * PAD;
  SDL_Surface* box = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
  if (box == nullptr)
  {
    LOG_ERROR("cannot make a surface for the window's text: %s", SDL_GetError());
    SDL_FreeSurface(lines);
    return nullptr;
  }
  SDL_FillRect(box, nullptr, SDL_MapRGBA(box->format, 0, 0, 0, BOX_ALPHA));
  SDL_SetSurfaceBlendMode(lines, SDL_BLENDMODE_BLEND);
  SDL_Rect at{PAD, PAD, lines->w, lines->h};
  SDL_BlitSurface(lines, nullptr, box, &at);
  const int base = PAD + lines->h + plotH;
  SDL_FreeSurface(lines);
  const Uint32 bar = SDL_MapRGBA(box->format, 96, 224, 96, 255);
  for (unsigned i = 0; i < count; ++i)
  {
    const float share = plot[i] >= PLOT_FULL_MS ? 1.0f
                        : plot[i] < 0           ? 0.0f
                                                : plot[i] / PLOT_FULL_MS;
    const int barH = static_cast<int>(share * PLOT_H + 0.5f);
    const SDL_Rect r{PAD + static_cast<int>(i) * PLOT_BAR, base - barH, PLOT_BAR - 1, barH};
    SDL_FillRect(box, &r, bar);
  }
  return box;
}

// Brings the surface of `piece` up to date with its text, for a window whose
// text wraps at `wrap`. False when there is nothing to put.
bool refresh(OverlayPiece piece, int wrap)
{
  char text[STATS_MAX];
  float plot[OVERLAY_PLOT_POINTS];
  unsigned count = 0;
  uint64_t version = 0;
  {
    std::lock_guard<std::mutex> guard(overlay.lock);
    if (piece == OVERLAY_STATUS)
    {
      snprintf(text, sizeof(text), "%s", overlay.status);
      version = overlay.statusVersion;
    }
    else
    {
      snprintf(text, sizeof(text), "%s", overlay.stats);
      count = overlay.plotCount;
      memcpy(plot, overlay.plot, count * sizeof(float));
      version = overlay.statsVersion;
    }
  }
  if (text[0] == '\0')
  {
    return false;
  }
  if (overlay.surface[piece] != nullptr && overlay.drawnVersion[piece] == version &&
      overlay.drawnWrap[piece] == wrap)
  {
    return true;
  }
  SDL_FreeSurface(overlay.surface[piece]);
  overlay.surface[piece] = renderBox(text, wrap, plot, count);
  overlay.drawnVersion[piece] = version;
  overlay.drawnWrap[piece] = wrap;
  overlay.putVersion[piece] = ++overlay.renders;
  return overlay.surface[piece] != nullptr;
}

} // namespace

bool overlayInit()
{
  // The uploads belonged to the renderer of an earlier set-up, which took
  // them with it.
  overlay.owner = nullptr;
  if (overlay.started)
  {
    overlay.changed.store(true);
    return true;
  }
  if (TTF_Init() != 0)
  {
    LOG_ERROR("no font for the window's text: SDL_ttf does not start: %s", TTF_GetError());
    return false;
  }
  char path[4096];
  if (!findFont(path, sizeof(path)))
  {
    LOG_ERROR("no font for the window's text: fontconfig found none");
    TTF_Quit();
    return false;
  }
  overlay.font = TTF_OpenFont(path, FONT_POINTS);
  if (overlay.font == nullptr)
  {
    LOG_ERROR("no font for the window's text: cannot open %s: %s", path, TTF_GetError());
    TTF_Quit();
    return false;
  }
  overlay.started = true;
  overlay.changed.store(true);
  return true;
}

void overlayQuit()
{
  if (!overlay.started)
  {
    return;
  }
  freeSurfaces();
  TTF_CloseFont(overlay.font);
  overlay.font = nullptr;
  TTF_Quit();
  overlay.started = false;
}

void overlaySetStatus(const char* text)
{
  const char* shown = text != nullptr ? text : "";
  {
    std::lock_guard<std::mutex> guard(overlay.lock);
    if (strncmp(overlay.status, shown, sizeof(overlay.status) - 1) == 0)
    {
      return;
    }
    snprintf(overlay.status, sizeof(overlay.status), "%s", shown);
    ++overlay.statusVersion;
    overlay.statusSet.store(shown[0] != '\0');
  }
  overlay.changed.store(true);
}

void overlayStatus(char* buf, unsigned len)
{
  if (len == 0)
  {
    return;
  }
  std::lock_guard<std::mutex> guard(overlay.lock);
  snprintf(buf, len, "%s", overlay.status);
}

void overlayShowStats(bool shown)
{
  if (overlay.statsShown.exchange(shown) != shown)
  {
    overlay.changed.store(true);
  }
}

bool overlayToggleStats()
{
  const bool shown = !overlay.statsShown.load();
  overlayShowStats(shown);
  return shown;
}

bool overlayStatsShown()
{
  return overlay.statsShown.load();
}

void overlaySetStats(const char* lines, const float* frameMs, unsigned count)
{
  {
    std::lock_guard<std::mutex> guard(overlay.lock);
    snprintf(overlay.stats, sizeof(overlay.stats), "%s", lines != nullptr ? lines : "");
    const unsigned skip = count > OVERLAY_PLOT_POINTS ? count - OVERLAY_PLOT_POINTS : 0;
    overlay.plotCount = count - skip;
    if (overlay.plotCount > 0)
    {
      memcpy(overlay.plot, frameMs + skip, overlay.plotCount * sizeof(float));
    }
    ++overlay.statsVersion;
  }
  if (overlay.statsShown.load())
  {
    overlay.changed.store(true);
  }
}

unsigned overlayStats(char* buf, unsigned len)
{
  std::lock_guard<std::mutex> guard(overlay.lock);
  if (len > 0)
  {
    snprintf(buf, len, "%s", overlay.stats);
  }
  return overlay.plotCount;
}

bool overlayTakeChange()
{
  return overlay.changed.exchange(false);
}

void overlayDraw(int windowW, int windowH, OverlayPutFunc put)
{
  const bool status = overlay.statusSet.load();
  const bool stats = overlay.statsShown.load();
  if ((!status && !stats) || !overlay.started)
  {
    return;
  }
  if (stats && refresh(OVERLAY_STATS, 0))
  {
    SDL_Surface* s = overlay.surface[OVERLAY_STATS];
    put(OVERLAY_STATS, s, overlay.putVersion[OVERLAY_STATS], SDL_Rect{MARGIN, MARGIN, s->w, s->h});
  }
  // The status line wraps to the window, however narrow, rather than run
  // off its edges.
  const int wrap = windowW - 2 * (MARGIN + PAD) > 32 ? windowW - 2 * (MARGIN + PAD) : 32;
  if (status && refresh(OVERLAY_STATUS, wrap))
  {
    SDL_Surface* s = overlay.surface[OVERLAY_STATUS];
    put(OVERLAY_STATUS, s, overlay.putVersion[OVERLAY_STATUS],
        SDL_Rect{(windowW - s->w) / 2, (windowH - s->h) / 2, s->w, s->h});
  }
}

void overlayPutRenderer(OverlayPiece piece, SDL_Surface* text, uint64_t version, const SDL_Rect& at)
{
  // A renderer's textures go with it; those of a renderer since destroyed
  // are gone already.
  if (overlay.owner != state.renderer)
  {
    overlay.owner = state.renderer;
    for (unsigned p = 0; p < OVERLAY_PIECES; ++p)
    {
      overlay.texture[p] = nullptr;
    }
  }
  if (overlay.texture[piece] == nullptr || overlay.textureVersion[piece] != version)
  {
    if (overlay.texture[piece] != nullptr)
    {
      SDL_DestroyTexture(overlay.texture[piece]);
    }
    overlay.texture[piece] = SDL_CreateTextureFromSurface(state.renderer, text);
    if (overlay.texture[piece] == nullptr)
    {
      LOG_ERROR("cannot upload the window's text: %s", SDL_GetError());
      return;
    }
    SDL_SetTextureBlendMode(overlay.texture[piece], SDL_BLENDMODE_BLEND);
    overlay.textureVersion[piece] = version;
  }
  SDL_RenderCopy(state.renderer, overlay.texture[piece], nullptr, &at);
}
