#pragma once
// The meeting point of the render thread's pump (input/pump.h) and the event
// thread (input/input.h): the record both touch and the wake-up between them.
// Each field and function says which thread may use it.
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
//    cannot wake it, and main calls inputWake before it joins it.
//  - Once the event thread has ended, main frees the blank cursor with
//    pumpFreeCursor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// How long the event thread still handles what a stop left queued; past it,
// the pump also throws away the window system's unread input.
inline constexpr auto STOP_TAIL_TIME = std::chrono::milliseconds(100);

// The wake-up between the render thread's pump and the event thread, and
// where SDL left the pointer when it last turned relative mode on.
struct Handover
{
  std::mutex lock;
  std::condition_variable cond;
  bool queued; // events were queued, or video became ready
  bool woken;  // inputWake was called
  // Set while the event thread waits, so SDL's queueing of each event costs
  // only a look at this flag unless the thread is asleep.
  std::atomic<bool> asleep;
  // SDL turns relative mode on by warping the pointer to the window's centre
  // and reports the first motion after that with no relative movement; the
  // centre it warped to tells the real one. Render thread writes, event
  // thread takes it once.
  bool anchored;
  int anchorX;
  int anchorY;
};

// Made once and never destroyed (handover.cpp says why).
extern Handover& handover;

// Sleeps until a pump has queued events or inputWake was called, or, if
// `limit` is given, until it has passed. Event thread only.
void handoverWait(std::chrono::milliseconds limit = std::chrono::milliseconds::zero());

// Sets `flag` (handover.queued or handover.woken) under the lock and wakes the
// event thread. Any thread but a signal handler.
void handoverSignal(bool* flag);
