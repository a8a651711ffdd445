// The SPICE client's transports against QEMU's own SPICE server: a UNIX
// socket, and TLS with certificates this test makes with openssl (the right
// CA, a wrong one, a wrong subject, an expired certificate, a channel the
// server takes only over TLS). Keys must reach QEMU's input layer whenever
// the link stands, and no refused link may carry a key.

#include "log_capture.h"
#include "qemu_peer.h"
#include "secret.h"
#include "spice/spice.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
using Chain = std::vector<std::string>;
using std::chrono::seconds;

// The A key's make code.
constexpr uint32_t KEY_A = 0x1e;

SpiceEndpoint endpointOf(SpiceTransportKind kind)
{
  SpiceEndpoint e = {};
  e.kind = kind;
  return e;
}

void setText(char* field, size_t size, const std::string& text)
{
  ASSERT_LT(text.size(), size);
  memcpy(field, text.c_str(), text.size() + 1);
}

// Runs `command` through the shell; true when it exits 0.
bool run(const std::string& command)
{
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Certificates as QEMU's x509-dir wants them, made with openssl: a CA, a
// server certificate for localhost and 127.0.0.1 signed by it, and a second
// CA that signed nothing of this server's.
class Certificates
{
public:
  bool make(std::string* error)
  {
    char pattern[] = "/tmp/zorbin-tls-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
    {
      *error = "mkdtemp failed";
      return false;
    }
    dir_ = pattern;
    if (!makeCa("ca", "ZORBIN test CA") || !makeCa("other-ca", "Another CA"))
    {
      *error = "openssl could not make the CAs";
      return false;
    }
    if (!makeServer("good", "/C=XX/O=ZORBIN/CN=localhost", "localhost", "-days 30") ||
        !makeServer("expired", "/C=XX/O=ZORBIN/CN=localhost", "localhost", "-days -1") ||
        !makeServer("elsewhere", "/C=XX/O=ZORBIN/CN=vm.example.org", "vm.example.org", "-days 30"))
    {
      *error = "openssl could not make the server certificates";
      return false;
    }
    return true;
  }
  ~Certificates()
  {
    if (!dir_.empty())
    {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A directory QEMU takes as x509-dir: the CA and the server `which`.
  std::string x509Dir(const std::string& which) const { return dir_ + "/x509-" + which; }

private:
  bool makeCa(const std::string& name, const std::string& cn)
  {
    return run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=" + cn +
               "' -keyout " + path(name + "-key.pem") + " -out " + path(name + ".pem"));
  }
  // A server certificate for `subject`, naming `dns` (and 127.0.0.1 when it
  // is localhost), valid for `days` from now (-1: expired yesterday).
  bool makeServer(const std::string& which, const std::string& subject, const std::string& dns,
                  const std::string& days)
  {
    const std::string dir = x509Dir(which);
    const std::string ext = path(which + ".ext");
    FILE* f = fopen(ext.c_str(), "w");
    if (f == nullptr)
    {
      return false;
    }
    fprintf(f, "subjectAltName=DNS:%s%s\n", dns.c_str(), dns == "localhost" ? ",IP:127.0.0.1" : "");
    fclose(f);
    return mkdir(dir.c_str(), 0700) == 0 &&
           run("openssl req -newkey rsa:2048 -nodes -subj '" + subject + "' -keyout " + dir +
               "/server-key.pem -out " + path(which + ".csr")) &&
           run("openssl x509 -req -in " + path(which + ".csr") + " -CA " + path("ca.pem") +
               " -CAkey " + path("ca-key.pem") + " -CAcreateserial " + days + " -extfile " + ext +
               " -out " + dir + "/server-cert.pem") &&
           run("cp " + path("ca.pem") + " " + dir + "/ca-cert.pem");
  }

  std::string dir_;
};

class SpiceTransportQemu : public ::testing::Test
{
protected:
  void SetUp() override
  {
    binary_ = qemuBinary();
    if (binary_.empty())
    {
      GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/setup.sh installs it)";
    }
    spice_forget_password();
    spice_disconnect();
  }
  void TearDown() override
  {
    spice_disconnect();
    spice.sessionID = 0;
    qemu_.stop();
  }

  // Links both channels at `endpoint`: true when the session stands, with
  // the log's lines in `chain`.
  bool link(const SpiceEndpoint& endpoint, Chain* chain)
  {
    LogCapture cap;
    bool ok = spice_connect(&endpoint, "");
    for (int step = 0; ok && !spice_ready() && step < 10; ++step)
    {
      ok = spice_process();
    }
    *chain = cap.chain();
    return ok && spice_ready();
  }

  // Types A and checks that QEMU's input layer saw it go down and up.
  void expectKeysArrive()
  {
    // Keys sent before the firmware's keyboard reset may be lost.
    ASSERT_TRUE(qemu_.waitForLine({"ps2_write_keyboard ", " val 244"}, seconds(20)));
    ASSERT_TRUE(spice_key_down(KEY_A));
    ASSERT_TRUE(spice_key_up(KEY_A));
    ASSERT_TRUE(qemu_.waitForCount("input_event_key_qcode", 2, seconds(10)));
    const std::vector<std::string> events = qemu_.traceLines("input_event_key_qcode");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find("qcode a, down 1"), std::string::npos) << events[0];
    EXPECT_NE(events[1].find("qcode a, down 0"), std::string::npos) << events[1];
  }

  std::string binary_;
  QemuPeer qemu_;
};

TEST_F(SpiceTransportQemu, UnixSocketCarriesBothChannels)
{
  std::string error;
  QemuSpiceSetup setup;
  setup.unixSocket = true;
  ASSERT_TRUE(qemu_.start(binary_, &error, setup)) << error;
  SpiceEndpoint e = endpointOf(SPICE_TRANSPORT_UNIX);
  setText(e.path, sizeof(e.path), qemu_.socketPath());
  Chain chain;
  ASSERT_TRUE(link(e, &chain)) << ::testing::PrintToString(chain);
  EXPECT_TRUE(chain.empty()) << ::testing::PrintToString(chain);
  EXPECT_NE(spice.sessionID, 0u);
  expectKeysArrive();
}

TEST_F(SpiceTransportQemu, UnixSocketThatIsNotThere)
{
  SpiceEndpoint e = endpointOf(SPICE_TRANSPORT_UNIX);
  setText(e.path, sizeof(e.path), "/nonexistent/spice.sock");
  Chain chain;
  EXPECT_FALSE(link(e, &chain));
  EXPECT_EQ(chain, (Chain{"E spice_connect_channel: cannot connect to the SPICE server at "
                          "unix:/nonexistent/spice.sock: No such file or directory",
                          "E spice_connect_channel: socket connect failure",
                          "E spice_connect: connect main channel failed"}));
}

// Servers with a good, an expired and another host's certificate, and
// clients that check them in every way: each link either stands and carries
// keys, or is refused with one line that says why, before the link message.
class SpiceTlsQemu : public SpiceTransportQemu
{
protected:
  static void SetUpTestSuite()
  {
    certs_ = new Certificates;
    if (!certs_->make(&certError_))
    {
      delete certs_;
      certs_ = nullptr;
    }
  }
  static void TearDownTestSuite()
  {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override
  {
    SpiceTransportQemu::SetUp();
    if (IsSkipped())
    {
      return;
    }
    ASSERT_NE(certs_, nullptr) << certError_;
  }

  void startServer(const std::string& which, bool plainToo = false)
  {
    std::string error;
    QemuSpiceSetup setup;
    setup.x509Dir = certs_->x509Dir(which);
    setup.plainToo = plainToo;
    ASSERT_TRUE(qemu_.start(binary_, &error, setup)) << error;
  }

  SpiceEndpoint tls(const std::string& host, const std::string& ca, const char* subject = nullptr)
  {
    SpiceEndpoint e = endpointOf(SPICE_TRANSPORT_TLS);
    setText(e.host, sizeof(e.host), host);
    e.port = qemu_.port();
    caFile_ = ca.empty() ? "" : certs_->path(ca);
    e.caFile = caFile_.empty() ? nullptr : caFile_.c_str();
    e.hostSubject = subject;
    return e;
  }

  std::string where() const { return "tls:127.0.0.1:" + std::to_string(qemu_.port()); }

  static Certificates* certs_;
  static std::string certError_;
  std::string caFile_;
};

Certificates* SpiceTlsQemu::certs_ = nullptr;
std::string SpiceTlsQemu::certError_;

TEST_F(SpiceTlsQemu, RightCaAndHostCarryKeys)
{
  ASSERT_NO_FATAL_FAILURE(startServer("good"));
  for (const char* host : {"localhost", "127.0.0.1"})
  {
    SCOPED_TRACE(host);
    spice_disconnect();
    Chain chain;
    ASSERT_TRUE(link(tls(host, "ca.pem"), &chain)) << ::testing::PrintToString(chain);
    EXPECT_TRUE(chain.empty()) << ::testing::PrintToString(chain);
    EXPECT_NE(spice.scMain.tls, nullptr);
    EXPECT_NE(spice.scInputs.tls, nullptr);
  }
  expectKeysArrive();
}

// The subject replaces the host check: the right one links to an address
// the certificate need not name, in any order of its entries.
TEST_F(SpiceTlsQemu, RightSubjectLinks)
{
  ASSERT_NO_FATAL_FAILURE(startServer("good"));
  Chain chain;
  ASSERT_TRUE(link(tls("127.0.0.1", "ca.pem", "CN=localhost, O=ZORBIN,C=XX"), &chain))
      << ::testing::PrintToString(chain);
  EXPECT_TRUE(chain.empty()) << ::testing::PrintToString(chain);
  expectKeysArrive();
}

TEST_F(SpiceTlsQemu, RefusedCertificates)
{
  struct Case
  {
    const char* name;
    const char* server; // which certificate QEMU presents
    const char* host;
    const char* ca;
    const char* subject;
    std::string reason; // what follows "the SPICE server's certificate at WHERE "
  };
  const Case cases[] = {
      // QEMU sends its CA along with its certificate, which then ends the
      // chain unverified.
      {"a CA that signed nothing of the server's", "good", "localhost", "other-ca.pem", nullptr,
       "is refused: self-signed certificate in certificate chain"},
      {"the system's CAs, which never signed the test CA", "good", "localhost", "", nullptr,
       "is refused: self-signed certificate in certificate chain"},
      {"an expired certificate", "expired", "localhost", "ca.pem", nullptr,
       "is refused: certificate has expired"},
      {"a certificate for another host", "elsewhere", "localhost", "ca.pem", nullptr,
       "is refused: hostname mismatch"},
      {"another subject", "good", "localhost", "ca.pem", "C=XX,O=ZORBIN,CN=vm.example.org",
       "has the subject '/C=XX/O=ZORBIN/CN=localhost', not 'C=XX,O=ZORBIN,CN=vm.example.org': "
       "refused"},
      {"a subject with one entry fewer", "good", "localhost", "ca.pem", "O=ZORBIN,CN=localhost",
       "has the subject '/C=XX/O=ZORBIN/CN=localhost', not 'O=ZORBIN,CN=localhost': refused"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    qemu_.stop();
    ASSERT_NO_FATAL_FAILURE(startServer(c.server));
    Chain chain;
    EXPECT_FALSE(link(tls(c.host, c.ca, c.subject), &chain));
    EXPECT_EQ(chain,
              (Chain{"E tlsOpen: the SPICE server's certificate at " + where() + " " + c.reason,
                     "E spice_connect_channel: socket connect failure",
                     "E spice_connect: connect main channel failed"}));
    EXPECT_FALSE(spice.scMain.connected);
    EXPECT_EQ(spice.scMain.tls, nullptr);
  }
}

// A client asked for TLS never falls back to plain TCP, and a plain client
// that meets a channel the server keeps for TLS is told so in words.
TEST_F(SpiceTlsQemu, NoFallbackEitherWay)
{
  ASSERT_NO_FATAL_FAILURE(startServer("good", true));
  SpiceEndpoint e = tls("localhost", "ca.pem");
  e.port = qemu_.plainPort();
  Chain chain;
  EXPECT_FALSE(link(e, &chain));
  ASSERT_EQ(chain.size(), 3u) << ::testing::PrintToString(chain);
  EXPECT_EQ(chain[0].rfind("E tlsOpen: TLS handshake with the SPICE server at tls:127.0.0.1:" +
                               std::to_string(qemu_.plainPort()) + " failed: ",
                           0),
            0u)
      << chain[0];

  spice_disconnect();
  SpiceEndpoint plain = endpointOf(SPICE_TRANSPORT_TCP);
  setText(plain.host, sizeof(plain.host), "127.0.0.1");
  plain.port = qemu_.plainPort();
  EXPECT_FALSE(link(plain, &chain));
  EXPECT_EQ(chain, (Chain{"E spice_connect_channel: the SPICE server takes the main channel only "
                          "over TLS: connect to its TLS port with --spice tls:HOST:PORT",
                          "E spice_connect_channel: server replied with error 5",
                          "E spice_connect: connect main channel failed"}));
}
} // namespace
