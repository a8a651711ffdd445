#pragma once
// Local input: the event thread turns the window's keyboard, mouse and wheel
// events into SPICE input messages, in the form the server's mouse mode
// takes (relative motion in its server mode, positions in its client mode).
// The pointer is free where the server offers the client mode (an absolute
// pointer in the guest) and captured otherwise; the release key (Scroll Lock
// by default) and Ctrl+Alt+G flip that, Ctrl+Alt+F toggles fullscreen and
// Ctrl+Alt+S the stats overlay, and none of them reaches the guest.
//
// The hand-over between the render thread and the event thread. SDL reads the
// window system's events, and changes relative mode and the cursor, only on
// the thread that owns video; of its event calls only SDL_PeepEvents may be
// made from any thread. So the two threads meet in SDL's queue and in three
// fields of `state`:
//  - The render thread calls pumpInputEvents about once a millisecond:
//    SDL_PumpEvents moves the window system's events into SDL's queue, with
//    state.pumping set meanwhile; then the mouse requests the event thread
//    posted in state.mouseRequest are carried out. The event thread is woken
//    as each event enters the queue while it sleeps (an SDL event watch), so
//    a pump that takes long does not hold the events back, and once more at
//    the end of a pump that left the queue non-empty.
//  - The event thread sleeps until it is woken, takes the queued events in
//    their order with SDL_PeepEvents and makes no other SDL call. A batch
//    ends when the queue is empty and no pump is under way, so everything one
//    pump brought in is handled together (keys behind a quit request). What
//    it needs from SDL (relative mode, the cursor) it posts as a request.
//  - A stop is seen between events. The event thread then handles at most a
//    short tail of what is already queued, bounded in count and in time,
//    sets state.inputDone and ends. A thread asleep with nothing queued sees
//    the stop when it is woken: stateStop may run in a signal handler and so
//    cannot wake it, and main calls wakeEventThread before it joins it.
//  - Once the event thread has ended, main frees the blank cursor with
//    freeMouseCursor.

// Body of the event thread ("eventThread"). Waits until state.videoReady (or
// a stop), then captures the pointer and asks for the server mouse mode, or,
// where the server offers the client mode and state.capture is not set,
// leaves it free and asks for the client mode; says which on the log. Then
// handles the queued events batch by batch, asleep in between, following
// every change of the server's modes (spice.mouse.onModes wakes it), until
// it finds state.running clear. Sets state.inputDone as it returns. Always 0.
int eventThread(void* arg);

// --- The render thread's half ---

// Pumps the window system's events into SDL's queue, carries out the pending
// mouse requests (the capture and the cursor only once state.pictureShown)
// and wakes the event thread when the queue holds events. Also tells the
// event thread that video is ready, the first time. Returns the requests
// left to the render loop: MOUSE_REQUEST_FULLSCREEN when the user toggled
// fullscreen. Render thread only, after the window and renderer exist.
unsigned pumpInputEvents();

// --- Ending ---

// Wakes the event thread, so that a stop is seen at once even with nothing
// queued. Any thread, but not a signal handler; main calls it after the
// render loop has ended and before it joins the event thread.
void wakeEventThread();

// Frees the blank cursor, if any. Main (render) thread, after the event
// thread has ended.
void freeMouseCursor();
