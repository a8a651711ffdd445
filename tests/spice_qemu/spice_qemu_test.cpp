// The SPICE client against QEMU's own SPICE server: the client links both
// channels through a recording relay, a pump thread answers the server while
// the test thread sends input, and QEMU's trace tells what reached the
// emulated keyboard and mouse.

#include "kb.h"
#include "log_capture.h"
#include "qemu_peer.h"
#include "spice/spice.h"
#include "spice_tap.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Session
{
  std::string skip; // why the suite cannot run; empty when it can
  std::string failure;
  QemuPeer qemu;
  SpiceTap tap;
  std::unique_ptr<LogCapture> log;
  bool connected = false;
  bool ready = false;
  int readySteps = 0;
  uint32_t sessionID = 0;
  std::chrono::steady_clock::time_point readyAt;
  double resetSeenMs = 0; // since QEMU's launch
  std::thread pump;
  std::atomic<bool> pumping{false};
  std::atomic<bool> pumpFailed{false};
  std::atomic<bool> pumpDone{false};
};

Session* session = nullptr;

void pumpLoop()
{
  while (session->pumping.load())
  {
    if (!spice_process())
    {
      session->pumpFailed = true;
      break;
    }
  }
  session->pumpDone = true;
}

std::vector<TapMessage> messagesOf(int connection, bool fromServer, uint16_t type)
{
  std::vector<TapMessage> out;
  for (const TapMessage& m : session->tap.messages())
  {
    if (m.connection == connection && m.fromServer == fromServer && m.type == type)
    {
      out.push_back(m);
    }
  }
  return out;
}

template <typename Pred>
bool waitUntil(Pred pred, milliseconds timeout)
{
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred())
  {
    if (std::chrono::steady_clock::now() >= end)
    {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Where the next whole trace line will start.
size_t traceEnd()
{
  std::string text = session->qemu.trace();
  size_t nl = text.rfind('\n');
  return nl == std::string::npos ? 0 : nl + 1;
}

// The trace lines of `point` from `offset` on, each cut to what follows
// `marker` ("a, down 1" after "key qcode ").
std::vector<std::string> events(const std::string& point, const std::string& marker, size_t offset)
{
  std::vector<std::string> out;
  for (const std::string& line : session->qemu.traceLines(point, offset))
  {
    size_t at = line.find(marker);
    out.push_back(at == std::string::npos ? "unparsed: " + line : line.substr(at + marker.size()));
  }
  return out;
}

std::string hexBytes(const std::vector<uint8_t>& bytes, size_t n)
{
  std::string out;
  char b[4];
  for (size_t i = 0; i < n && i < bytes.size(); ++i)
  {
    snprintf(b, sizeof(b), "%02x", bytes[i]);
    out += b;
  }
  return out;
}

// What the real server did, for whoever reads the test's output.
void describeServer()
{
  static const std::map<int, std::map<int, const char*>> names = {
      {SPICE_CHANNEL_MAIN,
       {{SPICE_MSG_PING, "PING"},
        {SPICE_MSG_NOTIFY, "NOTIFY"},
        {SPICE_MSG_SET_ACK, "SET_ACK"},
        {SPICE_MSG_MAIN_INIT, "MAIN_INIT"}}},
      {SPICE_CHANNEL_INPUTS,
       {{SPICE_MSG_PING, "PING"},
        {SPICE_MSG_SET_ACK, "SET_ACK"},
        {SPICE_MSG_INPUTS_INIT, "INPUTS_INIT"},
        {SPICE_MSG_INPUTS_KEY_MODIFIERS, "KEY_MODIFIERS"},
        {SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, "MOUSE_MOTION_ACK"}}},
  };
  printf("QEMU accepted after %.1f ms; keyboard reset seen at %.1f ms\n", session->qemu.acceptMs(),
         session->resetSeenMs);
  std::vector<TapLink> links = session->tap.links();
  for (const TapLink& l : links)
  {
    printf("server link %d (channel type %u) at %.1f ms: header size %u, minor %u, error %u, "
           "key %d bytes, result %lld\n",
           l.connection, l.channelType, l.acceptedMs, l.serverSize, l.serverMinor, l.linkError,
           l.keyBytes, static_cast<long long>(l.linkResult));
  }
  for (const TapMessage& m : session->tap.messages())
  {
    if (!m.fromServer)
    {
      continue;
    }
    int type = m.connection < static_cast<int>(links.size()) ? links[m.connection].channelType : 0;
    const char* name = "?";
    auto channel = names.find(type);
    if (channel != names.end() && channel->second.count(m.type) != 0)
    {
      name = channel->second.at(m.type);
    }
    printf("server %s %8.1f ms  type %3u %-16s size %7u  %s\n",
           type == SPICE_CHANNEL_MAIN ? "main  " : "inputs", m.atMs, m.type, name, m.size,
           hexBytes(m.head, 32).c_str());
  }
}

class SpiceAgainstQemu : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    session = new Session;
    std::string binary = qemuBinary();
    if (binary.empty())
    {
      session->skip = "qemu-system-x86_64 is not installed; the SPICE client is not tried "
                      "against a real SPICE server (scripts/setup.sh installs it)";
      return;
    }
    std::string error;
    if (!session->qemu.start(binary, &error))
    {
      session->failure = "QEMU did not start: " + error;
      return;
    }
    if (!session->tap.start(session->qemu.port(), &error))
    {
      session->failure = "relay did not start: " + error;
      return;
    }
    // Only to learn when the firmware resets the keyboard; the keys test
    // waits for it again.
    if (session->qemu.waitForLine({"ps2_write_keyboard ", " val 244"}, seconds(10)))
    {
      session->resetSeenMs = session->qemu.sinceLaunchMs();
    }
    session->log = std::make_unique<LogCapture>();

    // The application's start-up: link, then pump until both channels stand.
    session->connected = spice_connect("127.0.0.1", session->tap.port(), "");
    while (session->connected && !spice_ready() && session->readySteps < 10)
    {
      ++session->readySteps;
      if (!spice_process())
      {
        break;
      }
    }
    session->ready = spice_ready();
    session->sessionID = spice.sessionID;
    session->readyAt = std::chrono::steady_clock::now();
    if (session->ready)
    {
      session->pumping = true;
      session->pump = std::thread(pumpLoop);
    }
  }

  static void TearDownTestSuite()
  {
    session->pumping = false;
    if (session->pump.joinable())
    {
      // A client that lost the framing can sit in a read the server never
      // completes; closing the relay ends that read instead of hanging here.
      if (!waitUntil([] { return session->pumpDone.load(); }, seconds(3)))
      {
        session->tap.stop();
      }
      session->pump.join();
    }
    spice_disconnect();
    session->tap.stop();
    if (session->skip.empty() && getenv("ZORBIN_TEST_QUIET") == nullptr)
    {
      describeServer();
    }
    session->qemu.stop();
    session->log.reset();
    delete session;
    session = nullptr;
  }

  void SetUp() override
  {
    if (!session->skip.empty())
    {
      GTEST_SKIP() << session->skip;
    }
    ASSERT_EQ(session->failure, "");
  }

  // Every later test needs the live session.
  static void requireSession()
  {
    ASSERT_TRUE(session->ready) << "the session never came up";
    ASSERT_FALSE(session->pumpFailed.load()) << "spice_process ended the session";
  }
};

TEST_F(SpiceAgainstQemu, LinksMainThenInputsWithTheSessionId)
{
  ASSERT_TRUE(session->connected);
  EXPECT_TRUE(session->ready);
  // MAIN_INIT is the server's first message, and handling it links inputs.
  EXPECT_EQ(session->readySteps, 1);
  EXPECT_NE(session->sessionID, 0u);

  std::vector<TapLink> links = session->tap.links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].channelType, SPICE_CHANNEL_MAIN);
  EXPECT_EQ(links[0].connectionId, 0u);
  EXPECT_EQ(links[1].channelType, SPICE_CHANNEL_INPUTS);
  EXPECT_EQ(links[1].connectionId, session->sessionID);
  for (const TapLink& l : links)
  {
    SCOPED_TRACE(l.connection);
    EXPECT_EQ(l.commonCaps, 0u);
    EXPECT_EQ(l.channelCaps, 0u);
    EXPECT_EQ(l.linkError, 0u);
    ASSERT_GT(l.keyBytes, 0);
    EXPECT_EQ(l.passwordBytes, static_cast<uint32_t>(l.keyBytes));
    EXPECT_EQ(l.linkResult, 0);
  }

  std::vector<TapMessage> inits = messagesOf(0, true, SPICE_MSG_MAIN_INIT);
  ASSERT_EQ(inits.size(), 1u);
  ASSERT_EQ(inits[0].size, 32u);
  uint32_t sessionId;
  uint32_t currentMode;
  memcpy(&sessionId, inits[0].head.data(), 4);
  memcpy(&currentMode, inits[0].head.data() + 12, 4);
  EXPECT_EQ(sessionId, session->sessionID);

  // The server starts in server mode, so the client asks for client mode on
  // main, as its first message there.
  ASSERT_EQ(currentMode, static_cast<uint32_t>(SPICE_MOUSE_MODE_SERVER));
  std::vector<TapMessage> requests = messagesOf(0, false, SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].serial, 0u);
  EXPECT_EQ(hexBytes(requests[0].head, 2), "0200");
}

TEST_F(SpiceAgainstQemu, AnswersEveryPingAndStaysUp)
{
  ASSERT_NO_FATAL_FAILURE(requireSession());
  // Several seconds of pumping: long enough for the server's later pings.
  std::this_thread::sleep_until(session->readyAt + seconds(3));
  ASSERT_FALSE(session->pumpFailed.load());

  // The main channel is pinged from the start (its network test and its
  // latency checks); whether the inputs channel is pinged at all depends on
  // the server's build, so there every ping that does come is answered.
  EXPECT_FALSE(messagesOf(0, true, SPICE_MSG_PING).empty());
  for (int connection : {0, 1})
  {
    SCOPED_TRACE(connection);
    std::vector<TapMessage> pings = messagesOf(connection, true, SPICE_MSG_PING);
    ASSERT_TRUE(waitUntil(
        [&] { return messagesOf(connection, false, SPICE_MSGC_PONG).size() >= pings.size(); },
        seconds(2)));
    std::vector<TapMessage> pongs = messagesOf(connection, false, SPICE_MSGC_PONG);
    ASSERT_EQ(pongs.size(), pings.size());
    for (size_t i = 0; i < pings.size(); ++i)
    {
      SCOPED_TRACE(pings[i].size);
      ASSERT_GE(pings[i].size, 12u);
      // id and timestamp come back as they were, whatever the ping's length.
      EXPECT_EQ(pongs[i].size, 12u);
      EXPECT_EQ(hexBytes(pongs[i].head, 12), hexBytes(pings[i].head, 12));
    }
  }
}

struct KeyCase
{
  int usage;
  const char* qcodeDown; // as the trace names the key on press
  const char* qcodeUp;   // and on release
};

// What QEMU makes of each kind of entry of the table. LANG1 and LANG2 are
// make-only keys whose codes already carry the release bit, so QEMU reports
// both messages as releases; the keys QEMU has no name for arrive as
// "unmapped" and go no further.
constexpr KeyCase KEYS[] = {
    {0x04, "a, down 1", "a, down 0"},
    {0x10, "m, down 1", "m, down 0"},
    {0x1D, "z, down 1", "z, down 0"},
    {0x1E, "1, down 1", "1, down 0"},
    {0x27, "0, down 1", "0, down 0"},
    {0x28, "ret, down 1", "ret, down 0"},
    {0x2A, "backspace, down 1", "backspace, down 0"},
    {0x2C, "spc, down 1", "spc, down 0"},
    {0x31, "backslash, down 1", "backslash, down 0"},
    {0x32, "backslash, down 1", "backslash, down 0"},
    {0x35, "grave_accent, down 1", "grave_accent, down 0"},
    {0x39, "caps_lock, down 1", "caps_lock, down 0"},
    {0x3A, "f1, down 1", "f1, down 0"},
    {0x44, "f11, down 1", "f11, down 0"},
    {0x45, "f12, down 1", "f12, down 0"},
    {0x46, "print, down 1", "print, down 0"},
    {0x47, "scroll_lock, down 1", "scroll_lock, down 0"},
    {0x48, "pause, down 1", "pause, down 0"},
    {0x49, "insert, down 1", "insert, down 0"},
    {0x4A, "home, down 1", "home, down 0"},
    {0x4B, "pgup, down 1", "pgup, down 0"},
    {0x4C, "delete, down 1", "delete, down 0"},
    {0x4D, "end, down 1", "end, down 0"},
    {0x4E, "pgdn, down 1", "pgdn, down 0"},
    {0x4F, "right, down 1", "right, down 0"},
    {0x50, "left, down 1", "left, down 0"},
    {0x51, "down, down 1", "down, down 0"},
    {0x52, "up, down 1", "up, down 0"},
    {0x53, "num_lock, down 1", "num_lock, down 0"},
    {0x54, "kp_divide, down 1", "kp_divide, down 0"},
    {0x55, "kp_multiply, down 1", "kp_multiply, down 0"},
    {0x58, "kp_enter, down 1", "kp_enter, down 0"},
    {0x59, "kp_1, down 1", "kp_1, down 0"},
    {0x62, "kp_0, down 1", "kp_0, down 0"},
    {0x63, "kp_decimal, down 1", "kp_decimal, down 0"},
    {0x64, "less, down 1", "less, down 0"},
    {0x65, "compose, down 1", "compose, down 0"},
    {0x67, "kp_equals, down 1", "kp_equals, down 0"},
    {0x68, "unmapped, down 1", "unmapped, down 0"}, // F13
    {0x85, "kp_comma, down 1", "kp_comma, down 0"},
    {0x87, "ro, down 1", "ro, down 0"},
    {0x88, "katakanahiragana, down 1", "katakanahiragana, down 0"},
    {0x89, "yen, down 1", "yen, down 0"},
    {0x8A, "henkan, down 1", "henkan, down 0"},
    {0x8B, "muhenkan, down 1", "muhenkan, down 0"},
    {0x8C, "unmapped, down 1", "unmapped, down 0"}, // International 6
    {0x90, "lang1, down 0", "lang1, down 0"},
    {0x91, "lang2, down 0", "lang2, down 0"},
    {0x92, "unmapped, down 1", "unmapped, down 0"}, // LANG3
    {0x93, "hiragana, down 1", "hiragana, down 0"}, // LANG4
    {0xE0, "ctrl, down 1", "ctrl, down 0"},
    {0xE1, "shift, down 1", "shift, down 0"},
    {0xE2, "alt, down 1", "alt, down 0"},
    {0xE3, "meta_l, down 1", "meta_l, down 0"},
    {0xE4, "ctrl_r, down 1", "ctrl_r, down 0"},
    {0xE5, "shift_r, down 1", "shift_r, down 0"},
    {0xE6, "alt_r, down 1", "alt_r, down 0"},
    {0xE7, "meta_r, down 1", "meta_r, down 0"},
};

TEST_F(SpiceAgainstQemu, KeysArriveAsTheirQcodes)
{
  ASSERT_NO_FATAL_FAILURE(requireSession());
  // Keys sent before the firmware's keyboard reset may be lost.
  ASSERT_TRUE(session->qemu.waitForLine({"ps2_write_keyboard ", " val 244"}, seconds(10)));
  size_t offset = traceEnd();

  std::vector<std::string> expected;
  for (const KeyCase& k : KEYS)
  {
    SCOPED_TRACE(k.usage);
    uint32_t code = mapScancode(static_cast<SDL_Scancode>(k.usage));
    ASSERT_NE(code, 0u);
    EXPECT_TRUE(spice_key_down(code));
    EXPECT_TRUE(spice_key_up(code));
    expected.push_back(k.qcodeDown);
    expected.push_back(k.qcodeUp);
  }
  session->qemu.waitForCount("input_event_key_qcode", expected.size(), seconds(10), offset);
  EXPECT_EQ(events("input_event_key_qcode", "key qcode ", offset), expected);
  EXPECT_FALSE(session->pumpFailed.load());
}

TEST_F(SpiceAgainstQemu, ButtonsAndWheelArrive)
{
  ASSERT_NO_FATAL_FAILURE(requireSession());
  size_t offset = traceEnd();
  // The buttons overlap and the wheel turns while middle is held, so a wrong
  // mask in any message shows as some button going up or down out of turn.
  const std::pair<bool, uint32_t> clicks[] = {{true, 1},  {true, 3}, {false, 1}, {true, 2},
                                              {false, 3}, {true, 4}, {false, 4}, {false, 2},
                                              {true, 5},  {false, 5}};
  for (const auto& [press, button] : clicks)
  {
    EXPECT_TRUE(press ? spice_mouse_press(button) : spice_mouse_release(button));
  }
  const std::vector<std::string> expected = {
      "left, down 1",       "right, down 1",     "left, down 0",     "middle, down 1",
      "right, down 0",      "wheel-up, down 1",  "wheel-up, down 0", "middle, down 0",
      "wheel-down, down 1", "wheel-down, down 0"};
  session->qemu.waitForCount("input_event_btn", expected.size(), seconds(10), offset);
  EXPECT_EQ(events("input_event_btn", "button ", offset), expected);
  EXPECT_EQ(spice.mouse.buttonState, 0u);
  EXPECT_FALSE(session->pumpFailed.load());
}

TEST_F(SpiceAgainstQemu, MotionArrivesAndItsAcksAreTaken)
{
  ASSERT_NO_FATAL_FAILURE(requireSession());
  size_t offset = traceEnd();
  size_t acksBefore = messagesOf(1, true, SPICE_MSG_INPUTS_MOUSE_MOTION_ACK).size();
  const std::pair<int32_t, int32_t> moves[] = {{5, -3}, {-7, 11}, {120, -1}, {-64, 33},
                                               {1, 2},  {3, 4},   {-5, -6},  {7, 8}};
  std::vector<std::string> expected;
  for (const auto& [x, y] : moves)
  {
    EXPECT_TRUE(spice_mouse_motion(x, y));
    expected.push_back("x, value " + std::to_string(x));
    expected.push_back("y, value " + std::to_string(y));
  }
  session->qemu.waitForCount("input_event_rel", expected.size(), seconds(10), offset);
  EXPECT_EQ(events("input_event_rel", "axis ", offset), expected);

  // The server acknowledges motion in bunches; the pump takes the acks.
  EXPECT_TRUE(waitUntil(
      [&]
      { return messagesOf(1, true, SPICE_MSG_INPUTS_MOUSE_MOTION_ACK).size() >= acksBefore + 2; },
      seconds(5)));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(session->pumpFailed.load());
}

TEST_F(SpiceAgainstQemu, WireStaysFramedAndOnlyTheNoticeIsLogged)
{
  ASSERT_NO_FATAL_FAILURE(requireSession());
  // Serials run from 0 without a gap on each channel, across the pump
  // thread's replies and the test thread's input.
  for (int connection : {0, 1})
  {
    SCOPED_TRACE(connection);
    uint64_t next = 0;
    for (const TapMessage& m : session->tap.messages())
    {
      if (m.connection == connection && !m.fromServer)
      {
        EXPECT_EQ(m.serial, next);
        next = m.serial + 1;
      }
    }
    EXPECT_GT(next, 0u);
  }
  EXPECT_EQ(session->tap.faults(), std::vector<std::string>{});

  std::vector<TapMessage> notices = messagesOf(0, true, SPICE_MSG_NOTIFY);
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_GE(notices[0].head.size(), 24u);
  uint32_t length;
  memcpy(&length, notices[0].head.data() + 20, 4);
  ASSERT_GE(notices[0].head.size(), 24u + length);
  std::string text(reinterpret_cast<const char*>(notices[0].head.data()) + 24, length);
  EXPECT_EQ(session->log->chain(),
            std::vector<std::string>{"I spice_on_notify: notify message: " + text});
}
} // namespace
