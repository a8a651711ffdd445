// The fault guard around the renderer's set-up, on an X server of the test's
// own that it kills: a fault once the server is gone ends with the lost
// connection's line and status 1, every other fault stays a crash.

#include <gtest/gtest.h>

#include "display/xwatch.h"

#include <SDL2/SDL.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// An Xvfb on a display number it picks itself; pid 0 when it did not start.
struct OwnX
{
  pid_t pid;
  std::string display;
};

OwnX startOwnX()
{
  int fds[2];
  if (pipe(fds) != 0)
  {
    return OwnX{0, ""};
  }
  const pid_t pid = fork();
  if (pid == 0)
  {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten",
           "tcp", "-noreset", "+extension", "GLX", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  pollfd p = {.fd = fds[0], .events = POLLIN, .revents = 0};
  while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
  {
    number += c;
  }
  close(fds[0]);
  if (pid < 0 || number.empty())
  {
    return OwnX{0, ""};
  }
  return OwnX{pid, ":" + number};
}

// A fault of the kind Mesa's is: a read the page refuses.
[[noreturn]] void fault()
{
  auto* page = static_cast<volatile unsigned char*>(
      mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  const int value = page[0];
  _exit(value == 0 ? 3 : 4);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// Died of the fault itself: the signal, or the sanitizer's report of it,
// which exits with a status of its own (AddressSanitizer's is 1 too, so its
// report tells it from the guard's ending).
bool diedOfTheFault(int status)
{
  if (SANITIZED)
  {
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

bool endedAsLost(int status)
{
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// In the child of the death test: the guard on, a window on `display`, then
// the server killed (and its end seen hung up on the window's connection) or
// not, the guard taken off or not, and the fault.
[[noreturn]] void faultUnderGuard(const OwnX& x, bool killServer, bool guardOff)
{
  setenv("DISPLAY", x.display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  xwatchInstall();
  if (SDL_Init(SDL_INIT_VIDEO) < 0)
  {
    _exit(5);
  }
  xwatchGuardOn();
  SDL_Window* window = SDL_CreateWindow("xwatch", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  const WindowSystem ws = xwatchWindowSystem(window);
  if (ws.display == nullptr)
  {
    _exit(6);
  }
  if (killServer)
  {
    kill(x.pid, SIGKILL);
    // The fault comes once the loss has reached the connection, as Mesa's
    // does (its reply is missing because the socket ended).
    pollfd p = {.fd = ws.fd, .events = POLLRDHUP, .revents = 0};
    if (poll(&p, 1, 10000) != 1 || (p.revents & (POLLHUP | POLLRDHUP)) == 0)
    {
      _exit(7);
    }
  }
  if (guardOff)
  {
    xwatchGuardOff();
  }
  fault();
}

TEST(XWatchGuard, AFaultEndsAsALostServerOnlyWhenTheServerIsGone)
{
  struct Case
  {
    const char* what;
    bool killServer;
    bool guardOff;
    bool endsAsLost;
  };
  const Case cases[] = {
      {"the server gone, the guard on", true, false, true},
      {"the server there, the guard on", false, false, false},
      {"the server gone, the guard off again", true, true, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    const OwnX x = startOwnX();
    ASSERT_NE(x.pid, 0) << "Xvfb did not start";
    if (c.endsAsLost)
    {
      // One line, the one the I/O error handler writes, and nothing else.
      EXPECT_EXIT(faultUnderGuard(x, c.killServer, c.guardOff), endedAsLost,
                  "^\\[W\\] onXIOError +: [0-9]+ +\\| lost the connection to the X server\n$");
    }
    else
    {
      // The guard's way out writes its line and exits, which neither a
      // sanitizer's report nor the signal does.
      EXPECT_EXIT(faultUnderGuard(x, c.killServer, c.guardOff), diedOfTheFault,
                  SANITIZED ? "SEGV" : "");
    }
    kill(x.pid, SIGKILL);
    waitpid(x.pid, nullptr, 0);
  }
}

} // namespace
