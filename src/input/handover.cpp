// The wake-up between the render thread's pump and the event thread, behind
// handover.h.

#include "input/handover.h"

// Made once and never destroyed: an exit that runs the static destructors
// while the event thread waits on the condition variable (Xlib's exit on a
// lost X connection, which may come on any thread's X call) would wait in
// its destruction for ever.
Handover& handover = *new Handover();

void handoverWait(std::chrono::milliseconds limit)
{
  std::unique_lock<std::mutex> guard(handover.lock);
  auto ready = [] { return handover.queued || handover.woken; };
  handover.asleep.store(true);
  if (limit == std::chrono::milliseconds::zero())
  {
    handover.cond.wait(guard, ready);
  }
  else
  {
    handover.cond.wait_for(guard, limit, ready);
  }
  handover.asleep.store(false);
  handover.queued = false;
  handover.woken = false;
}

void handoverSignal(bool* flag)
{
  {
    std::lock_guard<std::mutex> guard(handover.lock);
    *flag = true;
  }
  handover.cond.notify_one();
}
