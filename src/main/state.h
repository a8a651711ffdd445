#pragma once
// The application state: one global record, `state`, shared by the main
// (render) thread, the SPICE pump thread, the event thread and the copy
// workers. Each field says who writes it.

#include <atomic>
#include <cstddef>
#include <mutex>

#include "ZORBINHeader.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_semaphore;
struct SDL_mutex;
struct SDL_cond;
struct SDL_Thread;
struct SDL_Cursor;

inline constexpr int COPY_THREADS = 4;

// The window's title without --title; scripts and window-manager rules match
// it exactly.
inline constexpr const char* STATE_TITLE_DEFAULT = "ZORBIN Test";

// How the render loop puts frames on the window (--renderer): chosen for the
// machine (auto: the window surface where OpenGL is a software rasteriser or
// missing, OpenGL otherwise), or one of the two.
enum RenderChoice : uint8_t
{
  RENDER_CHOICE_AUTO,
  RENDER_CHOICE_GL,
  RENDER_CHOICE_SURFACE,
};

// Bits of ZORBINState::mouseRequest.
inline constexpr unsigned MOUSE_REQUEST_START = 1;      // blank, hidden cursor; warp hint
inline constexpr unsigned MOUSE_REQUEST_MODE = 2;       // set relative mode to ..._RELATIVE
inline constexpr unsigned MOUSE_REQUEST_RELATIVE = 4;   // relative mode on (else off)
inline constexpr unsigned MOUSE_REQUEST_FULLSCREEN = 8; // toggle fullscreen

// One copy worker's job slot. `rdy`, `dst`, `src` and `len` change only
// under `mutex`: the render thread hands a job over, the worker takes it.
struct CopyJob
{
  SDL_mutex* mutex;
  SDL_cond* cond;
  SDL_Thread* thread;
  bool rdy;
  void* dst;
  const void* src;
  size_t len;
};

struct ZORBINState
{
  // The one stop signal. Set by main before any other thread exists; cleared
  // by whichever thread stops the application; tested by every loop.
  std::atomic<bool> running;
  // Set by whichever thread stops the application because something failed
  // or went away (stateFail), never cleared: the exit status tells a failure
  // (1) from a stop the user asked for (0).
  std::atomic<bool> failed;
  // Created by the render loop, destroyed by main; main thread only.
  SDL_Window* window;
  SDL_Renderer* renderer;
  // Fullscreen on the current display instead of a window of the frame's
  // size. Written by main before any other thread starts (--fullscreen),
  // then only by the render thread, which toggles it on the event thread's
  // request (MOUSE_REQUEST_FULLSCREEN).
  bool fullscreen;
  // The window is a normal one that the window manager frames and resizes
  // (--border); the pointer starts captured whatever the server offers
  // (--capture); the key that releases and captures it (an SDL_Scancode,
  // --release-key). Written once by main before any other thread starts.
  bool border;
  bool capture;
  int releaseKey;
  // Set by the render loop once the first picture is shown: the pointer is
  // captured and the cursor hidden only from then on, never over a window
  // that shows nothing yet.
  std::atomic<bool> pictureShown;
  // The window's title. Written once by main before any other thread
  // starts; never null after that.
  const char* title;
  // Base of the shared region and its length in bytes; written by main
  // before any other thread starts and, under --reconnect, replaced by the
  // pump thread when the region went away: then under regionLock, which the
  // render loop holds for each pass that reads the region, and with
  // regionGen advanced, which tells the render loop to start afresh on the
  // new region. Null and 0 while there is none.
  ZORBINHeader* shm;
  size_t shmSize;
  // The region's descriptor, for the X server to map it too; -1 when the
  // viewer holds none. Written with shm, by main (state.cpp's reset: -1).
  int shmFd = -1;
  // --renderer; written once by main before any other thread starts.
  RenderChoice renderChoice;
  // --reconnect: a region that goes away is replaced, not the end; written
  // once by main before any other thread starts.
  bool reconnect;
  std::mutex regionLock;
  std::atomic<unsigned> regionGen;
  // True while the viewer waits for its endpoints to come (--wait) or come
  // back (--reconnect); written by the session module (session_wait_up),
  // read by the render loop, which then looks at the region seldom: input
  // goes nowhere meanwhile, and the session's return wakes it (stateWake).
  std::atomic<bool> sessionDown;
  // Readable after stateWake or stateStop until the render loop takes it
  // (stateWakeTake); -1 when it could not be made. Made by stateReset,
  // kept for the process.
  int wakeFd = -1;
  // What the region was attached through, for the lines and the text that
  // name it; written with shm.
  const char* shmPath;
  // Set by the render loop once the video subsystem is up and the window and
  // renderer exist; the event thread makes no SDL call before that.
  std::atomic<bool> videoReady;
  // Mouse and cursor changes the event thread asks for (MOUSE_REQUEST_*
  // bits). SDL allows them only on the thread that owns video, so the event
  // thread only posts them here and the render thread carries them out right
  // after it pumps events (pumpInputEvents, input/pump.h), taking the whole
  // word at once.
  std::atomic<unsigned> mouseRequest;
  // True while the render thread pumps window-system events into SDL's
  // queue (pumpInputEvents); the event thread ends a batch only when the
  // queue is empty and no pump is under way.
  std::atomic<bool> pumping;
  // Set by the event thread as it returns. The pump thread closes the SPICE
  // session only after that, so the input the event thread still handles
  // after a quit request (the rest of its batch) goes out.
  std::atomic<bool> inputDone;
  // The blank cursor: created by the render thread on the event thread's
  // request, freed by main once the event thread has ended.
  SDL_Cursor* cursor;
  // Counts finished copy slices; the copy workers' job slots (worker i owns
  // slot i). Created by startCopyThreads, released by stopCopyThreads.
  SDL_semaphore* cpySem;
  CopyJob cpyJobs[COPY_THREADS];
};

extern ZORBINState state;

// Sets every field of `state` to zero, false or null, and takes back an
// earlier stop of the I/O module (io_restart). Main thread, before the other
// threads exist (tests: between cases).
void stateReset();
// Wakes the render loop from its sleep: the session came back, or the text
// in the window changed. Any thread; async-signal-safe.
void stateWake();
// Takes a wake-up, so that the next sleep waits again. Render thread.
void stateWakeTake();
// Stops the application: clears state.running, which every loop tests, and
// wakes every blocking wait through io_stop, and the render loop. Every thread and every stop path
// (signal handler, quit request, failed session, the window system going
// away) stops through this one call. Async-signal-safe.
void stateStop();
// Stops the application because something failed or went away: sets
// state.failed, then stateStop. Async-signal-safe.
void stateFail();
