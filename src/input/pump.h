#pragma once
// The render thread's half of local input: SDL reads the window system's
// events, and changes relative mode and the cursor, only on the thread that
// owns video, so the render loop pumps them for the event thread
// (input/input.h) and carries out the mouse requests it posts. How the two
// meet is in input/handover.h. Render (main) thread only.

// Pumps the window system's events into SDL's queue, carries out the pending
// mouse requests (the capture and the cursor only once state.pictureShown)
// and wakes the event thread when the queue holds events. Also tells the
// event thread that video is ready, the first time. Returns the requests
// left to the render loop: MOUSE_REQUEST_FULLSCREEN when the user toggled
// fullscreen. After the window and renderer exist.
unsigned pumpInputEvents();

// Frees the blank cursor that the mouse requests made, if any. After the
// event thread has ended.
void pumpFreeCursor();
