// The one application record, `state`, its reset and the stop every thread
// may call.

#include "main/state.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

#include "io.h"

ZORBINState state;

void stateReset()
{
  state.running.store(false);
  state.failed.store(false);
  // A fresh state is not stopping: waits block again.
  io_restart();
  state.window = nullptr;
  state.renderer = nullptr;
  state.fullscreen = false;
  state.title = STATE_TITLE_DEFAULT;
  state.border = false;
  state.capture = false;
  state.releaseKey = 71; // SDL_SCANCODE_SCROLLLOCK
  state.pictureShown.store(false);
  state.shmPath = "";
  state.shm = nullptr;
  state.shmSize = 0;
  state.shmFd = -1;
  state.renderChoice = RENDER_CHOICE_AUTO;
  state.reconnect = false;
  state.regionGen.store(0);
  state.sessionDown.store(false);
  if (state.wakeFd < 0)
  {
    state.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  stateWakeTake();
  state.shmPath = "";
  state.videoReady.store(false);
  state.mouseRequest.store(0);
  state.pumping.store(false);
  state.inputDone.store(false);
  state.cursor = nullptr;
  state.cpySem = nullptr;
  for (CopyJob& job : state.cpyJobs)
  {
    job = CopyJob{};
  }
}

void stateWake()
{
  if (state.wakeFd >= 0)
  {
    const uint64_t one = 1;
    const ssize_t ignored = write(state.wakeFd, &one, sizeof(one));
    (void)ignored;
  }
}

void stateWakeTake()
{
  if (state.wakeFd >= 0)
  {
    uint64_t count;
    const ssize_t ignored = read(state.wakeFd, &count, sizeof(count));
    (void)ignored;
  }
}

void stateStop()
{
  state.running.store(false);
  // Wakes every blocking wait of the I/O module, now and later: a thread
  // stuck on a silent peer notices at once, not at its next bound.
  io_stop();
  stateWake();
}

void stateFail()
{
  state.failed.store(true);
  stateStop();
}
