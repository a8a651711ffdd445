// The command line: every option and every bad form, the defaults, and the
// password's two sources with the ways a password file goes wrong.

#include "log_capture.h"
#include "main/options.h"

#include <SDL2/SDL.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "io.h"

namespace
{
using Args = std::vector<std::string>;
using Chain = std::vector<std::string>;

struct Parsed
{
  bool ok = false;
  Options options = {};
  // options.socketPath, options.title, options.spiceCaFile and
  // options.spiceHostSubject, which point into the argv of the call.
  std::string socket;
  std::string title;
  std::string domain; // options.domain and connectURI, which point there too
  std::string uri;
  std::string caFile;
  std::string subject;
  Chain chain;
};

// options_parse on "zorbin" followed by `args`.
Parsed parse(const Args& args)
{
  std::vector<std::string> words = {"zorbin"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words)
  {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  Parsed p;
  LogCapture cap;
  p.ok = options_parse(static_cast<int>(words.size()), argv.data(), &p.options);
  p.socket = p.options.socketPath != nullptr ? p.options.socketPath : "";
  p.title = p.options.title != nullptr ? p.options.title : "";
  p.domain = p.options.domain != nullptr ? p.options.domain : "";
  p.uri = p.options.connectURI != nullptr ? p.options.connectURI : "";
  p.caFile = p.options.spiceCaFile != nullptr ? p.options.spiceCaFile : "";
  p.subject = p.options.spiceHostSubject != nullptr ? p.options.spiceHostSubject : "";
  p.chain = cap.chain();
  return p;
}

std::string join(const Args& args)
{
  std::string out;
  for (const std::string& a : args)
  {
    out += (out.empty() ? "" : " ") + a;
  }
  return out;
}

class OptionsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    unsetenv(OPTIONS_PASSWORD_ENV);
    char pattern[] = "/tmp/zorbin-options-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override
  {
    unsetenv(OPTIONS_PASSWORD_ENV);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A file of `content` with permissions `mode`, in the test's directory.
  std::string file(const std::string& name, const std::string& content, mode_t mode = 0600)
  {
    const std::string path = dir_ + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string dir_;
};
} // namespace

TEST_F(OptionsTest, NoArgumentsGiveTheFixedEndpoints)
{
  const Parsed p = parse({});
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.chain.empty());
  EXPECT_EQ(p.socket, "/tmp/ivshmem_socket");
  EXPECT_STREQ(p.options.spiceHost, "127.0.0.1");
  EXPECT_EQ(p.options.spicePort, 5900);
  EXPECT_STREQ(p.options.password, "");
  EXPECT_FALSE(p.options.fullscreen);
  EXPECT_FALSE(p.options.help);
  EXPECT_FALSE(p.options.version);
  EXPECT_EQ(p.title, "ZORBIN Test");
}

// Each option in its forms; whatever a case does not name keeps its
// default. Run in one sequence, the cases also show that each parse starts
// from a clean getopt state.
TEST_F(OptionsTest, EachOptionInItsForms)
{
  struct Case
  {
    Args args;
    std::string socket = "/tmp/ivshmem_socket";
    std::string host = "127.0.0.1";
    uint16_t port = 5900;
    bool fullscreen = false;
    bool trustPeer = false;
    bool help = false;
    bool version = false;
    std::string title = "ZORBIN Test";
    bool capture = false;
    bool stats = false;
    bool border = false;
    std::string domain = "";
    std::string uri = "";
    bool wait = false;
    bool reconnect = false;
    RenderChoice renderer = RENDER_CHOICE_AUTO;
    std::string path = "";
    bool tls = false;
    std::string caFile = "";
    std::string subject = "";
  };
  const std::string longest(107, 's');
  const Case cases[] = {
      {.args = {"--socket", "/run/vm2/ivshmem.sock"}, .socket = "/run/vm2/ivshmem.sock"},
      {.args = {"--socket=relative.sock"}, .socket = "relative.sock"},
      {.args = {"--socket", longest}, .socket = longest},
      {.args = {"--socket", "/a", "--socket", "/b"}, .socket = "/b"},
      {.args = {"--spice", "10.0.0.2:5901"}, .host = "10.0.0.2", .port = 5901},
      {.args = {"--spice=[::1]:5900"}, .host = "::1"},
      {.args = {"--spice", "[fe80::1%eth0]:1"}, .host = "fe80::1%eth0", .port = 1},
      {.args = {"--spice", "[2001:db8::7]:65535"}, .host = "2001:db8::7", .port = 65535},
      {.args = {"--spice", "localhost:5930"}, .host = "localhost", .port = 5930},
      {.args = {"--spice", "vm-2.example.org:05900"}, .host = "vm-2.example.org"},
      {.args = {"--spice", "unix:/run/vm/spice.sock"}, .path = "/run/vm/spice.sock"},
      {.args = {"--spice", "unix:/" + std::string(106, 's')}, .path = "/" + std::string(106, 's')},
      // The last --spice counts, whatever its kind.
      {.args = {"--spice", "unix:/run/a", "--spice", "10.0.0.2:5901"},
       .host = "10.0.0.2",
       .port = 5901},
      {.args = {"--spice", "tls:vm.example.org:5901"},
       .host = "vm.example.org",
       .port = 5901,
       .tls = true},
      {.args = {"--spice", "tls:[::1]:5901", "--spice-ca-file", "/etc/ca.pem",
                "--spice-host-subject", "C=XX,CN=vm"},
       .host = "::1",
       .port = 5901,
       .tls = true,
       .caFile = "/etc/ca.pem",
       .subject = "C=XX,CN=vm"},
      {.args = {"--fullscreen"}, .fullscreen = true},
      {.args = {"--full"}, .fullscreen = true}, // any unambiguous beginning
      {.args = {"--trust-peer"}, .trustPeer = true},
      {.args = {"--title", "vm2 - ZORBIN Test"}, .title = "vm2 - ZORBIN Test"},
      {.args = {"--title=Büro: Windows 11"}, .title = "Büro: Windows 11"},
      {.args = {"--title", ""}, .title = ""},
      {.args = {"--title", "--fullscreen"}, .title = "--fullscreen"}, // a value, not an option
      {.args = {"--capture"}, .capture = true},
      {.args = {"--stats"}, .stats = true},
      {.args = {"--border"}, .border = true},
      {.args = {"--border", "--capture", "--stats"},
       .capture = true,
       .stats = true,
       .border = true},
      {.args = {"--renderer", "gl"}, .renderer = RENDER_CHOICE_GL},
      {.args = {"--renderer=surface"}, .renderer = RENDER_CHOICE_SURFACE},
      {.args = {"--renderer", "surface", "--renderer", "auto"}, .renderer = RENDER_CHOICE_AUTO},
      {.args = {"-h"}, .help = true},
      {.args = {"--help"}, .help = true},
      {.args = {"--version"}, .version = true},
      {.args = {"--wait", "--reconnect"}, .wait = true, .reconnect = true},
      {.args = {"vm1"}, .domain = "vm1"},
      {.args = {"-c", "qemu:///system", "vm1"}, .domain = "vm1", .uri = "qemu:///system"},
      {.args = {"--connect=qemu:///session", "--wait", "7"},
       .domain = "7",
       .uri = "qemu:///session",
       .wait = true},
      {.args = {"--reconnect", "6f1c1a3e-0b7c-4e55-9d44-2b1f0f0a9c11"},
       .domain = "6f1c1a3e-0b7c-4e55-9d44-2b1f0f0a9c11",
       .reconnect = true},
      // A domain whose name looks like an option comes after "--".
      {.args = {"--", "--odd-name"}, .domain = "--odd-name"},
      {.args =
           {
               "--fullscreen",
               "--",
           },
       .fullscreen = true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(join(c.args));
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.chain.empty());
    EXPECT_EQ(p.socket, c.socket);
    EXPECT_EQ(p.options.spiceHost, c.host);
    EXPECT_EQ(p.options.spicePort, c.port);
    EXPECT_EQ(p.options.fullscreen, c.fullscreen);
    EXPECT_EQ(p.options.trustPeer, c.trustPeer);
    EXPECT_EQ(p.options.help, c.help);
    EXPECT_EQ(p.options.version, c.version);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.options.capture, c.capture);
    EXPECT_EQ(p.options.stats, c.stats);
    EXPECT_EQ(p.options.border, c.border);
    EXPECT_EQ(p.options.renderer, c.renderer);
    EXPECT_EQ(p.options.releaseKey, SDL_SCANCODE_SCROLLLOCK);
    EXPECT_EQ(p.domain, c.domain);
    EXPECT_EQ(p.uri, c.uri);
    EXPECT_EQ(p.options.wait, c.wait);
    EXPECT_EQ(p.options.reconnect, c.reconnect);
    EXPECT_EQ(p.options.spicePath, c.path);
    EXPECT_EQ(p.options.spiceTls, c.tls);
    EXPECT_EQ(p.caFile, c.caFile);
    EXPECT_EQ(p.subject, c.subject);
  }
}

// --release-key takes SDL's key names in any case, and the viewer's own name
// of the default; an unknown name, or a modifier the hotkeys need, is
// refused with one line (and so status 2).
TEST_F(OptionsTest, ReleaseKeyNames)
{
  struct Case
  {
    const char* name;
    int scancode;     // SDL_SCANCODE_UNKNOWN when refused
    const char* line; // the refusal
  };
  const Case cases[] = {
      {"Pause", SDL_SCANCODE_PAUSE, nullptr},
      {"pause", SDL_SCANCODE_PAUSE, nullptr},
      {"F12", SDL_SCANCODE_F12, nullptr},
      {"ScrollLock", SDL_SCANCODE_SCROLLLOCK, nullptr},
      {"Scroll Lock", SDL_SCANCODE_SCROLLLOCK, nullptr},
      {"Right GUI", SDL_SCANCODE_RGUI, nullptr},
      {"Menu", SDL_SCANCODE_MENU, nullptr},
      {"Insert", SDL_SCANCODE_INSERT, nullptr},
      {"Keypad 0", SDL_SCANCODE_KP_0, nullptr},
      {"NoSuchKey", SDL_SCANCODE_UNKNOWN,
       "E parseReleaseKey: unknown --release-key 'NoSuchKey': give an SDL key name such as Pause, "
       "F12 or \"Right Ctrl\""},
      {"", SDL_SCANCODE_UNKNOWN,
       "E parseReleaseKey: unknown --release-key '': give an SDL key name such as Pause, F12 or "
       "\"Right Ctrl\""},
      {"F1\n[E] x", SDL_SCANCODE_UNKNOWN,
       "E parseReleaseKey: unknown --release-key 'F1\\n[E] x': give an SDL key name such as Pause, "
       "F12 or \"Right Ctrl\""},
      {"Left Ctrl", SDL_SCANCODE_UNKNOWN,
       "E parseReleaseKey: --release-key 'Left Ctrl' is held for the hotkeys: choose another key"},
      {"Right Alt", SDL_SCANCODE_UNKNOWN,
       "E parseReleaseKey: --release-key 'Right Alt' is held for the hotkeys: choose another key"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const Parsed p = parse({"--release-key", c.name});
    EXPECT_EQ(p.ok, c.line == nullptr);
    if (c.line == nullptr)
    {
      EXPECT_TRUE(p.chain.empty());
      EXPECT_EQ(p.options.releaseKey, c.scancode);
    }
    else
    {
      EXPECT_EQ(p.chain, Chain{c.line});
    }
  }
}

// Every bad form fails with exactly one line that names what was wrong.
TEST_F(OptionsTest, BadFormsFailWithOneLine)
{
  struct Case
  {
    Args args;
    std::string line;
  };
  const std::string spiceBad = "E parseSpice: bad --spice value ";
  const std::string unixBad = "E parseSpiceUnix: bad --spice value ";
  const std::string portBad = "': the port must be a number from 1 to 65535";
  const std::string passwordRefused =
      "the password is never taken from the command line, where other users could read it: use "
      "--password-file FILE or ZORBIN_SPICE_PASSWORD";
  const Case cases[] = {
      {{"--bogus"}, "E logRefused: unknown option '--bogus'"},
      {{"--bogus=1"}, "E logRefused: unknown option '--bogus'"},
      {{"-x"}, "E logRefused: unknown option '-x'"},
      {{"-socket", "/a"}, "E logRefused: unknown option '-s'"},
      {{"--s", "/a"},
       "E logRefused: ambiguous option '--s': --socket or --shm-file or --spice or "
       "--spice-ca-file or --spice-host-subject or --stats"},
      {{"--socket"}, "E logRefused: option '--socket' needs a value"},
      {{"--spice"}, "E logRefused: option '--spice' needs a value"},
      {{"--password-file"}, "E logRefused: option '--password-file' needs a value"},
      {{"--fullscreen=yes"}, "E logRefused: option '--fullscreen' takes no value"},
      {{"--version=2"}, "E logRefused: option '--version' takes no value"},
      {{"--title"}, "E logRefused: option '--title' needs a value"},
      {{"--renderer"}, "E logRefused: option '--renderer' needs a value"},
      {{"--renderer", "GL"}, "E options_parse: --renderer takes auto, gl or surface, not 'GL'"},
      {{"--title", "two\nlines"}, "E options_parse: the title contains a control character"},
      // The password on the command line is refused with the reason, in
      // every form, and never shown (not even as a file name).
      {{"--password", "hunter2"}, "E logPasswordRefused: " + passwordRefused},
      {{"--password=hunter2"}, "E logPasswordRefused: " + passwordRefused},
      {{"--password"}, "E logPasswordRefused: " + passwordRefused},
      {{"--pass", "hunter2"},
       "E logRefused: ambiguous option '--pass': --password-file or --password"},
      // A value that would forge a log line.
      {{"--x\n[E] fake"}, "E logRefused: unknown option '--x\\n[E] fake'"},
      {{"--x\x1b[31m"}, "E logRefused: unknown option '--x\\x1b[31m'"},
      // One word is a domain; a second is too many.
      {{"vm1", "extra"}, "E options_parse: unexpected argument 'extra'"},
      {{"--fullscreen", "--", "vm1", "--socket"},
       "E options_parse: unexpected argument '--socket'"},
      {{"vm\n[E] fake"},
       "E options_parse: bad domain 'vm\\n[E] fake': expected a libvirt domain's name, UUID or id"},
      {{""}, "E options_parse: bad domain '': expected a libvirt domain's name, UUID or id"},
      {{"--socket", "/a", "vm1"},
       "E options_parse: --socket does not go with a domain, whose endpoints come from libvirt"},
      {{"vm1", "--spice", "h:1"},
       "E options_parse: --spice does not go with a domain, whose endpoints come from libvirt"},
      {{"-c", "qemu:///system"},
       "E options_parse: --connect names the libvirt of a domain: give the DOMAIN too"},
      {{"-c"}, "E logRefused: option '-c' needs a value"},
      {{"--connect"}, "E logRefused: option '--connect' needs a value"},
      {{"--connect", "", "vm1"},
       "E options_parse: bad --connect value '': expected a libvirt URI such as qemu:///system"},
      {{"--wait=1"}, "E logRefused: option '--wait' takes no value"},
      {{"--socket", ""}, "E parseSocket: the socket path is empty"},
      {{"--socket", std::string(108, 's')},
       "E parseSocket: socket path too long: 108 bytes, at most 107"},
      {{"--socket", "/tmp/a\nb"}, "E parseSocket: the socket path contains a control character"},
      {{"--spice", "localhost"}, spiceBad + "'localhost': expected HOST:PORT"},
      {{"--spice", ":5900"}, spiceBad + "':5900': expected HOST:PORT"},
      {{"--spice", ""}, spiceBad + "'': expected HOST:PORT"},
      {{"--spice", "localhost:"}, spiceBad + "'localhost:" + portBad},
      {{"--spice", "localhost:0"}, spiceBad + "'localhost:0" + portBad},
      {{"--spice", "localhost:65536"}, spiceBad + "'localhost:65536" + portBad},
      {{"--spice", "localhost:4294972196"}, spiceBad + "'localhost:4294972196" + portBad},
      {{"--spice", "localhost:-1"}, spiceBad + "'localhost:-1" + portBad},
      {{"--spice", "localhost:+5900"}, spiceBad + "'localhost:+5900" + portBad},
      {{"--spice", "localhost: 5900"}, spiceBad + "'localhost: 5900" + portBad},
      {{"--spice", "localhost:59x0"}, spiceBad + "'localhost:59x0" + portBad},
      {{"--spice", "::1:5900"},
       spiceBad + "'::1:5900': put an IPv6 address in brackets, as in [::1]:5900"},
      {{"--spice", "[::1]5900"}, spiceBad + "'[::1]5900': expected [IPV6-ADDRESS]:PORT"},
      {{"--spice", "[::1"}, spiceBad + "'[::1': expected [IPV6-ADDRESS]:PORT"},
      {{"--spice", "[::1]:"}, spiceBad + "'[::1]:" + portBad},
      {{"--spice", "[]:5900"}, spiceBad + "'[]:5900': '' is not an IPv6 address"},
      {{"--spice", "[127.0.0.1]:5900"},
       spiceBad + "'[127.0.0.1]:5900': '127.0.0.1' is not an IPv6 address"},
      {{"--spice", "[fe80::1%]:5900"},
       spiceBad + "'[fe80::1%]:5900': 'fe80::1%' is not an IPv6 address"},
      {{"--spice", "vm 2:5900"}, spiceBad + "'vm 2:5900': 'vm 2' is not a host name or address"},
      {{"--spice", "$(reboot):5900"},
       spiceBad + "'$(reboot):5900': '$(reboot)' is not a host name or address"},
      {{"--spice", "vm\n[E] x:1"},
       spiceBad + "'vm\\n[E] x:1': 'vm\\n[E] x' is not a host name or address"},
      {{"--spice", "unix:"}, unixBad + "'unix:': expected unix:/PATH/OF/SOCKET"},
      {{"--spice", "unix:relative.sock"},
       unixBad + "'unix:relative.sock': expected unix:/PATH/OF/SOCKET"},
      {{"--spice", "unix:/" + std::string(107, 's')},
       unixBad + "'unix:/" + std::string(107, 's') +
           "': the socket path is 108 bytes, at most 107"},
      {{"--spice", "unix:/run/a\nb"},
       unixBad + "'unix:/run/a\\nb': the socket path contains a control character"},
      {{"--spice", "tls:localhost"}, spiceBad + "'localhost': expected HOST:PORT"},
      // The checks of TLS are never taken on a plain link, where they would
      // check nothing.
      {{"--spice", "localhost:5901", "--spice-ca-file", "/etc/ca.pem"},
       "E options_parse: --spice-ca-file checks a TLS server: use it with --spice tls:HOST:PORT"},
      {{"--spice-host-subject", "CN=vm"},
       "E options_parse: --spice-host-subject checks a TLS server: use it with --spice "
       "tls:HOST:PORT"},
      {{"--spice", std::string(254, 'h') + ":1"},
       spiceBad + "'" + std::string(254, 'h') + ":1': '" + std::string(254, 'h') +
           "' is not a host name or address"},
      // The first bad option ends the parse.
      {{"--bogus", "--socket", ""}, "E logRefused: unknown option '--bogus'"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(join(c.args));
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.chain, Chain{c.line});
  }
}

// The password file's first line without its line end, and every way a
// file can be unfit. No message shows the password or any part of it.
TEST_F(OptionsTest, PasswordFile)
{
  struct Case
  {
    const char* name;
    std::string content;
    mode_t mode;
    std::string password; // when it parses
    std::string line;     // when it does not: the message after the path
  };
  const std::string p31(31, 'k');
  const std::string p60(60, 'k');
  const Case cases[] = {
      {"line with newline", "s3cret\n", 0600, "s3cret", ""},
      {"no line end", "s3cret", 0600, "s3cret", ""},
      {"CRLF", "s3cret\r\n", 0600, "s3cret", ""},
      {"owner read-only", "s3cret\n", 0400, "s3cret", ""},
      {"spaces are the password's", " s3 cret \n", 0600, " s3 cret ", ""},
      {"empty file", "", 0600, "", ""},
      {"only a newline", "\n", 0600, "", ""},
      {"31 characters", p31 + "\n", 0600, p31, ""},
      {"60 characters", p60 + "\n", 0600, p60, ""},
      {"60 characters, CRLF", p60 + "\r\n", 0600, p60, ""},
      {"61 characters", p60 + "k\n", 0600, "",
       " is longer than 60 characters, the most SPICE takes"},
      {"4000 characters", std::string(4000, 'k'), 0600, "",
       " is longer than 60 characters, the most SPICE takes"},
      {"two lines", "s3cret\nsecond\n", 0600, "", " holds more than one line"},
      {"60 characters and a second line", p60 + "\nx", 0600, "", " holds more than one line"},
      {"blank second line", "s3cret\n\n", 0600, "", " holds more than one line"},
      {"NUL byte", std::string("s3c\0ret\n", 8), 0600, "", " contains a NUL byte"},
      {"group may read", "s3cret\n", 0640, "",
       " is open to other users (mode 0640): make it private with chmod 600"},
      {"others may read", "s3cret\n", 0604, "",
       " is open to other users (mode 0604): make it private with chmod 600"},
      {"group may write", "s3cret\n", 0620, "",
       " is open to other users (mode 0620): make it private with chmod 600"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = file("pw", c.content, c.mode);
    const Parsed p = parse({"--password-file", path});
    if (c.line.empty())
    {
      ASSERT_TRUE(p.ok);
      EXPECT_TRUE(p.chain.empty());
      EXPECT_EQ(std::string(p.options.password), c.password);
      continue;
    }
    EXPECT_FALSE(p.ok);
    ASSERT_EQ(p.chain.size(), 1u);
    const std::string prefix = c.line.rfind(" is longer", 0) == 0
                                   ? "E readPasswordFile: the password in "
                                   : "E readPasswordFile: the password file ";
    EXPECT_EQ(p.chain[0], prefix + path + c.line);
    EXPECT_EQ(p.chain[0].find("s3c"), std::string::npos);
    EXPECT_EQ(p.chain[0].find("kkk"), std::string::npos);
    EXPECT_STREQ(p.options.password, "");
  }
}

TEST_F(OptionsTest, PasswordFileThatCannotBeRead)
{
  const std::string missing = dir_ + "/missing";
  Parsed p = parse({"--password-file", missing});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.chain, Chain{"E readPasswordFile: cannot open the password file " + missing +
                           ": No such file or directory"});

  p = parse({"--password-file", dir_});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.chain, Chain{"E readPasswordFile: cannot read the password file " + dir_ +
                           ": Is a directory"});
}

namespace
{
// A directory `sub` of `dir` with exactly `mode`.
std::string subdir(const std::string& dir, const char* sub, mode_t mode)
{
  const std::string d = dir + "/" + sub;
  EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
  EXPECT_EQ(chmod(d.c_str(), mode), 0);
  return d;
}

// The password file "pw\n" at `path` with exactly `mode`.
std::string passwordAt(const std::string& path, mode_t mode)
{
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(write(fd, "pw\n", 3), 3);
  close(fd);
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  return path;
}
} // namespace

// Who owns the password file, what it is and where it lies: a file of
// another user (their FIFO chooses the password), one that others may read
// or write (/dev/null makes it empty), or one in a directory where others
// could put another file in its place, is refused with one line; a sticky
// directory such as /tmp lets nobody replace it. The rows that need another
// owner run as root only.
TEST_F(OptionsTest, PasswordFileOwnersAndPlaces)
{
  constexpr uid_t OTHER = 4242; // an ordinary uid that is not the test's
  const bool root = geteuid() == 0;
  struct Case
  {
    const char* name;
    bool needsRoot;
    // Makes the file (and its directory) in `dir`; returns its path.
    std::string (*make)(const std::string& dir);
    std::string line; // empty: the password "pw" is taken
  };
  const Case cases[] = {
      {"another user's file", true,
       [](const std::string& dir)
       {
         const std::string p = passwordAt(dir + "/pw", 0600);
         EXPECT_EQ(chown(p.c_str(), OTHER, static_cast<gid_t>(-1)), 0);
         return p;
       },
       "the password file DIR/pw belongs to uid 4242, not to you: another user could choose the "
       "password"},
      {"another user's FIFO, open to all", true,
       [](const std::string& dir)
       {
         const std::string p = dir + "/pw.fifo";
         EXPECT_EQ(mkfifo(p.c_str(), 0666), 0);
         chmod(p.c_str(), 0666);
         EXPECT_EQ(chown(p.c_str(), OTHER, static_cast<gid_t>(-1)), 0);
         return p;
       },
       "the password file DIR/pw.fifo belongs to uid 4242, not to you: another user could "
       "choose the password"},
      {"a FIFO of one's own, open to all", false,
       [](const std::string& dir)
       {
         const std::string p = dir + "/pw.fifo";
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
         chmod(p.c_str(), 0666);
         return p;
       },
       "the password file DIR/pw.fifo is open to other users (mode 0666): make it private with "
       "chmod 600"},
      {"/dev/null", false, [](const std::string&) { return std::string("/dev/null"); },
       "the password file /dev/null is open to other users (mode 0666): make it private with "
       "chmod 600"},
      {"a private file in a directory all may write", false,
       [](const std::string& dir) { return passwordAt(subdir(dir, "open", 0777) + "/pw", 0600); },
       "the password file DIR/open/pw lies in DIR/open, which other users can write to (uid " +
           std::to_string(geteuid()) + ", mode 0777): keep it in a directory of your own"},
      {"a private file in a directory the group may write", false,
       [](const std::string& dir) { return passwordAt(subdir(dir, "group", 0770) + "/pw", 0600); },
       "the password file DIR/group/pw lies in DIR/group, which other users can write to (uid " +
           std::to_string(geteuid()) + ", mode 0770): keep it in a directory of your own"},
      {"a private file in another user's directory", true,
       [](const std::string& dir)
       {
         const std::string d = subdir(dir, "theirs", 0755);
         const std::string p = passwordAt(d + "/pw", 0600);
         EXPECT_EQ(chown(d.c_str(), OTHER, static_cast<gid_t>(-1)), 0);
         return p;
       },
       "the password file DIR/theirs/pw lies in DIR/theirs, which other users can write to (uid "
       "4242, mode 0755): keep it in a directory of your own"},
      {"a private file in a sticky directory, as /tmp", false,
       [](const std::string& dir)
       { return passwordAt(subdir(dir, "sticky", 01777) + "/pw", 0600); },
       ""},
      {"a private file in a private directory", false,
       [](const std::string& dir) { return passwordAt(dir + "/pw", 0600); }, ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root)
    {
      continue;
    }
    const std::string path = c.make(dir_);
    const Parsed p = parse({"--password-file", path});
    if (c.line.empty())
    {
      ASSERT_TRUE(p.ok);
      EXPECT_TRUE(p.chain.empty());
      EXPECT_STREQ(p.options.password, "pw");
    }
    else
    {
      std::string line = c.line;
      for (size_t at; (at = line.find("DIR")) != std::string::npos;)
      {
        line.replace(at, 3, dir_);
      }
      EXPECT_FALSE(p.ok);
      EXPECT_EQ(p.chain, Chain{"E readPasswordFile: " + line});
      EXPECT_STREQ(p.options.password, "");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    mkdir(dir_.c_str(), 0700);
  }
}

// A FIFO of the user's own that nobody writes to: the open does not block,
// the read waits for a writer within its bound, and a stop ends the wait at
// once without a line.
TEST_F(OptionsTest, PasswordFifoWithoutWriter)
{
  ASSERT_TRUE(io_init());
  const std::string path = dir_ + "/pw.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

  io_set_bound_override(200);
  Parsed p = parse({"--password-file", path});
  io_set_bound_override(0);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.chain, Chain{"E readPasswordFile: nothing came from the password file " + path +
                           " within 200 ms"});

  std::thread stopper(
      []
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        io_stop();
      });
  const auto start = std::chrono::steady_clock::now();
  p = parse({"--password-file", path});
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_TRUE(io_stopped());
  io_restart();
  EXPECT_FALSE(p.ok);
  EXPECT_TRUE(p.chain.empty()) << p.chain[0];
  EXPECT_LT(took, std::chrono::seconds(10));

  // A writer that comes later is waited for.
  std::thread writer(
      [&]
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int fd = open(path.c_str(), O_WRONLY);
        EXPECT_EQ(write(fd, "late\n", 5), 5);
        close(fd);
      });
  p = parse({"--password-file", path});
  writer.join();
  ASSERT_TRUE(p.ok);
  EXPECT_STREQ(p.options.password, "late");
}

// A pipe, as the shell's <(command) gives one, has no permissions to check.
TEST_F(OptionsTest, PasswordFromAPipe)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "from-a-pipe\n";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  const Parsed p = parse({"--password-file", "/dev/fd/" + std::to_string(fds[0])});
  close(fds[0]);
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.chain.empty());
  EXPECT_STREQ(p.options.password, "from-a-pipe");
}

TEST_F(OptionsTest, PasswordFromTheEnvironment)
{
  struct Case
  {
    const char* name;
    const char* env; // null: unset
    bool withFile;   // --password-file with "from-the-file"
    bool ok;
    std::string password;
  };
  const std::string p60(60, 'e');
  const std::string p61(61, 'e');
  const Case cases[] = {
      {"set", "from-the-env", false, true, "from-the-env"},
      {"set and empty", "", false, true, ""},
      {"60 characters", p60.c_str(), false, true, p60},
      {"61 characters", p61.c_str(), false, false, ""},
      {"the file wins", "from-the-env", true, true, "from-the-file"},
      {"a file, nothing set", nullptr, true, true, "from-the-file"},
  };
  const std::string path = file("pw", "from-the-file\n");
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    if (c.env != nullptr)
    {
      setenv(OPTIONS_PASSWORD_ENV, c.env, 1);
    }
    else
    {
      unsetenv(OPTIONS_PASSWORD_ENV);
    }
    const Parsed p = c.withFile ? parse({"--password-file", path}) : parse({});
    EXPECT_EQ(p.ok, c.ok);
    EXPECT_EQ(std::string(p.options.password), c.password);
    if (c.ok)
    {
      EXPECT_TRUE(p.chain.empty());
    }
    else
    {
      EXPECT_EQ(p.chain, Chain{"E readPasswordEnv: ZORBIN_SPICE_PASSWORD is longer than 60 "
                               "characters, the most SPICE takes"});
    }
  }
}

// Asking about the program reads no password: a broken file or variable
// must not stand between the user and the help text.
TEST_F(OptionsTest, HelpAndVersionReadNoPassword)
{
  setenv(OPTIONS_PASSWORD_ENV, std::string(70, 'e').c_str(), 1);
  for (const char* ask : {"--help", "--version"})
  {
    SCOPED_TRACE(ask);
    const Parsed p = parse({ask, "--password-file", dir_ + "/missing"});
    EXPECT_TRUE(p.ok);
    EXPECT_TRUE(p.chain.empty());
    EXPECT_STREQ(p.options.password, "");
  }
}
