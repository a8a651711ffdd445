// Finds the ivshmem device under /sys/bus/pci/devices and maps its BAR 2.

#include "pci.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Reads a sysfs number file ("0x1af4\n"). False when it is missing or holds
// anything else.
bool readId(const std::string& file, unsigned long* out)
{
  FILE* f = fopen(file.c_str(), "r");
  if (f == nullptr)
  {
    return false;
  }
  char buf[32] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  char* end;
  errno = 0;
  unsigned long v = strtoul(buf, &end, 16);
  if (errno != 0 || end == buf || (*end != '\0' && *end != '\n'))
  {
    return false;
  }
  *out = v;
  return true;
}

} // namespace

bool guest_pci_find(const char* devicesDir, uint16_t vendor, uint16_t device, std::string* path)
{
  DIR* dir = opendir(devicesDir);
  if (dir == nullptr)
  {
    LOG_ERROR("cannot read %s: %s", devicesDir, strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
  {
    if (e->d_name[0] != '.')
    {
      names.emplace_back(e->d_name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());

  for (const std::string& name : names)
  {
    std::string at = std::string(devicesDir) + "/" + name;
    unsigned long v, d;
    if (readId(at + "/vendor", &v) && readId(at + "/device", &d) && v == vendor && d == device)
    {
      *path = at;
      return true;
    }
  }
  LOG_ERROR("no PCI device %04x:%04x among the %zu in %s", vendor, device, names.size(),
            devicesDir);
  return false;
}

bool guest_pci_map_bar(const std::string& path, int bar, uint8_t** map, size_t* size)
{
  std::string enable = path + "/enable";
  int fd = open(enable.c_str(), O_WRONLY);
  if (fd < 0 || write(fd, "1", 1) != 1)
  {
    LOG_ERROR("cannot enable %s: %s", path.c_str(), strerror(errno));
    if (fd >= 0)
    {
      close(fd);
    }
    return false;
  }
  close(fd);

  std::string resource = path + "/resource" + std::to_string(bar);
  fd = open(resource.c_str(), O_RDWR);
  if (fd < 0)
  {
    LOG_ERROR("cannot open %s: %s", resource.c_str(), strerror(errno));
    return false;
  }
  // A resource file's size is the BAR's size.
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0)
  {
    LOG_ERROR("%s has no size", resource.c_str());
    close(fd);
    return false;
  }
  void* m =
      mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  close(fd); // the mapping keeps what it needs
  if (m == MAP_FAILED)
  {
    LOG_ERROR("cannot map %s: %s", resource.c_str(), strerror(err));
    return false;
  }
  *map = static_cast<uint8_t*>(m);
  *size = static_cast<size_t>(st.st_size);
  return true;
}
