// The whole life of the viewer: read the command line, attach the shared
// frame buffer, bring the SPICE session up, start the pump and event
// threads, render until told to stop, then stop everything in order. A bad
// command line ends it with status 2 before anything starts; every other
// ending is status 0, and what went wrong is told on standard error only.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "io.h"
#include "ivshmem/ivshmem.h"
#include "log.h"
#include "main/input.h"
#include "main/options.h"
#include "main/overlay.h"
#include "main/render.h"
#include "main/state.h"
#include "main/xwatch.h"
#include "spice/spice.h"
#include "trust/trust.h"

namespace
{

// How often the pump thread, past the stop, looks whether the event thread
// has sent its last keys. That tail is bounded (input.h), so the wait is
// short and a millisecond's granularity costs it nothing.
constexpr useconds_t INPUT_DONE_POLL_US = 1000;

void onStopSignal(int)
{
  // stateStop is async-signal-safe.
  stateStop();
}

// SIGINT and SIGTERM end the viewer like the window's quit request, also
// during the attach, the link and the readiness wait, when no window exists
// yet. Installed before SDL starts, which then leaves both signals alone.
// The handler's stateStop makes the stop descriptor readable, which every
// blocking wait polls (io.h), so a thread stuck on a silent peer wakes at
// once; signals alone would not reach it, since the waits retry after them.
void catchStopSignals()
{
  static_assert(std::atomic<bool>::is_always_lock_free);
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Links the SPICE session to the server the command line named, then wipes
// the password: the client record keeps the one copy the inputs link needs.
bool connectSpice(Options* options)
{
  const bool linked = spice_connect(options->spiceHost, options->spicePort, options->password);
  explicit_bzero(options->password, sizeof(options->password));
  return linked;
}

} // namespace

// Body of the pump thread: keeps the SPICE session serviced while the
// application runs and ends the session on its way out, however it ended.
int spiceThread(void*)
{
  while (state.running.load())
  {
    if (!spice_process())
    {
      // A read that the stop cut short is no failure of the session.
      if (!io_stopped())
      {
        stateStop();
        // Matched as it stands, capital F and all.
        LOG_ERROR("Failed to process spice messages");
      }
      break;
    }
  }
  // Keys behind a quit request are still being sent by the event thread
  // when the flag clears; the channels must outlive its last batch.
  while (!state.inputDone.load())
  {
    usleep(INPUT_DONE_POLL_US);
  }
  spice_disconnect();
  return 0;
}

int main(int argc, char** argv)
{
  static_assert(sizeof(Options::password) == sizeof(Spice::password));
  Options options;
  if (!options_parse(argc, argv, &options))
  {
    options_usage(stderr);
    return 2;
  }
  // Nothing this process starts needs the password from its environment.
  unsetenv(OPTIONS_PASSWORD_ENV);
  if (options.help)
  {
    options_usage(stdout);
    return 0;
  }
  if (options.version)
  {
    options_version(stdout);
    return 0;
  }

  SDL_Thread* t_spice = nullptr;
  SDL_Thread* t_event = nullptr;

  stateReset();
  // Before anything can block: a stop must reach even the first wait.
  if (!io_init())
  {
    LOG_WARN("no stop descriptor (%s): a silent peer holds a stop up to its bound",
             strerror(errno));
  }
  state.running.store(true);
  state.fullscreen = options.fullscreen;
  state.title = options.title;
  state.renderChoice = options.renderer;
  state.border = options.border;
  state.capture = options.capture;
  state.releaseKey = options.releaseKey;
  overlayShowStats(options.stats);
  state.shmPath = options.shmFile != nullptr ? options.shmFile : options.socketPath;
  catchStopSignals();
  trust_init(options.trustPeer, nullptr);

  if (options.shmFile != nullptr)
  {
    if (!ivshmem_attach_file(options.shmFile))
    {
      LOG_ERROR("failed to attach the shared-memory file");
      goto shutdown;
    }
  }
  else if (!ivshmem_connect(options.socketPath))
  {
    LOG_ERROR_UNLESS_STOPPED("failed to connect to the ivshmem server");
    goto shutdown;
  }

  state.shm = static_cast<ZORBINHeader*>(ivshmem_get_map());
  if (state.shm == nullptr)
  {
    // Matched as it stands, capital F and all (ivshmem_connect says "failed to map memory").
    LOG_ERROR("Failed to map memory");
    goto shutdown;
  }
  // The render loop bounds every read of the region by its length.
  state.shmSize = ivshmem_get_map_size();
  // Where the X server can map the region too, frames reach it uncopied.
  state.shmFd = ivshmem_get_fd();

  if (!connectSpice(&options))
  {
    // Nothing has been started that would need stopping.
    // Matched as it stands, capital F and all.
    LOG_ERROR_UNLESS_STOPPED("Failed to connect to spice server");
    return 0;
  }

  // The window must not appear before input can reach the guest, so the
  // session is pumped here until both channels are linked.
  while (state.running.load() && !spice_ready())
  {
    if (!spice_process())
    {
      if (!io_stopped())
      {
        stateStop();
        // Matched as it stands, capital F and all.
        LOG_ERROR("Failed to process spice messages");
      }
      break;
    }
  }

  // Both threads start even after a failed wait: they find the flag clear
  // and end at once, the pump thread closing the session as it goes.
  t_spice = SDL_CreateThread(spiceThread, "spiceThread", nullptr);
  if (t_spice == nullptr)
  {
    LOG_ERROR("spice create thread failed");
    goto shutdown;
  }

  t_event = SDL_CreateThread(eventThread, "eventThread", nullptr);
  if (t_event == nullptr)
  {
    // Matched as it stands, though the thread is the event thread.
    LOG_ERROR("gpu create thread failed");
    // No input will come; the pump thread need not wait for any.
    state.inputDone.store(true);
    goto shutdown;
  }

  // Before SDL opens its X connection, whose errors then end the viewer in
  // order instead of exiting with Xlib's status 1.
  xwatchInstall();

  // A failed set-up returns with the flag still set; only a cleared flag
  // stops the application.
  while (state.running.load())
  {
    // A region that shrank ends the viewer in order; its line is logged.
    if (renderThread(nullptr) == RENDER_REGION_LOST)
    {
      stateStop();
    }
  }

shutdown:
  stateStop();
  // The signal handler's stop cannot wake an event thread asleep for input.
  wakeEventThread();
  // The event thread first: it may still be sending on the channels that
  // the pump thread closes on its way out. Both end before the window goes,
  // so the SPICE channels are closed before the renderer and the window.
  if (t_event != nullptr)
  {
    SDL_WaitThread(t_event, nullptr);
  }
  if (t_spice != nullptr)
  {
    SDL_WaitThread(t_spice, nullptr);
  }
  // With the X server gone the window went with it, and SDL's teardown
  // would wait for ever for the server's answer to its unmap; the end of the
  // process releases the rest.
  if (xwatchConnectionLost())
  {
    return 0;
  }
  freeMouseCursor();
  overlayQuit();
  if (state.renderer != nullptr)
  {
    SDL_DestroyRenderer(state.renderer);
  }
  if (state.window != nullptr)
  {
    SDL_DestroyWindow(state.window);
  }
  SDL_Quit();
  return 0;
}
