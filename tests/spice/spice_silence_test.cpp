// A server that goes silent at each of the client's waits (the link, the
// middle of a message, a send it never takes): the bound ends the wait with
// a line that names the silent server, and a stop ends it at once without
// any line, leaving the chain of an orderly ending.

#include "fake_spice_server.h"
#include "io.h"
#include "log_capture.h"
#include "session_fixture.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

namespace
{
using Chain = std::vector<std::string>;

// Short enough for a test, long enough for a link under the sanitizers.
constexpr int kBoundMs = 300;

// How the client's wait ends: the bound, or a stop from another thread
// while the bound is far away.
enum class End
{
  Bound,
  Stop,
};

class SpiceSilence : public SpiceSessionTest, public ::testing::WithParamInterface<End>
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(io_init());
    io_restart();
    io_set_bound_override(GetParam() == End::Bound ? kBoundMs : 60000);
    SpiceSessionTest::SetUp();
  }

  void TearDown() override
  {
    io_restart();
    io_set_bound_override(0);
    SpiceSessionTest::TearDown();
  }

  // Runs `call` (which blocks on the silent server) with its log captured;
  // for End::Stop another thread stops the viewer while it waits.
  template <typename Call>
  Chain run(Call call, bool* result)
  {
    std::thread stopper;
    if (GetParam() == End::Stop)
    {
      stopper = std::thread(
          []
          {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            io_stop();
          });
    }
    Chain chain;
    {
      LogCapture cap;
      *result = call();
      chain = cap.chain();
    }
    if (stopper.joinable())
    {
      stopper.join();
    }
    return chain;
  }

  // Accepts the main channel and takes the client's link header and message.
  bool acceptLink()
  {
    SpiceLinkHeader header;
    SpiceLinkMess mess;
    return server.accept(&s.main) && s.main.readExact(&header, sizeof(header)) &&
           s.main.readExact(&mess, sizeof(mess));
  }

  // Connects while `peer` plays the server; the chain of the attempt.
  Chain connectWhile(std::thread* peer, bool* ok)
  {
    const Chain chain = run([&] { return spice_connect("127.0.0.1", server.port(), ""); }, ok);
    peer->join();
    return chain;
  }

  // The chain the bound gives, or none for a stop.
  Chain expected(Chain bound) const { return GetParam() == End::Bound ? bound : Chain{}; }
};

TEST_P(SpiceSilence, LinkNeverAnswered)
{
  std::thread peer(
      [&]
      {
        // Takes the link message and says nothing until the client gives up.
        if (acceptLink())
        {
          s.main.waitForClose(nullptr, 10000);
        }
      });
  bool ok = true;
  const Chain chain = connectWhile(&peer, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(spice.scMain.connected);
  EXPECT_EQ(spice.scMain.linkDeadline, 0);
  EXPECT_EQ(chain, expected({"E spice_read: SPICE server silent: the main channel's link not done "
                             "after 300 ms",
                             "E spice_read: incomplete read",
                             "E spice_connect_channel: failed to read SpiceLinkHeader",
                             "E spice_connect: connect main channel failed"}));
}

// Part of the link reply, then nothing: the deadline covers the whole link,
// not each read.
TEST_P(SpiceSilence, LinkStopsInTheReply)
{
  std::thread peer(
      [&]
      {
        if (!acceptLink())
        {
          return;
        }
        const SpiceLinkHeader reply = {SPICE_MAGIC, SPICE_VERSION_MAJOR, SPICE_VERSION_MINOR,
                                       sizeof(SpiceLinkReply)};
        const uint8_t part[100] = {};
        if (s.main.writeAll(&reply, sizeof(reply)) && s.main.writeAll(part, sizeof(part)))
        {
          s.main.waitForClose(nullptr, 10000);
        }
      });
  bool ok = true;
  const Chain chain = connectWhile(&peer, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(chain, expected({"E spice_read: SPICE server silent: the main channel's link not done "
                             "after 300 ms",
                             "E spice_read: incomplete read",
                             "E spice_connect_channel: failed to read SpiceLinkReply",
                             "E spice_connect: connect main channel failed"}));
}

TEST_P(SpiceSilence, MessageStopsMidWay)
{
  bringUp();
  // 10 of the 18 header bytes, then a PING whose body never comes: both
  // stalls, at the header and at the body, end the same way.
  struct Cut
  {
    const char* name;
    std::vector<uint8_t> bytes;
    Chain chain;
    Chain stopped = {}; // what comes before the wait, and so also on a stop
  };
  SpiceDataHeader ping = {.serial = 1, .type = SPICE_MSG_PING, .size = 12, .sub_list = 0};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&ping);
  std::vector<uint8_t> pingHead(p, p + sizeof(ping));
  pingHead.push_back(7);
  SpiceDataHeader unknown = {.serial = 1, .type = 150, .size = 100, .sub_list = 0};
  const uint8_t* u = reinterpret_cast<const uint8_t*>(&unknown);
  std::vector<uint8_t> unknownHead(u, u + sizeof(unknown));
  unknownHead.resize(unknownHead.size() + 10, 0xEE);
  const Cut cuts[] = {
      {"in the header",
       std::vector<uint8_t>(10, 0),
       {"E spice_read: SPICE server silent for 300 ms in the middle of a message on the main "
        "channel",
        "E spice_read: incomplete read", "E spice_on_common_read: read failure",
        "E spice_on_main_channel_read: read failure",
        "E spice_process: failed to perform read on main channel"}},
      {"in a body",
       pingHead,
       {"E spice_read: SPICE server silent for 300 ms in the middle of a message on the main "
        "channel",
        "E spice_read: incomplete read", "E spice_on_main_channel_read: read failure",
        "E spice_process: failed to perform read on main channel"}},
      // Dropped unread, but dropped whole or not at all: what would come
      // next is still inside this body.
      {"in the body of a type the client drops",
       unknownHead,
       {"W spice_on_main_channel_read: main channel unhandled message type 150",
        "E spice_discard: SPICE server silent for 300 ms in the middle of a message on the main "
        "channel",
        "E spice_drop_rest: failed discarding the last 100 bytes of a message of type 150",
        "E spice_process: failed to perform read on main channel"},
       {"W spice_on_main_channel_read: main channel unhandled message type 150"}},
  };
  for (const Cut& cut : cuts)
  {
    SCOPED_TRACE(cut.name);
    if (cut.name != cuts[0].name)
    {
      // A fresh session: the one before is out of step.
      resetSpice();
      io_restart();
      s.main.close();
      s.inputs.close();
      bringUp();
    }
    ASSERT_TRUE(s.main.writeAll(cut.bytes));
    bool ok = true;
    const Chain chain = run([] { return spice_process(); }, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(chain, GetParam() == End::Bound ? cut.chain : cut.stopped);
  }
}

// Capability words announced by the million and only a few sent: the link's
// bound ends the link there, once, and nothing after it is read from the
// words.
TEST_P(SpiceSilence, LinkStopsInTheCapabilities)
{
  std::thread peer(
      [&]
      {
        if (!acceptLink())
        {
          return;
        }
        const uint32_t words = 1000000;
        const SpiceLinkHeader replyHeader = {SPICE_MAGIC, SPICE_VERSION_MAJOR, SPICE_VERSION_MINOR,
                                             static_cast<uint32_t>(sizeof(SpiceLinkReply)) +
                                                 4 * words};
        SpiceLinkReply reply = {};
        reply.num_common_caps = words;
        reply.caps_offset = sizeof(SpiceLinkReply);
        const std::vector<uint8_t> some(400, 0);
        if (s.main.writeAll(&replyHeader, sizeof(replyHeader)) &&
            s.main.writeAll(&reply, sizeof(reply)) && s.main.writeAll(some))
        {
          s.main.waitForClose(nullptr, 10000);
        }
      });
  bool ok = true;
  const Chain chain = connectWhile(&peer, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(spice.scMain.connected);
  EXPECT_EQ(chain, expected({"E spice_discard: SPICE server silent: the main channel's link not "
                             "done after 300 ms",
                             "E spice_connect_channel: failed to read the server's capabilities",
                             "E spice_connect: connect main channel failed"}));
}

// The server takes no more input: a send waits for it with sendLock held
// until the bound, or until the stop.
TEST_P(SpiceSilence, SendNeverTaken)
{
  bringUp();
  int small = 4096;
  setsockopt(spice.scInputs.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(s.inputs.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  // Fill what the sockets hold with keys the server never reads.
  bool ok = true;
  const Chain chain = run(
      []
      {
        for (int i = 0; i < 1000000; ++i)
        {
          if (!spice_key_down(0x1E))
          {
            return false;
          }
        }
        return true;
      },
      &ok);
  EXPECT_FALSE(ok);
  ASSERT_FALSE(chain.empty() && GetParam() == End::Bound);
  if (GetParam() == End::Stop)
  {
    EXPECT_EQ(chain, Chain{});
  }
  else
  {
    // The send stopped in the header or in the body.
    const Chain head = {"E spice_write: SPICE server took nothing for 300 ms on the inputs channel",
                        "W spice_write: incomplete write"};
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(Chain(chain.begin(), chain.begin() + 2), head);
    EXPECT_TRUE(chain[2] == "E spice_write_msg: failed to write message header" ||
                chain[2] == "E spice_write_msg: failed to write message body")
        << chain[2];
  }
  // The lock is free again: the pump thread's replies are not held up.
  EXPECT_TRUE(spice.scInputs.sendLock.try_lock());
  spice.scInputs.sendLock.unlock();
}

INSTANTIATE_TEST_SUITE_P(Ends, SpiceSilence, ::testing::Values(End::Bound, End::Stop),
                         [](const auto& info)
                         { return info.param == End::Bound ? "Bound" : "Stop"; });

} // namespace
