#pragma once
// Local input: the event thread turns the window's keyboard, mouse and wheel
// events into SPICE input messages, in the form the server's mouse mode
// takes (relative motion in its server mode, positions in its client mode).
// The pointer is free where the server offers the client mode (an absolute
// pointer in the guest) and captured otherwise; the release key (Scroll Lock
// by default) and Ctrl+Alt+G flip that, Ctrl+Alt+F toggles fullscreen and
// Ctrl+Alt+S the stats overlay, and none of them reaches the guest.
//
// The event thread meets the render thread's pump (input/pump.h) in SDL's
// queue and the hand-over of input/handover.h, which tells how.

// Body of the event thread ("eventThread"). Waits until state.videoReady (or
// a stop), then captures the pointer and asks for the server mouse mode, or,
// where the server offers the client mode and state.capture is not set,
// leaves it free and asks for the client mode; says which on the log. Then
// handles the queued events batch by batch, asleep in between, following
// every change of the server's modes (spice.mouse.onModes wakes it), until
// it finds state.running clear. Sets state.inputDone as it returns. Always 0.
int eventThread(void* arg);

// --- Ending ---

// Wakes the event thread, so that a stop is seen at once even with nothing
// queued. Any thread, but not a signal handler; main calls it after the
// render loop has ended and before it joins the event thread.
void inputWake();
