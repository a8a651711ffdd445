#pragma once
// Brings the client and the scripted server to a linked session, so a test
// can then play the server by hand: write a message, run one client step,
// read what the client answered.

#include "fake_spice_server.h"
#include "secret.h"
#include "spice/messages.h"
#include "spice/spice.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>

// The client record as it is at program start.
inline void resetSpice()
{
  spice_forget_password();
  spice_disconnect();
  spice.addr = {};
  spice.addrLen = 0;
  spice.sessionID = 0;
  spice.channelID = 0;
  for (SpiceChannel* c : {&spice.scMain, &spice.scInputs})
  {
    c->initDone = false;
    c->socket = 0;
    c->ackFrequency = 0;
    c->ackCount = 0;
    c->serial = 0;
  }
  spice.mouse.buttonState = 0;
  spice.mouse.modes.store(0);
  spice.end = SPICE_END_NONE;
  for (std::atomic<bool>& held : spice.keyHeld)
  {
    held.store(false);
  }
  // The scripted server goes on listening after it closed a session, which
  // the client would take for a client that took the session over; its
  // cases are of a server that went away, unless a case says otherwise.
  spice.serverAlive = [] { return false; };
}

inline SpiceMsgMainInit mainInit(uint32_t sessionId, uint32_t currentMouseMode)
{
  SpiceMsgMainInit init = {};
  init.session_id = sessionId;
  init.display_channels_hint = 1;
  init.supported_mouse_modes = SPICE_MOUSE_MODE_SERVER | SPICE_MOUSE_MODE_CLIENT;
  init.current_mouse_mode = currentMouseMode;
  return init;
}

// The server side of a session and what it saw while linking.
struct ServerSession
{
  FakeConn main;
  FakeConn inputs;
  LinkSeen mainLink;
  LinkSeen inputsLink;
};

// Links the client's two channels to `server` (in client mouse mode, so no
// request), the server's side in `ss`.
inline void linkSession(FakeSpiceServer& server, ServerSession& ss, uint32_t sessionId)
{
  bool served = false;
  std::thread peer(
      [&]
      {
        served =
            server.accept(&ss.main) && server.link(ss.main, &ss.mainLink) &&
            ss.main.sendMsg(SPICE_MSG_MAIN_INIT, mainInit(sessionId, SPICE_MOUSE_MODE_CLIENT)) &&
            server.accept(&ss.inputs) && server.link(ss.inputs, &ss.inputsLink);
        if (!served)
        {
          // Lets a client that waits for the server fail instead of hang.
          ss.main.close();
          ss.inputs.close();
        }
      });
  const bool connected = spice_connect("127.0.0.1", server.port(), "");
  const bool stepped = connected && spice_process();
  peer.join();
  ASSERT_TRUE(served);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(stepped);
  ASSERT_TRUE(spice_ready());
}

class SpiceSessionTest : public ::testing::Test
{
protected:
  static constexpr uint32_t SESSION_ID = 0x5E55104D;

  void SetUp() override { resetSpice(); }
  void TearDown() override { resetSpice(); }

  // Links both channels (the server in client mouse mode, so no request)
  // and, with `inputsInit`, has the inputs channel take its init message.
  void bringUp(bool inputsInit = true)
  {
    ASSERT_NO_FATAL_FAILURE(linkSession(server, s, SESSION_ID));
    if (inputsInit)
    {
      ASSERT_TRUE(s.inputs.sendMsg(SPICE_MSG_INPUTS_INIT, SpiceMsgInputsInit{.modifiers = 0}));
      ASSERT_TRUE(spice_process());
      ASSERT_TRUE(spice.scInputs.initDone);
    }
  }

  FakeConn& conn(const SpiceChannel* channel)
  {
    return channel == &spice.scMain ? s.main : s.inputs;
  }

  FakeSpiceServer server;
  ServerSession s;
};

// Reads one message the client sent and checks its type and body.
inline void expectMsg(FakeConn& conn, uint16_t type, const std::vector<uint8_t>& body,
                      int64_t serial = -1)
{
  FakeConn::Msg m;
  ASSERT_TRUE(conn.recvMsg(&m)) << "no message of type " << type;
  EXPECT_EQ(m.type, type);
  EXPECT_EQ(m.body, body);
  EXPECT_EQ(m.subList, 0u);
  if (serial >= 0)
  {
    EXPECT_EQ(m.serial, static_cast<uint64_t>(serial));
  }
}

template <typename T>
std::vector<uint8_t> bytesOf(const T& value)
{
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof(T));
}
