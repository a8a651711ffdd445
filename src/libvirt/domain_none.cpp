// The libvirt module of a build without libvirt or libxml2: every domain is
// refused with one line that says why.

#include "libvirt/domain.h"

#include "log.h"

bool domain_open(const char*, const char*, DomainResult* result)
{
  LOG_ERROR("this build of zorbin has no libvirt support: it was built without libvirt's and "
            "libxml2's development files (libvirt-dev, libxml2-dev); give the endpoints with "
            "--socket and --spice instead");
  if (result != nullptr)
  {
    *result = DOMAIN_NO_SUPPORT;
  }
  return false;
}

DomainResult domain_find(DomainEndpoints*, bool)
{
  return DOMAIN_NO_SUPPORT;
}

bool domain_running()
{
  return false;
}

bool domain_graphics_fd(int*)
{
  return false;
}

const char* domain_graphics_refusal()
{
  return "";
}

bool domain_server_answers()
{
  return false;
}

int domain_event_fd()
{
  return -1;
}

bool domain_take_changes()
{
  return false;
}

void domain_close() {}

const char* domain_result_name(DomainResult)
{
  return "no support";
}
