// The render loop of render.h, on the main thread.
// Sections: the header snapshot and the record of a frame that did not fit;
// idle sleeping that wakes on input; the "dropped" count; the view, the
// picture shown again after an Expose, the event pump and the waiting line;
// window resizing and fullscreen; the "dropped" line and the loop's record;
// set-up (the region, the window); one pass (its housekeeping, the wait for
// a header, the format check that step.h's verdict asks for, the skipped
// numbers and the draw); renderThread.

#include "display/render.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <poll.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include "ivshmem/ivshmem.h"
#include "log.h"
#include "display/blackrle.h"
#include "display/copy.h"
#include "display/draw.h"
#include "input/pump.h"
#include "display/overlay.h"
#include "main/state.h"
#include "display/stats.h"
#include "display/step.h"
#include "display/view.h"
#include "display/xwatch.h"

namespace
{

constexpr CompFunc compFuncs[] = {
    compFunc_NONE,      // FRAME_COMP_NONE
    compFunc_BLACK_RLE, // FRAME_COMP_BLACK_RLE
};
static_assert(sizeof(compFuncs) / sizeof(compFuncs[0]) == FRAME_COMP_MAX);

// The window's size until the first frame gives it one: room for the line
// that says what it waits for.
constexpr int START_W = 640;
constexpr int START_H = 360;

// While frames come, a new one is seen at most POLL_US after it was
// written. After IDLE_AFTER_MS without news (a new frame, or input in the
// window) the loop looks only every IDLE_POLL_US, and after DEEP_IDLE_AFTER_MS
// every DEEP_IDLE_POLL_US; the same holds while there is no header at all,
// as while a guest boots. Each wake-up of a sleeping thread costs tens of
// microseconds of processor time on a virtual machine, so an idle viewer
// must wake seldom; a guest that resumes pays the longer wait once, on its
// first frame. Input is not held up meanwhile: on X11 the loop sleeps on
// the display connection, which wakes it at once, and a guest answers input
// with frames, which the fast polling is back for.
constexpr useconds_t POLL_US = 100;
constexpr useconds_t IDLE_POLL_US = 1000;
constexpr uint64_t IDLE_AFTER_MS = 100;
constexpr useconds_t DEEP_IDLE_POLL_US = 8000;
constexpr uint64_t DEEP_IDLE_AFTER_MS = 1000;
// While the session is down (the viewer waits for it to come back) there
// is no guest to answer, and what ends the wait wakes the loop itself: the
// session's return and a stop through state's wake descriptor, the window's
// close and input through the display connection. The looks left are for
// a guest that publishes before its session is back (a VM restarting): its
// first frame is then drawn while the link is still being made, as before,
// and the looks cost a fifth of a percent of a core this far apart.
constexpr useconds_t SESSION_DOWN_POLL_US = 50000;

// A moment after each frame in which the core is left to the producer and
// the input threads, when frames come back to back.
constexpr useconds_t AFTER_FRAME_US = 10;

// The "dropped" line comes at most once in this many milliseconds; the
// steps in between are summed into the next line, so a guest that skips a
// number on every frame cannot set the log's pace.
constexpr uint64_t DROPPED_EVERY_MS = 250;

template <typename T>
T loadField(T& field)
{
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// One read of every field, so what is checked is what is drawn. `frames`
// comes first, with acquire order: the producer writes the other fields
// before it advances the number.
ZORBINHeader headerSnapshot(ZORBINHeader* h)
{
  ZORBINHeader s{};
  s.frames = header_load_frames(h);
  memcpy(s.magic, ZORBIN_MAGIC, sizeof(s.magic));
  s.version = loadField(h->version);
  s.frameType = loadField(h->frameType);
  s.compType = loadField(h->compType);
  s.width = loadField(h->width);
  s.height = loadField(h->height);
  s.stride = loadField(h->stride);
  s.clientFrame = header_load_client_frame(h);
  s.dataLen = loadField(h->dataLen);
  return s;
}

// The offending values of the last frame that did not fit; a guest that
// keeps sending such frames gets one log line per change, not one per frame.
struct Misfit
{
  bool any;
  uint32_t frameType;
  uint32_t compType;
  uint32_t width;
  uint32_t height;
  uint32_t stride;

  bool operator==(const Misfit&) const = default;
};

// Sleeps for `us` microseconds, until the window system has events for
// SDL or until stateWake. True when the window system has events: they are
// to be pumped at once.
bool sleepUnlessInput(const WindowSystem& ws, useconds_t us)
{
  // Replies to the renderer's own requests may have brought events into
  // Xlib's queue, where the connection no longer shows them.
  if (ws.display != nullptr && XEventsQueued(ws.display, QueuedAlready) > 0)
  {
    return true;
  }
  pollfd fds[2] = {{.fd = state.wakeFd, .events = POLLIN, .revents = 0},
                   {.fd = ws.display != nullptr ? ws.fd : -1, .events = POLLIN, .revents = 0}};
  const timespec wait{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  if (ppoll(fds, 2, &wait, nullptr) <= 0)
  {
    return false;
  }
  if (fds[0].revents != 0)
  {
    stateWakeTake();
  }
  return fds[1].revents != 0;
}

// SDL's video drivers that open no window on any screen.
bool isHeadlessDriver(const char* driver)
{
  return driver != nullptr && (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0);
}

// Frame number steps not yet logged.
struct DropLog
{
  bool pending;
  uint64_t sum;    // of the steps since the last line, modulo 2^64
  bool logged;     // a line has gone out
  uint64_t lastMs; // when the last line went out
};

// True when the pending steps are to be logged now: at once for the first
// line and whenever `force` is given (the loop logs something else next and
// the log must read in order), otherwise once DROPPED_EVERY_MS have passed.
bool dropLineDue(const DropLog& d, uint64_t now, bool force)
{
  return d.pending && (force || !d.logged || now - d.lastMs >= DROPPED_EVERY_MS);
}

// The sum for the line that goes out now; the log starts afresh.
uint64_t dropTake(DropLog* d, uint64_t now)
{
  const uint64_t sum = d->sum;
  *d = DropLog{false, 0, true, now};
  return sum;
}

// Where the frame is shown: the window's size as SDL last heard of it, the
// frame's, and the view fitted from them.
struct Shown
{
  int windowW;
  int windowH;
  uint32_t frameW;
  uint32_t frameH;
};

// Fits the view to the window's current size and the texture's, and lets
// the path follow it.
void fitView(const DrawPath& path, const DrawTexture& tex, Shown* shown)
{
  path.outputSize(&shown->windowW, &shown->windowH);
  shown->frameW = tex.width;
  shown->frameH = tex.height;
  viewSet(shown->windowW, shown->windowH, tex.width, tex.height);
  path.fit(tex);
}

// The X server keeps nothing of the part of a window that another window
// covered: once uncovered (an Expose), the last picture is shown again.
// SDL calls the watch as the pump queues the event, before the event
// thread takes it; it stays installed for the process, across SDL_Quit.
std::atomic<bool> exposed{false};

int onExposed(void*, SDL_Event* e)
{
  if (e->type == SDL_WINDOWEVENT && e->window.event == SDL_WINDOWEVENT_EXPOSED)
  {
    exposed.store(true);
  }
  return 0;
}

// Once per process, since the watch outlives SDL_Quit. Render thread, once
// video runs.
void watchExposes()
{
  static bool watching = false;
  if (!watching)
  {
    watching = true;
    SDL_AddEventWatch(onExposed, nullptr);
  }
}

// The event thread takes window-system events from SDL's queue, but SDL
// reads them from the X server only on the thread that runs video, this
// one. A millisecond apart is often enough for input and costs nothing.
// The user or the window manager may have resized the window meanwhile:
// then the last picture is shown again, fitted to the new size, so it is
// never left stale or garbled while the guest sends nothing new.
void toggleFullscreen(const DrawPath& path, const DrawTexture& tex, Shown* shown);

void pumpEvents(const DrawPath& path, uint64_t now, bool input, uint64_t* lastPump,
                DrawTexture* tex, Shown* shown)
{
  if (input || now != *lastPump)
  {
    *lastPump = now;
    // Relative mode and the cursor, too, are SDL's to change on this thread
    // only; the event thread asks, this thread carries it out.
    if (pumpInputEvents() & MOUSE_REQUEST_FULLSCREEN)
    {
      toggleFullscreen(path, *tex, shown);
    }
    int w = 0;
    int h = 0;
    path.outputSize(&w, &h);
    const bool resized = w != shown->windowW || h != shown->windowH;
    if (resized)
    {
      fitView(path, *tex, shown);
    }
    // The window's text changed: shown at once, not at the next frame,
    // which may be long in coming.
    const bool uncovered = exposed.exchange(false);
    if (overlayTakeChange() || resized || uncovered)
    {
      path.showAgain(tex);
    }
  }
}

// What the window waits for until its first picture, as its status line:
// the header may not be there at all (the guest has not started its agent),
// or it holds nothing that can be drawn yet.
enum Waiting
{
  WAITING_NOT_YET, // nothing said yet
  WAITING_EMPTY,
  WAITING_FRAME,
  WAITING_DONE, // a picture is shown; the line is cleared
};

void sayWaiting(Waiting now, Waiting* said)
{
  if (now == *said)
  {
    return;
  }
  *said = now;
  char line[512];
  switch (now)
  {
  case WAITING_EMPTY:
    snprintf(line, sizeof(line),
             "waiting for the guest: the shared memory from %s has an empty header", state.shmPath);
    overlaySetStatus(line);
    break;
  case WAITING_FRAME:
    snprintf(line, sizeof(line), "waiting for the guest's first frame in the shared memory from %s",
             state.shmPath);
    overlaySetStatus(line);
    break;
  default:
    overlaySetStatus(nullptr);
    break;
  }
}

// A window's drawable takes a new size only at the next present; a frame
// drawn before that lands at the old size. So every size change is followed
// by a present before any frame is drawn. A fullscreen window keeps the
// display's size and only the view changes.
//
// A frame larger than the screen's usable area (the screen less the panels
// the window manager keeps free, and the window's own frame with --border)
// gets a window that fits it, and the view scales the picture down with its
// aspect kept: a window larger than the screen would put its edges off it.
void resizeWindow(const DrawPath& path, const DrawTexture& tex, Shown* shown)
{
  int width = static_cast<int>(tex.width);
  int height = static_cast<int>(tex.height);
  if (!state.fullscreen)
  {
    int x = SDL_WINDOWPOS_CENTERED;
    int y = SDL_WINDOWPOS_CENTERED;
    SDL_Rect usable;
    const int display = SDL_GetWindowDisplayIndex(state.window);
    if (display >= 0 && SDL_GetDisplayUsableBounds(display, &usable) == 0)
    {
      int top = 0;
      int left = 0;
      int bottom = 0;
      int right = 0;
      if (SDL_GetWindowBordersSize(state.window, &top, &left, &bottom, &right) != 0)
      {
        top = left = bottom = right = 0;
      }
      const int roomW = usable.w - left - right;
      const int roomH = usable.h - top - bottom;
      if (roomW > 0 && roomH > 0)
      {
        if (width > roomW || height > roomH)
        {
          const ViewRect fit = viewFit(roomW, roomH, tex.width, tex.height);
          width = fit.w;
          height = fit.h;
        }
        x = usable.x + left + (roomW - width) / 2;
        y = usable.y + top + (roomH - height) / 2;
      }
    }
    SDL_SetWindowSize(state.window, width, height);
    SDL_SetWindowPosition(state.window, x, y);
    if (width != shown->windowW || height != shown->windowH)
    {
      pumpInputEvents();
      path.clear();
    }
  }
  fitView(path, tex, shown);
}

// Ctrl+Alt+F: fullscreen on the window's display and back to the frame's
// size; the view follows the new size at the next pump, which sees it.
void toggleFullscreen(const DrawPath& path, const DrawTexture& tex, Shown* shown)
{
  state.fullscreen = !state.fullscreen;
  if (SDL_SetWindowFullscreen(state.window, state.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) !=
      0)
  {
    LOG_WARN("cannot switch fullscreen %s: %s", state.fullscreen ? "on" : "off", SDL_GetError());
    state.fullscreen = !state.fullscreen;
    return;
  }
  if (!state.fullscreen && drawTextureMade(tex))
  {
    resizeWindow(path, tex, shown);
  }
}

// The render loop's own lines name renderThread, from whichever of its parts
// writes them (LOG_AS).
constexpr const char* LOOP = "renderThread";

// Writes the pending "dropped" line when it is due (dropLineDue).
void flushDropped(DropLog* drops, uint64_t now, bool force)
{
  if (dropLineDue(*drops, now, force))
  {
    LOG_AS('I', LOOP, "dropped %lu", dropTake(drops, now));
  }
}

// A header that stays empty this long after the attach is told once: the
// guest's agent is not running, or the region is not the one the guest has.
constexpr uint64_t NO_FRAME_AFTER_MS = 3000;

// One entry of the render loop: the window's path, the texture of the
// format taken and what the loop remembers from pass to pass.
struct Loop
{
  const DrawPath* path;
  uint32_t maxWidth; // the largest frame the path can show
  uint32_t maxHeight;
  WindowSystem ws;

  StepState step;
  DrawTexture tex;
  DrawFunc drawFunc;
  CompFunc compFunc;
  uint32_t sdlFormat;
  Misfit misfit;
  DropLog drops;
  Waiting waiting;
  Shown shown;

  // A region too short for the header is never read; the loop only waits.
  // Taken again whenever the region is replaced (regionGen).
  unsigned regionGen;
  bool regionUsable;
  uint8_t* pixels;
  size_t pixelsLen;

  uint64_t now;        // this pass's time
  uint64_t lastPump;   // when the window system's events were last pumped
  uint64_t lastNews;   // when a new frame or input last came
  bool input;          // the last sleep ended on input
  bool measuring;      // the stats are shown, so measured
  uint64_t emptySince; // since when the region has shown no header
  bool emptyTold;      // and whether that was told
};

// The region as it stands now: whether it can hold the header, where the
// frame data starts and how long it is.
void takeRegion(Loop* loop)
{
  loop->regionUsable = state.shm != nullptr && state.shmSize >= ZORBIN_HEADER_SIZE;
  loop->pixels =
      loop->regionUsable ? reinterpret_cast<uint8_t*>(state.shm) + ZORBIN_HEADER_SIZE : nullptr;
  loop->pixelsLen = loop->regionUsable ? state.shmSize - ZORBIN_HEADER_SIZE : 0;
}

// SDL's video on a window system that shows something; false, logged, when
// there is none (stateFail when no window system can be reached).
bool startVideo()
{
  if (SDL_Init(SDL_INIT_VIDEO) < 0)
  {
    // Matched as it stands, capital F and all.
    LOG_AS('E', LOOP, "SDL_Init Failed");
    return false;
  }

  // With no window system to reach, SDL falls back to a driver that shows
  // nothing anywhere, and the viewer would run unseen. Asked for by name, it
  // is the user's choice.
  if (const char* driver = SDL_GetCurrentVideoDriver(); isHeadlessDriver(driver))
  {
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if (asked == nullptr || strstr(asked, driver) == nullptr)
    {
      LOG_AS('E', LOOP,
             "no window system to open the window on: set DISPLAY (X11) or WAYLAND_DISPLAY "
             "(SDL found neither and fell back to its %s driver, which shows nothing)",
             driver);
      stateFail();
      return false;
    }
  }
  return true;
}

// The window, hidden, in state.window; false, logged, when it cannot be
// made. What a failed set-up before this one left behind would otherwise be
// lost under the new window, so it goes first.
bool makeWindow()
{
  if (state.renderer != nullptr)
  {
    SDL_DestroyRenderer(state.renderer);
    state.renderer = nullptr;
  }
  if (state.window != nullptr)
  {
    SDL_DestroyWindow(state.window);
    state.window = nullptr;
  }

  // Fullscreen on the display the window would open on. A window manager
  // makes the window fullscreen on its own; without one only the window's
  // own size and place make it so, which is why it is given them here too.
  SDL_Rect place{SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, START_W, START_H};
  // With --border a normal window: framed, moved, resized and maximised by
  // the window manager, the picture letterboxed in whatever size it gives.
  // Hidden until its path is open, so that it is mapped once, as the window
  // it stays.
  Uint32 windowFlags =
      SDL_WINDOW_HIDDEN | (state.border ? SDL_WINDOW_RESIZABLE : SDL_WINDOW_BORDERLESS);
  if (state.fullscreen)
  {
    windowFlags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    SDL_GetDisplayBounds(0, &place);
  }
  // Until the first present, an X server lost meanwhile may show first as
  // a fault inside Mesa or libXext; setUp ends the guard.
  xwatchGuardOn();
  // Made for OpenGL unless the user chose the window surface: SDL's OpenGL
  // renderer replaces a window made without it by a new X window under the
  // same title, and whoever took the first one's id (a script, a test
  // waiting for its focus) would wait on a window that is gone. Where OpenGL
  // cannot be had at all, a plain window.
  if (state.renderChoice != RENDER_CHOICE_SURFACE)
  {
    state.window = SDL_CreateWindow(state.title, place.x, place.y, place.w, place.h,
                                    windowFlags | SDL_WINDOW_OPENGL);
  }
  if (state.window == nullptr)
  {
    state.window = SDL_CreateWindow(state.title, place.x, place.y, place.w, place.h, windowFlags);
  }
  if (state.window == nullptr)
  {
    LOG_AS('E', LOOP, "failed to create window");
    return false;
  }
  return true;
}

// Video, the window and the path it is drawn through; false, logged, when
// one of them cannot be had.
bool setUpWindow(Loop* loop)
{
  if (!startVideo() || !makeWindow())
  {
    return false;
  }
  // How frames reach the window is chosen apart from the window itself.
  // Formats larger than the path can show are refused when they are
  // announced, before any texture or window change.
  char why[160];
  loop->path = drawPathOpen(state.renderChoice, state.window, &loop->maxWidth, &loop->maxHeight,
                            why, sizeof(why));
  if (loop->path == nullptr)
  {
    LOG_AS('E', LOOP, "failed to create window");
    return false;
  }
  // A path asked for by name is the user's own choice, not news.
  if (state.renderChoice == RENDER_CHOICE_AUTO)
  {
    LOG_AS('I', LOOP, "drawing through %s: %s", loop->path->name, why);
  }
  // Mapped once, as the window it stays; with no window manager SDL gives it
  // the keyboard focus as it maps it.
  SDL_ShowWindow(state.window);
  return true;
}

// Everything before the first pass; false when renderThread is to return -1.
bool setUp(Loop* loop)
{
  loop->regionGen = state.regionGen.load();
  takeRegion(loop);
  loop->shown = Shown{START_W, START_H, 0, 0};
  loop->waiting = WAITING_NOT_YET;
  if (!setUpWindow(loop))
  {
    xwatchGuardOff();
    return false;
  }

  // A window destroyed from outside or a lost X server stops the viewer.
  xwatchWindow(state.window);
  // Without a font the window shows no text; the status is logged all the
  // same.
  overlayInit();
  // An uncovered window shows its picture again.
  watchExposes();

  // Without a present at the first size, the first frame after the first
  // resize would land at the start size.
  loop->path->clear();
  fitView(*loop->path, loop->tex, &loop->shown);
  // From here a loss ends the viewer through the loop's own passes.
  xwatchGuardOff();
  state.videoReady.store(true);

  // When the workers cannot start, the plain copy runs on this thread.
  startCopyThreads();

  if (!loop->regionUsable && state.shm != nullptr)
  {
    LOG_AS('E', LOOP, "the shared region of %zu bytes cannot hold the header", state.shmSize);
  }

  loop->ws = xwatchWindowSystem(state.window);
  loop->lastNews = SDL_GetTicks64();
  loop->emptySince = loop->lastNews;
  return true;
}

// What every pass does before it looks at the header: the region taken
// again when it was replaced, the window system's events, the stats and a
// "dropped" line that is due. False when the region shrank and the loop is
// to end with RENDER_REGION_LOST.
bool beginPass(Loop* loop)
{
  if (const unsigned gen = state.regionGen.load(); gen != loop->regionGen)
  {
    // A new region: its first frame is drawn whatever its number, and the
    // last picture stays until then.
    loop->regionGen = gen;
    takeRegion(loop);
    stepNewRegion(&loop->step);
    loop->emptySince = SDL_GetTicks64();
    loop->emptyTold = false;
  }
  // A region cut short now holds zeros (ivshmem.h); nothing in it is the
  // guest's any more. Under --reconnect the pump thread attaches a new
  // one meanwhile, and the last picture stays.
  if (loop->regionUsable && ivshmem_lost())
  {
    if (!state.reconnect)
    {
      LOG_AS('E', LOOP, "%s: %s no longer holds the guest's frames",
             ivshmem_gone_text(IVSHMEM_GONE_SHRUNK), ivshmem_source_text());
      return false;
    }
    loop->regionUsable = false;
  }
  loop->now = SDL_GetTicks64();
  pumpEvents(*loop->path, loop->now, loop->input, &loop->lastPump, &loop->tex, &loop->shown);
  // The stats are measured only while they are shown.
  if (overlayStatsShown() != loop->measuring)
  {
    loop->measuring = !loop->measuring;
    if (loop->measuring)
    {
      statsReset(loop->now);
      overlaySetStats("measuring...", nullptr, 0);
    }
  }
  if (loop->measuring)
  {
    statsTick(loop->now);
  }
  if (loop->input)
  {
    loop->lastNews = loop->now;
  }
  flushDropped(&loop->drops, loop->now, false);
  return true;
}

// How long the loop sleeps when there is nothing new, by how long there has
// been nothing and whether the session is there.
useconds_t idlePoll(const Loop& loop)
{
  const uint64_t quiet = loop.now - loop.lastNews;
  const bool woken = state.wakeFd >= 0;
  return quiet < IDLE_AFTER_MS               ? POLL_US
         : quiet < DEEP_IDLE_AFTER_MS        ? IDLE_POLL_US
         : woken && state.sessionDown.load() ? SESSION_DOWN_POLL_US
                                             : DEEP_IDLE_POLL_US;
}

// A pass that found no header: the status line says so, and a region whose
// header stays empty is told once.
void waitForHeader(Loop* loop)
{
  if (loop->waiting != WAITING_DONE)
  {
    sayWaiting(WAITING_EMPTY, &loop->waiting);
  }
  // A region that shrank reads as zeros from the fault on: that is no
  // guest that has not started, and the next pass says what it is.
  if (loop->regionUsable && !loop->emptyTold && loop->now - loop->emptySince >= NO_FRAME_AFTER_MS &&
      !ivshmem_lost())
  {
    loop->emptyTold = true;
    char line[512];
    snprintf(line, sizeof(line),
             "no frame from the guest yet: nothing has written the header in the shared "
             "memory at %s",
             state.shmPath);
    LOG_AS('W', LOOP, "%s", line);
    overlaySetStatus(line);
  }
}

// The format check of stepTake: the texture of the old format goes, and
// one is made for the new one unless it can never be drawn. Such a format
// is refused here, before any texture or window change, and logged once.
// The texture comes before the window: a size that no texture can have
// never reaches the window system.
bool takeFormat(void* ctx, const ZORBINHeader& frame)
{
  Loop* loop = static_cast<Loop*>(ctx);
  const DrawPath& path = *loop->path;
  path.destroy(&loop->tex);
  const bool known = drawFuncForType(frame.frameType, &loop->sdlFormat, &loop->drawFunc) &&
                     frame.compType < FRAME_COMP_MAX;
  if (known)
  {
    loop->compFunc = compFuncs[frame.compType];
  }
  char why[160];
  if (!known)
  {
    flushDropped(&loop->drops, loop->now, true);
    LOG_AS('W', LOOP, "frames of type %u with compression %u are not drawn", frame.frameType,
           frame.compType);
    return false;
  }
  if (frame.width == 0 || frame.height == 0 || frame.width > loop->maxWidth ||
      frame.height > loop->maxHeight)
  {
    flushDropped(&loop->drops, loop->now, true);
    LOG_AS('E', LOOP, "frames of %ux%u are not drawn", frame.width, frame.height);
    return false;
  }
  if (!frameFormatFits(frame, loop->pixelsLen, why, sizeof(why)))
  {
    flushDropped(&loop->drops, loop->now, true);
    LOG_AS('W', LOOP, "frames of type %u at %ux%u are not drawn: %s", frame.frameType, frame.width,
           frame.height, why);
    return false;
  }
  if (!path.create(&loop->tex, frame.frameType, frame.compType, loop->sdlFormat, frame.width,
                   frame.height))
  {
    LOG_AS('E', LOOP, "frames of type %u at %ux%u are not drawn", frame.frameType, frame.width,
           frame.height);
    return false;
  }
  resizeWindow(path, loop->tex, &loop->shown);
  return true;
}

// Numbers that went unseen go into the "dropped" count.
void countSkipped(Loop* loop, const StepResult& r)
{
  if (!r.skipped)
  {
    return;
  }
  if (loop->measuring)
  {
    statsDropped(r.advance - 1);
  }
  loop->drops.sum += r.advance;
  loop->drops.pending = true;
  flushDropped(&loop->drops, loop->now, false);
}

// Draws the frame just taken, when it fits the texture, and acknowledges
// it; a frame that does not fit is logged once per change of what is wrong.
// `seen` is when its number was seen, for the stats.
void drawTaken(Loop* loop, const ZORBINHeader& frame, uint64_t seen)
{
  char misfitWhy[192];
  if (!frameFits(frame, loop->tex, loop->pixelsLen, misfitWhy, sizeof(misfitWhy)))
  {
    const Misfit offending{true,        frame.frameType, frame.compType,
                           frame.width, frame.height,    frame.stride};
    if (!(offending == loop->misfit))
    {
      flushDropped(&loop->drops, loop->now, true);
      LOG_AS('W', LOOP, "frame %lu not drawn: %s", frame.frames, misfitWhy);
      loop->misfit = offending;
    }
    return;
  }

  // The first picture comes without the waiting line over it.
  if (loop->waiting != WAITING_DONE)
  {
    sayWaiting(WAITING_DONE, &loop->waiting);
  }
  // When the draw returns the window system has read what it needed of
  // the region: only then may the guest write the next frame.
  drawTimes = DrawTimes{};
  const uint64_t drawStart = loop->measuring ? SDL_GetPerformanceCounter() : 0;
  loop->path->draw(loop->compFunc, &loop->tex, frame, loop->pixels, loop->pixelsLen);
  loop->tex.drawn = true;
  header_store_client_frame(state.shm, frame.frames);
  if (loop->measuring)
  {
    const uint64_t acked = SDL_GetPerformanceCounter();
    statsDrawn(frame, seen, acked, acked - drawStart, drawTimes);
  }
  // From now on the pointer may be captured (input.h).
  state.pictureShown.store(true);
  // A misfit that comes back after frames that fitted is news again.
  loop->misfit = Misfit{};
  usleep(AFTER_FRAME_US);
}

// One pass over the region; false when the loop is to end with
// RENDER_REGION_LOST. `sleepUs` is how long to sleep after it: 0 when a
// frame was taken.
bool pass(Loop* loop, useconds_t* sleepUs)
{
  // Held for the pass: the region is not replaced while it is read.
  const std::lock_guard<std::mutex> regionHold(state.regionLock);
  if (!beginPass(loop))
  {
    return false;
  }
  *sleepUs = idlePoll(*loop);
  loop->input = false;
  if (!loop->regionUsable || !header_has_magic(state.shm))
  {
    waitForHeader(loop);
    return true;
  }
  if (loop->waiting != WAITING_DONE)
  {
    sayWaiting(WAITING_FRAME, &loop->waiting);
  }
  // The guest has written the header: an empty one later (a restarted
  // producer) is not a guest that has yet to start.
  loop->emptyTold = true;

  const ZORBINHeader frame = headerSnapshot(state.shm);
  // Read before a new format's texture is made, which the stats count in.
  const uint64_t seen = loop->measuring ? SDL_GetPerformanceCounter() : 0;
  const StepResult r = stepTake(&loop->step, frame, StepFormatCheck{takeFormat, loop});
  if (r.action == STEP_IDLE)
  {
    return true;
  }
  *sleepUs = 0;
  loop->lastNews = loop->now;
  countSkipped(loop, r);
  if (r.action == STEP_DRAW)
  {
    drawTaken(loop, frame, seen);
  }
  return true;
}

} // namespace

int renderThread(void*)
{
  Loop loop{};
  if (!setUp(&loop))
  {
    return -1;
  }
  int result = 0;
  while (state.running.load())
  {
    useconds_t sleepUs = 0;
    if (!pass(&loop, &sleepUs))
    {
      result = RENDER_REGION_LOST;
      break;
    }
    // Outside the region's lock: a region replaced meanwhile waits for no
    // sleep.
    if (sleepUs != 0)
    {
      loop.input = sleepUnlessInput(loop.ws, sleepUs);
    }
  }
  flushDropped(&loop.drops, 0, true);
  // The workers serve this loop alone. Left running, they would still be
  // there when the process exits, and everything that runs at exit would
  // run beside them (ThreadSanitizer then waits a second at exit for races
  // with them, on every stop).
  stopCopyThreads();
  loop.path->destroy(&loop.tex);
  loop.path->close();
  return result;
}
