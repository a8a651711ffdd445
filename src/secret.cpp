// Keeps the SPICE password out of swap, core files and children.

#include "secret.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{
struct Secret
{
  char* page;      // the locked page; null when nothing is held
  size_t pageSize; // its size
  bool guarded;    // secret_guard made the process non-dumpable
  int dumpableWas; // what PR_GET_DUMPABLE said before
};

Secret secret = {.page = nullptr, .pageSize = 0, .guarded = false, .dumpableWas = 1};
} // namespace

void secret_guard()
{
  if (secret.guarded)
  {
    return;
  }
  const int was = prctl(PR_GET_DUMPABLE);
  if (prctl(PR_SET_DUMPABLE, 0) != 0)
  {
    LOG_WARN("cannot make the process non-dumpable (%s): a core dump could hold the password",
             strerror(errno));
    return;
  }
  secret.dumpableWas = was > 0 ? was : 0;
  secret.guarded = true;
}

bool secret_hold(const char* text, size_t len)
{
  secret_guard();
  if (len > SECRET_MAX || memchr(text, '\0', len) != nullptr)
  {
    LOG_ERROR("a password of more than %zu characters, or with a NUL, cannot be sent", SECRET_MAX);
    secret_wipe();
    return false;
  }
  if (secret.page == nullptr)
  {
    const long size = sysconf(_SC_PAGESIZE);
    secret.pageSize = size > 0 ? static_cast<size_t>(size) : 4096;
    void* page =
        mmap(nullptr, secret.pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
    {
      LOG_ERROR("cannot map a page for the password: %s", strerror(errno));
      return false;
    }
    // Each is a hardening on top; a kernel or a limit that refuses one
    // (RLIMIT_MEMLOCK) leaves the others.
    if (mlock(page, secret.pageSize) != 0)
    {
      LOG_WARN("cannot lock the password's page in memory (%s): it could be swapped out",
               strerror(errno));
    }
    madvise(page, secret.pageSize, MADV_DONTDUMP);
    madvise(page, secret.pageSize, MADV_WIPEONFORK);
    secret.page = static_cast<char*>(page);
  }
  explicit_bzero(secret.page, secret.pageSize);
  memcpy(secret.page, text, len);
  return true;
}

const char* secret_text()
{
  return secret.page != nullptr ? secret.page : "";
}

bool secret_held()
{
  return secret.page != nullptr;
}

void secret_wipe()
{
  if (secret.page != nullptr)
  {
    explicit_bzero(secret.page, secret.pageSize);
    munlock(secret.page, secret.pageSize);
    munmap(secret.page, secret.pageSize);
    secret.page = nullptr;
  }
  if (secret.guarded)
  {
    prctl(PR_SET_DUMPABLE, secret.dumpableWas);
    secret.guarded = false;
  }
}
