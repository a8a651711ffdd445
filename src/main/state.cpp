#include "main/state.h"

ZORBINState state;

void stateReset()
{
  state.running.store(false);
  state.window = nullptr;
  state.renderer = nullptr;
  state.fullscreen = false;
  state.shm = nullptr;
  state.shmSize = 0;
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

void stateStop()
{
  state.running.store(false);
}
