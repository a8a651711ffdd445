// The I/O module on real sockets: the stop reaches every wait, the bounds run
// out, signals and short transfers never lose or repeat a byte.

#include "io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Long enough that a wait the stop failed to reach shows as IO_TIMEOUT
// instead of IO_STOPPED, short enough that such a failure ends the test.
constexpr int kPatienceMs = 20000;

void onSignal(int) {}

class Io : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(io_init());
    io_restart();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }

  void TearDown() override
  {
    io_restart();
    closeEnd(0);
    closeEnd(1);
  }

  void closeEnd(int i)
  {
    if (fds_[i] >= 0)
    {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }

  // Keeps `ours` from taking more: the smallest send buffer, filled.
  void fillSendBuffer(int ours)
  {
    int small = 4096;
    setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::vector<uint8_t> chunk(4096, 0xAB);
    while (send(ours, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0)
    {
    }
  }

  int fds_[2] = {-1, -1};
};

TEST_F(Io, StopWakesABlockedReadAndABlockedSend)
{
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  fillSendBuffer(other[0]);

  IoResult readResult = IO_DONE;
  IoResult sendResult = IO_DONE;
  size_t got = 99;
  size_t sent = 0;
  std::vector<uint8_t> big(1 << 20, 0x5A);
  std::atomic<int> waiting{0};
  std::thread reader(
      [&]
      {
        uint8_t buffer[16];
        ++waiting;
        readResult = io_read_exact(fds_[0], buffer, sizeof(buffer), io_idle(kPatienceMs), &got);
      });
  std::thread sender(
      [&]
      {
        ++waiting;
        sendResult = io_send_all(other[0], big.data(), big.size(), io_idle(kPatienceMs), &sent);
      });
  while (waiting.load() < 2)
  {
    std::this_thread::yield();
  }
  // Both are in their waits, or about to be: a stop that comes first must
  // stop them just the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  io_stop();
  reader.join();
  sender.join();
  EXPECT_EQ(readResult, IO_STOPPED);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(sendResult, IO_STOPPED);
  EXPECT_LT(sent, big.size());
  EXPECT_TRUE(io_stopped());
  close(other[0]);
  close(other[1]);
}

// Keys behind a quit request still go out: a send that the socket takes
// proceeds after a stop. A read gives up even with data waiting, and every
// later wait wakes at once, since nothing drains the stop.
TEST_F(Io, AfterAStopSendsThatFitGoOutAndReadsGiveUp)
{
  io_stop();
  const char keys[] = "keys";
  size_t sent = 0;
  EXPECT_EQ(io_send_all(fds_[0], keys, sizeof(keys), IO_UNBOUNDED, &sent), IO_DONE);
  EXPECT_EQ(sent, sizeof(keys));
  char seen[sizeof(keys)] = {};
  ASSERT_EQ(recv(fds_[1], seen, sizeof(seen), MSG_WAITALL), static_cast<ssize_t>(sizeof(seen)));
  EXPECT_STREQ(seen, keys);

  ASSERT_EQ(send(fds_[1], keys, sizeof(keys), 0), static_cast<ssize_t>(sizeof(keys)));
  for (int i = 0; i < 3; ++i)
  {
    char buffer[sizeof(keys)];
    size_t got = 99;
    EXPECT_EQ(io_read_exact(fds_[0], buffer, sizeof(buffer), IO_UNBOUNDED, &got), IO_STOPPED);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(io_discard(fds_[0], 1, IO_UNBOUNDED), IO_STOPPED);
    EXPECT_EQ(io_wait(fds_[0], POLLOUT, -1), IO_DONE) << "the descriptor wins";
    pollfd p = {.fd = fds_[0], .events = POLLIN, .revents = 0};
    EXPECT_EQ(io_poll(&p, 1, -1), IO_STOPPED) << "the pump ends whatever came in";
  }

  // A send that would have to wait gives up at once.
  fillSendBuffer(fds_[0]);
  EXPECT_EQ(io_send_all(fds_[0], keys, sizeof(keys), IO_UNBOUNDED, &sent), IO_STOPPED);

  // A restarted module blocks again.
  io_restart();
  EXPECT_FALSE(io_stopped());
  pollfd p = {.fd = fds_[0], .events = POLLIN, .revents = 0};
  EXPECT_EQ(io_poll(&p, 1, 0), IO_DONE);
  EXPECT_NE(p.revents & POLLIN, 0);
}

// A peer that sends one byte every 10 ms: an idle bound above that lets the
// whole read through, a deadline below its length cuts it, and an idle bound
// below the gap cuts it at the first wait.
TEST_F(Io, BoundsRunOut)
{
  struct Case
  {
    const char* name;
    IoBound (*bound)();
    IoResult want;
  };
  const Case cases[] = {
      {"idle above the gap", [] { return io_idle(2000); }, IO_DONE},
      {"deadline before the end", [] { return io_within(60); }, IO_TIMEOUT},
      {"idle below the gap", [] { return io_idle(1); }, IO_TIMEOUT},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::atomic<bool> done{false};
    std::thread peer(
        [&]
        {
          for (int i = 0; i < 20 && !done.load(); ++i)
          {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const uint8_t byte = static_cast<uint8_t>(i);
            if (send(pair[1], &byte, 1, MSG_NOSIGNAL) != 1)
            {
              break;
            }
          }
        });
    uint8_t buffer[20];
    size_t got = 0;
    const IoResult result = io_read_exact(pair[0], buffer, sizeof(buffer), c.bound(), &got);
    done.store(true);
    peer.join();
    EXPECT_EQ(result, c.want);
    if (c.want == IO_DONE)
    {
      EXPECT_EQ(got, sizeof(buffer));
      for (size_t i = 0; i < sizeof(buffer); ++i)
      {
        EXPECT_EQ(buffer[i], i);
      }
    }
    else
    {
      EXPECT_LT(got, sizeof(buffer));
    }
    close(pair[0]);
    close(pair[1]);
  }
}

TEST_F(Io, ASilentPeerTimesOutOnEveryKindOfWait)
{
  uint8_t buffer[4];
  size_t got = 99;
  EXPECT_EQ(io_read_exact(fds_[0], buffer, sizeof(buffer), io_idle(20), &got), IO_TIMEOUT);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(io_discard(fds_[0], 10, io_within(20)), IO_TIMEOUT);
  fillSendBuffer(fds_[0]);
  size_t sent = 99;
  EXPECT_EQ(io_send_all(fds_[0], buffer, sizeof(buffer), io_idle(20), &sent), IO_TIMEOUT);
  EXPECT_EQ(sent, 0u);
  pollfd p = {.fd = fds_[1], .events = 0, .revents = 0};
  EXPECT_EQ(io_poll(&p, 1, 20), IO_TIMEOUT);
}

// Signals land on the reading and the writing thread all the time while the
// peer moves the bytes in small, uneven pieces: every byte arrives once, in
// order.
TEST_F(Io, ShortTransfersAcrossSignals)
{
  struct sigaction action = {};
  action.sa_handler = onSignal; // no SA_RESTART: every call may see EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  constexpr size_t kSize = 300000;
  std::vector<uint8_t> data(kSize);
  for (size_t i = 0; i < kSize; ++i)
  {
    data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  }
  int small = 2048;
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

  std::atomic<bool> running{true};
  std::vector<uint8_t> got(kSize);
  IoResult sendResult = IO_ERROR;
  IoResult readResult = IO_ERROR;
  size_t gotCount = 0;
  std::thread sender(
      [&]
      { sendResult = io_send_all(fds_[0], data.data(), kSize, io_idle(kPatienceMs), nullptr); });
  std::thread reader(
      [&]
      { readResult = io_read_exact(fds_[1], got.data(), kSize, io_idle(kPatienceMs), &gotCount); });
  const pthread_t targets[] = {sender.native_handle(), reader.native_handle()};
  std::thread signaller(
      [&]
      {
        while (running.load())
        {
          for (pthread_t t : targets)
          {
            pthread_kill(t, SIGUSR1);
          }
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
  sender.join();
  reader.join();
  running.store(false);
  signaller.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(sendResult, IO_DONE);
  EXPECT_EQ(readResult, IO_DONE);
  EXPECT_EQ(gotCount, kSize);
  EXPECT_TRUE(got == data);
}

// The log's writes: all of it to a pipe that takes less at a time, also
// when the pipe is non-blocking, and also after a stop.
TEST_F(Io, WriteAllToAPlainDescriptorIgnoresTheStop)
{
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
  io_stop();
  std::vector<char> line(100000);
  for (size_t i = 0; i < line.size(); ++i)
  {
    line[i] = static_cast<char>('a' + i % 26);
  }
  std::vector<char> seen;
  std::thread drain(
      [&]
      {
        char piece[1000];
        ssize_t n;
        while ((n = read(pipeFds[0], piece, sizeof(piece))) > 0)
        {
          seen.insert(seen.end(), piece, piece + n);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
  EXPECT_TRUE(io_write_all(pipeFds[1], line.data(), line.size()));
  close(pipeFds[1]);
  drain.join();
  close(pipeFds[0]);
  EXPECT_TRUE(seen == line);

  EXPECT_FALSE(io_write_all(-1, "x", 1));
}

TEST_F(Io, DiscardDropsExactlyWhatIsAsked)
{
  // More than the scratch area, so it takes several reads, then a marker
  // that must still be there.
  std::vector<uint8_t> junk(20000, 0xEE);
  const uint8_t marker[3] = {1, 2, 3};
  std::thread peer(
      [&]
      {
        send(fds_[1], junk.data(), junk.size(), MSG_NOSIGNAL);
        send(fds_[1], marker, sizeof(marker), MSG_NOSIGNAL);
      });
  EXPECT_EQ(io_discard(fds_[0], 0, IO_UNBOUNDED), IO_DONE);
  EXPECT_EQ(io_discard(fds_[0], junk.size(), io_idle(kPatienceMs)), IO_DONE);
  uint8_t got[3] = {};
  EXPECT_EQ(io_read_exact(fds_[0], got, sizeof(got), io_idle(kPatienceMs), nullptr), IO_DONE);
  peer.join();
  EXPECT_EQ(memcmp(got, marker, sizeof(marker)), 0);

  // The stream ending first: discard and read say so, the read with the
  // count that came.
  ASSERT_EQ(send(fds_[1], marker, 2, 0), 2);
  closeEnd(1);
  size_t count = 0;
  EXPECT_EQ(io_read_exact(fds_[0], got, sizeof(got), IO_UNBOUNDED, &count), IO_END);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(io_discard(fds_[0], 1, IO_UNBOUNDED), IO_END);
  EXPECT_EQ(io_read_exact(-1, got, 1, IO_UNBOUNDED, nullptr), IO_ERROR);
}

// The ivshmem server's socket holds notifications, descriptors attached,
// that the viewer never reads: unread data is no hang-up, the look takes
// nothing from it, and a peer that closed is seen whatever is left unread.
TEST_F(Io, HungUpOnlyOnceThePeerClosedWhateverIsUnread)
{
  EXPECT_FALSE(io_hung_up(fds_[0])) << "an open peer that sent nothing";

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  char byte = 'n';
  iovec iov = {&byte, 1};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &pipeFds[1], sizeof(int));
  ASSERT_EQ(sendmsg(fds_[1], &msg, 0), 1);
  close(pipeFds[1]);
  EXPECT_FALSE(io_hung_up(fds_[0])) << "an open peer with a byte and a descriptor unread";

  // The byte and its descriptor are still there to read, and the
  // descriptor still works.
  char got = 0;
  iov = {&got, 1};
  memset(control, 0, sizeof(control));
  msg.msg_controllen = sizeof(control);
  ASSERT_EQ(recvmsg(fds_[0], &msg, MSG_DONTWAIT), 1) << "the look took the byte";
  EXPECT_EQ(got, 'n');
  cmsg = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(cmsg, nullptr) << "the look took the descriptor";
  int passed = -1;
  memcpy(&passed, CMSG_DATA(cmsg), sizeof(int));
  EXPECT_EQ(write(passed, "x", 1), 1);
  EXPECT_EQ(read(pipeFds[0], &got, 1), 1);
  close(passed);
  close(pipeFds[0]);

  ASSERT_EQ(send(fds_[1], "left", 4, 0), 4);
  closeEnd(1);
  EXPECT_TRUE(io_hung_up(fds_[0])) << "a closed peer, data unread";
  char left[4] = {};
  EXPECT_EQ(io_read_exact(fds_[0], left, sizeof(left), IO_UNBOUNDED, nullptr), IO_DONE);
  EXPECT_EQ(memcmp(left, "left", 4), 0) << "the look took data";
  EXPECT_TRUE(io_hung_up(fds_[0])) << "a closed peer, nothing left";
}

TEST_F(Io, ConnectSucceedsFailsAndStops)
{
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(io_connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), io_within(5000)),
            IO_DONE);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again";
  close(fd);

  close(listener);
  fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(io_connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), io_within(5000)),
            IO_ERROR);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(fd);

  io_stop();
  fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(io_connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), IO_UNBOUNDED),
            IO_STOPPED);
  close(fd);
}

TEST_F(Io, BoundOverrideStandsForEveryBound)
{
  EXPECT_EQ(io_bound_ms(10000), 10000);
  io_set_bound_override(300);
  EXPECT_EQ(io_bound_ms(10000), 300);
  io_set_bound_override(0);
  EXPECT_EQ(io_bound_ms(10000), 10000);
  EXPECT_EQ(io_wait_ms(IO_UNBOUNDED), -1);
  EXPECT_EQ(io_wait_ms(io_idle(7)), 7);
  EXPECT_EQ(io_wait_ms({io_now_ms() - 5, -1}), 0) << "a deadline in the past";
  const int left = io_wait_ms({io_now_ms() + 100000, 50});
  EXPECT_EQ(left, 50) << "the nearer limit wins";
}

} // namespace
