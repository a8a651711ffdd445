#pragma once
// The window's text: one status line that any thread may set (what the
// viewer waits for, say) and the stats overlay, both drawn by the render loop
// over the picture or over the empty window.
//
// Threads: overlaySetStatus and overlayShowStats may be called from any
// thread at any time, before overlayInit too; every other call is the render
// thread's. The text is rendered with SDL_ttf, in a font that fontconfig
// finds; without one nothing is drawn and the rest of the viewer works on.
//
// How the text reaches the window is the draw path's: overlayDraw renders
// each piece to an ARGB8888 surface and hands it to an OverlayPutFunc, which
// puts it into the picture about to be presented. overlayPutRenderer is the
// one for SDL's renderer (state.renderer); a path that draws without a
// renderer brings its own.

#include <cstdint>

struct SDL_Surface;
struct SDL_Rect;

// The pieces of text, each with a place of its own in the window.
enum OverlayPiece : uint32_t
{
  OVERLAY_STATUS = 0, // the status line, centred
  OVERLAY_STATS = 1,  // the stats overlay, at the top left
  OVERLAY_PIECES = 2,
};

// Puts `text`, an ARGB8888 surface with an alpha channel to blend with, at
// `at` in the window's pixels (its size is the surface's). `version` is new
// whenever the surface's pixels are: a path that uploads the surface may keep
// its upload of `piece` while the version stays. Render thread.
using OverlayPutFunc = void (*)(OverlayPiece piece, SDL_Surface* text, uint64_t version,
                                const SDL_Rect& at);

// Starts SDL_ttf and opens the font fontconfig matches, the first time; is
// called again after each new state.renderer, whose uploads it starts
// afresh. After SDL_Init of video. False, logged ("no font
// for the window's text: ..."), when there is none: the text is then never
// drawn.
bool overlayInit();
// Frees the font and the rendered text and stops SDL_ttf; nothing when not
// started.
void overlayQuit();

// Sets the status line to a copy of `text` (UTF-8; a longer one is cut at
// 255 bytes); null or empty clears it. Not logged: a caller whose line
// matters without a window logs it too. Any thread.
void overlaySetStatus(const char* text);
// The status line as it stands, into buf (cut to len - 1 bytes); "" when
// clear. Any thread.
void overlayStatus(char* buf, unsigned len);

// Shows or hides the stats overlay; overlayToggleStats flips it and
// returns the new state. Any thread.
void overlayShowStats(bool shown);
bool overlayToggleStats();
bool overlayStatsShown();
// Replaces the stats overlay's lines ('\n' between them) and the frame times
// of the last seconds for its plot, oldest first, in milliseconds (at most
// OVERLAY_PLOT_POINTS; more are cut from the front). Render thread, once a
// second while the overlay is shown.
inline constexpr unsigned OVERLAY_PLOT_POINTS = 120;
void overlaySetStats(const char* lines, const float* frameMs, unsigned count);
// The stats overlay's lines as last set, into buf (cut to len - 1 bytes),
// and the number of plot points. Any thread.
unsigned overlayStats(char* buf, unsigned len);

// True once after the text to show has changed (set, cleared, shown or
// hidden): the render loop then shows its picture again, so the change is
// seen while no new frame comes. Render thread.
bool overlayTakeChange();

// Renders what is to be shown for a window of windowW x windowH (only where
// it changed since the last call) and puts each piece with `put`. Costs an
// atomic load when nothing is shown. Render thread, after the picture is
// drawn and before it is presented.
void overlayDraw(int windowW, int windowH, OverlayPutFunc put);

// The put of SDL's renderer: uploads each piece into a texture of
// state.renderer (again only when its version changed) and copies it, blended,
// into the current render target. Render thread.
void overlayPutRenderer(OverlayPiece piece, SDL_Surface* text, uint64_t version,
                        const SDL_Rect& at);
