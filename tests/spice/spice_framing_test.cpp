// Every message type the client handles, with a body of its record's size,
// shorter, longer and far longer than what comes: the header's size decides
// how much is consumed, so the message after it is read as one, a body too
// short for its record is refused, and a body that stops arriving ends the
// session when the bound runs out.

#include "fake_spice_server.h"
#include "io.h"
#include "log_capture.h"
#include "session_fixture.h"
#include "spice/messages.h"
#include "spice/spice.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Chain = std::vector<std::string>;

// Short enough for a test, long enough for a link under the sanitizers.
constexpr int kBoundMs = 300;
constexpr uint32_t kNextPing = 0x7E57;

enum class Size
{
  Record,  // exactly the record
  Longer,  // the record and 100 more bytes
  Shorter, // one byte short of the record
  Huge,    // a header that says 4 GiB - 1; the record and 7 bytes come, then nothing
};

const char* sizeName(Size size)
{
  switch (size)
  {
  case Size::Record:
    return "record";
  case Size::Longer:
    return "longer";
  case Size::Shorter:
    return "shorter";
  case Size::Huge:
    return "huge";
  }
  return "?";
}

struct Type
{
  const char* name;
  bool main; // the channel: main or inputs
  uint16_t type;
  uint32_t record; // the record's size, 0 for a type with no fields
  bool beforeInit; // taken only before the channel's init message
};

// What each type's own table entry says, written out here rather than taken
// from the client: 150 is a type neither channel knows.
const Type kTypes[] = {
    {"SPICE_MSG_SET_ACK", true, SPICE_MSG_SET_ACK, 8, false},
    {"SPICE_MSG_PING", true, SPICE_MSG_PING, 12, false},
    {"SPICE_MSG_NOTIFY", true, SPICE_MSG_NOTIFY, 24, false},
    {"unhandled", true, 150, 0, false},
    {"SPICE_MSG_SET_ACK", false, SPICE_MSG_SET_ACK, 8, false},
    {"SPICE_MSG_PING", false, SPICE_MSG_PING, 12, false},
    {"SPICE_MSG_NOTIFY", false, SPICE_MSG_NOTIFY, 24, false},
    {"SPICE_MSG_INPUTS_KEY_MODIFIERS", false, SPICE_MSG_INPUTS_KEY_MODIFIERS, 2, false},
    {"SPICE_MSG_INPUTS_MOUSE_MOTION_ACK", false, SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, 0, false},
    {"SPICE_MSG_INPUTS_INIT", false, SPICE_MSG_INPUTS_INIT, 2, true},
    {"unhandled", false, 150, 0, false},
};

std::string channelOf(bool main)
{
  return main ? "main" : "inputs";
}

class SpiceFraming : public SpiceSessionTest
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(io_init());
    io_restart();
    io_set_bound_override(kBoundMs);
    SpiceSessionTest::SetUp();
  }

  void TearDown() override
  {
    io_set_bound_override(0);
    SpiceSessionTest::TearDown();
  }

  // A fresh session for each case: a refused message leaves the one before
  // out of step.
  void freshSession(bool inputsInit)
  {
    resetSpice();
    s.main.close();
    s.inputs.close();
    bringUp(inputsInit);
  }

  // Sends the type's message at `size`, then (but for Huge) a PING, and
  // runs the client until it fails or has taken both.
  bool play(const Type& t, Size size, Chain* chain)
  {
    FakeConn& peer = t.main ? s.main : s.inputs;
    // Zero fields: a SET_ACK of window 0 and a NOTIFY of no text, so the
    // only reply that matters is the PONG to the PING behind.
    std::vector<uint8_t> body(t.record, 0);
    int64_t headerSize = -1;
    switch (size)
    {
    case Size::Record:
      break;
    case Size::Longer:
      body.resize(t.record + 100, 0xEE);
      break;
    case Size::Shorter:
      body.resize(t.record - 1);
      break;
    case Size::Huge:
      body.resize(t.record + 7, 0xEE);
      headerSize = 0xFFFFFFFF;
      break;
    }
    EXPECT_TRUE(peer.sendMsg(t.type, body, headerSize));
    if (size != Size::Huge)
    {
      SpiceMsgPing ping = {.id = kNextPing, .timestamp = 1};
      EXPECT_TRUE(peer.sendMsg(SPICE_MSG_PING, ping));
    }
    LogCapture cap;
    bool ok = spice_process();
    if (ok)
    {
      ok = spice_process();
    }
    *chain = cap.chain();
    return ok;
  }

  // Whether the client answered the PING behind the message.
  bool pongCame(bool main)
  {
    FakeConn& peer = main ? s.main : s.inputs;
    FakeConn::Msg m;
    while (peer.recvMsg(&m))
    {
      SpiceMsgcPong pong;
      if (m.type == SPICE_MSGC_PONG && m.body.size() == sizeof(pong))
      {
        memcpy(&pong, m.body.data(), sizeof(pong));
        if (pong.id == kNextPing)
        {
          return true;
        }
      }
    }
    return false;
  }
};

TEST_F(SpiceFraming, EveryHandledTypeAtEverySize)
{
  for (const Type& t : kTypes)
  {
    for (Size size : {Size::Record, Size::Longer, Size::Shorter, Size::Huge})
    {
      if (size == Size::Shorter && t.record == 0)
      {
        continue;
      }
      SCOPED_TRACE(channelOf(t.main) + " " + t.name + " " + sizeName(size));
      freshSession(!t.beforeInit);
      Chain chain;
      const bool ok = play(t, size, &chain);
      const std::string failed =
          "E spice_process: failed to perform read on " + channelOf(t.main) + " channel";
      switch (size)
      {
      case Size::Record:
      case Size::Longer:
        // Consumed whole: the PING behind is a message of its own.
        EXPECT_TRUE(ok);
        EXPECT_TRUE(pongCame(t.main));
        for (const std::string& line : chain)
        {
          EXPECT_EQ(line.rfind("E ", 0), std::string::npos) << line;
        }
        break;
      case Size::Shorter:
        EXPECT_FALSE(ok);
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.front(), "E spice_read_message: " + std::string(t.name) +
                                     " message too short: " + std::to_string(t.record - 1) +
                                     " bytes, its record has " + std::to_string(t.record));
        EXPECT_EQ(chain.back(), failed);
        break;
      case Size::Huge:
      {
        EXPECT_FALSE(ok);
        const std::string silent = "E spice_discard: SPICE server silent for 300 ms in the "
                                   "middle of a message on the " +
                                   channelOf(t.main) + " channel";
        EXPECT_NE(std::find(chain.begin(), chain.end(), silent), chain.end());
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.back(), failed);
        break;
      }
      }
    }
  }
}

// SPICE_MSG_MAIN_INIT, the one type read before the session stands: longer
// is taken (the session starts), shorter and huge end the start and close
// both channels.
TEST_F(SpiceFraming, MainInitAtEverySize)
{
  struct Case
  {
    Size size;
    bool starts;
  };
  const Case cases[] = {
      {Size::Record, true}, {Size::Longer, true}, {Size::Shorter, false}, {Size::Huge, false}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(sizeName(c.size));
    resetSpice();
    s.main.close();
    s.inputs.close();
    const SpiceMsgMainInit init = mainInit(SESSION_ID, SPICE_MOUSE_MODE_CLIENT);
    std::vector<uint8_t> body = bytesOf(init);
    int64_t headerSize = -1;
    if (c.size == Size::Longer)
    {
      body.resize(body.size() + 100, 0xEE);
    }
    else if (c.size == Size::Shorter)
    {
      body.pop_back();
    }
    else if (c.size == Size::Huge)
    {
      body.resize(body.size() + 7, 0xEE);
      headerSize = 0xFFFFFFFF;
    }
    bool served = false;
    std::thread peer(
        [&]
        {
          served = server.accept(&s.main) && server.link(s.main, &s.mainLink) &&
                   s.main.sendMsg(SPICE_MSG_MAIN_INIT, body, headerSize) &&
                   s.main.sendMsg(SPICE_MSG_PING, SpiceMsgPing{.id = kNextPing, .timestamp = 1});
          if (served && c.starts)
          {
            served = server.accept(&s.inputs) && server.link(s.inputs, &s.inputsLink);
          }
        });
    const bool connected = spice_connect("127.0.0.1", server.port(), "");
    LogCapture cap;
    const bool stepped = connected && spice_process();
    peer.join();
    ASSERT_TRUE(served);
    ASSERT_TRUE(connected);
    EXPECT_EQ(stepped, c.starts);
    EXPECT_EQ(spice_ready(), c.starts);
    if (c.starts)
    {
      EXPECT_EQ(spice.sessionID, SESSION_ID);
      EXPECT_TRUE(spice_process());
      EXPECT_TRUE(pongCame(true));
      EXPECT_EQ(cap.chain(), Chain{});
    }
    else
    {
      EXPECT_TRUE(s.main.waitForClose());
      const Chain chain = cap.chain();
      ASSERT_FALSE(chain.empty());
      EXPECT_EQ(chain.back(), "E spice_process: failed to perform read on main channel");
    }
  }
}

} // namespace
