// The command line of options.h.
// Sections: refusals and their log lines; --socket and --spice (host names,
// IPv6 in brackets, ports); the password's file and environment sources;
// the tables of options with what each takes, the walk over argv and the
// checks across options; options_parse, the usage and the version.

#include "main/options.h"

#include "io.h"
#include "log.h"
#include "main/state.h"
#include "secret.h"

#include <SDL2/SDL.h>
#include <arpa/inet.h>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <strings.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef ZORBIN_VERSION
#define ZORBIN_VERSION "unknown"
#endif

namespace
{
constexpr const char* DEFAULT_SOCKET = "/tmp/ivshmem_socket";
constexpr const char* DEFAULT_HOST = "127.0.0.1";
constexpr uint16_t DEFAULT_PORT = 5900;

// getopt_long's values for the options that have no short form.
enum : int
{
  OPT_SOCKET = 256,
  OPT_SPICE,
  OPT_PASSWORD_FILE,
  OPT_FULLSCREEN,
  OPT_VERSION,
  OPT_PASSWORD,
  OPT_TRUST_PEER,
  OPT_TITLE,
  OPT_SHM_FILE,
  OPT_RENDERER,
  OPT_CAPTURE,
  OPT_RELEASE_KEY,
  OPT_STATS,
  OPT_BORDER,
  OPT_WAIT,
  OPT_RECONNECT,
  OPT_SPICE_CA_FILE,
  OPT_SPICE_HOST_SUBJECT,
};

const option LONG_OPTIONS[] = {
    {"socket", required_argument, nullptr, OPT_SOCKET},
    {"shm-file", required_argument, nullptr, OPT_SHM_FILE},
    {"spice", required_argument, nullptr, OPT_SPICE},
    {"spice-ca-file", required_argument, nullptr, OPT_SPICE_CA_FILE},
    {"spice-host-subject", required_argument, nullptr, OPT_SPICE_HOST_SUBJECT},
    {"password-file", required_argument, nullptr, OPT_PASSWORD_FILE},
    {"fullscreen", no_argument, nullptr, OPT_FULLSCREEN},
    {"trust-peer", no_argument, nullptr, OPT_TRUST_PEER},
    {"title", required_argument, nullptr, OPT_TITLE},
    {"renderer", required_argument, nullptr, OPT_RENDERER},
    {"capture", no_argument, nullptr, OPT_CAPTURE},
    {"release-key", required_argument, nullptr, OPT_RELEASE_KEY},
    {"stats", no_argument, nullptr, OPT_STATS},
    {"border", no_argument, nullptr, OPT_BORDER},
    {"connect", required_argument, nullptr, 'c'},
    {"wait", no_argument, nullptr, OPT_WAIT},
    {"reconnect", no_argument, nullptr, OPT_RECONNECT},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    // Not an option: it is here so that "--password SECRET", which a user
    // may well try, is refused with the reason instead of being taken for
    // an abbreviated --password-file and then shown as a file name.
    {"password", optional_argument, nullptr, OPT_PASSWORD},
    {nullptr, 0, nullptr, 0},
};

void logPasswordRefused()
{
  LOG_ERROR("the password is never taken from the command line, where other users could read "
            "it: use --password-file FILE or %s",
            OPTIONS_PASSWORD_ENV);
}

// User text as it may go into a log line: a control character would end the
// line early or fake another one, so each is shown as an escape.
std::string shown(const char* text)
{
  return log_escape(text);
}

bool hasControl(const char* text)
{
  for (const char* p = text; *p != '\0'; ++p)
  {
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
    {
      return true;
    }
  }
  return false;
}

const option* longOptionOf(int val)
{
  for (const option* o = LONG_OPTIONS; o->name != nullptr; ++o)
  {
    if (o->val == val)
    {
      return o;
    }
  }
  return nullptr;
}

// Logs what getopt_long refused in the word `word`; `code` is what it
// returned (':' for a missing value, '?' otherwise) and `opt` its optopt.
void logRefused(int code, int opt, const char* word)
{
  const option* known = longOptionOf(opt);
  // The short form is named as it was written.
  if (code == ':' && opt == 'c' && word != nullptr && strncmp(word, "--", 2) != 0)
  {
    LOG_ERROR("option '-c' needs a value");
    return;
  }
  if (opt == OPT_PASSWORD)
  {
    logPasswordRefused();
    return;
  }
  if (code == ':' && known != nullptr)
  {
    LOG_ERROR("option '--%s' needs a value", known->name);
    return;
  }
  if (opt != 0 && known != nullptr)
  {
    LOG_ERROR("option '--%s' takes no value", known->name);
    return;
  }
  if (opt != 0)
  {
    const char text[2] = {static_cast<char>(opt), '\0'};
    LOG_ERROR("unknown option '-%s'", shown(text).c_str());
    return;
  }
  // A long option that matched none, or the beginning of several.
  std::string name(word != nullptr ? word : "");
  name = name.substr(0, name.find('='));
  std::string matches;
  for (const option* o = LONG_OPTIONS; o->name != nullptr; ++o)
  {
    if (name.size() > 2 && strncmp(o->name, name.c_str() + 2, name.size() - 2) == 0)
    {
      matches += matches.empty() ? "" : " or ";
      matches += std::string("--") + o->name;
    }
  }
  if (matches.find(" or ") != std::string::npos)
  {
    LOG_ERROR("ambiguous option '%s': %s", shown(name.c_str()).c_str(), matches.c_str());
    return;
  }
  LOG_ERROR("unknown option '%s'", shown(name.c_str()).c_str());
}

bool parseSocket(const char* path, Options* options)
{
  if (path[0] == '\0')
  {
    LOG_ERROR("the socket path is empty");
    return false;
  }
  // Refused rather than cut: a cut path names some other socket. The
  // terminating NUL must fit too.
  const size_t len = strlen(path);
  if (len >= sizeof(sockaddr_un::sun_path))
  {
    LOG_ERROR("socket path too long: %zu bytes, at most %zu", len,
              sizeof(sockaddr_un::sun_path) - 1);
    return false;
  }
  // The path goes into log lines as it is.
  if (hasControl(path))
  {
    LOG_ERROR("the socket path contains a control character");
    return false;
  }
  options->socketPath = path;
  return true;
}

bool parsePort(const std::string& text, uint16_t* port)
{
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
  {
    return false;
  }
  unsigned value = 0;
  for (char c : text)
  {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535)
  {
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

// Letters, digits, dots, hyphens (and underscores, which some local names
// carry): a host name or an IPv4 literal, and nothing a resolver or a log
// line could read as more.
bool isHostName(const std::string& host)
{
  return !host.empty() && host.size() <= 253 &&
         host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                "0123456789.-_") == std::string::npos;
}

// An IPv6 literal, with an optional zone ("fe80::1%eth0") for link-local
// addresses.
bool isIpv6(const std::string& host)
{
  const size_t zone = host.find('%');
  const std::string address = host.substr(0, zone);
  in6_addr ignored;
  if (inet_pton(AF_INET6, address.c_str(), &ignored) != 1)
  {
    return false;
  }
  return zone == std::string::npos || isHostName(host.substr(zone + 1));
}

// unix:PATH, a UNIX socket's path.
bool parseSpiceUnix(const char* value, const char* path, Options* options)
{
  const size_t len = strlen(path);
  if (len == 0 || path[0] != '/')
  {
    LOG_ERROR("bad --spice value '%s': expected unix:/PATH/OF/SOCKET", shown(value).c_str());
    return false;
  }
  if (len >= sizeof(options->spicePath))
  {
    LOG_ERROR("bad --spice value '%s': the socket path is %zu bytes, at most %zu",
              shown(value).c_str(), len, sizeof(options->spicePath) - 1);
    return false;
  }
  if (hasControl(path))
  {
    LOG_ERROR("bad --spice value '%s': the socket path contains a control character",
              shown(value).c_str());
    return false;
  }
  memcpy(options->spicePath, path, len + 1);
  return true;
}

// The steps of parseSpice log under its name, which the tests and the
// people who read the log know these lines by.
constexpr const char* SPICE_FUNC = "parseSpice";

// The host and the port of "[IPV6-ADDRESS]:PORT" or "HOST:PORT" (`show` is
// the value as the lines show it), the host checked; false after the line
// that says what is wrong.
bool splitSpice(const std::string& text, const std::string& show, std::string* host,
                std::string* port)
{
  if (!text.empty() && text[0] == '[')
  {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
    {
      // Matched as it stands, under parseSpice's name.
      LOG_AS('E', SPICE_FUNC, "bad --spice value '%s': expected [IPV6-ADDRESS]:PORT", show.c_str());
      return false;
    }
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    if (!isIpv6(*host))
    {
      // Matched as it stands, under parseSpice's name.
      LOG_AS('E', SPICE_FUNC, "bad --spice value '%s': '%s' is not an IPv6 address", show.c_str(),
             shown(host->c_str()).c_str());
      return false;
    }
    return true;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
  {
    // Matched as it stands, under parseSpice's name.
    LOG_AS('E', SPICE_FUNC, "bad --spice value '%s': expected HOST:PORT", show.c_str());
    return false;
  }
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  if (host->find(':') != std::string::npos)
  {
    // Matched as it stands, under parseSpice's name.
    LOG_AS('E', SPICE_FUNC,
           "bad --spice value '%s': put an IPv6 address in brackets, as in [::1]:5900",
           show.c_str());
    return false;
  }
  if (!isHostName(*host))
  {
    // Matched as it stands, under parseSpice's name.
    LOG_AS('E', SPICE_FUNC, "bad --spice value '%s': '%s' is not a host name or address",
           show.c_str(), shown(host->c_str()).c_str());
    return false;
  }
  return true;
}

// HOST:PORT, where HOST is a name, an IPv4 literal or an IPv6 literal in
// brackets ("[::1]:5900"): the colons of an IPv6 address would otherwise be
// taken for the port's. "tls:HOST:PORT" asks for TLS, "unix:PATH" for a
// UNIX socket instead.
bool parseSpice(const char* value, Options* options)
{
  options->spicePath[0] = '\0';
  options->spiceTls = false;
  if (strncmp(value, "unix:", 5) == 0)
  {
    return parseSpiceUnix(value, value + 5, options);
  }
  if (strncmp(value, "tls:", 4) == 0)
  {
    options->spiceTls = true;
    value += 4;
  }
  const std::string text(value);
  const std::string show = shown(value);
  std::string host;
  std::string port;
  if (!splitSpice(text, show, &host, &port))
  {
    return false;
  }
  if (!parsePort(port, &options->spicePort))
  {
    LOG_ERROR("bad --spice value '%s': the port must be a number from 1 to 65535", show.c_str());
    return false;
  }
  // Both forms were bounded above: an IPv6 literal by inet_pton, a name to
  // 253 characters; a zone makes the first longer, but not past the field.
  if (host.size() >= sizeof(options->spiceHost))
  {
    LOG_ERROR("bad --spice value '%s': the host is too long", show.c_str());
    return false;
  }
  memcpy(options->spiceHost, host.c_str(), host.size() + 1);
  return true;
}

// An SDL key name ("Scroll Lock" is SDL's "ScrollLock", "Pause", "F12",
// "Right Ctrl"), in any case. The modifiers of the hotkeys cannot release
// the pointer: Ctrl and Alt are held for every hotkey.
bool parseReleaseKey(const char* name, Options* options)
{
  const std::string show = shown(name);
  // The name the viewer's own texts give the default key is taken too.
  const SDL_Scancode code =
      SDL_GetScancodeFromName(strcasecmp(name, "Scroll Lock") == 0 ? "ScrollLock" : name);
  if (code == SDL_SCANCODE_UNKNOWN)
  {
    LOG_ERROR("unknown --release-key '%s': give an SDL key name such as Pause, F12 or "
              "\"Right Ctrl\"",
              show.c_str());
    return false;
  }
  if (code == SDL_SCANCODE_LCTRL || code == SDL_SCANCODE_RCTRL || code == SDL_SCANCODE_LALT ||
      code == SDL_SCANCODE_RALT)
  {
    LOG_ERROR("--release-key '%s' is held for the hotkeys: choose another key", show.c_str());
    return false;
  }
  options->releaseKey = code;
  return true;
}

// Wipes a buffer that held the password on every way out.
struct Wipe
{
  void* data;
  size_t size;
  ~Wipe() { explicit_bzero(data, size); }
};

// printf into a std::string, for a reason told by its caller's line.
std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* fmt, ...)
{
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  return text;
}

// Why the file behind `fd`, or the directory it lies in, is not the user's
// alone; empty when it is. As ssh asks of its keys: a file of another user,
// or one that others may read or write, is no secret (another user's FIFO
// chooses the password, /dev/null makes it empty), nor is one in a
// directory where others could put another file in its place. A sticky
// directory (/tmp) lets nobody replace a file that is not theirs.
std::string passwordFileProblem(int fd, const char* path, const std::string& name)
{
  struct stat st;
  if (fstat(fd, &st) < 0)
  {
    return formatted("cannot stat the password file %s: %s", name.c_str(), strerror(errno));
  }
  if (st.st_uid != getuid() && st.st_uid != 0)
  {
    return formatted("the password file %s belongs to uid %u, not to you: another user could "
                     "choose the password",
                     name.c_str(), static_cast<unsigned>(st.st_uid));
  }
  if ((st.st_mode & 077) != 0)
  {
    return formatted("the password file %s is open to other users (mode %04o): make it private "
                     "with chmod 600",
                     name.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
  const char* slash = strrchr(path, '/');
  const std::string dir =
      slash == nullptr ? "." : (slash == path ? "/" : std::string(path, slash - path));
  struct stat dirSt;
  if (stat(dir.c_str(), &dirSt) < 0)
  {
    return formatted("cannot stat the directory of the password file %s: %s", name.c_str(),
                     strerror(errno));
  }
  if ((dirSt.st_uid != getuid() && dirSt.st_uid != 0) ||
      ((dirSt.st_mode & 022) != 0 && (dirSt.st_mode & S_ISVTX) == 0))
  {
    return formatted("the password file %s lies in %s, which other users can write to (uid %u, "
                     "mode %04o): keep it in a directory of your own",
                     name.c_str(), shown(dir.c_str()).c_str(), static_cast<unsigned>(dirSt.st_uid),
                     static_cast<unsigned>(dirSt.st_mode & 07777));
  }
  return "";
}

// Reads up to `size` bytes of `fd`, opened non-blocking, until its end or
// until `size` have come; a pipe or FIFO is waited for within the bound, and
// a stop cuts the wait short. False with the reason in `problem` (empty
// after a stop).
bool readBounded(int fd, const std::string& name, char* buf, size_t size, size_t* len,
                 std::string* problem)
{
  const IoBound bound = io_within(io_bound_ms(OPTIONS_PASSWORD_READ_BOUND_MS));
  *len = 0;
  while (*len < size)
  {
    // A FIFO polls ready only once a writer has come: until then this waits.
    const IoResult ready = io_wait(fd, POLLIN, io_wait_ms(bound));
    if (ready == IO_STOPPED)
    {
      return false;
    }
    if (ready == IO_TIMEOUT)
    {
      *problem = formatted("nothing came from the password file %s within %d ms", name.c_str(),
                           io_bound_ms(OPTIONS_PASSWORD_READ_BOUND_MS));
      return false;
    }
    const ssize_t n = read(fd, buf + *len, size - *len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
    {
      continue;
    }
    if (n < 0 || ready == IO_ERROR)
    {
      *problem = formatted("cannot read the password file %s: %s", name.c_str(), strerror(errno));
      return false;
    }
    if (n == 0)
    {
      break;
    }
    *len += static_cast<size_t>(n);
  }
  return true;
}

// The steps of readPasswordFile log under its name, which the tests and the
// people who read the log know these lines by.
constexpr const char* PASSWORD_FILE_FUNC = "readPasswordFile";

// The password from the `len` bytes read from the file named `name`: its
// first line without the line end ("\n" or "\r\n", as editors and `echo`
// leave it); anything after it is refused rather than guessed at. False
// after the line that says why.
bool takePasswordLine(const char* buf, size_t len, const std::string& name, char* password)
{
  if (len > 0 && buf[len - 1] == '\n')
  {
    --len;
    if (len > 0 && buf[len - 1] == '\r')
    {
      --len;
    }
  }
  if (memchr(buf, '\n', len) != nullptr)
  {
    // Matched as it stands, under readPasswordFile's name.
    LOG_AS('E', PASSWORD_FILE_FUNC, "the password file %s holds more than one line", name.c_str());
    return false;
  }
  if (memchr(buf, '\0', len) != nullptr)
  {
    // Matched as it stands, under readPasswordFile's name.
    LOG_AS('E', PASSWORD_FILE_FUNC, "the password file %s contains a NUL byte", name.c_str());
    return false;
  }
  if (len > OPTIONS_PASSWORD_MAX)
  {
    // Matched as it stands, under readPasswordFile's name.
    LOG_AS('E', PASSWORD_FILE_FUNC,
           "the password in %s is longer than %zu characters, the most SPICE takes", name.c_str(),
           OPTIONS_PASSWORD_MAX);
    return false;
  }
  memcpy(password, buf, len);
  password[len] = '\0';
  return true;
}

// The password file, opened without blocking, checked as passwordFileProblem
// asks and read within its bound; its first line is the password
// (takePasswordLine).
bool readPasswordFile(const char* path, char* password)
{
  const std::string name = shown(path);
  // Before any of it is in memory.
  secret_guard();
  // Without blocking: a FIFO that no one writes must not hold the open up
  // where no stop reaches it.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
  {
    LOG_ERROR("cannot open the password file %s: %s", name.c_str(), strerror(errno));
    return false;
  }
  const std::string unfit = passwordFileProblem(fd, path, name);
  if (!unfit.empty())
  {
    LOG_ERROR("%s", unfit.c_str());
    close(fd);
    return false;
  }

  // Room for the longest password, its line end and one byte more, which
  // tells a longer file without reading all of it.
  char buf[OPTIONS_PASSWORD_MAX + 3];
  const Wipe wipe{buf, sizeof(buf)};
  size_t len = 0;
  std::string problem;
  const bool read = readBounded(fd, name, buf, sizeof(buf), &len, &problem);
  close(fd);
  if (!read)
  {
    // A stop cut the read short: no failure to tell.
    if (!problem.empty())
    {
      LOG_ERROR("%s", problem.c_str());
    }
    return false;
  }

  return takePasswordLine(buf, len, name, password);
}

bool readPasswordEnv(char* password)
{
  const char* value = getenv(OPTIONS_PASSWORD_ENV);
  if (value == nullptr)
  {
    return true;
  }
  secret_guard();
  const size_t len = strlen(value);
  if (len > OPTIONS_PASSWORD_MAX)
  {
    LOG_ERROR("%s is longer than %zu characters, the most SPICE takes", OPTIONS_PASSWORD_ENV,
              OPTIONS_PASSWORD_MAX);
    return false;
  }
  memcpy(password, value, len + 1);
  return true;
}
// The steps of options_parse log under its name, which the tests and the
// people who read the log know these lines by.
constexpr const char* PARSE_FUNC = "options_parse";
#define LOG_PARSE_ERROR(fmt, ...) LOG_AS('E', PARSE_FUNC, fmt __VA_OPT__(, ) __VA_ARGS__)

// What the walk over the command line keeps beside the options.
struct Walk
{
  Options* options;
  // --password-file's name: the file is read once the whole line is known
  // to be good.
  const char* passwordFile;
  // The getopt value of the last of --socket, --shm-file and --spice, 0 for
  // none: a domain brings its own endpoints.
  int endpoint;
};

// An option that only switches something on, and what it switches.
struct SwitchOption
{
  int code;
  bool Options::*field;
};

const SwitchOption SWITCH_OPTIONS[] = {
    {.code = OPT_WAIT, .field = &Options::wait},
    {.code = OPT_RECONNECT, .field = &Options::reconnect},
    {.code = OPT_FULLSCREEN, .field = &Options::fullscreen},
    {.code = OPT_TRUST_PEER, .field = &Options::trustPeer},
    {.code = OPT_CAPTURE, .field = &Options::capture},
    {.code = OPT_STATS, .field = &Options::stats},
    {.code = OPT_BORDER, .field = &Options::border},
    {.code = 'h', .field = &Options::help},
    {.code = OPT_VERSION, .field = &Options::version},
};

bool takeSocket(const char* value, Walk* walk)
{
  return parseSocket(value, walk->options);
}

bool takeShmFile(const char* value, Walk* walk)
{
  if (value[0] == '\0' || hasControl(value))
  {
    LOG_PARSE_ERROR("the shared-memory file's path is empty or contains a control character");
    return false;
  }
  walk->options->shmFile = value;
  return true;
}

bool takeSpice(const char* value, Walk* walk)
{
  return parseSpice(value, walk->options);
}

bool takeConnect(const char* value, Walk* walk)
{
  if (value[0] == '\0' || hasControl(value))
  {
    // Matched as it stands, under options_parse's name.
    LOG_PARSE_ERROR("bad --connect value '%s': expected a libvirt URI such as qemu:///system",
                    shown(value).c_str());
    return false;
  }
  walk->options->connectURI = value;
  return true;
}

bool takePasswordFile(const char* value, Walk* walk)
{
  walk->passwordFile = value;
  return true;
}

bool refusePassword(const char*, Walk*)
{
  logPasswordRefused();
  return false;
}

bool takeTitle(const char* value, Walk* walk)
{
  // A line break would make the title two lines in a task bar, and
  // window-manager rules match one.
  if (hasControl(value))
  {
    // Matched as it stands, under options_parse's name.
    LOG_PARSE_ERROR("the title contains a control character");
    return false;
  }
  walk->options->title = value;
  return true;
}

bool takeRenderer(const char* value, Walk* walk)
{
  if (strcmp(value, "auto") == 0)
  {
    walk->options->renderer = RENDER_CHOICE_AUTO;
  }
  else if (strcmp(value, "gl") == 0)
  {
    walk->options->renderer = RENDER_CHOICE_GL;
  }
  else if (strcmp(value, "surface") == 0)
  {
    walk->options->renderer = RENDER_CHOICE_SURFACE;
  }
  else
  {
    // Matched as it stands, under options_parse's name.
    LOG_PARSE_ERROR("--renderer takes auto, gl or surface, not '%s'", shown(value).c_str());
    return false;
  }
  return true;
}

bool takeReleaseKey(const char* value, Walk* walk)
{
  return parseReleaseKey(value, walk->options);
}

bool takeCaFile(const char* value, Walk* walk)
{
  walk->options->spiceCaFile = value;
  return true;
}

bool takeHostSubject(const char* value, Walk* walk)
{
  walk->options->spiceHostSubject = value;
  return true;
}

// An option that takes a value (--password's, if any, only to refuse it):
// `take` checks and keeps it, and says why not in its line.
struct ValueOption
{
  int code;
  bool (*take)(const char* value, Walk* walk);
  bool endpoint = false; // it names the shared memory or the SPICE server
};

const ValueOption VALUE_OPTIONS[] = {
    {.code = OPT_SOCKET, .take = takeSocket, .endpoint = true},
    {.code = OPT_SHM_FILE, .take = takeShmFile, .endpoint = true},
    {.code = OPT_SPICE, .take = takeSpice, .endpoint = true},
    {.code = 'c', .take = takeConnect},
    {.code = OPT_PASSWORD_FILE, .take = takePasswordFile},
    {.code = OPT_PASSWORD, .take = refusePassword},
    {.code = OPT_TITLE, .take = takeTitle},
    {.code = OPT_RENDERER, .take = takeRenderer},
    {.code = OPT_RELEASE_KEY, .take = takeReleaseKey},
    {.code = OPT_SPICE_CA_FILE, .take = takeCaFile},
    {.code = OPT_SPICE_HOST_SUBJECT, .take = takeHostSubject},
};

// One option as getopt_long returned it (`code`, with optarg and optind):
// its row's work, or the line that tells what getopt_long refused.
bool takeOption(int code, char** argv, Walk* walk)
{
  for (const SwitchOption& row : SWITCH_OPTIONS)
  {
    if (row.code == code)
    {
      walk->options->*row.field = true;
      return true;
    }
  }
  for (const ValueOption& row : VALUE_OPTIONS)
  {
    if (row.code == code)
    {
      walk->endpoint = row.endpoint ? code : walk->endpoint;
      return row.take(optarg, walk);
    }
  }
  logRefused(code, optopt, argv[optind - 1]);
  return false;
}

// What follows the options: at most a domain.
bool takeOperands(int argc, char** argv, Options* options)
{
  if (optind < argc)
  {
    // A domain's name may hold any character but a control one, which would
    // forge log lines.
    if (argv[optind][0] == '\0' || hasControl(argv[optind]))
    {
      // Matched as it stands, under options_parse's name.
      LOG_PARSE_ERROR("bad domain '%s': expected a libvirt domain's name, UUID or id",
                      shown(argv[optind]).c_str());
      return false;
    }
    options->domain = argv[optind++];
  }
  if (optind < argc)
  {
    // Matched as it stands, under options_parse's name.
    LOG_PARSE_ERROR("unexpected argument '%s'", shown(argv[optind]).c_str());
    return false;
  }
  return true;
}

// The walk over argv with getopt_long, option by option, then the operands.
bool walkCommandLine(int argc, char** argv, Walk* walk)
{
  // 0 resets getopt entirely; the messages are ours, in the log format.
  optind = 0;
  opterr = 0;
  int code;
  while ((code = getopt_long(argc, argv, ":hc:", LONG_OPTIONS, nullptr)) != -1)
  {
    if (!takeOption(code, argv, walk))
    {
      return false;
    }
  }
  return takeOperands(argc, argv, walk->options);
}

// The options that say where the viewer's peers are, against each other.
bool checkEndpoints(const Walk& walk)
{
  const Options& options = *walk.options;
  if (options.shmFile != nullptr && options.socketPath != DEFAULT_SOCKET)
  {
    LOG_PARSE_ERROR("--shm-file and --socket both name the shared memory: give one");
    return false;
  }
  // A domain brings its own endpoints; two sources for one would leave the
  // user guessing which was used.
  if (options.domain != nullptr && walk.endpoint != 0)
  {
    // Matched as it stands, under options_parse's name.
    LOG_PARSE_ERROR("--%s does not go with a domain, whose endpoints come from libvirt",
                    longOptionOf(walk.endpoint)->name);
    return false;
  }
  if (options.connectURI != nullptr && options.domain == nullptr)
  {
    // Matched as it stands, under options_parse's name.
    LOG_PARSE_ERROR("--connect names the libvirt of a domain: give the DOMAIN too");
    return false;
  }
  return true;
}

// Checks that only TLS makes: taken without it, they would let a user
// believe the server was checked.
bool checkTls(const Options& options)
{
  if (!options.spiceTls && (options.spiceCaFile != nullptr || options.spiceHostSubject != nullptr))
  {
    // Matched as it stands, under options_parse's name.
    LOG_PARSE_ERROR("--%s checks a TLS server: use it with --spice tls:HOST:PORT",
                    options.spiceCaFile != nullptr ? "spice-ca-file" : "spice-host-subject");
    return false;
  }
  return true;
}
} // namespace

bool options_parse(int argc, char** argv, Options* options)
{
  *options = Options{};
  options->socketPath = DEFAULT_SOCKET;
  memcpy(options->spiceHost, DEFAULT_HOST, strlen(DEFAULT_HOST) + 1);
  options->spicePort = DEFAULT_PORT;
  options->title = STATE_TITLE_DEFAULT;
  options->releaseKey = SDL_SCANCODE_SCROLLLOCK;

  Walk walk = {.options = options, .passwordFile = nullptr, .endpoint = 0};
  if (!walkCommandLine(argc, argv, &walk) || !checkEndpoints(walk))
  {
    return false;
  }
  // Nothing else is read when the user only asks about the program.
  if (options->help || options->version)
  {
    return true;
  }
  if (!checkTls(*options))
  {
    return false;
  }
  // The command line's file wins over the environment, as options do.
  if (walk.passwordFile != nullptr)
  {
    return readPasswordFile(walk.passwordFile, options->password);
  }
  return readPasswordEnv(options->password);
}

void options_forget_env_password()
{
  // The variable's text lies in the block that /proc/PID/environ shows;
  // unsetenv alone only drops the pointer to it.
  char* value = getenv(OPTIONS_PASSWORD_ENV);
  if (value != nullptr)
  {
    explicit_bzero(value, strlen(value));
  }
  unsetenv(OPTIONS_PASSWORD_ENV);
}

void options_usage(FILE* out)
{
  fprintf(out,
          "Usage: zorbin [OPTION]...\n"
          "       zorbin [OPTION]... [-c URI] DOMAIN\n"
          "Shows a virtual machine's display from ivshmem shared memory in a window and\n"
          "forwards the window's keyboard and mouse input to the guest over SPICE.\n"
          "DOMAIN, a libvirt domain's name, UUID or id, brings its endpoints from libvirt.\n"
          "\n"
          "  -c, --connect URI      the libvirt to ask for DOMAIN, as virsh's -c\n"
          "                         (default: libvirt's own)\n"
          "  --wait                 wait for the endpoints (or the domain) to appear\n"
          "  --reconnect            when the VM or its endpoints go away, keep the window\n"
          "                         and come back when they do\n"
          "  --socket PATH          the ivshmem server's socket (default %s)\n"
          "  --shm-file PATH        map this shared-memory file instead of asking the\n"
          "                         ivshmem server (QEMU's ivshmem-plain with\n"
          "                         memory-backend-file,share=on; libvirt's /dev/shm/NAME);\n"
          "                         the viewer needs write access to it\n"
          "  --spice HOST:PORT      the SPICE server (default %s:%u); HOST is a name,\n"
          "                         an IPv4 address or an IPv6 address in brackets,\n"
          "                         as in [::1]:5900\n"
          "  --spice unix:PATH      the SPICE server on a UNIX socket\n"
          "  --spice tls:HOST:PORT  the SPICE server's TLS port; its certificate must be\n"
          "                         signed by a trusted CA and name HOST\n"
          "  --spice-ca-file FILE   the CA certificates (PEM) that sign the TLS server's\n"
          "                         certificate (default: the system's)\n"
          "  --spice-host-subject SUBJECT  the subject the TLS server's certificate must\n"
          "                         carry, as C=XX,O=Org,CN=name, instead of HOST\n"
          "  --password-file FILE   read the SPICE password from the first line of FILE,\n"
          "                         which must be yours, private (chmod 600) and in a\n"
          "                         directory that other users cannot write to\n"
          "  --fullscreen           start fullscreen on the current display\n"
          "  --title TEXT           the window's title (default \"%s\")\n"
          "  --border               a normal window that the window manager frames, moves,\n"
          "                         resizes and maximises\n"
          "  --capture              start with the pointer captured (relative motion), even\n"
          "                         where the virtual machine has an absolute pointer\n"
          "  --release-key KEY      the key that releases and captures the pointer, an SDL\n"
          "                         key name such as Pause or F12 (default Scroll Lock)\n"
          "  --stats                show the stats overlay from the start\n"
          "  --trust-peer           take the ivshmem server, the shared-memory file and the\n"
          "                         SPICE server whoever runs them (by default those of\n"
          "                         other ordinary users are refused)\n"
          "  --renderer auto|gl|surface\n"
          "                         how frames reach the window: OpenGL, or the window\n"
          "                         surface, which skips a software OpenGL; auto (the\n"
          "                         default) takes the surface where OpenGL is software\n"
          "  -h, --help             show this help and exit\n"
          "  --version              show the version and exit\n"
          "\n"
          "Without --password-file the password comes from the environment variable\n"
          "%s, and without that it is empty. It is never taken from the\n"
          "command line, where every user of the machine could read it.\n"
          "\n"
          "Where the virtual machine has an absolute pointer (a USB or virtio tablet) the\n"
          "pointer moves freely in and out of the window; otherwise the window captures\n"
          "it. In the window, press Scroll Lock to release the pointer, and again to capture it\n"
          "(or the --release-key, or Ctrl+Alt+G). Ctrl+Alt+F toggles fullscreen, Ctrl+Alt+S\n"
          "the stats overlay; none of these keys reaches the guest.\n"
          "\n"
          "Exit status: 0 when stopped by the user (Ctrl-C, SIGTERM, the window closed);\n"
          "1 when something failed or went away (told on standard error); 2 for a bad\n"
          "command line.\n",
          DEFAULT_SOCKET, DEFAULT_HOST, DEFAULT_PORT, STATE_TITLE_DEFAULT, OPTIONS_PASSWORD_ENV);
}

void options_version(FILE* out)
{
  fprintf(out, "zorbin %s\n", ZORBIN_VERSION);
}
