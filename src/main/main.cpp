// The whole life of the viewer: read the command line, attach the shared
// frame buffer, bring the SPICE session up, start the pump and event
// threads, render until told to stop, then stop everything in order. Under
// --reconnect the pump thread brings the endpoints up again when they go
// away, while the window stays. Exit status: 2 for a bad command line
// (before anything starts), 1 when something failed or went away, 0 when
// the user stopped the viewer; what went wrong is told on standard error.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "io.h"
#include "ivshmem/ivshmem.h"
#include "log.h"
#include "input/input.h"
#include "input/pump.h"
#include "main/options.h"
#include "display/overlay.h"
#include "display/render.h"
#include "main/session.h"
#include "main/state.h"
#include "display/xwatch.h"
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

// The exit status of a viewer that ends now.
int exitStatus()
{
  return state.failed.load() ? 1 : 0;
}

// Pumps the session until it ends. True when it was lost (the server went
// away or failed, or the region went away), false when the viewer stops.
bool pumpSession(bool watchRegion)
{
  while (state.running.load())
  {
    if (!spice_process())
    {
      // A read that the stop cut short is no failure of the session.
      return !io_stopped();
    }
    // Between steps, at most a second apart: a region that went away is
    // seen within that.
    if (watchRegion && session_region_gone())
    {
      session_drop_region();
      return true;
    }
  }
  return false;
}

// What the options ask of the application record and the modules.
void takeOptions(const Options& options)
{
  state.fullscreen = options.fullscreen;
  state.title = options.title;
  state.renderChoice = options.renderer;
  state.border = options.border;
  state.capture = options.capture;
  state.releaseKey = options.releaseKey;
  overlayShowStats(options.stats);
  state.shmPath = options.shmFile != nullptr ? options.shmFile : options.socketPath;
  state.reconnect = options.reconnect;
  trust_init(options.trustPeer, nullptr);
}

// Runs the render loop on this thread until the viewer stops.
void runDisplay()
{
  // Only a cleared flag stops the application.
  while (state.running.load())
  {
    const int ended = renderThread(nullptr);
    // A region that shrank ends the viewer in order (unless --reconnect
    // attaches a new one); its line is logged.
    // A set-up that failed (no X server behind DISPLAY, no window) fails
    // again at once when entered again: the loop would only spin a core and
    // fill the log with the same line, so the viewer ends after it.
    if (ended == RENDER_REGION_LOST || ended < 0)
    {
      stateFail();
    }
  }
}

// The ordered ending, whatever brought it: the threads, then the window,
// then the session. Returns the exit status.
int shutDown(SDL_Thread* t_event, SDL_Thread* t_spice)
{
  stateStop();
  // The signal handler's stop cannot wake an event thread asleep for input.
  inputWake();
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
    return exitStatus();
  }
  pumpFreeCursor();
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
  session_end();
  return exitStatus();
}

} // namespace

// Body of the pump thread: keeps the SPICE session serviced while the
// application runs, brings it up again under --reconnect when it was lost,
// and ends the session on its way out, however it ended.
int spiceThread(void* arg)
{
  const bool reconnect = arg != nullptr;
  while (pumpSession(reconnect))
  {
    if (!reconnect || !session_should_reconnect())
    {
      stateFail();
      // Matched as it stands, capital F and all.
      LOG_ERROR("Failed to process spice messages");
      break;
    }
    // The window keeps the last picture meanwhile; input goes nowhere.
    spice_disconnect();
    LOG_WARN("the session was lost: trying to bring it up again (--reconnect)");
    const SessionStep step = session_wait_up(false);
    if (step == SESSION_STOPPED)
    {
      break;
    }
    if (step != SESSION_UP)
    {
      stateFail();
      LOG_ERROR("cannot bring the session up again");
      break;
    }
    LOG_INFO("the session is back");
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
  static_assert(OPTIONS_PASSWORD_MAX == SPICE_MAX_PASSWORD_LENGTH);
  stateReset();
  // Before anything can block, the reading of a password file included: a
  // stop must reach even the first wait.
  if (!io_init())
  {
    LOG_WARN("no stop descriptor (%s): a silent peer holds a stop up to its bound",
             strerror(errno));
  }
  // Set before the handlers, so that a stop from here on is never undone.
  state.running.store(true);
  catchStopSignals();
  Options options;
  if (!options_parse(argc, argv, &options))
  {
    // A stop during the password file's read is the user's, not a mistake.
    if (io_stopped())
    {
      return 0;
    }
    options_usage(stderr);
    return 2;
  }
  // Nothing this process starts needs the password from its environment.
  options_forget_env_password();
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

  // A stop that came while the options were read ends the viewer here.
  if (!state.running.load())
  {
    return 0;
  }
  takeOptions(options);

  if (!session_init(&options))
  {
    LOG_ERROR("cannot show the domain %s", options.domain);
    session_end();
    return 1;
  }

  bool retryable = false;
  switch (options.wait ? session_wait_up(true) : session_bring_up(&retryable))
  {
  case SESSION_UP:
    // --title wins; otherwise a domain's viewer carries the domain's name.
    if (strcmp(options.title, STATE_TITLE_DEFAULT) == 0)
    {
      state.title = session_title(STATE_TITLE_DEFAULT);
    }
    break;
  case SESSION_STOPPED:
    goto shutdown;
  case SESSION_NO_DOMAIN:
    LOG_ERROR("cannot show the domain %s", options.domain);
    stateFail();
    goto shutdown;
  case SESSION_NO_REGION:
    // Logged before the stop, which would silence it.
    if (session_region_is_file())
    {
      LOG_ERROR("failed to attach the shared-memory file");
    }
    else
    {
      LOG_ERROR_UNLESS_STOPPED("failed to connect to the ivshmem server");
    }
    stateFail();
    goto shutdown;
  case SESSION_NO_MAP:
    // Matched as it stands, capital F and all (ivshmem_connect says "failed to map memory").
    LOG_ERROR("Failed to map memory");
    stateFail();
    goto shutdown;
  case SESSION_NO_SPICE:
    // Nothing has been started that would need stopping.
    // Matched as it stands, capital F and all.
    LOG_ERROR_UNLESS_STOPPED("Failed to connect to spice server");
    session_end();
    return 1;
  case SESSION_NOT_READY:
    // Matched as it stands, capital F and all.
    LOG_ERROR("Failed to process spice messages");
    stateFail();
    break;
  }

  // Both threads start even after a failed wait: they find the flag clear
  // and end at once, the pump thread closing the session as it goes.
  // A non-null argument asks the pump thread to bring a lost session up
  // again.
  t_spice = SDL_CreateThread(spiceThread, "spiceThread",
                             options.reconnect ? static_cast<void*>(&options) : nullptr);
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

  runDisplay();

shutdown:
  return shutDown(t_event, t_spice);
}
