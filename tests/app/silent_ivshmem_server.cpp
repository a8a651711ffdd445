// An ivshmem server that accepts and never sends its items, for the
// end-to-end tests: the viewer's handshake waits for a version that never
// comes. Listens on /tmp/ivshmem_socket, the viewer's fixed endpoint; prints
// "listening", then "accepted" for every client. Ends on SIGINT/SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{
volatile sig_atomic_t stopping = 0;

void onSignal(int)
{
  stopping = 1;
}
} // namespace

int main()
{
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  const char* path = "/tmp/ivshmem_socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  unlink(path);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 4) != 0)
  {
    perror("silent_ivshmem_server: listen on /tmp/ivshmem_socket");
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  std::vector<int> held; // open and silent until the end
  while (!stopping)
  {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
    {
      continue;
    }
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0)
    {
      held.push_back(fd);
      printf("accepted\n");
      fflush(stdout);
    }
  }
  for (int fd : held)
  {
    close(fd);
  }
  close(listener);
  unlink(path);
  return 0;
}
