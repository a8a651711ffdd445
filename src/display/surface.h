#pragma once
// The window surface's drawing path: frames are written (and converted)
// on the CPU, so a software OpenGL never touches them. Where the X server
// takes descriptors (MIT-SHM 1.2), plain ARGB frames shown 1:1 are put from
// their place in the shared region into a pixmap, and only the X server
// copies them; frames of the other types go into a picture the X server
// maps too. Either is put on the window after the acknowledgement, which
// waits only for the X server to have read the region. Elsewhere, frames go
// into the pixels of SDL's window framebuffer, which SDL puts on the X
// server.
//
// Render thread only, like every draw (display/draw.h).

#include <cstddef>
#include <cstdint>

#include "display/draw.h"

// The path's table; drawPathOpen picks it.
extern const DrawPath DRAW_PATH_SURFACE;

// What the zero-copy put does for the frames of the current region: true
// once the X server holds the region (state.shm and state.shmFd) attached.
// The attachment follows the region: a new region, or none, detaches the
// old one first. A region the X server cannot attach is logged once
// ("frames are copied into the window: ..."), and frames go the copy path.
bool surfaceRegionAttached();

// Tests only: the number of frames put from the region uncopied since the
// path was opened.
uint64_t surfaceZeroCopyFrames();
