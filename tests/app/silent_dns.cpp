// A name server for the end-to-end tests that takes every query and never
// answers, so a lookup waits for the resolver's own timeouts. Listens on
// UDP 127.0.0.1:53, prints "listening" and then "query" for each query, and
// ends on SIGINT/SIGTERM.

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main()
{
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
  {
    perror("silent_dns: bind 127.0.0.1:53");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  char query[1500];
  while (recv(fd, query, sizeof(query), 0) >= 0)
  {
    std::printf("query\n");
    std::fflush(stdout);
  }
  perror("silent_dns: recv");
  return 1;
}
