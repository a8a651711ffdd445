#pragma once
// Where the frame is shown in the window. When the window has the frame's
// size (the viewer sizes it so) the frame fills it exactly. When the window
// manager, the user or fullscreen gives the window another size, the frame
// is scaled to fit with its aspect ratio kept and centred, with black bars
// on the other two sides (letterboxed); pointer positions in the window are
// mapped back to the frame's own pixels.
//
// The render thread sets the view after every change of window or frame
// size and draws into viewRect; the event thread maps pointer positions with
// viewToFrame. Both calls are safe from any thread.

#include <cstdint>

// A rectangle in window pixels.
struct ViewRect
{
  int x;
  int y;
  int w;
  int h;

  bool operator==(const ViewRect&) const = default;
};

// The largest rectangle of the frame's aspect ratio inside a window of
// windowW x windowH, centred. A window of the frame's size gives the whole
// window. Sizes of 0 give an empty rectangle at 0, 0. Pure.
ViewRect viewFit(int windowW, int windowH, uint32_t frameW, uint32_t frameH);

// Records the window's and the frame's size and returns viewFit of them.
ViewRect viewSet(int windowW, int windowH, uint32_t frameW, uint32_t frameH);
// The rectangle last set; empty before the first viewSet.
ViewRect viewRect();
// Maps a window position to the frame pixel under it, clamped into the
// frame (a position over the bars goes to the nearest edge pixel). Where the
// frame fills the window this is the position itself. False, with the
// position passed through unchanged, while no frame size is known.
bool viewToFrame(int windowX, int windowY, int32_t* frameX, int32_t* frameY);
