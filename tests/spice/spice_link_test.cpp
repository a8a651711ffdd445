// The link handshake and the transport primitives, against the scripted
// server over real loopback TCP.
//
// Sections: SpiceLink, the handshake (a good link, the password, accepted
// server variants, each failure in link order, nothing listening, IPv6 and
// host names); SpiceTransport, the primitives on a linked main channel
// (reads in pieces, the stream's end, argument errors, discard, framing and
// serials, disconnect and relink).

#include "fake_spice_server.h"
#include "log_capture.h"
#include "secret.h"
#include "session_fixture.h"
#include "spice/messages.h"
#include "spice/spice.h"

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Chain = std::vector<std::string>;
using Cut = LinkScript::Cut;
using Key = LinkScript::Key;

struct LinkRun
{
  bool clientOk = false;
  bool serverOk = false;
  bool clientClosed = false;   // the server saw the client close its end
  size_t bytesBeforeClose = 0; // what the client sent after the server's last read
  bool extraBytes = false;     // after a good link: bytes beyond the password
  LinkSeen seen;
  Chain chain;
};

// Runs spice_connect against one scripted link.
LinkRun runLink(const LinkScript& script, const char* password = "", bool expectLinked = true)
{
  FakeSpiceServer server;
  LinkRun r;
  std::thread peer(
      [&]
      {
        FakeConn c;
        if (!server.accept(&c))
        {
          return;
        }
        r.serverOk = server.link(c, &r.seen, script);
        if (c.fd() < 0)
        {
          return; // the script closed the connection itself
        }
        if (expectLinked)
        {
          r.extraBytes = !c.quiet(100);
        }
        else
        {
          r.clientClosed = c.waitForClose(&r.bytesBeforeClose);
        }
      });
  {
    LogCapture cap;
    r.clientOk = spice_connect("127.0.0.1", server.port(), password);
    r.chain = cap.chain();
  }
  peer.join();
  return r;
}

class SpiceLink : public ::testing::Test
{
protected:
  void SetUp() override { resetSpice(); }
  void TearDown() override { resetSpice(); }
};
} // namespace

TEST_F(SpiceLink, GoodLinkSendsTheLinkMessageAndTheEncryptedNul)
{
  LinkRun r = runLink({});
  ASSERT_TRUE(r.clientOk);
  ASSERT_TRUE(r.serverOk);
  EXPECT_TRUE(r.chain.empty());

  EXPECT_EQ(r.seen.header.magic, 0x51444552u);
  EXPECT_EQ(r.seen.header.major_version, 2u);
  EXPECT_EQ(r.seen.header.minor_version, 2u);
  EXPECT_EQ(r.seen.header.size, 18u);
  EXPECT_EQ(r.seen.mess.connection_id, 0u);
  EXPECT_EQ(r.seen.mess.channel_type, SPICE_CHANNEL_MAIN);
  EXPECT_EQ(r.seen.mess.channel_id, 0u);
  EXPECT_EQ(r.seen.mess.num_common_caps, 0u);
  EXPECT_EQ(r.seen.mess.num_channel_caps, 0u);
  EXPECT_EQ(r.seen.mess.caps_offset, 18u);

  // One modulus length of ciphertext and not a byte more; an empty password
  // is the single NUL.
  EXPECT_EQ(r.seen.encryptedSize, 128u);
  EXPECT_FALSE(r.extraBytes);
  ASSERT_TRUE(r.seen.decrypted);
  EXPECT_EQ(r.seen.password, std::vector<uint8_t>{0});

  EXPECT_TRUE(spice.scMain.connected);
  EXPECT_FALSE(spice.scMain.initDone);
  EXPECT_EQ(spice.scMain.serial, 0u);
  EXPECT_EQ(spice.scMain.ackFrequency, 0u);
  EXPECT_EQ(spice.scMain.ackCount, 0u);
  EXPECT_FALSE(spice_ready());
}

// Up to SPICE's own 60 characters, which the server's 1024-bit RSA-OAEP
// block (86 bytes at most) carries with the NUL. The password stays in its
// locked page while the inputs link still needs it.
TEST_F(SpiceLink, PasswordGoesWithItsNulUpToSixtyCharacters)
{
  for (const std::string& password :
       {std::string("secret"), std::string(31, 'p'), std::string(32, 'q'), std::string(60, 'r')})
  {
    SCOPED_TRACE(password);
    resetSpice();
    LinkRun r = runLink({}, password.c_str());
    EXPECT_TRUE(r.clientOk);
    EXPECT_TRUE(r.chain.empty());
    std::vector<uint8_t> expected(password.begin(), password.end());
    expected.push_back(0);
    EXPECT_EQ(r.seen.password, expected);
    EXPECT_TRUE(secret_held());
    EXPECT_EQ(std::string(secret_text()), password);
    spice_disconnect();
    EXPECT_FALSE(secret_held());
  }
}

// Longer than SPICE takes: refused before any connection, never cut (a cut
// password would only fail at the server), and nothing kept.
TEST_F(SpiceLink, PasswordOverSixtyCharactersIsRefusedUnsent)
{
  FakeSpiceServer server;
  LogCapture cap;
  EXPECT_FALSE(spice_connect("127.0.0.1", server.port(), std::string(61, 's').c_str()));
  EXPECT_EQ(cap.chain(),
            (Chain{"E spice_connect: the password is longer than 60 characters, the most "
                   "SPICE takes"}));
  FakeConn c;
  EXPECT_FALSE(server.accept(&c, 100));
  EXPECT_FALSE(secret_held());
}

// A failed link drops the password: nothing is left to relink with.
TEST_F(SpiceLink, FailedLinkWipesThePassword)
{
  LinkScript refused;
  refused.result = SPICE_LINK_ERR_PERMISSION_DENIED;
  LinkRun r = runLink(refused, "secret", false);
  EXPECT_FALSE(r.clientOk);
  EXPECT_FALSE(secret_held());
}

TEST_F(SpiceLink, AcceptedServerVariants)
{
  struct Case
  {
    const char* name;
    LinkScript script;
  };
  LinkScript minor1;
  minor1.minor = 1;
  LinkScript exact178;
  exact178.size = 178;
  // The last word would be read as a failing link result if the client took
  // fewer than 12 bytes; more than 12 and it would wait for bytes that never
  // come.
  LinkScript caps;
  caps.commonCaps = {0x0B, 0x01};
  caps.channelCaps = {0xDEADBEEF};
  LinkScript larger;
  larger.size = 4096;
  const Case cases[] = {
      {"minor version 1", minor1},
      {"size 178, no capabilities", exact178},
      {"2 common and 1 channel capability words", caps},
      {"announced size beyond the reply", larger},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    resetSpice();
    LinkRun r = runLink(c.script);
    EXPECT_TRUE(r.clientOk);
    EXPECT_TRUE(r.chain.empty());
    EXPECT_EQ(r.seen.encryptedSize, 128u);
    EXPECT_EQ(r.seen.password, std::vector<uint8_t>{0});
    EXPECT_FALSE(r.extraBytes);
    EXPECT_TRUE(spice.scMain.connected);
  }
}

// Every way the link can fail, in the order of the handshake. Each closes
// the channel and ends in the caller's own line.
TEST_F(SpiceLink, FailuresInLinkOrder)
{
  struct Case
  {
    const char* name;
    LinkScript script;
    const char* password;
    Chain chain;
    bool passwordSent;
    // What the caller learns: whether a later try may do better.
    SpiceEnd end;
  };
  auto with = [](auto edit)
  {
    LinkScript s;
    edit(s);
    return s;
  };
  const std::string longPassword(30, 'x');
  const Case cases[] = {
      {"closed before the header",
       with([](LinkScript& s) { s.cut = Cut::AtOnce; }),
       "",
       {"E spice_read: the SPICE server closed the connection", "E spice_read: incomplete read",
        "E spice_connect_channel: failed to read SpiceLinkHeader"},
       false,
       SPICE_END_CLOSED},
      {"closed inside the header",
       with([](LinkScript& s) { s.cut = Cut::InHeader; }),
       "",
       {"E spice_read: the SPICE server closed the connection", "E spice_read: incomplete read",
        "E spice_connect_channel: failed to read SpiceLinkHeader"},
       false,
       SPICE_END_CLOSED},
      {"wrong magic",
       with([](LinkScript& s) { s.magic = 0x51444553; }),
       "",
       {"E spice_connect_channel: invalid or unsupported protocol version"},
       false,
       SPICE_END_REFUSED},
      {"major version 1",
       with([](LinkScript& s) { s.major = 1; }),
       "",
       {"E spice_connect_channel: invalid or unsupported protocol version"},
       false,
       SPICE_END_REFUSED},
      {"size 177",
       with([](LinkScript& s) { s.size = 177; }),
       "",
       {"E spice_connect_channel: reported data size too small"},
       false,
       SPICE_END_REFUSED},
      {"closed inside the reply",
       with([](LinkScript& s) { s.cut = Cut::InReply; }),
       "",
       {"E spice_read: the SPICE server closed the connection", "E spice_read: incomplete read",
        "E spice_connect_channel: failed to read SpiceLinkReply"},
       false,
       SPICE_END_CLOSED},
      {"reply error 7",
       with([](LinkScript& s) { s.error = SPICE_LINK_ERR_PERMISSION_DENIED; }),
       "",
       {"E spice_connect_channel: server replied with error 7"},
       false,
       SPICE_END_REFUSED},
      {"key that is no DER",
       with([](LinkScript& s) { s.key = Key::Garbage; }),
       "",
       {"E spice_connect_channel: failed to decode the server's public key"},
       false,
       SPICE_END_REFUSED},
      {"key that is not RSA",
       with([](LinkScript& s) { s.key = Key::NotRsa; }),
       "",
       {"E spice_connect_channel: the server's public key is not an RSA key"},
       false,
       SPICE_END_REFUSED},
      {"key too small for the password",
       with([](LinkScript& s) { s.key = Key::TooSmall; }),
       longPassword.c_str(),
       {"E spice_connect_channel: rsa public encrypt failed"},
       false,
       SPICE_END_REFUSED},
      // The end of the stream in the capability words ends the link there:
      // the link result is never read from what follows.
      {"closed before the capability words",
       with(
           [](LinkScript& s)
           {
             s.commonCaps = {1};
             s.cut = Cut::InCaps;
           }),
       "",
       {"E spice_discard: the SPICE server closed the connection",
        "E spice_connect_channel: failed to read the server's capabilities"},
       false,
       SPICE_END_CLOSED},
      // A reset connection fails the same way, without SIGPIPE: no password
      // goes out after the link reply fell short.
      {"reset before the capability words",
       with(
           [](LinkScript& s)
           {
             s.commonCaps = {1};
             s.cut = Cut::ResetInCaps;
           }),
       "",
       {"E spice_discard: the SPICE server closed the connection",
        "E spice_connect_channel: failed to read the server's capabilities"},
       false,
       SPICE_END_CLOSED},
      {"closed before the link result",
       with([](LinkScript& s) { s.cut = Cut::BeforeResult; }),
       "",
       {"E spice_read: the SPICE server closed the connection", "E spice_read: incomplete read",
        "E spice_connect_channel: failed to read SpiceLinkResult"},
       true,
       SPICE_END_CLOSED},
      // A wrong password: the one failure the user can fix, so it says so.
      {"link result 7",
       with([](LinkScript& s) { s.result = SPICE_LINK_ERR_PERMISSION_DENIED; }),
       "wrong",
       {"E spice_connect_channel: the SPICE server refused the password",
        "E spice_connect_channel: connect code error 7"},
       true,
       SPICE_END_REFUSED},
      {"link result 3",
       with([](LinkScript& s) { s.result = SPICE_LINK_ERR_INVALID_DATA; }),
       "",
       {"E spice_connect_channel: connect code error 3"},
       true,
       SPICE_END_REFUSED},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    resetSpice();
    LinkRun r = runLink(c.script, c.password, false);
    EXPECT_FALSE(r.clientOk);
    Chain expected = c.chain;
    expected.push_back("E spice_connect: connect main channel failed");
    EXPECT_EQ(r.chain, expected);
    EXPECT_EQ(spice.end, c.end);
    EXPECT_FALSE(spice.scMain.connected);
    if (c.script.cut == Cut::None)
    {
      // The client closed its end, and sent nothing once it had given up.
      EXPECT_TRUE(r.clientClosed);
      EXPECT_EQ(r.bytesBeforeClose, 0u);
    }
    EXPECT_EQ(r.seen.encryptedSize, c.passwordSent ? 128u : 0u);
  }
}

// The refusal names the address as the user writes it and the system's
// reason, ahead of the generic lines.
TEST_F(SpiceLink, NothingListening)
{
  for (const bool ipv6 : {false, true})
  {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    resetSpice();
    const uint16_t port = closedPort(ipv6);
    const std::string shown = (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
    LogCapture cap;
    EXPECT_FALSE(spice_connect(ipv6 ? "::1" : "127.0.0.1", port, ""));
    EXPECT_EQ(cap.chain(),
              (Chain{"E spice_connect_channel: cannot connect to the SPICE server at " + shown +
                         ": Connection refused",
                     "E spice_connect_channel: socket connect failure",
                     "E spice_connect: connect main channel failed"}));
    EXPECT_FALSE(spice.scMain.connected);
  }
}

// An IPv6 literal links the main channel there, and the inputs channel
// follows it to the same address.
TEST_F(SpiceLink, Ipv6LiteralLinksBothChannels)
{
  FakeSpiceServer server(true);
  FakeConn main;
  FakeConn inputs;
  LinkSeen mainSeen;
  LinkSeen inputsSeen;
  bool served = false;
  std::thread peer(
      [&]
      {
        served = server.accept(&main) && server.link(main, &mainSeen) &&
                 main.sendMsg(SPICE_MSG_MAIN_INIT, mainInit(77, SPICE_MOUSE_MODE_CLIENT)) &&
                 server.accept(&inputs) && server.link(inputs, &inputsSeen);
      });
  LogCapture cap;
  EXPECT_TRUE(spice_connect("::1", server.port(), ""));
  EXPECT_EQ(spice.addr.ss_family, AF_INET6);
  for (int i = 0; i < 5 && !spice_ready(); ++i)
  {
    ASSERT_TRUE(spice_process());
  }
  peer.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(spice_ready());
  EXPECT_EQ(inputsSeen.mess.channel_type, SPICE_CHANNEL_INPUTS);
  EXPECT_EQ(inputsSeen.mess.connection_id, 77u);
  EXPECT_TRUE(cap.chain().empty());
}

// A name goes through the resolver. Where localhost also stands for ::1
// (listed first), that address refuses and the next one is tried; nothing
// else may be logged.
TEST_F(SpiceLink, HostNameLinks)
{
  LinkRun r;
  FakeSpiceServer server;
  std::thread peer(
      [&]
      {
        FakeConn c;
        r.serverOk = server.accept(&c) && server.link(c, &r.seen);
      });
  {
    LogCapture cap;
    r.clientOk = spice_connect("localhost", server.port(), "");
    r.chain = cap.chain();
  }
  peer.join();
  EXPECT_TRUE(r.clientOk);
  EXPECT_TRUE(r.serverOk);
  EXPECT_EQ(spice.addr.ss_family, AF_INET);
  const std::string refusedV6 = "E spice_connect_channel: cannot connect to the SPICE server at "
                                "[::1]:" +
                                std::to_string(server.port()) + ": Connection refused";
  for (const std::string& line : r.chain)
  {
    EXPECT_TRUE(line == refusedV6 || line == "E spice_connect_channel: socket connect failure")
        << line;
  }
}

// --- Transport, on a linked main channel ---

namespace
{
class SpiceTransport : public SpiceLink
{
protected:
  void SetUp() override
  {
    SpiceLink::SetUp();
    linkMain();
  }

  void linkMain()
  {
    bool served = false;
    std::thread peer(
        [&]
        {
          LinkSeen seen;
          served = server.accept(&main) && server.link(main, &seen);
        });
    const bool ok = spice_connect("127.0.0.1", server.port(), "");
    peer.join();
    ASSERT_TRUE(served);
    ASSERT_TRUE(ok);
  }

  FakeSpiceServer server;
  FakeConn main;
};
} // namespace

TEST_F(SpiceTransport, ReadTakesAMessageThatComesInPieces)
{
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::thread peer(
      [&]
      {
        for (uint8_t b : data)
        {
          main.writeAll(&b, 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
  LogCapture cap;
  std::vector<uint8_t> got(data.size());
  EXPECT_TRUE(spice_read(&spice.scMain, got.data(), static_cast<ssize_t>(got.size())));
  peer.join();
  EXPECT_EQ(got, data);
  EXPECT_TRUE(cap.chain().empty());
}

TEST_F(SpiceTransport, ReadCutShortByTheEndOfTheStream)
{
  const uint8_t three[3] = {1, 2, 3};
  ASSERT_TRUE(main.writeAll(three, sizeof(three)));
  main.close();
  // No server address that still takes connections: the server went away.
  spice.addrLen = 0;
  spice.end = SPICE_END_NONE;
  LogCapture cap;
  uint8_t got[8];
  EXPECT_FALSE(spice_read(&spice.scMain, got, sizeof(got)));
  EXPECT_EQ(cap.chain(), (Chain{"E spice_read: the SPICE server closed the connection",
                                "E spice_read: incomplete read"}));
  EXPECT_EQ(spice.end, SPICE_END_CLOSED);
  // A size of 0 reads nothing and succeeds even now.
  EXPECT_TRUE(spice_read(&spice.scMain, got, 0));
}

TEST_F(SpiceTransport, ArgumentAndStateErrors)
{
  uint8_t byte = 0;
  {
    LogCapture cap;
    EXPECT_FALSE(spice_read(&spice.scMain, nullptr, 1));
    EXPECT_EQ(spice_write(&spice.scMain, nullptr, 1), -1);
    EXPECT_FALSE(spice_read(&spice.scMain, &byte, -1));
    EXPECT_EQ(cap.chain(), (Chain{"E spice_read: invalid buffer argument supplied",
                                  "E spice_write: invalid buffer argument supplied",
                                  "E spice_read: invalid size -1"}));
  }
  EXPECT_TRUE(main.quiet(50));

  spice_disconnect_channel(&spice.scMain);
  LogCapture cap;
  EXPECT_FALSE(spice_read(&spice.scMain, &byte, 1));
  EXPECT_EQ(spice_write(&spice.scMain, &byte, 1), -1);
  EXPECT_FALSE(spice_discard(&spice.scMain, 1));
  EXPECT_EQ(cap.chain(), (Chain{"E spice_read: not connected", "E spice_write: not connected"}));
}

TEST_F(SpiceTransport, DiscardDropsExactlyWhatItIsAsked)
{
  std::vector<uint8_t> data(8193, 0xAA);
  data.push_back(0x77);
  std::thread peer([&] { main.writeAll(data); });
  LogCapture cap;
  EXPECT_TRUE(spice_discard(&spice.scMain, 8193));
  uint8_t next = 0;
  EXPECT_TRUE(spice_read(&spice.scMain, &next, 1));
  EXPECT_EQ(next, 0x77);
  EXPECT_TRUE(spice_discard(&spice.scMain, 0));
  peer.join();

  const uint8_t ten[10] = {};
  ASSERT_TRUE(main.writeAll(ten, sizeof(ten)));
  // The server goes away: the end of the stream is told, once.
  spice.addrLen = 0;
  main.close();
  EXPECT_FALSE(spice_discard(&spice.scMain, 100));
  EXPECT_FALSE(spice_discard(&spice.scMain, -1));
  EXPECT_EQ(cap.chain(), (Chain{"E spice_discard: the SPICE server closed the connection"}));
}

TEST_F(SpiceTransport, WriteMsgFramesAndNumbersEveryMessage)
{
  const uint8_t one = 0x42;
  EXPECT_TRUE(spice_write_msg(&spice.scMain, 0x1234, &one, 1));
  EXPECT_TRUE(spice_write_msg(&spice.scMain, 0x10003, &one, 1)); // only the low 16 bits go
  // 18 + 1 bytes each, nothing else.
  uint8_t wire[38];
  ASSERT_TRUE(main.readExact(wire, sizeof(wire)));
  EXPECT_TRUE(main.quiet(50));
  SpiceDataHeader h0, h1;
  memcpy(&h0, wire, 18);
  memcpy(&h1, wire + 19, 18);
  EXPECT_EQ(h0.serial, 0u);
  EXPECT_EQ(h0.type, 0x1234);
  EXPECT_EQ(h0.size, 1u);
  EXPECT_EQ(h0.sub_list, 0u);
  EXPECT_EQ(wire[18], 0x42);
  EXPECT_EQ(h1.serial, 1u);
  EXPECT_EQ(h1.type, 3);
  EXPECT_EQ(wire[37], 0x42);
  EXPECT_EQ(spice.scMain.serial, 2u);
}

TEST_F(SpiceTransport, WriteMsgRefusesABodyTheHeaderCannotCarry)
{
  const uint8_t one = 0;
  LogCapture cap;
  EXPECT_FALSE(spice_write_msg(&spice.scMain, 1, &one, static_cast<ssize_t>(UINT32_MAX) + 1));
  EXPECT_FALSE(spice_write_msg(&spice.scMain, 1, &one, -1));
  EXPECT_EQ(cap.chain(), (Chain{"E spice_write_msg: invalid message body size 4294967296",
                                "E spice_write_msg: invalid message body size -1"}));
  EXPECT_TRUE(main.quiet(50));
}

TEST_F(SpiceTransport, WriteMsgOnAClosedChannelStillAdvancesTheSerial)
{
  spice_disconnect_channel(&spice.scMain);
  const uint8_t one = 0;
  LogCapture cap;
  EXPECT_FALSE(spice_write_msg(&spice.scMain, 1, &one, 1));
  EXPECT_EQ(cap.chain(), (Chain{"E spice_write: not connected",
                                "E spice_write_msg: failed to write message header"}));
  EXPECT_EQ(spice.scMain.serial, 1u);
}

TEST_F(SpiceTransport, SerialsRestartAfterANewLink)
{
  const uint8_t one = 0;
  ASSERT_TRUE(spice_write_msg(&spice.scMain, 7, &one, 1));
  ASSERT_TRUE(spice_write_msg(&spice.scMain, 7, &one, 1));
  expectMsg(main, 7, {0}, 0);
  expectMsg(main, 7, {0}, 1);

  spice_disconnect_channel(&spice.scMain);
  EXPECT_TRUE(main.waitForClose());
  linkMain();
  EXPECT_EQ(spice.scMain.serial, 0u);
  ASSERT_TRUE(spice_write_msg(&spice.scMain, 7, &one, 1));
  expectMsg(main, 7, {0}, 0);
}

TEST_F(SpiceTransport, DisconnectClosesOnceAndKeepsTheNumber)
{
  const int fd = spice.scMain.socket;
  spice_disconnect_channel(&spice.scMain);
  EXPECT_FALSE(spice.scMain.connected);
  EXPECT_EQ(spice.scMain.socket, fd);
  EXPECT_TRUE(main.waitForClose());

  // The old number may already belong to someone else: a second close must
  // leave it alone.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  spice.scMain.socket = pipeFds[0];
  spice_disconnect_channel(&spice.scMain);
  EXPECT_NE(fcntl(pipeFds[0], F_GETFD), -1);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// A second link on an open channel closes the old socket first instead of
// leaking it.
TEST_F(SpiceTransport, RelinkingAnOpenChannelClosesTheOldSocket)
{
  std::thread peer(
      [&]
      {
        FakeConn second;
        LinkSeen seen;
        EXPECT_TRUE(server.accept(&second) && server.link(second, &seen));
        EXPECT_TRUE(main.waitForClose());
      });
  EXPECT_TRUE(spice_connect_channel(&spice.scMain));
  peer.join();
}
