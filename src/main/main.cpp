// The whole life of the viewer: read the command line, attach the shared
// frame buffer, bring the SPICE session up, start the pump and event
// threads, render until told to stop, then stop everything in order. Under
// --reconnect the pump thread brings the endpoints up again when they go
// away, while the window stays. Exit status: 2 for a bad command line
// (before anything starts), 1 when something failed or went away, 0 when
// the user stopped the viewer; what went wrong is told on standard error.
// Sections: the stop signals, the session's pump and the ordered ending;
// the pump thread's body; main's steps (start-up, bring-up, the threads);
// main.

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

namespace
{

// The steps of main log under its name, which the tests and the people who
// read the log know these lines by.
constexpr const char* MAIN_FUNC = "main";
#define LOG_MAIN(level, fmt, ...) LOG_AS(level, MAIN_FUNC, fmt __VA_OPT__(, ) __VA_ARGS__)

// The stop descriptor, the stop signals and the command line. False when
// the viewer ends here, with its exit status in `status`: a bad command
// line, help, the version, or a stop that came meanwhile.
bool startUp(int argc, char** argv, Options* options, int* status)
{
  *status = 0;
  // Before anything can block, the reading of a password file included: a
  // stop must reach even the first wait.
  if (!io_init())
  {
    // Matched as it stands, under main's name.
    LOG_MAIN('W', "no stop descriptor (%s): a silent peer holds a stop up to its bound",
             strerror(errno));
  }
  // Set before the handlers, so that a stop from here on is never undone.
  state.running.store(true);
  catchStopSignals();
  if (!options_parse(argc, argv, options))
  {
    // A stop during the password file's read is the user's, not a mistake.
    if (!io_stopped())
    {
      options_usage(stderr);
      *status = 2;
    }
    return false;
  }
  // Nothing this process starts needs the password from its environment.
  options_forget_env_password();
  if (options->help)
  {
    options_usage(stdout);
    return false;
  }
  if (options->version)
  {
    options_version(stdout);
    return false;
  }
  // A stop that came while the options were read ends the viewer here.
  return state.running.load();
}

// How the first bring-up of the endpoints ended, for main.
enum Launch
{
  LAUNCH_RUN,       // start the threads and show the window
  LAUNCH_SHUT_DOWN, // end in order without starting them
  LAUNCH_ABANDON,   // nothing was started: end the session, exit 1
};

// The domain, the shared memory and the SPICE session, waited for under
// --wait; each failure is told here, in the bring-up's terms.
Launch bringUp(Options* options)
{
  if (!session_init(options))
  {
    // Matched as it stands, under main's name.
    LOG_MAIN('E', "cannot show the domain %s", options->domain);
    return LAUNCH_ABANDON;
  }
  bool retryable = false;
  switch (options->wait ? session_wait_up(true) : session_bring_up(&retryable))
  {
  case SESSION_UP:
    // --title wins; otherwise a domain's viewer carries the domain's name.
    if (strcmp(options->title, STATE_TITLE_DEFAULT) == 0)
    {
      state.title = session_title(STATE_TITLE_DEFAULT);
    }
    return LAUNCH_RUN;
  case SESSION_STOPPED:
    return LAUNCH_SHUT_DOWN;
  case SESSION_NO_DOMAIN:
    // Matched as it stands, under main's name.
    LOG_MAIN('E', "cannot show the domain %s", options->domain);
    break;
  case SESSION_NO_REGION:
    // Logged before the stop, which would silence it.
    if (session_region_is_file())
    {
      // Matched as it stands, under main's name.
      LOG_MAIN('E', "failed to attach the shared-memory file");
    }
    else
    {
      // Matched as it stands, under main's name.
      LOG_ERROR_AS_UNLESS_STOPPED(MAIN_FUNC, "failed to connect to the ivshmem server");
    }
    break;
  case SESSION_NO_MAP:
    // Matched as it stands, capital F and all, under main's name (ivshmem_connect says
    // "failed to map memory").
    LOG_MAIN('E', "Failed to map memory");
    break;
  case SESSION_NO_SPICE:
    // Nothing has been started that would need stopping.
    // Matched as it stands, capital F and all, under main's name.
    LOG_ERROR_AS_UNLESS_STOPPED(MAIN_FUNC, "Failed to connect to spice server");
    return LAUNCH_ABANDON;
  case SESSION_NOT_READY:
    // Matched as it stands, capital F and all, under main's name.
    LOG_MAIN('E', "Failed to process spice messages");
    stateFail();
    // Both threads start even so: they find the flag clear and end at once,
    // the pump thread closing the session as it goes.
    return LAUNCH_RUN;
  }
  stateFail();
  return LAUNCH_SHUT_DOWN;
}

// The pump thread, then the event thread. False after the line of the one
// that could not start; the other, if started, ends with the stop.
bool startThreads(Options* options, SDL_Thread** t_spice, SDL_Thread** t_event)
{
  // A non-null argument asks the pump thread to bring a lost session up
  // again.
  *t_spice = SDL_CreateThread(spiceThread, "spiceThread",
                              options->reconnect ? static_cast<void*>(options) : nullptr);
  if (*t_spice == nullptr)
  {
    // Matched as it stands, under main's name.
    LOG_MAIN('E', "spice create thread failed");
    return false;
  }
  *t_event = SDL_CreateThread(eventThread, "eventThread", nullptr);
  if (*t_event == nullptr)
  {
    // Matched as it stands, under main's name, though the thread is the event thread.
    LOG_MAIN('E', "gpu create thread failed");
    // No input will come; the pump thread need not wait for any.
    state.inputDone.store(true);
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  static_assert(OPTIONS_PASSWORD_MAX == SPICE_MAX_PASSWORD_LENGTH);
  stateReset();
  Options options;
  int status = 0;
  if (!startUp(argc, argv, &options, &status))
  {
    return status;
  }
  takeOptions(options);

  const Launch launch = bringUp(&options);
  if (launch == LAUNCH_ABANDON)
  {
    session_end();
    return 1;
  }
  SDL_Thread* t_spice = nullptr;
  SDL_Thread* t_event = nullptr;
  if (launch == LAUNCH_RUN && startThreads(&options, &t_spice, &t_event))
  {
    // Before SDL opens its X connection, whose errors then end the viewer in
    // order instead of exiting with Xlib's status 1.
    xwatchInstall();
    runDisplay();
  }
  return shutDown(t_event, t_spice);
}
