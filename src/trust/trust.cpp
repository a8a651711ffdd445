// The one rule for a peer's owner; the checks themselves live with each
// peer's module, which knows how to find the owner.

#include "trust/trust.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "log.h"

// Before trust_init (the modules' own tests): the checks as they stand for
// the running user.
Trust trust = {
    .checksOff = false, .self = getuid(), .firstOrdinaryUid = 1000, .lastOrdinaryUid = 60000};

namespace
{
constexpr uid_t DEFAULT_FIRST_ORDINARY_UID = 1000;
constexpr uid_t DEFAULT_LAST_ORDINARY_UID = 60000;

// A value of a login.defs (`key`: UID_MIN or UID_MAX), or `fallback`. The
// file's syntax is "NAME VALUE" per line, '#' starting a comment.
uid_t readLoginDefs(const char* path, const char* key, uid_t fallback)
{
  FILE* file = fopen(path, "re");
  if (file == nullptr)
  {
    return fallback;
  }
  uid_t value = fallback;
  char line[256];
  while (fgets(line, sizeof(line), file) != nullptr)
  {
    char name[32];
    unsigned long number = 0;
    if (sscanf(line, " %31s %lu", name, &number) == 2 && strcmp(name, key) == 0 && number > 0 &&
        number < 0x7fffffffUL)
    {
      value = static_cast<uid_t>(number);
    }
  }
  fclose(file);
  return value;
}
} // namespace

void trust_init(bool checks_off, const char* login_defs)
{
  trust.checksOff = checks_off;
  trust.self = getuid();
  const char* path = login_defs != nullptr ? login_defs : "/etc/login.defs";
  trust.firstOrdinaryUid = readLoginDefs(path, "UID_MIN", DEFAULT_FIRST_ORDINARY_UID);
  trust.lastOrdinaryUid = readLoginDefs(path, "UID_MAX", DEFAULT_LAST_ORDINARY_UID);
  if (checks_off)
  {
    LOG_WARN("peer checks are off (--trust-peer): the ivshmem server, the shared-memory file and "
             "the SPICE server are taken whoever runs them");
  }
}

bool trust_uid_ok(uid_t uid)
{
  const bool ordinary = uid >= trust.firstOrdinaryUid && uid <= trust.lastOrdinaryUid;
  return trust.checksOff || uid == trust.self || uid == 0 || !ordinary;
}
