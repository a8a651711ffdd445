#pragma once
// The render loop: the display side of the viewer, on the main thread.

// Sets up video, the window and the renderer, starts the copy workers and
// draws every new frame of the shared region until state.running is cleared;
// the copy workers end with the loop, however it ends after they started.
// 0 when it ended because state.running was cleared; -1 when video, the
// window or the renderer could not be created (main then ends the viewer),
// and -1 with state.running cleared (stateFail) when no window system can be
// reached and SDL fell back to a driver that shows nothing, unless that
// driver was asked for (SDL_VIDEODRIVER).
// RENDER_REGION_LOST, after one line that says so, when the shared region
// shrank under the viewer (ivshmem_lost): the caller ends the viewer or
// attaches again; the window stays.
// Sets state.videoReady once the window and renderer exist. Main thread only.
int renderThread(void* arg);

inline constexpr int RENDER_REGION_LOST = 1;
