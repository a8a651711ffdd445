// The session: start-up through SPICE_MSG_MAIN_INIT, and every message the
// server may send on either channel afterwards, played by the scripted
// server one message at a time.
//
// Sections: message bodies and chain helpers; SpiceStartup (up to
// MAIN_INIT and the inputs link); SpiceCommon, run on each channel (ping,
// set-ack, notify, the messages that end the session, a server closing
// mid-message); SpiceMainChannel and SpiceInputsChannel; ready channels in
// descriptor order.

#include "fake_spice_server.h"
#include "log_capture.h"
#include "session_fixture.h"
#include "spice/messages.h"
#include "spice/spice.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Chain = std::vector<std::string>;

std::vector<uint8_t> pingBody(uint32_t id, uint64_t timestamp, size_t extra = 0)
{
  std::vector<uint8_t> body = bytesOf(SpiceMsgPing{.id = id, .timestamp = timestamp});
  for (size_t i = 0; i < extra; ++i)
  {
    body.push_back(static_cast<uint8_t>(i));
  }
  return body;
}

std::vector<uint8_t> pongBody(uint32_t id, uint64_t timestamp)
{
  return bytesOf(SpiceMsgcPong{.id = id, .timestamp = timestamp});
}

std::vector<uint8_t> notifyBody(uint32_t messageLen, const std::string& text)
{
  SpiceMsgNotify n = {};
  n.severity = 1;
  n.message_len = messageLen;
  // Sized once: growing a 24-byte vector by insert trips g++ 12's
  // -Warray-bounds on the inlined copy.
  std::vector<uint8_t> body(sizeof(n) + text.size());
  memcpy(body.data(), &n, sizeof(n));
  std::copy(text.begin(), text.end(), body.begin() + sizeof(n));
  return body;
}

// What spice_process logs last when a channel's read fails.
std::string readFailed(const SpiceChannel* channel)
{
  return channel == &spice.scMain ? "E spice_process: failed to perform read on main channel"
                                  : "E spice_process: failed to perform read on inputs channel";
}

std::string handlerOf(const SpiceChannel* channel)
{
  return channel == &spice.scMain ? "spice_on_main_channel_read" : "spice_on_inputs_channel_read";
}

struct ChannelName
{
  std::string operator()(const ::testing::TestParamInfo<bool>& info) const
  {
    return info.param ? "Main" : "Inputs";
  }
};
} // namespace

// --- Start-up ---

class SpiceStartup : public SpiceSessionTest
{
};

TEST_F(SpiceStartup, ServerMouseModeIsAskedToChangeBeforeTheInputsLink)
{
  bool served = false;
  bool requestBeforeInputsLink = false;
  std::thread peer(
      [&]
      {
        served = server.accept(&s.main) && server.link(s.main, &s.mainLink) &&
                 s.main.sendMsg(SPICE_MSG_MAIN_INIT, mainInit(0xC0FFEE, SPICE_MOUSE_MODE_SERVER)) &&
                 server.accept(&s.inputs);
        // The request was sent before the inputs connect, so it is already here.
        requestBeforeInputsLink = served && !s.main.quiet(0);
        served = served && server.link(s.inputs, &s.inputsLink);
        if (!served)
        {
          s.main.close();
          s.inputs.close();
        }
      });
  LogCapture cap;
  ASSERT_TRUE(spice_connect("127.0.0.1", server.port(), ""));
  EXPECT_FALSE(spice_ready());
  EXPECT_TRUE(spice_process());
  peer.join();
  ASSERT_TRUE(served);
  EXPECT_TRUE(spice_ready());
  EXPECT_TRUE(requestBeforeInputsLink);
  EXPECT_TRUE(cap.chain().empty());

  expectMsg(s.main, SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST, {0x02, 0x00}, 0);
  EXPECT_EQ(spice.sessionID, 0xC0FFEEu);
  EXPECT_TRUE(spice.scMain.initDone);
  EXPECT_FALSE(spice.scInputs.initDone);
  EXPECT_EQ(s.mainLink.mess.connection_id, 0u);
  EXPECT_EQ(s.inputsLink.mess.connection_id, 0xC0FFEEu);
  EXPECT_EQ(s.inputsLink.mess.channel_type, SPICE_CHANNEL_INPUTS);
  EXPECT_EQ(s.inputsLink.mess.channel_id, 0u);
  EXPECT_EQ(s.inputsLink.password, std::vector<uint8_t>{0});
}

TEST_F(SpiceStartup, ClientMouseModeNeedsNoRequest)
{
  bringUp(false);
  EXPECT_TRUE(s.main.quiet(100));
  EXPECT_EQ(spice.sessionID, SESSION_ID);
  EXPECT_EQ(s.inputsLink.mess.connection_id, SESSION_ID);
}

TEST_F(SpiceStartup, FirstMainMessageOtherThanInitEndsTheSession)
{
  bool served = false;
  std::thread peer(
      [&]
      {
        served = server.accept(&s.main) && server.link(s.main, &s.mainLink) &&
                 s.main.sendMsg(SPICE_MSG_SET_ACK, SpiceMsgSetAck{.generation = 1, .window = 4});
        served = served && s.main.waitForClose();
        s.main.close();
      });
  ASSERT_TRUE(spice_connect("127.0.0.1", server.port(), ""));
  LogCapture cap;
  EXPECT_FALSE(spice_process());
  peer.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(cap.chain(),
            (Chain{"E spice_on_main_channel_read: expected main init message but got type 3",
                   "E spice_process: failed to perform read on main channel"}));
  EXPECT_FALSE(spice.scMain.connected);
  EXPECT_FALSE(spice.scInputs.connected);
  EXPECT_EQ(spice.sessionID, 0u);
}

TEST_F(SpiceStartup, MainInitCutShortClosesBothChannels)
{
  bool served = false;
  std::thread peer(
      [&]
      {
        const std::vector<uint8_t> part(10, 0);
        served = server.accept(&s.main) && server.link(s.main, &s.mainLink) &&
                 s.main.sendMsg(SPICE_MSG_MAIN_INIT, part, sizeof(SpiceMsgMainInit));
        s.main.close();
      });
  ASSERT_TRUE(spice_connect("127.0.0.1", server.port(), ""));
  peer.join();
  LogCapture cap;
  EXPECT_FALSE(spice_process());
  EXPECT_TRUE(served);
  EXPECT_EQ(cap.chain(), (Chain{"E spice_read: the SPICE server closed the connection",
                                "E spice_read: incomplete read",
                                "E spice_process: failed to perform read on main channel"}));
  EXPECT_FALSE(spice.scMain.connected);
  EXPECT_FALSE(spice_ready());
}

TEST_F(SpiceStartup, ModeRequestThatCannotBeSent)
{
  bool served = false;
  std::thread peer(
      [&]
      {
        served = server.accept(&s.main) && server.link(s.main, &s.mainLink) &&
                 s.main.sendMsg(SPICE_MSG_MAIN_INIT, mainInit(3, SPICE_MOUSE_MODE_SERVER));
      });
  ASSERT_TRUE(spice_connect("127.0.0.1", server.port(), ""));
  peer.join();
  ASSERT_TRUE(served);
  // Reading still works; every send now fails.
  ASSERT_EQ(shutdown(spice.scMain.socket, SHUT_WR), 0);
  LogCapture cap;
  EXPECT_FALSE(spice_process());
  EXPECT_EQ(cap.chain(), (Chain{"W spice_write: incomplete write",
                                "E spice_write_msg: failed to write message header",
                                "E spice_on_main_init: failed to set mouse mode",
                                "E spice_process: failed to perform read on main channel"}));
  EXPECT_FALSE(spice.scInputs.connected);
}

TEST_F(SpiceStartup, RefusedInputsLinkLeavesMainOpen)
{
  bool served = false;
  std::thread peer(
      [&]
      {
        LinkScript refuse;
        refuse.error = SPICE_LINK_ERR_BAD_CONNECTION_ID;
        served = server.accept(&s.main) && server.link(s.main, &s.mainLink) &&
                 s.main.sendMsg(SPICE_MSG_MAIN_INIT, mainInit(9, SPICE_MOUSE_MODE_CLIENT)) &&
                 server.accept(&s.inputs) && server.link(s.inputs, &s.inputsLink, refuse) &&
                 s.inputs.waitForClose();
        s.inputs.close();
      });
  ASSERT_TRUE(spice_connect("127.0.0.1", server.port(), ""));
  LogCapture cap;
  EXPECT_FALSE(spice_process());
  peer.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(cap.chain(), (Chain{"E spice_connect_channel: server replied with error 8",
                                "E spice_on_main_init: failed to connect inputs channel",
                                "E spice_process: failed to perform read on main channel"}));
  EXPECT_TRUE(spice.scMain.connected);
  EXPECT_FALSE(spice.scInputs.connected);
}

TEST_F(SpiceStartup, QuietServerMeansATrueStepAfterAboutASecond)
{
  bool served = false;
  std::thread peer([&] { served = server.accept(&s.main) && server.link(s.main, &s.mainLink); });
  ASSERT_TRUE(spice_connect("127.0.0.1", server.port(), ""));
  peer.join();
  ASSERT_TRUE(served);
  LogCapture cap;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(spice_process());
  // A step that did not wait at all would spin the readiness loop.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(cap.chain().empty());
  EXPECT_FALSE(spice_ready());
}

TEST_F(SpiceStartup, StepWithoutAMainChannelFails)
{
  LogCapture cap;
  EXPECT_FALSE(spice_process());
  EXPECT_EQ(cap.chain(), (Chain{"E spice_process: main channel not connected"}));
}

TEST_F(SpiceStartup, DisconnectTwice)
{
  bringUp();
  spice_disconnect();
  EXPECT_FALSE(spice.scMain.connected);
  EXPECT_FALSE(spice.scInputs.connected);
  EXPECT_EQ(spice.sessionID, 0u);
  EXPECT_TRUE(s.main.waitForClose());
  EXPECT_TRUE(s.inputs.waitForClose());
  LogCapture cap;
  spice_disconnect();
  EXPECT_EQ(spice.sessionID, 0u);
  EXPECT_FALSE(spice_ready());
  EXPECT_TRUE(cap.chain().empty());
}

// --- Messages common to both channels, once the channel's init has come ---

class SpiceCommon : public SpiceSessionTest, public ::testing::WithParamInterface<bool>
{
protected:
  void SetUp() override
  {
    SpiceSessionTest::SetUp();
    bringUp();
  }
  SpiceChannel* channel() { return GetParam() ? &spice.scMain : &spice.scInputs; }
  FakeConn& peer() { return conn(channel()); }
};

INSTANTIATE_TEST_SUITE_P(Channels, SpiceCommon, ::testing::Bool(), ChannelName());

TEST_P(SpiceCommon, PingIsAnsweredAndItsTailDropped)
{
  struct Case
  {
    size_t extra;
    uint32_t id;
    uint64_t timestamp;
  };
  // The real server sends one ping of about 256 KB.
  const Case cases[] = {{0, 1, 0x0102030405060708}, {8, 2, 99}, {256 * 1024, 3, ~0ull}};
  LogCapture cap;
  int64_t serial = 0;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.extra);
    ASSERT_TRUE(peer().sendMsg(SPICE_MSG_PING, pingBody(c.id, c.timestamp, c.extra)));
    EXPECT_TRUE(spice_process());
    expectMsg(peer(), SPICE_MSGC_PONG, pongBody(c.id, c.timestamp), serial++);
  }
  EXPECT_TRUE(cap.chain().empty());
}

TEST_P(SpiceCommon, PingTooShortForItsFieldsEndsTheSession)
{
  ASSERT_TRUE(peer().sendMsg(SPICE_MSG_PING, std::vector<uint8_t>(8, 0)));
  LogCapture cap;
  EXPECT_FALSE(spice_process());
  EXPECT_EQ(
      cap.chain(),
      (Chain{"E spice_read_message: SPICE_MSG_PING message too short: 8 bytes, its record has 12",
             "E " + handlerOf(channel()) + ": read failure", readFailed(channel())}));
  EXPECT_TRUE(peer().quiet(50));
}

TEST_P(SpiceCommon, PingWhoseTailNeverComes)
{
  ASSERT_TRUE(peer().sendMsg(SPICE_MSG_PING, pingBody(1, 2, 4), 12 + 100));
  peer().close();
  LogCapture cap;
  EXPECT_FALSE(spice_process());
  EXPECT_EQ(cap.chain(),
            (Chain{"E spice_discard: the SPICE server closed the connection",
                   "E spice_drop_rest: failed discarding the last 100 bytes of a message of type 4",
                   "E " + handlerOf(channel()) + ": read failure", readFailed(channel())}));
}

TEST_P(SpiceCommon, SetAckAnswersAndAcksAfterEveryWindowPlusOne)
{
  LogCapture cap;
  ASSERT_TRUE(peer().sendMsg(SPICE_MSG_SET_ACK, SpiceMsgSetAck{.generation = 5, .window = 4}));
  EXPECT_TRUE(spice_process());
  expectMsg(peer(), SPICE_MSGC_ACK_SYNC, {5, 0, 0, 0});
  EXPECT_EQ(channel()->ackFrequency, 4u);

  // The SET_ACK was message 1; ACKs follow messages 5, 10 and 15.
  std::vector<int> ackedAfter;
  for (int message = 2; message <= 16; ++message)
  {
    ASSERT_TRUE(peer().sendMsg(SPICE_MSG_PING, pingBody(message, 0)));
    ASSERT_TRUE(spice_process());
    expectMsg(peer(), SPICE_MSGC_PONG, pongBody(message, 0));
    if (!peer().quiet(20))
    {
      expectMsg(peer(), SPICE_MSGC_ACK, {0});
      ackedAfter.push_back(message);
    }
  }
  EXPECT_EQ(ackedAfter, (std::vector<int>{5, 10, 15}));
  EXPECT_EQ(cap.chain(), Chain(1, "I spice_on_set_ack: SPICE_MSG_SET_ACK"));
}

TEST_P(SpiceCommon, SecondSetAckReplacesTheWindowAndKeepsTheCount)
{
  ASSERT_TRUE(peer().sendMsg(SPICE_MSG_SET_ACK, SpiceMsgSetAck{.generation = 1, .window = 4}));
  ASSERT_TRUE(spice_process());
  expectMsg(peer(), SPICE_MSGC_ACK_SYNC, {1, 0, 0, 0});
  ASSERT_TRUE(peer().sendMsg(SPICE_MSG_PING, pingBody(7, 7)));
  ASSERT_TRUE(spice_process());
  expectMsg(peer(), SPICE_MSGC_PONG, pongBody(7, 7));
  EXPECT_TRUE(peer().quiet(20));
  // Two messages counted; with the new window of 2 the third is due.
  ASSERT_TRUE(peer().sendMsg(SPICE_MSG_SET_ACK, SpiceMsgSetAck{.generation = 2, .window = 2}));
  ASSERT_TRUE(spice_process());
  expectMsg(peer(), SPICE_MSGC_ACK_SYNC, {2, 0, 0, 0});
  expectMsg(peer(), SPICE_MSGC_ACK, {0});
  EXPECT_EQ(channel()->ackFrequency, 2u);
  EXPECT_EQ(channel()->ackCount, 0u);
}

// Replies of the pump thread that cannot go out end the session.
TEST_P(SpiceCommon, RepliesThatCannotBeSent)
{
  const std::string handler = handlerOf(channel());
  const Chain sendFailed = {"W spice_write: incomplete write",
                            "E spice_write_msg: failed to write message header"};
  const std::string unhandled =
      channel() == &spice.scMain
          ? "W spice_on_main_channel_read: main channel unhandled message type 150"
          : "W spice_on_inputs_channel_read: inputs channel unhandled message type 150";
  const std::string ackFailed = channel() == &spice.scMain
                                    ? "E spice_process: failed to process ack on main channel"
                                    : "E spice_process: failed to process ack on inputs channel";
  struct Case
  {
    const char* name;
    uint16_t type;
    std::vector<uint8_t> body;
    Chain chain;
  };
  const Case cases[] = {
      {"pong",
       SPICE_MSG_PING,
       pingBody(1, 1),
       {sendFailed[0], sendFailed[1], "E " + handler + ": read failure", readFailed(channel())}},
      {"ack sync",
       SPICE_MSG_SET_ACK,
       bytesOf(SpiceMsgSetAck{.generation = 1, .window = 1}),
       {"I spice_on_set_ack: SPICE_MSG_SET_ACK", sendFailed[0], sendFailed[1],
        "E " + handler + ": read failure", readFailed(channel())}},
      // The window of 1 was set by the case before; this is message 2.
      {"ack", 150, {1, 2, 3}, {unhandled, sendFailed[0], sendFailed[1], ackFailed}},
  };
  // Takes a window of 1 while sends still work: the SET_ACK is message 1.
  ASSERT_TRUE(peer().sendMsg(SPICE_MSG_SET_ACK, SpiceMsgSetAck{.generation = 1, .window = 1}));
  ASSERT_TRUE(spice_process());
  expectMsg(peer(), SPICE_MSGC_ACK_SYNC, {1, 0, 0, 0});
  ASSERT_EQ(shutdown(channel()->socket, SHUT_WR), 0);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The ack case must see a count of 1 again.
    channel()->ackCount = 1;
    ASSERT_TRUE(peer().sendMsg(c.type, c.body));
    LogCapture cap;
    EXPECT_FALSE(spice_process());
    EXPECT_EQ(cap.chain(), c.chain);
  }
}

TEST_P(SpiceCommon, NotifyTexts)
{
  const std::string forged("ok\n[E] main                           : 1     | \x1b[31mX\0", 55);
  struct Case
  {
    const char* name;
    uint32_t messageLen;
    std::string sent; // message_len + 1 bytes, or what the body holds
    Chain chain;
  };
  const Case cases[] = {
      {"empty", 0, std::string(1, '\0'), {"I spice_on_notify: notify message: "}},
      {"text and NUL", 5, std::string("hello\0", 6), {"I spice_on_notify: notify message: hello"}},
      // Whatever the last byte, the log stops at message_len.
      {"last byte not NUL", 5, "helloX", {"I spice_on_notify: notify message: hello"}},
      {"NUL inside", 5, std::string("ab\0cd\0", 6), {"I spice_on_notify: notify message: ab"}},
      // The header's size ends the text: without its NUL, or shorter than
      // message_len says, the message behind it is still read as one.
      {"no NUL", 5, "hello", {"I spice_on_notify: notify message: hello"}},
      {"length beyond the body",
       10,
       std::string("abc\0", 4),
       {"I spice_on_notify: notify message: abc"}},
      // A server that would forge a line of its own, in red, gets one line
      // with its text escaped.
      {"a forged line",
       static_cast<uint32_t>(forged.size() - 1),
       forged,
       {"I spice_on_notify: notify message: ok\\n[E] main                           : 1     "
        "| \\x1b[31mX"}},
      // Longer than the client takes: dropped whole, the session goes on.
      {"beyond the bound",
       4097,
       std::string(4098, 'n'),
       {"W spice_on_notify: notify message of 4097 bytes dropped"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    ASSERT_TRUE(peer().sendMsg(SPICE_MSG_NOTIFY, notifyBody(c.messageLen, c.sent)));
    EXPECT_TRUE(spice_process());
    // The whole text was consumed: the next message is read as one.
    ASSERT_TRUE(peer().sendMsg(SPICE_MSG_PING, pingBody(1, 1)));
    EXPECT_TRUE(spice_process());
    FakeConn::Msg pong;
    ASSERT_TRUE(peer().recvMsg(&pong));
    EXPECT_EQ(pong.type, SPICE_MSGC_PONG);
    EXPECT_EQ(cap.chain(), c.chain);
  }
}

// message_len + 1 must not wrap to 0, and the client must not try to hold
// 4 GB: it drops the message as long as its header says, and the session
// goes on.
TEST_P(SpiceCommon, NotifyWithAHugeLength)
{
  ASSERT_TRUE(peer().sendMsg(SPICE_MSG_NOTIFY, notifyBody(0xFFFFFFFF, std::string(1000, 'x'))));
  ASSERT_TRUE(peer().sendMsg(SPICE_MSG_PING, pingBody(9, 9)));
  LogCapture cap;
  EXPECT_TRUE(spice_process());
  EXPECT_TRUE(spice_process());
  expectMsg(peer(), SPICE_MSGC_PONG, pongBody(9, 9));
  EXPECT_EQ(cap.chain(), Chain(1, "W spice_on_notify: notify message of 4294967295 bytes dropped"));
}

TEST_P(SpiceCommon, MessagesThatEndTheSession)
{
  struct Case
  {
    uint16_t type;
    std::string line;
  };
  const Case cases[] = {
      {SPICE_MSG_MIGRATE, "W spice_on_migrate: migration is not supported"},
      {SPICE_MSG_MIGRATE_DATA, "W spice_on_migrate: migration is not supported"},
      {SPICE_MSG_WAIT_FOR_CHANNELS,
       "F spice_on_wait_or_disconnect: ignored wait-for-channels or disconnect message"},
      {SPICE_MSG_DISCONNECTING,
       "F spice_on_wait_or_disconnect: ignored wait-for-channels or disconnect message"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(peer().sendMsg(c.type, std::vector<uint8_t>{}));
    LogCapture cap;
    EXPECT_FALSE(spice_process());
    EXPECT_EQ(cap.chain(), (Chain{c.line, "E " + handlerOf(channel()) + ": read failure",
                                  readFailed(channel())}));
    // Nothing was closed: the caller's spice_disconnect does that.
    EXPECT_TRUE(spice_ready());
  }
}

TEST_P(SpiceCommon, ServerClosingMidMessage)
{
  struct Case
  {
    const char* name;
    std::vector<uint8_t> bytes;
    Chain chain;
  };
  const std::string handler = handlerOf(channel());
  SpiceDataHeader setAck = {.serial = 0, .type = SPICE_MSG_SET_ACK, .size = 8, .sub_list = 0};
  std::vector<uint8_t> setAckHalf = bytesOf(setAck);
  setAckHalf.insert(setAckHalf.end(), {1, 0, 0, 0});
  const Case cases[] = {
      {"no bytes",
       {},
       {"E spice_read: the SPICE server closed the connection", "E spice_read: incomplete read",
        "E spice_on_common_read: read failure", "E " + handler + ": read failure",
        readFailed(channel())}},
      {"inside a header",
       {1, 2, 3, 4, 5},
       {"E spice_read: the SPICE server closed the connection", "E spice_read: incomplete read",
        "E spice_on_common_read: read failure", "E " + handler + ": read failure",
        readFailed(channel())}},
      // Handled only once whole: a SET_ACK cut short is not logged as one.
      {"inside a SET_ACK body",
       setAckHalf,
       {"E spice_read: the SPICE server closed the connection", "E spice_read: incomplete read",
        "E " + handler + ": read failure", readFailed(channel())}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    resetSpice();
    s.main.close();
    s.inputs.close();
    bringUp();
    ASSERT_TRUE(peer().writeAll(c.bytes));
    peer().close();
    LogCapture cap;
    EXPECT_FALSE(spice_process());
    EXPECT_EQ(cap.chain(), c.chain);
  }
}

// --- Main channel ---

class SpiceMainChannel : public SpiceSessionTest
{
protected:
  void SetUp() override
  {
    SpiceSessionTest::SetUp();
    bringUp();
  }
};

// The server's mouse modes: MAIN_INIT tells the first, every
// SPICE_MSG_MAIN_MOUSE_MODE the next, and the event thread's hook hears of
// each change (not of a repeat). A longer body is read as far as the record
// and the rest dropped; a shorter one ends the session.
int modesTold = 0;
void countModes()
{
  ++modesTold;
}

TEST_F(SpiceMainChannel, MouseModesAreTracked)
{
  uint32_t supported = 0;
  uint32_t current = 0;
  spice_mouse_modes(&supported, &current);
  EXPECT_EQ(supported, 3u); // from the fixture's MAIN_INIT
  EXPECT_EQ(current, 2u);
  modesTold = 0;
  spice.mouse.onModes.store(countModes);
  struct Case
  {
    std::vector<uint8_t> body;
    uint32_t supported;
    uint32_t current;
    int told;
  };
  const Case cases[] = {
      {{1, 0, 1, 0}, 1, 1, 1},             // the tablet went: server mode only
      {{1, 0, 1, 0}, 1, 1, 1},             // told again: no change
      {{3, 0, 1, 0, 0xEE, 0xEE}, 3, 1, 2}, // offered again, a longer body
      {{3, 0, 2, 0}, 3, 2, 3},             // the request granted
  };
  LogCapture cap;
  for (const Case& c : cases)
  {
    ASSERT_TRUE(s.main.sendMsg(SPICE_MSG_MAIN_MOUSE_MODE, c.body));
    EXPECT_TRUE(spice_process());
    ASSERT_TRUE(s.main.sendMsg(SPICE_MSG_PING, pingBody(1, 0)));
    EXPECT_TRUE(spice_process());
    expectMsg(s.main, SPICE_MSGC_PONG, pongBody(1, 0));
    spice_mouse_modes(&supported, &current);
    EXPECT_EQ(supported, c.supported);
    EXPECT_EQ(current, c.current);
    EXPECT_EQ(modesTold, c.told);
  }
  EXPECT_TRUE(cap.chain().empty());

  ASSERT_TRUE(s.main.sendMsg(SPICE_MSG_MAIN_MOUSE_MODE, std::vector<uint8_t>{3, 0}));
  EXPECT_FALSE(spice_process());
  EXPECT_EQ(cap.chain(),
            (Chain{"E spice_read_message: SPICE_MSG_MAIN_MOUSE_MODE message too short: "
                   "2 bytes, its record has 4",
                   "E spice_process: failed to perform read on main channel"}));
  spice.mouse.onModes.store(nullptr);
}

TEST_F(SpiceMainChannel, UnhandledTypesAreDroppedWhole)
{
  struct Case
  {
    uint16_t type;
    size_t size;
  };
  // A second MAIN_INIT is just another unknown message now.
  const Case cases[] = {
      {SPICE_MSG_MAIN_INIT, sizeof(SpiceMsgMainInit)}, {0, 0}, {SPICE_MSG_LIST, 20000}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.type);
    LogCapture cap;
    ASSERT_TRUE(s.main.sendMsg(c.type, std::vector<uint8_t>(c.size, 0xEE)));
    EXPECT_TRUE(spice_process());
    ASSERT_TRUE(s.main.sendMsg(SPICE_MSG_PING, pingBody(c.type, 0)));
    EXPECT_TRUE(spice_process());
    expectMsg(s.main, SPICE_MSGC_PONG, pongBody(c.type, 0));
    EXPECT_EQ(cap.chain(),
              Chain(1, "W spice_on_main_channel_read: main channel unhandled message type " +
                           std::to_string(c.type)));
  }
  EXPECT_EQ(spice.sessionID, SESSION_ID);
}

// --- Inputs channel ---

class SpiceInputsChannel : public SpiceSessionTest
{
};

TEST_F(SpiceInputsChannel, BeforeItsInitCommonTypesAreUnhandled)
{
  bringUp(false);
  LogCapture cap;
  ASSERT_TRUE(s.inputs.sendMsg(SPICE_MSG_SET_ACK, SpiceMsgSetAck{.generation = 1, .window = 1}));
  EXPECT_TRUE(spice_process());
  EXPECT_EQ(cap.chain(),
            Chain(1, "W spice_on_inputs_channel_read: inputs channel unhandled message type 3"));
  EXPECT_EQ(spice.scInputs.ackFrequency, 0u);
  EXPECT_TRUE(s.inputs.quiet(50));

  // Key modifiers are taken in either state: their body is consumed, so the
  // init behind them is read as a message of its own, and so is the ping
  // behind that.
  ASSERT_TRUE(s.inputs.sendMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS, SpiceMsgInputsInit{.modifiers = 4}));
  EXPECT_TRUE(spice_process());

  ASSERT_TRUE(s.inputs.sendMsg(SPICE_MSG_INPUTS_INIT, SpiceMsgInputsInit{.modifiers = 2}));
  EXPECT_TRUE(spice_process());
  EXPECT_TRUE(spice.scInputs.initDone);
  ASSERT_TRUE(s.inputs.sendMsg(SPICE_MSG_PING, pingBody(3, 3)));
  EXPECT_TRUE(spice_process());
  expectMsg(s.inputs, SPICE_MSGC_PONG, pongBody(3, 3));
  EXPECT_EQ(cap.chain(),
            Chain(1, "W spice_on_inputs_channel_read: inputs channel unhandled message type 3"));
}

TEST_F(SpiceInputsChannel, SecondInitEndsTheSession)
{
  bringUp();
  ASSERT_TRUE(s.inputs.sendMsg(SPICE_MSG_INPUTS_INIT, SpiceMsgInputsInit{.modifiers = 0}));
  LogCapture cap;
  EXPECT_FALSE(spice_process());
  EXPECT_EQ(cap.chain(), (Chain{"E spice_on_inputs_init_again: input init message already done",
                                "E spice_process: failed to perform read on inputs channel"}));
}

TEST_F(SpiceInputsChannel, ModifiersMotionAcksAndUnknownTypes)
{
  bringUp();
  LogCapture cap;
  ASSERT_TRUE(s.inputs.sendMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS, SpiceMsgInputsInit{.modifiers = 7}));
  EXPECT_TRUE(spice_process());
  ASSERT_TRUE(s.inputs.sendMsg(SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, std::vector<uint8_t>{}));
  EXPECT_TRUE(spice_process());
  ASSERT_TRUE(s.inputs.sendMsg(150, std::vector<uint8_t>(9, 1)));
  EXPECT_TRUE(spice_process());
  ASSERT_TRUE(s.inputs.sendMsg(SPICE_MSG_PING, pingBody(4, 4)));
  EXPECT_TRUE(spice_process());
  expectMsg(s.inputs, SPICE_MSGC_PONG, pongBody(4, 4));
  EXPECT_EQ(cap.chain(),
            Chain(1, "W spice_on_inputs_channel_read: inputs channel unhandled message type 150"));
}

// --- Both channels in one step ---

// Ready channels are served lowest descriptor first; a descriptor beyond
// what select could take (1024 and above) is served like any other.
TEST_F(SpiceSessionTest, ReadyChannelsInDescriptorOrderBeyond1024)
{
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur <= 1500)
  {
    if (lim.rlim_max <= 1500)
    {
      GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " too low";
    }
    lim.rlim_cur = 1501;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  bringUp();
  ASSERT_LT(spice.scMain.socket, spice.scInputs.socket);

  // Both messages are whole in the client's sockets before the step starts.
  auto arrived = [](int fd, int bytes)
  {
    for (int tries = 0; tries < 5000; ++tries)
    {
      int waiting = 0;
      if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= bytes)
      {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  auto bothNotify = [&]
  {
    LogCapture cap;
    const int header = sizeof(SpiceDataHeader) + sizeof(SpiceMsgNotify);
    EXPECT_TRUE(s.main.sendMsg(SPICE_MSG_NOTIFY, notifyBody(4, std::string("main\0", 5))));
    EXPECT_TRUE(s.inputs.sendMsg(SPICE_MSG_NOTIFY, notifyBody(6, std::string("inputs\0", 7))));
    EXPECT_TRUE(arrived(spice.scMain.socket, header + 5));
    EXPECT_TRUE(arrived(spice.scInputs.socket, header + 7));
    EXPECT_TRUE(spice_process());
    return cap.chain();
  };
  EXPECT_EQ(bothNotify(), (Chain{"I spice_on_notify: notify message: main",
                                 "I spice_on_notify: notify message: inputs"}));

  // Move the main channel's socket above the inputs channel's, and above
  // 1023.
  const int high = 1500;
  ASSERT_EQ(dup2(spice.scMain.socket, high), high);
  close(spice.scMain.socket);
  spice.scMain.socket = high;
  EXPECT_EQ(bothNotify(), (Chain{"I spice_on_notify: notify message: inputs",
                                 "I spice_on_notify: notify message: main"}));
  ASSERT_TRUE(s.main.sendMsg(SPICE_MSG_PING, pingBody(1500, 0)));
  EXPECT_TRUE(spice_process());
  expectMsg(s.main, SPICE_MSGC_PONG, pongBody(1500, 0));
}

// A linked session that the server closes is told in words, ahead of the
// chain, by whether the server still takes connections: QEMU's server
// closes the old client's channels without a word when another client
// links, and a server that went away takes nothing.
TEST_F(SpiceSessionTest, ServerClosingALinkedSessionIsToldInWords)
{
  struct Case
  {
    const char* name;
    bool stillListening;
    const char* words;
    SpiceEnd end;
  };
  const Case cases[] = {
      {"another client took over", true, "another SPICE client took over the session",
       SPICE_END_TAKEN},
      {"the server went away", false, "the SPICE server closed the connection", SPICE_END_CLOSED},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    resetSpice();
    // The client's own look at the server this time, not the fixture's.
    spice.serverAlive = nullptr;
    FakeSpiceServer own;
    ServerSession ss;
    ASSERT_NO_FATAL_FAILURE(linkSession(own, ss, SESSION_ID));
    if (!c.stillListening)
    {
      own.stopListening();
    }
    ss.inputs.close();
    ss.main.close();
    LogCapture cap;
    while (spice_process())
    {
    }
    const Chain chain = cap.chain();
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], std::string("E spice_read: ") + c.words);
    EXPECT_EQ(chain[1], "E spice_read: incomplete read");
    // Told once, for the first channel that saw the end.
    EXPECT_EQ(std::count_if(chain.begin(), chain.end(),
                            [&](const std::string& l) { return l.find(c.words) != l.npos; }),
              1);
    EXPECT_EQ(spice.end, c.end);
    EXPECT_EQ(spice_end_retryable(spice.end), !c.stillListening);
  }
}
