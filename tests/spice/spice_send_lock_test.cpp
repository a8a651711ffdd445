// Two threads sending on the same channels, as in the running viewer: the
// pump thread answering the server's pings and acknowledging, the event
// thread sending input. Every message must reach the server whole, with
// each serial used once and in order. Run under ThreadSanitizer as well.

#include "fake_spice_server.h"
#include "session_fixture.h"
#include "spice/messages.h"
#include "spice/spice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// Body size of every message the client may send.
const std::map<uint16_t, size_t> BODY_SIZE = {
    {SPICE_MSGC_ACK_SYNC, sizeof(SpiceMsgcAckSync)},
    {SPICE_MSGC_ACK, 1},
    {SPICE_MSGC_PONG, sizeof(SpiceMsgcPong)},
    {SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST, sizeof(SpiceMsgcMainMouseModeRequest)},
    {SPICE_MSGC_INPUTS_KEY_DOWN, sizeof(SpiceMsgcKeyDown)},
    {SPICE_MSGC_INPUTS_KEY_UP, sizeof(SpiceMsgcKeyUp)},
    {SPICE_MSGC_INPUTS_MOUSE_MOTION, sizeof(SpiceMsgcMouseMotion)},
    {SPICE_MSGC_INPUTS_MOUSE_POSITION, sizeof(SpiceMsgcMousePosition)},
    {SPICE_MSGC_INPUTS_MOUSE_PRESS, sizeof(SpiceMsgcMousePress)},
    {SPICE_MSGC_INPUTS_MOUSE_RELEASE, sizeof(SpiceMsgcMouseRelease)},
};

// A message as the client frames it: a known type, its exact body size, and
// for pongs and key presses the content this test's traffic implies, which
// a body torn by another message would not have.
bool wellFormed(const FakeConn::Msg& m)
{
  auto size = BODY_SIZE.find(m.type);
  if (size == BODY_SIZE.end() || size->second != m.body.size() || m.subList != 0)
  {
    return false;
  }
  if (m.type == SPICE_MSGC_PONG)
  {
    // The pings carry id == timestamp.
    return std::equal(m.body.begin(), m.body.begin() + 4, m.body.begin() + 4);
  }
  if (m.type == SPICE_MSGC_INPUTS_KEY_DOWN)
  {
    return m.body == Bytes{0xE0, 0x52, 0, 0};
  }
  return true;
}

// Everything one channel received, read until the client closes it.
struct Received
{
  std::vector<FakeConn::Msg> msgs;
  std::atomic<int> pongs{0};
  std::atomic<bool> finished{false};
  bool malformed = false;
};

void readMessages(FakeConn& conn, Received* out)
{
  FakeConn::Msg m;
  while (conn.recvMsg(&m))
  {
    if (!wellFormed(m))
    {
      out->malformed = true;
      return;
    }
    out->msgs.push_back(m);
    if (m.type == SPICE_MSGC_PONG)
    {
      out->pongs.fetch_add(1);
    }
  }
}

void readAll(FakeConn& conn, Received* out)
{
  readMessages(conn, out);
  out->finished = true;
}

class SpiceSendLock : public SpiceSessionTest
{
};
} // namespace

TEST_F(SpiceSendLock, PumpAndEventThreadsNeverInterleave)
{
  constexpr int kPings = 400;  // per channel
  constexpr int kRounds = 500; // of the event thread's seven messages
  bringUp();
  // Windows on both channels, so the pump thread sends ACKs too.
  ASSERT_TRUE(s.main.sendMsg(SPICE_MSG_SET_ACK, SpiceMsgSetAck{.generation = 1, .window = 3}));
  ASSERT_TRUE(s.inputs.sendMsg(SPICE_MSG_SET_ACK, SpiceMsgSetAck{.generation = 2, .window = 3}));

  Received onMain, onInputs;
  std::thread mainReader(readAll, std::ref(s.main), &onMain);
  std::thread inputsReader(readAll, std::ref(s.inputs), &onInputs);

  std::atomic<bool> pumping{true};
  std::atomic<bool> pumpFailed{false};
  std::thread pump(
      [&]
      {
        while (pumping.load())
        {
          if (!spice_process())
          {
            pumpFailed = true;
            break;
          }
        }
        spice_disconnect();
      });

  std::thread pinger(
      [&]
      {
        for (int i = 0; i < kPings; ++i)
        {
          SpiceMsgPing ping = {.id = static_cast<uint32_t>(i),
                               .timestamp = static_cast<uint64_t>(i)};
          s.main.sendMsg(SPICE_MSG_PING, ping);
          s.inputs.sendMsg(SPICE_MSG_PING, ping);
        }
      });

  std::thread events(
      [&]
      {
        for (int i = 0; i < kRounds; ++i)
        {
          spice_key_down(0xE052);
          spice_key_up(0xE052);
          spice_mouse_motion(i, -i);
          spice_mouse_position(i, i);
          spice_mouse_press(1);
          spice_mouse_release(1);
          spice_mouse_mode(false);
        }
      });

  events.join();
  pinger.join();
  // Every ping answered before the pump stops.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((onMain.pongs.load() < kPings || onInputs.pongs.load() < kPings) && !pumpFailed.load() &&
         !onMain.finished.load() && !onInputs.finished.load() &&
         std::chrono::steady_clock::now() < deadline)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pumping = false;
  pump.join();
  mainReader.join();
  inputsReader.join();

  EXPECT_FALSE(pumpFailed.load());
  EXPECT_FALSE(onMain.malformed);
  EXPECT_FALSE(onInputs.malformed);
  for (Received* r : {&onMain, &onInputs})
  {
    std::map<uint16_t, int> count;
    for (size_t i = 0; i < r->msgs.size(); ++i)
    {
      ASSERT_EQ(r->msgs[i].serial, i) << "serials out of order or reused";
      ++count[r->msgs[i].type];
    }
    EXPECT_EQ(count[SPICE_MSGC_PONG], kPings);
    EXPECT_EQ(count[SPICE_MSGC_ACK_SYNC], 1);
    // SET_ACK and the pings are kPings + 1 messages; window 3 acks every 4th.
    EXPECT_EQ(count[SPICE_MSGC_ACK], (kPings + 1) / 4);
  }
  std::map<uint16_t, int> inputs;
  for (const FakeConn::Msg& m : onInputs.msgs)
  {
    ++inputs[m.type];
  }
  for (uint16_t type : {SPICE_MSGC_INPUTS_KEY_DOWN, SPICE_MSGC_INPUTS_KEY_UP,
                        SPICE_MSGC_INPUTS_MOUSE_MOTION, SPICE_MSGC_INPUTS_MOUSE_POSITION,
                        SPICE_MSGC_INPUTS_MOUSE_PRESS, SPICE_MSGC_INPUTS_MOUSE_RELEASE})
  {
    EXPECT_EQ(inputs[type], kRounds) << type;
  }
  int modeRequests = 0;
  for (const FakeConn::Msg& m : onMain.msgs)
  {
    modeRequests += m.type == SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST;
  }
  EXPECT_EQ(modeRequests, kRounds);
}
