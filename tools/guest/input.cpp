// --input-log's thread: finds the input devices, reads their events and
// prints each as an evtest line.

#include "input.h"

#include "evtest.h"
#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace
{

struct InputDevice
{
  std::string node; // "event1"
  int fd;
};

// One line per absolute axis of the device: a tablet's values mean a place
// only against their range.
void printAxes(const std::string& node, int fd)
{
  unsigned long bits[(ABS_CNT + 8 * sizeof(unsigned long) - 1) / (8 * sizeof(unsigned long))] = {};
  if (ioctl(fd, EVIOCGBIT(EV_ABS, sizeof(bits)), bits) < 0)
  {
    return; // no absolute axes
  }
  constexpr unsigned WORD_BITS = 8 * sizeof(unsigned long);
  for (unsigned code = 0; code < ABS_CNT; ++code)
  {
    input_absinfo info{};
    if ((bits[code / WORD_BITS] >> (code % WORD_BITS) & 1) == 0 ||
        ioctl(fd, EVIOCGABS(code), &info) < 0)
    {
      continue;
    }
    char line[96];
    printf("%s: %s\n", node.c_str(),
           guest_evtest_axis_line(static_cast<uint16_t>(code), info.value, info.minimum,
                                  info.maximum, line, sizeof(line)));
  }
}

// Opens every /dev/input/event* not open yet and names each on a line.
void scanDevices(std::vector<InputDevice>* devices)
{
  DIR* dir = opendir("/dev/input");
  if (dir == nullptr)
  {
    return; // none yet: evdev makes the directory with its first device
  }
  while (dirent* e = readdir(dir))
  {
    std::string node = e->d_name;
    if (node.rfind("event", 0) != 0)
    {
      continue;
    }
    bool known = false;
    for (const InputDevice& d : *devices)
    {
      known = known || d.node == node;
    }
    if (known)
    {
      continue;
    }
    int fd = open(("/dev/input/" + node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
      LOG_WARN("cannot open /dev/input/%s: %s", node.c_str(), strerror(errno));
      continue;
    }
    char name[128] = "?";
    ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name);
    printf("%s: device \"%s\"\n", node.c_str(), name);
    printAxes(node, fd);
    fflush(stdout);
    devices->push_back({node, fd});
  }
  closedir(dir);
}

void* inputLogThread(void*)
{
  std::vector<InputDevice> devices;
  std::vector<pollfd> fds;
  for (;;)
  {
    scanDevices(&devices);
    fds.clear();
    for (const InputDevice& d : devices)
    {
      fds.push_back({d.fd, POLLIN, 0});
    }
    // A second without events is when new devices are looked for.
    int n = poll(fds.data(), fds.size(), 1000);
    if (n < 0 && errno != EINTR)
    {
      LOG_ERROR("poll: %s", strerror(errno));
      return nullptr;
    }
    for (size_t i = 0; n > 0 && i < fds.size(); ++i)
    {
      if ((fds[i].revents & POLLIN) == 0)
      {
        continue;
      }
      input_event ev[64];
      ssize_t got = read(fds[i].fd, ev, sizeof(ev));
      // The whole batch goes out in one write, so the lines of one report
      // stay together on the console.
      std::string out;
      for (ssize_t k = 0; got > 0 && k < got / static_cast<ssize_t>(sizeof(ev[0])); ++k)
      {
        char line[160];
        guest_evtest_line(ev[k].input_event_sec, ev[k].input_event_usec, ev[k].type, ev[k].code,
                          ev[k].value, line, sizeof(line));
        out += devices[i].node + ": " + line + "\n";
      }
      fwrite(out.data(), 1, out.size(), stdout);
      fflush(stdout);
    }
  }
}

} // namespace

bool guest_input_log_start()
{
  pthread_t thread;
  int err = pthread_create(&thread, nullptr, inputLogThread, nullptr);
  if (err != 0)
  {
    LOG_ERROR("cannot start the input log: %s", strerror(err));
    return false;
  }
  pthread_detach(thread);
  return true;
}
