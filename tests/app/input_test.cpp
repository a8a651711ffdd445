// The event thread against a real X server (Xvfb), real SDL and QEMU as the
// SPICE peer. The main thread plays the render thread: it owns video, pumps
// events and carries out the mouse requests while it renders; events are
// pushed into SDL's queue from other threads and what reaches the emulated
// machine is read from QEMU's input trace.
//
// Sections: the event thread's start and stop and the events pushed into
// SDL's queue; EventThreadTest (key floods while rendering, Scroll Lock,
// buttons and the wheel, keys behind a quit, the first motion after relative
// mode, the bounded tail after a stop); ClientModeMappingTest (positions in
// frame pixels); EventThreadStart.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <atomic>
#include <dlfcn.h>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "input/input.h"
#include "input/pump.h"
#include "display/overlay.h"
#include "main/state.h"
#include "display/view.h"
#include "mouse_mode_message.h"
#include "qemu_peer.h"
#include "spice/messages.h"
#include "spice/spice.h"
#include "viewer_window.h"

namespace
{

// The event thread as the viewer runs it once the window is up, and its end
// as `main` brings it about.
SDL_Thread* startEventThread()
{
  state.running.store(true);
  state.videoReady.store(true);
  // The pointer is captured only over a picture.
  state.pictureShown.store(true);
  state.inputDone.store(false);
  return SDL_CreateThread(eventThread, "eventThread", nullptr);
}

void stopEventThread(SDL_Thread* thread)
{
  state.running.store(false);
  inputWake();
  SDL_WaitThread(thread, nullptr);
}

struct KeySample
{
  SDL_Scancode scancode;
  const char* qcode; // QEMU's name of the key the guest sees
};

// Single-byte and extended (E0) codes, modifiers and keypad keys alike.
constexpr KeySample KEYS[] = {
    {SDL_SCANCODE_A, "a"},
    {SDL_SCANCODE_Z, "z"},
    {SDL_SCANCODE_1, "1"},
    {SDL_SCANCODE_0, "0"},
    {SDL_SCANCODE_RETURN, "ret"},
    {SDL_SCANCODE_ESCAPE, "esc"},
    {SDL_SCANCODE_SPACE, "spc"},
    {SDL_SCANCODE_F1, "f1"},
    {SDL_SCANCODE_F12, "f12"},
    {SDL_SCANCODE_INSERT, "insert"},
    {SDL_SCANCODE_DELETE, "delete"},
    {SDL_SCANCODE_HOME, "home"},
    {SDL_SCANCODE_PAGEDOWN, "pgdn"},
    {SDL_SCANCODE_UP, "up"},
    {SDL_SCANCODE_LEFT, "left"},
    {SDL_SCANCODE_KP_ENTER, "kp_enter"},
    {SDL_SCANCODE_KP_DIVIDE, "kp_divide"},
    {SDL_SCANCODE_KP_7, "kp_7"},
    {SDL_SCANCODE_LCTRL, "ctrl"},
    {SDL_SCANCODE_RCTRL, "ctrl_r"},
    {SDL_SCANCODE_LSHIFT, "shift"},
    {SDL_SCANCODE_RALT, "alt_r"},
    {SDL_SCANCODE_LGUI, "meta_l"},
    {SDL_SCANCODE_RGUI, "meta_r"},
};

// Marks the events a test pushes. The window system adds input of its own
// (SDL warps the pointer when relative mode changes); the filter keeps it
// out of the queue, so each test sees exactly its own events.
constexpr Uint32 PUSHED = 0x7e57;

int onlyPushedInput(void*, SDL_Event* e)
{
  switch (e->type)
  {
  case SDL_KEYDOWN:
  case SDL_KEYUP:
    return e->key.windowID == PUSHED;
  case SDL_MOUSEMOTION:
    return e->motion.windowID == PUSHED;
  case SDL_MOUSEBUTTONDOWN:
  case SDL_MOUSEBUTTONUP:
    return e->button.windowID == PUSHED;
  case SDL_MOUSEWHEEL:
    return e->wheel.windowID == PUSHED;
  default:
    return 1;
  }
}

std::string keyTrace(const char* qcode, bool down)
{
  return std::string("key qcode ") + qcode + ", down " + (down ? "1" : "0");
}

SDL_Event keyEvent(SDL_Scancode scancode, bool down, bool repeat = false)
{
  SDL_Event e = {};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repeat ? 1 : 0;
  e.key.keysym.scancode = scancode;
  e.key.windowID = PUSHED;
  return e;
}

SDL_Event motionEvent(int x, int y, int xrel, int yrel)
{
  SDL_Event e = {};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  e.motion.xrel = xrel;
  e.motion.yrel = yrel;
  e.motion.windowID = PUSHED;
  return e;
}

SDL_Event buttonEvent(Uint8 button, bool down, int x, int y)
{
  SDL_Event e = {};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = button;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.x = x;
  e.button.y = y;
  e.button.windowID = PUSHED;
  return e;
}

SDL_Event wheelEvent(int y, int x = 0, bool flipped = false)
{
  SDL_Event e = {};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.x = x;
  e.wheel.y = y;
  e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
  e.wheel.windowID = PUSHED;
  return e;
}

// The log without the event thread's start-up line, which it writes as it
// starts, before or after a test begins to capture.
std::vector<std::string> withoutStartLine(const std::vector<std::string>& chain)
{
  std::vector<std::string> out;
  for (const std::string& line : chain)
  {
    if (line.rfind("I sayCaptured: ", 0) != 0 && line.rfind("I sayAbsolute: ", 0) != 0)
    {
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> keysOnly(const std::vector<std::string>& events)
{
  std::vector<std::string> out;
  for (const std::string& e : events)
  {
    if (e.rfind("key ", 0) == 0)
    {
      out.push_back(e);
    }
  }
  return out;
}

class EventThreadTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    qemu_ = new QemuPeer;
    std::string error;
    ASSERT_TRUE(qemu_->start(qemuBinary(), &error)) << error;
    ASSERT_TRUE(spice_connect("127.0.0.1", qemu_->port(), ""));
    for (int i = 0; i < 20 && !spice_ready(); ++i)
    {
      ASSERT_TRUE(spice_process());
    }
    ASSERT_TRUE(spice_ready());
    pumping_.store(true);
    pump_ = new std::thread(
        []
        {
          while (pumping_.load() && spice_process())
          {
          }
        });

    // Mesa's driver is unloaded at SDL_Quit, and what it leaks could then not
    // be told apart from our own leaks; kept loaded, it is suppressed by name.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);

    stateReset();
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    state.window = SDL_CreateWindow("ZORBIN Test", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                    320, 240, SDL_WINDOW_BORDERLESS);
    ASSERT_NE(state.window, nullptr) << SDL_GetError();
    state.renderer = SDL_CreateRenderer(state.window, -1, 0);
    ASSERT_NE(state.renderer, nullptr) << SDL_GetError();
    SDL_SetEventFilter(onlyPushedInput, nullptr);
  }

  static void TearDownTestSuite()
  {
    pumpFreeCursor();
    destroyViewerWindow();
    SDL_Quit();
    pumping_.store(false);
    if (pump_ != nullptr)
    {
      pump_->join();
      delete pump_;
      pump_ = nullptr;
    }
    spice_disconnect();
    delete qemu_;
    qemu_ = nullptr;
  }

  void SetUp() override
  {
    // Only this test's events: drop whatever the window system queued.
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    traced_ = qemu_->inputEvents().size();
    thread_ = startEventThread();
    ASSERT_NE(thread_, nullptr);
  }

  void TearDown() override
  {
    stopEventThread(thread_);
    // What the last test asked for must not leak into the next one.
    pumpInputEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }

  // The render thread's part: pump, apply the mouse requests, draw; counts
  // the fullscreen toggles the render loop would carry out.
  static void renderPass()
  {
    if (pumpInputEvents() & MOUSE_REQUEST_FULLSCREEN)
    {
      ++fullscreenToggles_;
    }
    SDL_SetRenderDrawColor(state.renderer, 0, 64, 128, 255);
    SDL_RenderClear(state.renderer);
    SDL_RenderPresent(state.renderer);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Renders until `done` holds, at most about 10 s.
  static bool renderUntil(const std::function<bool()>& done)
  {
    for (int i = 0; i < 10000; ++i)
    {
      if (done())
      {
        return true;
      }
      renderPass();
    }
    return done();
  }

  // QEMU's events since this test began, once at least `count` are there.
  std::vector<std::string> guestEvents(size_t count)
  {
    std::vector<std::string> all;
    renderUntil(
        [&]
        {
          all = qemu_->inputEvents();
          return all.size() >= traced_ + count;
        });
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(traced_, all.size())),
                                    all.end());
  }

  static void push(const std::vector<SDL_Event>& events)
  {
    for (SDL_Event e : events)
    {
      ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
  }

  static QemuPeer* qemu_;
  static int fullscreenToggles_;
  static std::atomic<bool> pumping_;
  static std::thread* pump_;
  SDL_Thread* thread_ = nullptr;
  size_t traced_ = 0;
};

QemuPeer* EventThreadTest::qemu_ = nullptr;
int EventThreadTest::fullscreenToggles_ = 0;
std::atomic<bool> EventThreadTest::pumping_{false};
std::thread* EventThreadTest::pump_ = nullptr;

// Thousands of key events pushed from a second thread while the main thread
// renders and pumps: every one reaches the guest, in order.
TEST_F(EventThreadTest, ThousandsOfKeysArriveInOrderWhileRendering)
{
  constexpr int PRESSES = 2000;
  std::vector<std::string> expected;
  std::vector<SDL_Event> events;
  for (int i = 0; i < PRESSES; ++i)
  {
    const KeySample& k = KEYS[(i * 7) % std::size(KEYS)];
    events.push_back(keyEvent(k.scancode, true));
    events.push_back(keyEvent(k.scancode, false));
    expected.push_back(keyTrace(k.qcode, true));
    expected.push_back(keyTrace(k.qcode, false));
  }
  std::thread feeder(
      [&]
      {
        // In bursts, so that some arrive while a batch is being handled and
        // some while the event thread sleeps.
        for (size_t i = 0; i < events.size(); ++i)
        {
          SDL_PushEvent(&events[i]);
          if (i % 97 == 0)
          {
            std::this_thread::sleep_for(std::chrono::microseconds(700));
          }
        }
      });
  std::vector<std::string> got = keysOnly(guestEvents(expected.size()));
  feeder.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected)
      << "first difference at "
      << (std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
          got.begin());
}

// Scroll Lock switches the mouse mode and never reaches the guest; motion is
// relative in the server mode and measured from the last absolute position
// in the client mode; the render thread follows with SDL's relative mode.
// A key with no mapping warns on press and release and sends nothing.
TEST_F(EventThreadTest, ScrollLockSwitchesMouseModeAndStaysLocal)
{
  ASSERT_TRUE(renderUntil([] { return state.cursor != nullptr; }));
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);

  LogCapture cap;
  push({motionEvent(100, 50, 5, -7), keyEvent(SDL_SCANCODE_SCROLLLOCK, true),
        keyEvent(SDL_SCANCODE_SCROLLLOCK, false), motionEvent(103, 48, 99, 99),
        keyEvent(SDL_SCANCODE_POWER, true), keyEvent(SDL_SCANCODE_POWER, false),
        keyEvent(SDL_SCANCODE_B, true), keyEvent(SDL_SCANCODE_B, false)});
  std::vector<std::string> got = guestEvents(6);
  EXPECT_EQ(got, (std::vector<std::string>{"axis x, value 5", "axis y, value -7", "axis x, value 3",
                                           "axis y, value -2", keyTrace("b", true),
                                           keyTrace("b", false)}));
  ASSERT_TRUE(renderUntil([] { return SDL_GetRelativeMouseMode() == SDL_FALSE; }));
  EXPECT_EQ(withoutStartLine(cap.chain()),
            (std::vector<std::string>{"W mapScancode: Unable to map USB scan code: 66",
                                      "W mapScancode: Unable to map USB scan code: 66"}));

  // An auto-repeat of Scroll Lock switches back, like a fresh press.
  push({keyEvent(SDL_SCANCODE_SCROLLLOCK, true, true), motionEvent(0, 0, -4, 2),
        keyEvent(SDL_SCANCODE_C, true), keyEvent(SDL_SCANCODE_C, false)});
  got = guestEvents(10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 6, got.end()),
            (std::vector<std::string>{"axis x, value -4", "axis y, value 2", keyTrace("c", true),
                                      keyTrace("c", false)}));
  EXPECT_TRUE(renderUntil([] { return SDL_GetRelativeMouseMode() == SDL_TRUE; }));
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
}

// Buttons as the guest expects them: the side buttons (SDL's X1 and X2, X's
// 8 and 9) as SPICE's side and extra buttons, never as the wheel; the wheel
// by the sign of its vertical amount, one click per notch up to ten, a
// flipped device's amount turned back, and nothing for a purely horizontal
// scroll (X's buttons 6 and 7).
TEST_F(EventThreadTest, ButtonsAndWheel)
{
  push({buttonEvent(SDL_BUTTON_LEFT, true, 10, 20),
        buttonEvent(SDL_BUTTON_LEFT, false, 10, 20),
        buttonEvent(SDL_BUTTON_RIGHT, true, 1, 2),
        buttonEvent(SDL_BUTTON_RIGHT, false, 1, 2),
        buttonEvent(SDL_BUTTON_MIDDLE, true, 3, 4),
        buttonEvent(SDL_BUTTON_MIDDLE, false, 3, 4),
        wheelEvent(1),
        wheelEvent(-1),
        wheelEvent(3),
        wheelEvent(0, 1),
        wheelEvent(0, -2),
        wheelEvent(-25),
        wheelEvent(1, 0, true),
        wheelEvent(-1, 3),
        buttonEvent(SDL_BUTTON_X1, true, 0, 0),
        buttonEvent(SDL_BUTTON_X1, false, 0, 0),
        buttonEvent(SDL_BUTTON_X2, true, 0, 0),
        buttonEvent(SDL_BUTTON_X2, false, 0, 0),
        buttonEvent(8, true, 0, 0),
        buttonEvent(8, false, 0, 0),
        keyEvent(SDL_SCANCODE_D, true)});
  // A press reaches QEMU as buttons plus a zero motion, a release as buttons.
  auto press = [](const char* b)
  {
    return std::vector<std::string>{std::string("button ") + b + ", down 1", "axis x, value 0",
                                    "axis y, value 0"};
  };
  auto release = [](const char* b)
  { return std::vector<std::string>{std::string("button ") + b + ", down 0"}; };
  std::vector<const char*> clicks = {"left", "right", "middle", "wheel-up", "wheel-down"};
  clicks.insert(clicks.end(), 3, "wheel-up");    // 3 notches
  clicks.insert(clicks.end(), 10, "wheel-down"); // 25, bounded
  clicks.push_back("wheel-down");                // 1, flipped
  clicks.push_back("wheel-down");                // -1 with a horizontal part
  clicks.push_back("side");
  clicks.push_back("extra");
  std::vector<std::string> expected;
  for (const char* b : clicks)
  {
    std::vector<std::string> p = press(b);
    std::vector<std::string> r = release(b);
    expected.insert(expected.end(), p.begin(), p.end());
    expected.insert(expected.end(), r.begin(), r.end());
  }
  expected.push_back(keyTrace("d", true));
  EXPECT_EQ(guestEvents(expected.size()), expected);
  // Leave no key held in the guest.
  push({keyEvent(SDL_SCANCODE_D, false)});
  guestEvents(expected.size() + 1);
}

// The media keys reach the guest as the keys they are (their E0 forms).
TEST_F(EventThreadTest, MediaKeys)
{
  const KeySample media[] = {
      {SDL_SCANCODE_MUTE, "audiomute"},        {SDL_SCANCODE_AUDIOMUTE, "audiomute"},
      {SDL_SCANCODE_VOLUMEDOWN, "volumedown"}, {SDL_SCANCODE_VOLUMEUP, "volumeup"},
      {SDL_SCANCODE_AUDIOPLAY, "audioplay"},   {SDL_SCANCODE_AUDIOSTOP, "audiostop"},
      {SDL_SCANCODE_AUDIONEXT, "audionext"},   {SDL_SCANCODE_AUDIOPREV, "audioprev"},
  };
  std::vector<std::string> expected;
  LogCapture cap;
  for (const KeySample& k : media)
  {
    push({keyEvent(k.scancode, true), keyEvent(k.scancode, false)});
    expected.push_back(keyTrace(k.qcode, true));
    expected.push_back(keyTrace(k.qcode, false));
  }
  EXPECT_EQ(keysOnly(guestEvents(expected.size())), expected);
  EXPECT_EQ(withoutStartLine(cap.chain()), std::vector<std::string>{});
}

// Ctrl+Alt+G, F and S are the viewer's: the capture flips, fullscreen is
// asked for, the stats overlay toggles, and of the chord the guest sees
// only Ctrl and Alt, pressed and released as usual. An auto-repeat of a
// hotkey does nothing more; G without both modifiers is a plain key.
TEST_F(EventThreadTest, HotkeysStayLocal)
{
  ASSERT_TRUE(renderUntil([] { return SDL_GetRelativeMouseMode() == SDL_TRUE; }));
  fullscreenToggles_ = 0;
  const bool statsBefore = overlayStatsShown();
  push({keyEvent(SDL_SCANCODE_LCTRL, true), keyEvent(SDL_SCANCODE_RALT, true),
        keyEvent(SDL_SCANCODE_G, true), keyEvent(SDL_SCANCODE_G, true, true),
        keyEvent(SDL_SCANCODE_G, false), keyEvent(SDL_SCANCODE_F, true),
        keyEvent(SDL_SCANCODE_F, true, true), keyEvent(SDL_SCANCODE_F, false),
        keyEvent(SDL_SCANCODE_S, true), keyEvent(SDL_SCANCODE_S, false),
        keyEvent(SDL_SCANCODE_RALT, false), keyEvent(SDL_SCANCODE_G, true),
        keyEvent(SDL_SCANCODE_G, false), keyEvent(SDL_SCANCODE_LCTRL, false)});
  EXPECT_EQ(keysOnly(guestEvents(6)),
            (std::vector<std::string>{keyTrace("ctrl", true), keyTrace("alt_r", true),
                                      keyTrace("alt_r", false), keyTrace("g", true),
                                      keyTrace("g", false), keyTrace("ctrl", false)}));
  EXPECT_TRUE(renderUntil([] { return SDL_GetRelativeMouseMode() == SDL_FALSE; }));
  EXPECT_TRUE(renderUntil([] { return fullscreenToggles_ == 1; }));
  EXPECT_NE(overlayStatsShown(), statsBefore);
  overlayShowStats(false);

  // And G again captures.
  push({keyEvent(SDL_SCANCODE_LALT, true), keyEvent(SDL_SCANCODE_RCTRL, true),
        keyEvent(SDL_SCANCODE_G, true), keyEvent(SDL_SCANCODE_G, false),
        keyEvent(SDL_SCANCODE_RCTRL, false), keyEvent(SDL_SCANCODE_LALT, false)});
  EXPECT_EQ(keysOnly(guestEvents(10)).size(), 10u);
  EXPECT_TRUE(renderUntil([] { return SDL_GetRelativeMouseMode() == SDL_TRUE; }));
  EXPECT_EQ(fullscreenToggles_, 1);
}

// Another release key: it flips the capture and stays local, and Scroll
// Lock is then a key like any other.
TEST_F(EventThreadTest, AnotherReleaseKey)
{
  stopEventThread(thread_);
  state.releaseKey = SDL_SCANCODE_PAUSE;
  thread_ = startEventThread();
  ASSERT_TRUE(renderUntil([] { return SDL_GetRelativeMouseMode() == SDL_TRUE; }));
  push({keyEvent(SDL_SCANCODE_PAUSE, true), keyEvent(SDL_SCANCODE_PAUSE, false),
        keyEvent(SDL_SCANCODE_SCROLLLOCK, true), keyEvent(SDL_SCANCODE_SCROLLLOCK, false)});
  EXPECT_EQ(keysOnly(guestEvents(2)), (std::vector<std::string>{keyTrace("scroll_lock", true),
                                                                keyTrace("scroll_lock", false)}));
  EXPECT_TRUE(renderUntil([] { return SDL_GetRelativeMouseMode() == SDL_FALSE; }));
  push({keyEvent(SDL_SCANCODE_PAUSE, true)});
  EXPECT_TRUE(renderUntil([] { return SDL_GetRelativeMouseMode() == SDL_TRUE; }));
  state.releaseKey = SDL_SCANCODE_SCROLLLOCK;
}

// A quit request with keys behind it in the same batch: the keys still go
// out, then the thread ends.
TEST_F(EventThreadTest, KeysBehindQuitInTheSameBatchAreSent)
{
  SDL_Event batch[5];
  batch[0] = {};
  batch[0].type = SDL_QUIT;
  batch[1] = keyEvent(SDL_SCANCODE_E, true);
  batch[2] = keyEvent(SDL_SCANCODE_E, false);
  batch[3] = keyEvent(SDL_SCANCODE_INSERT, true);
  batch[4] = keyEvent(SDL_SCANCODE_INSERT, false);
  // Added under one lock of the queue, so the thread finds all five in one
  // batch.
  ASSERT_EQ(SDL_PeepEvents(batch, 5, SDL_ADDEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 5);
  // The thread sleeps until a pump finds them queued.
  ASSERT_TRUE(renderUntil([] { return state.inputDone.load(); }));
  SDL_WaitThread(thread_, nullptr);
  thread_ = nullptr;
  EXPECT_FALSE(state.running.load());
  EXPECT_EQ(guestEvents(4),
            (std::vector<std::string>{keyTrace("e", true), keyTrace("e", false),
                                      keyTrace("insert", true), keyTrace("insert", false)}));
}

// SDL turns relative mode back on by warping the pointer to the window's
// centre and reports the first motion after that with no relative movement
// (xrel = yrel = 0) at the pointer's real position; the movement from the
// centre still reaches the guest, once: a later motion without movement is
// not measured from a stale centre.
TEST_F(EventThreadTest, FirstMotionAfterRelativeModeReturnsIsNotLost)
{
  ASSERT_TRUE(renderUntil([] { return state.cursor != nullptr; }));
  // SDL warps only a window that has the keyboard focus.
  SDL_SetWindowInputFocus(state.window);
  ASSERT_TRUE(renderUntil([] { return SDL_GetKeyboardFocus() == state.window; }));
  push({keyEvent(SDL_SCANCODE_SCROLLLOCK, true)});
  ASSERT_TRUE(renderUntil([] { return SDL_GetRelativeMouseMode() == SDL_FALSE; }));
  push({keyEvent(SDL_SCANCODE_SCROLLLOCK, true)});
  ASSERT_TRUE(renderUntil([] { return SDL_GetRelativeMouseMode() == SDL_TRUE; }));

  // The window is 320 x 240: the centre is (160, 120).
  push({motionEvent(167, 117, 0, 0), motionEvent(172, 122, 5, 5), motionEvent(172, 122, 0, 0)});
  EXPECT_EQ(guestEvents(6),
            (std::vector<std::string>{"axis x, value 7", "axis y, value -3", "axis x, value 5",
                                      "axis y, value 5", "axis x, value 0", "axis y, value 0"}));
}

// After a stop the thread sends only a bounded tail of what is queued and
// says how much it dropped, so a flood of input cannot hold up the stop.
TEST_F(EventThreadTest, AStopSendsABoundedTailThenEnds)
{
  constexpr int QUEUED = 3000;
  std::vector<SDL_Event> batch(1);
  batch[0].type = SDL_QUIT;
  for (int i = 0; i < QUEUED / 2; ++i)
  {
    batch.push_back(keyEvent(SDL_SCANCODE_F, true));
    batch.push_back(keyEvent(SDL_SCANCODE_F, false));
  }
  LogCapture cap;
  ASSERT_EQ(SDL_PeepEvents(batch.data(), static_cast<int>(batch.size()), SDL_ADDEVENT,
                           SDL_FIRSTEVENT, SDL_LASTEVENT),
            static_cast<int>(batch.size()));
  ASSERT_TRUE(renderUntil([] { return state.inputDone.load(); }));
  SDL_WaitThread(thread_, nullptr);
  thread_ = nullptr;

  const std::vector<std::string> chain = withoutStartLine(cap.chain());
  ASSERT_EQ(chain.size(), 1u);
  int dropped = -1;
  ASSERT_EQ(
      sscanf(chain[0].c_str(), "W handleBatch: stopped with %d input events not sent", &dropped), 1)
      << chain[0];
  const int sent = QUEUED - dropped;
  EXPECT_GE(sent, 2);
  EXPECT_LE(sent, 512);
  // A marker behind everything the thread sent: once the guest has it, the
  // tail before it is complete. It went out in order, and nothing more.
  if (sent % 2 == 1)
  {
    spice_key_up(0x21); // leave no key held in the guest
  }
  spice_key_down(0x22);
  spice_key_up(0x22);
  std::vector<std::string> got;
  renderUntil(
      [&]
      {
        got = keysOnly(guestEvents(0));
        return !got.empty() && got.back() == keyTrace("g", false);
      });
  const size_t tail = static_cast<size_t>(sent + sent % 2);
  ASSERT_EQ(got.size(), tail + 2);
  for (size_t i = 0; i < tail; ++i)
  {
    EXPECT_EQ(got[i], keyTrace("f", i % 2 == 0)) << i;
  }
}

} // namespace

// Pointer positions in the client mouse mode land in the frame's pixels
// when the window shows the frame scaled. QEMU drops position messages
// without an agent in the guest, so the inputs channel here is a socket
// whose far end the test reads.
class ClientModeMappingTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    stateReset();
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    state.window = SDL_CreateWindow("ZORBIN Test", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                    320, 240, SDL_WINDOW_BORDERLESS);
    ASSERT_NE(state.window, nullptr) << SDL_GetError();
    SDL_SetEventFilter(onlyPushedInput, nullptr);
    int inputs[2];
    int main[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, inputs), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, main), 0);
    spice.scInputs.socket = inputs[0];
    spice.scInputs.connected = true;
    spice.scMain.socket = main[0];
    spice.scMain.connected = true;
    // Linked by hand: the session is live, as a link would leave it.
    spice.live.store(true);
    inputsFar_ = inputs[1];
    mainFar_ = main[1];
    thread_ = startEventThread();
    ASSERT_NE(thread_, nullptr);
  }

  void TearDown() override
  {
    stopEventThread(thread_);
    spice_disconnect();
    viewSet(0, 0, 0, 0);
    close(inputsFar_);
    close(mainFar_);
    pumpFreeCursor();
    SDL_DestroyWindow(state.window);
    state.window = nullptr;
    SDL_Quit();
  }

  struct Message
  {
    uint16_t type;
    std::vector<uint8_t> body;
  };

  // The next `count` messages on the inputs channel, pumping meanwhile.
  std::vector<Message> inputsMessages(size_t count)
  {
    std::vector<Message> out;
    for (int i = 0; i < 10000 && out.size() < count; ++i)
    {
      pumpInputEvents();
      pollfd p = {inputsFar_, POLLIN, 0};
      while (poll(&p, 1, 0) > 0)
      {
        uint8_t chunk[4096];
        const ssize_t n = read(inputsFar_, chunk, sizeof(chunk));
        if (n <= 0)
        {
          break;
        }
        pending_.insert(pending_.end(), chunk, chunk + n);
      }
      while (pending_.size() >= sizeof(SpiceDataHeader))
      {
        SpiceDataHeader h;
        memcpy(&h, pending_.data(), sizeof(h));
        if (pending_.size() < sizeof(h) + h.size)
        {
          break;
        }
        out.push_back({h.type, std::vector<uint8_t>(pending_.begin() + sizeof(h),
                                                    pending_.begin() + sizeof(h) + h.size)});
        pending_.erase(pending_.begin(), pending_.begin() + sizeof(h) + h.size);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }

  int inputsFar_ = -1;
  // Waits until the switch to the client mouse mode is done on both
  // threads: both mode requests (the start's and Scroll Lock's) are on the
  // main channel, and the pump has turned relative mode off. SDL drops the
  // motion events still queued when relative mode changes, so events pushed
  // before that could be lost.
  bool awaitClientMode()
  {
    const size_t requests = 2 * (sizeof(SpiceDataHeader) + sizeof(SpiceMsgcMainMouseModeRequest));
    size_t seen = 0;
    for (int i = 0; i < 10000; ++i)
    {
      pumpInputEvents();
      uint8_t chunk[256];
      pollfd p = {mainFar_, POLLIN, 0};
      while (poll(&p, 1, 0) > 0)
      {
        const ssize_t n = read(mainFar_, chunk, sizeof(chunk));
        if (n <= 0)
        {
          break;
        }
        seen += static_cast<size_t>(n);
      }
      if (seen >= requests && state.mouseRequest.load() == 0 && !SDL_GetRelativeMouseMode())
      {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  int mainFar_ = -1;
  SDL_Thread* thread_ = nullptr;
  std::vector<uint8_t> pending_;
};

TEST_F(ClientModeMappingTest, PositionsAndMotionAreInFramePixels)
{
  struct Case
  {
    const char* what;
    int windowW, windowH;
    uint32_t frameW, frameH;
    int clickX, clickY;    // in the window
    uint32_t wantX, wantY; // at the guest
    int moveX;             // then a motion this far to the right, in the window
    int32_t wantMoveX;     // reaches the guest as this
  };
  const Case cases[] = {
      {"letterboxed: the window's centre", 1280, 600, 640, 480, 640, 300, 320, 240, 10, 8},
      {"letterboxed: over the left bar", 1280, 600, 640, 480, 100, 300, 0, 240, 50, 0},
      {"the window has the frame's size", 640, 480, 640, 480, 10, 20, 10, 20, 3, 3},
  };

  // Into the client mouse mode.
  SDL_Event scroll = keyEvent(SDL_SCANCODE_SCROLLLOCK, true);
  ASSERT_EQ(SDL_PushEvent(&scroll), 1);
  ASSERT_TRUE(awaitClientMode());
  ASSERT_EQ(inputsMessages(0).size(), 0u);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    viewSet(c.windowW, c.windowH, c.frameW, c.frameH);
    std::vector<SDL_Event> events = {
        buttonEvent(SDL_BUTTON_LEFT, true, c.clickX, c.clickY),
        buttonEvent(SDL_BUTTON_LEFT, false, c.clickX, c.clickY),
        motionEvent(c.clickX, c.clickY, 0, 0),
        motionEvent(c.clickX + c.moveX, c.clickY, 0, 0),
    };
    for (SDL_Event& e : events)
    {
      ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
    const std::vector<Message> got = inputsMessages(6);
    ASSERT_EQ(got.size(), 6u);
    for (int i : {0, 2})
    {
      ASSERT_EQ(got[i].type, SPICE_MSGC_INPUTS_MOUSE_POSITION);
      SpiceMsgcMousePosition p;
      ASSERT_EQ(got[i].body.size(), sizeof(p));
      memcpy(&p, got[i].body.data(), sizeof(p));
      EXPECT_EQ(p.x, c.wantX);
      EXPECT_EQ(p.y, c.wantY);
    }
    ASSERT_EQ(got[5].type, SPICE_MSGC_INPUTS_MOUSE_MOTION);
    SpiceMsgcMouseMotion m;
    ASSERT_EQ(got[5].body.size(), sizeof(m));
    memcpy(&m, got[5].body.data(), sizeof(m));
    EXPECT_EQ(m.x, c.wantMoveX);
    EXPECT_EQ(m.y, 0);
  }
}

// The server's mouse modes told through the main channel's reader, as the
// pump thread reads them: the offer of the client mode (an absolute pointer
// in the guest) frees the pointer and asks for that mode; in it, motion goes
// out as positions in the frame's pixels; the offer withdrawn captures the
// pointer again in the server mode; offered again, it is free again. With
// --capture the offer changes nothing.
class ServerModesTest : public ClientModeMappingTest
{
protected:
  void SetUp() override
  {
    // As SPICE_MSG_MAIN_INIT leaves it before the event thread starts: the
    // client mode offered, the server still in its own.
    spice.mouse.modes.store(3u << 16 | 1u);
    spice.scMain.initDone = true;
    ClientModeMappingTest::SetUp();
  }
  void TearDown() override
  {
    ClientModeMappingTest::TearDown();
    spice.mouse.modes.store(0);
    spice.scMain.initDone = false;
  }

  // Feeds SPICE_MSG_MAIN_MOUSE_MODE to the main channel's reader.
  void serverSays(uint16_t supported, uint16_t current)
  {
    const MouseModeMessage buf = mouseModeMessage(supported, current);
    ASSERT_EQ(write(mainFar_, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
    ASSERT_TRUE(spice_on_main_channel_read());
  }

  // The mode requests on the main channel since the last call, once there
  // are `count` or `tries` milliseconds have passed, pumping meanwhile.
  std::vector<uint16_t> modeRequests(size_t count, int tries = 10000)
  {
    std::vector<uint16_t> out;
    const size_t each = sizeof(SpiceDataHeader) + sizeof(SpiceMsgcMainMouseModeRequest);
    for (int i = 0; i < tries && out.size() < count; ++i)
    {
      pumpInputEvents();
      pollfd p = {mainFar_, POLLIN, 0};
      while (poll(&p, 1, 0) > 0)
      {
        uint8_t chunk[256];
        const ssize_t n = read(mainFar_, chunk, sizeof(chunk));
        if (n <= 0)
        {
          break;
        }
        mainPending_.insert(mainPending_.end(), chunk, chunk + n);
      }
      while (mainPending_.size() >= each)
      {
        SpiceMsgcMainMouseModeRequest r;
        memcpy(&r, mainPending_.data() + sizeof(SpiceDataHeader), sizeof(r));
        out.push_back(r.mouse_mode);
        mainPending_.erase(mainPending_.begin(), mainPending_.begin() + each);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }

  bool pumpUntil(const std::function<bool()>& done)
  {
    for (int i = 0; i < 10000 && !done(); ++i)
    {
      pumpInputEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  std::vector<uint8_t> mainPending_;
};

TEST_F(ServerModesTest, TheAbsolutePointerFollowsTheServersOffer)
{
  EXPECT_EQ(modeRequests(1), std::vector<uint16_t>{SPICE_MOUSE_MODE_CLIENT});
  EXPECT_TRUE(pumpUntil([] { return state.cursor != nullptr; }));
  EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);

  serverSays(3, SPICE_MOUSE_MODE_CLIENT);
  // 1280 x 600 showing 640 x 480: the picture is 800 wide, from x = 240.
  viewSet(1280, 600, 640, 480);
  struct Place
  {
    int x, y;              // in the window
    uint32_t wantX, wantY; // in the frame
  };
  const Place places[] = {
      {640, 300, 320, 240},                      // the centre
      {240, 0, 0, 0},                            // the picture's corners
      {1039, 599, 639, 479}, {100, 300, 0, 240}, // over the left bar: the picture's edge
      {1279, 0, 639, 0},                         // over the right bar
      {-20, 700, 0, 479},                        // outside the window
  };
  for (const Place& p : places)
  {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    SDL_Event e = motionEvent(p.x, p.y, 0, 0);
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    const std::vector<Message> got = inputsMessages(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].type, SPICE_MSGC_INPUTS_MOUSE_POSITION);
    SpiceMsgcMousePosition m;
    ASSERT_EQ(got[0].body.size(), sizeof(m));
    memcpy(&m, got[0].body.data(), sizeof(m));
    EXPECT_EQ(m.x, p.wantX);
    EXPECT_EQ(m.y, p.wantY);
    EXPECT_EQ(m.display_id, 0);
  }

  // The tablet goes: captured, the server mode asked for, relative motion.
  serverSays(1, SPICE_MOUSE_MODE_SERVER);
  EXPECT_EQ(modeRequests(1), std::vector<uint16_t>{SPICE_MOUSE_MODE_SERVER});
  EXPECT_TRUE(pumpUntil([] { return SDL_GetRelativeMouseMode() == SDL_TRUE; }));
  SDL_Event rel = motionEvent(10, 10, 4, -3);
  ASSERT_EQ(SDL_PushEvent(&rel), 1);
  const std::vector<Message> got = inputsMessages(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].type, SPICE_MSGC_INPUTS_MOUSE_MOTION);
  SpiceMsgcMouseMotion m;
  memcpy(&m, got[0].body.data(), sizeof(m));
  EXPECT_EQ(m.x, 4);
  EXPECT_EQ(m.y, -3);

  // It comes back (the guest rebooted): free again.
  serverSays(3, SPICE_MOUSE_MODE_SERVER);
  EXPECT_EQ(modeRequests(1), std::vector<uint16_t>{SPICE_MOUSE_MODE_CLIENT});
  EXPECT_TRUE(pumpUntil([] { return SDL_GetRelativeMouseMode() == SDL_FALSE; }));
}

TEST_F(ServerModesTest, CaptureKeepsTheServerModeWhateverIsOffered)
{
  // The thread the fixture started has already taken the offer.
  EXPECT_EQ(modeRequests(1), std::vector<uint16_t>{SPICE_MOUSE_MODE_CLIENT});
  stopEventThread(thread_);
  state.capture = true;
  thread_ = startEventThread();
  EXPECT_EQ(modeRequests(1), std::vector<uint16_t>{SPICE_MOUSE_MODE_SERVER});
  EXPECT_TRUE(pumpUntil([] { return SDL_GetRelativeMouseMode() == SDL_TRUE; }));
  serverSays(1, SPICE_MOUSE_MODE_SERVER);
  serverSays(3, SPICE_MOUSE_MODE_SERVER);
  EXPECT_EQ(modeRequests(1, 200), std::vector<uint16_t>{});
  EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
  // The release key still frees it, and asks for the client mode.
  SDL_Event scroll = keyEvent(SDL_SCANCODE_SCROLLLOCK, true);
  ASSERT_EQ(SDL_PushEvent(&scroll), 1);
  EXPECT_EQ(modeRequests(1), std::vector<uint16_t>{SPICE_MOUSE_MODE_CLIENT});
  state.capture = false;
}

// The render loop's set-up may never succeed: a thread still waiting for
// video ends when the run flag is cleared, without asking for anything.
TEST(EventThreadStart, EndsWhileWaitingForVideo)
{
  stateReset();
  state.running.store(true);
  SDL_Thread* t = SDL_CreateThread(eventThread, "eventThread", nullptr);
  ASSERT_NE(t, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(state.mouseRequest.load(), 0u);
  EXPECT_FALSE(state.inputDone.load());
  stopEventThread(t);
  EXPECT_TRUE(state.inputDone.load());
  EXPECT_EQ(state.mouseRequest.load(), 0u);
  EXPECT_EQ(state.cursor, nullptr);
}

// Started after a start-up that failed or was stopped (the run flag clear,
// the session closed or closing), the thread sends nothing and so logs
// nothing: no mouse-mode request goes to a channel that is not there.
TEST(EventThreadStart, AfterAFailedStartSendsNothing)
{
  stateReset();
  spice_disconnect();
  LogCapture cap;
  SDL_Thread* t = SDL_CreateThread(eventThread, "eventThread", nullptr);
  ASSERT_NE(t, nullptr);
  SDL_WaitThread(t, nullptr);
  EXPECT_TRUE(state.inputDone.load());
  EXPECT_EQ(cap.chain(), std::vector<std::string>{});
}

// An exit while the thread waits for the render loop (Xlib's exit on a lost
// X connection comes on whatever thread made the X call) runs the static
// destructors under it: none of them may wait for the waiting thread.
TEST(EventThreadStart, AnExitWhileItWaitsEndsTheProcess)
{
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    stateReset();
    state.running.store(true);
    SDL_CreateThread(eventThread, "eventThread", nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    exit(3);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 500 && done == 0; ++i)
  {
    done = waitpid(child, &status, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0)
  {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_NE(done, 0) << "the exit waited for ever";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}
