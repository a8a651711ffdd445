// A libvirt domain's endpoints, read from its live XML with libxml2's XPath,
// its SPICE channels handed over by libvirt, and its lifecycle events.

#include "libvirt/domain.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include "log.h"

namespace
{
struct Domain
{
  virConnectPtr conn;
  virDomainPtr dom;
  const char* uri;  // as given; null for libvirt's default
  const char* what; // the name, UUID or id the user gave
  int callback;     // the lifecycle callback's id; -1 when none
  int eventFd;      // readable after a lifecycle event; -1 when none
  std::atomic<bool> loopRuns;
  std::thread loop;
  unsigned graphicsIndex;
  std::string refusal; // libvirt's reason for the last hand-over refused
};

Domain domain = {.conn = nullptr,
                 .dom = nullptr,
                 .uri = nullptr,
                 .what = nullptr,
                 .callback = -1,
                 .eventFd = -1,
                 .loopRuns = false,
                 .loop = {},
                 .graphicsIndex = 0,
                 .refusal = {}};

// How often libvirt's event loop looks whether it is to end: its waits
// otherwise last until the next event, which may never come.
constexpr int LOOP_TICK_MS = 250;

const char* uriText()
{
  return domain.uri != nullptr ? domain.uri : "libvirt's default URI";
}

const char* lastError()
{
  const char* text = virGetLastErrorMessage();
  return text != nullptr ? text : "unknown error";
}

// libvirt's own reporting writes to standard error outside the log format;
// every failure is told by the caller's line instead, with libvirt's reason.
void quietErrors(void*, virErrorPtr) {}

// Whether an event's domain is the one the user named, by its name, UUID
// or id as lookUp takes them: libvirt tells the events of every domain,
// and a domain created again is another object, with another UUID when it
// is transient.
bool isOurs(virDomainPtr dom)
{
  const char* name = virDomainGetName(dom);
  if (name != nullptr && strcmp(name, domain.what) == 0)
  {
    return true;
  }
  char uuid[VIR_UUID_STRING_BUFLEN];
  if (virDomainGetUUIDString(dom, uuid) == 0 && strcasecmp(uuid, domain.what) == 0)
  {
    return true;
  }
  const unsigned id = virDomainGetID(dom);
  return id != static_cast<unsigned>(-1) && domain.what[0] != '\0' &&
         strspn(domain.what, "0123456789") == strlen(domain.what) &&
         id == static_cast<unsigned>(atoi(domain.what));
}

int onLifecycle(virConnectPtr, virDomainPtr dom, int event, int, void*)
{
  if (!isOurs(dom))
  {
    return 0;
  }
  LOG_INFO("libvirt: the domain %s", event == VIR_DOMAIN_EVENT_STARTED     ? "started"
                                     : event == VIR_DOMAIN_EVENT_STOPPED   ? "stopped"
                                     : event == VIR_DOMAIN_EVENT_SHUTDOWN  ? "is shutting down"
                                     : event == VIR_DOMAIN_EVENT_SUSPENDED ? "was suspended"
                                     : event == VIR_DOMAIN_EVENT_RESUMED   ? "was resumed"
                                     : event == VIR_DOMAIN_EVENT_CRASHED   ? "crashed"
                                                                           : "changed");
  const uint64_t one = 1;
  if (domain.eventFd >= 0 && write(domain.eventFd, &one, sizeof(one)) < 0)
  {
    // A full counter is readable already; nothing is lost.
  }
  return 0;
}

void onTick(int, void*) {}

void runLoop()
{
  while (domain.loopRuns.load())
  {
    if (virEventRunDefaultImpl() < 0)
    {
      LOG_WARN("libvirt's event loop failed: %s", lastError());
      break;
    }
  }
}

// A name, then a UUID, then an id, as virsh takes them.
virDomainPtr lookUp(const char* what)
{
  virDomainPtr found = virDomainLookupByName(domain.conn, what);
  if (found == nullptr && strlen(what) == VIR_UUID_STRING_BUFLEN - 1)
  {
    found = virDomainLookupByUUIDString(domain.conn, what);
  }
  if (found == nullptr && what[0] != '\0' && strspn(what, "0123456789") == strlen(what))
  {
    found = virDomainLookupByID(domain.conn, atoi(what));
  }
  return found;
}

struct XmlDocFree
{
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XPathContextFree
{
  void operator()(xmlXPathContext* ctx) const { xmlXPathFreeContext(ctx); }
};

// The string value of `expr` in the document; "" when it selects nothing.
std::string xpathString(xmlXPathContext* ctx, const char* expr)
{
  xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx);
  if (result == nullptr)
  {
    return "";
  }
  std::string value;
  xmlChar* text = xmlXPathCastToString(result);
  if (text != nullptr)
  {
    value = reinterpret_cast<const char*>(text);
    xmlFree(text);
  }
  xmlXPathFreeObject(result);
  return value;
}

double xpathNumber(xmlXPathContext* ctx, const char* expr)
{
  xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx);
  if (result == nullptr)
  {
    return 0;
  }
  const double value = xmlXPathCastToNumber(result);
  xmlXPathFreeObject(result);
  return value;
}

bool copyText(const std::string& text, char* out, size_t size)
{
  if (text.size() >= size)
  {
    return false;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// The first <shmem>, whatever its model: the file or the server's socket.
DomainResult readShmem(xmlXPathContext* c, const char* name, DomainEndpoints* out)
{
  if (xpathNumber(c, "count(/domain/devices/shmem)") < 1)
  {
    LOG_ERROR("the domain %s has no <shmem> device: add one such as <shmem name='%s'><model "
              "type='ivshmem-plain'/><size unit='M'>32</size></shmem>",
              name, name);
    return DOMAIN_NO_SHMEM;
  }
  const std::string shmName = xpathString(c, "string(/domain/devices/shmem[1]/@name)");
  const std::string model = xpathString(c, "string(/domain/devices/shmem[1]/model/@type)");
  if (model.empty() || model == "ivshmem-plain" || model == "ivshmem")
  {
    // libvirt backs the plain device with this file, made by its QEMU.
    out->shmIsFile = true;
    if (shmName.empty() || shmName.find('/') != std::string::npos ||
        !copyText("/dev/shm/" + shmName, out->shmPath, sizeof(out->shmPath)))
    {
      LOG_ERROR("the domain %s: its <shmem> has no usable name", name);
      return DOMAIN_BAD_XML;
    }
  }
  else if (model == "ivshmem-doorbell")
  {
    out->shmIsFile = false;
    std::string path = xpathString(c, "string(/domain/devices/shmem[1]/server/@path)");
    if (path.empty())
    {
      // libvirt's own default for a <server> without a path.
      path = "/var/lib/libvirt/shmem/" + shmName + "-sock";
    }
    if (!copyText(path, out->shmPath, sizeof(out->shmPath)))
    {
      LOG_ERROR("the domain %s: its <shmem> server's path is too long", name);
      return DOMAIN_BAD_XML;
    }
  }
  else
  {
    LOG_ERROR("the domain %s: its <shmem> is of model %s, not ivshmem-plain or ivshmem-doorbell",
              name, model.c_str());
    return DOMAIN_BAD_XML;
  }

  return DOMAIN_FOUND;
}

// The SPICE <graphics>, its place among all of them for libvirt, and its
// socket or its address and port.
DomainResult readSpice(xmlXPathContext* c, const char* name, DomainEndpoints* out)
{
  const unsigned graphics =
      static_cast<unsigned>(xpathNumber(c, "count(/domain/devices/graphics)"));
  unsigned index = graphics;
  for (unsigned i = 0; i < graphics; ++i)
  {
    const std::string expr =
        "string(/domain/devices/graphics[" + std::to_string(i + 1) + "]/@type)";
    if (xpathString(c, expr.c_str()) == "spice")
    {
      index = i;
      break;
    }
  }
  if (index == graphics)
  {
    LOG_ERROR("the domain %s has no SPICE graphics: add <graphics type='spice'><listen "
              "type='socket'/></graphics>",
              name);
    return DOMAIN_NO_SPICE;
  }
  out->graphicsIndex = index;
  const std::string g = "/domain/devices/graphics[" + std::to_string(index + 1) + "]";
  const std::string socketPath =
      xpathString(c, ("string(" + g + "/listen[@type='socket']/@socket)").c_str());
  out->spiceSocket[0] = '\0';
  out->spiceHost[0] = '\0';
  out->spicePort = 0;
  if (!socketPath.empty())
  {
    if (!copyText(socketPath, out->spiceSocket, sizeof(out->spiceSocket)))
    {
      LOG_ERROR("the domain %s: its SPICE socket's path is too long", name);
      return DOMAIN_BAD_XML;
    }
    return DOMAIN_FOUND;
  }
  const double port = xpathNumber(c, ("number(" + g + "/@port)").c_str());
  if (!(port >= 1 && port <= 65535))
  {
    LOG_ERROR("the domain %s: its SPICE graphics has neither a socket nor a port", name);
    return DOMAIN_BAD_XML;
  }
  out->spicePort = static_cast<uint16_t>(port);
  std::string host = xpathString(c, ("string(" + g + "/listen[@type='address']/@address)").c_str());
  if (host.empty())
  {
    host = xpathString(c, ("string(" + g + "/@listen)").c_str());
  }
  // A server that listens on every address is reached on the loopback.
  if (host.empty() || host == "0.0.0.0")
  {
    host = "127.0.0.1";
  }
  else if (host == "::")
  {
    host = "::1";
  }
  if (!copyText(host, out->spiceHost, sizeof(out->spiceHost)))
  {
    LOG_ERROR("the domain %s: its SPICE listen address is too long", name);
    return DOMAIN_BAD_XML;
  }
  return DOMAIN_FOUND;
}

// Reads the endpoints from the live XML. `name` is the domain's, for lines.
DomainResult readXml(const char* xml, const char* name, DomainEndpoints* out)
{
  const std::unique_ptr<xmlDoc, XmlDocFree> doc(
      xmlReadMemory(xml, static_cast<int>(strlen(xml)), "domain.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc)
  {
    LOG_ERROR("the domain %s: libvirt's XML of it does not parse", name);
    return DOMAIN_BAD_XML;
  }
  const std::unique_ptr<xmlXPathContext, XPathContextFree> ctx(xmlXPathNewContext(doc.get()));
  if (!ctx)
  {
    LOG_ERROR("the domain %s: no memory to read its XML", name);
    return DOMAIN_BAD_XML;
  }
  xmlXPathContext* c = ctx.get();
  const DomainResult shmem = readShmem(c, name, out);
  return shmem == DOMAIN_FOUND ? readSpice(c, name, out) : shmem;
}

} // namespace

bool domain_open(const char* uri, const char* what, DomainResult* result)
{
  domain.uri = uri;
  domain.what = what;
  virSetErrorFunc(nullptr, quietErrors);
  xmlInitParser();
  // Before the connection: it registers its socket with the loop.
  if (virEventRegisterDefaultImpl() < 0)
  {
    LOG_WARN("libvirt's event loop cannot start (%s): the domain's life is followed by its "
             "sockets alone",
             lastError());
  }
  domain.conn = virConnectOpen(uri);
  if (domain.conn == nullptr)
  {
    LOG_ERROR("cannot reach libvirt at %s for the domain %s: %s", uriText(), what, lastError());
    if (result != nullptr)
    {
      *result = DOMAIN_UNREACHABLE;
    }
    return false;
  }
  domain.eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  domain.callback =
      virConnectDomainEventRegisterAny(domain.conn, nullptr, VIR_DOMAIN_EVENT_ID_LIFECYCLE,
                                       VIR_DOMAIN_EVENT_CALLBACK(onLifecycle), nullptr, nullptr);
  if (domain.callback >= 0)
  {
    virEventAddTimeout(LOOP_TICK_MS, onTick, nullptr, nullptr);
    domain.loopRuns.store(true);
    domain.loop = std::thread(runLoop);
    pthread_setname_np(domain.loop.native_handle(), "libvirtEvents");
  }
  return true;
}

DomainResult domain_find(DomainEndpoints* out, bool quiet)
{
  if (domain.conn == nullptr)
  {
    return DOMAIN_UNREACHABLE;
  }
  if (domain.dom != nullptr)
  {
    virDomainFree(domain.dom);
  }
  domain.dom = lookUp(domain.what);
  if (domain.dom == nullptr)
  {
    const virErrorPtr error = virGetLastError();
    const bool missing = error != nullptr && error->code == VIR_ERR_NO_DOMAIN;
    if (!quiet || !missing)
    {
      if (missing)
      {
        LOG_ERROR("no domain %s at %s", domain.what, uriText());
      }
      else
      {
        LOG_ERROR("cannot ask libvirt at %s for the domain %s: %s", uriText(), domain.what,
                  lastError());
      }
    }
    return missing ? DOMAIN_MISSING : DOMAIN_UNREACHABLE;
  }
  const char* name = virDomainGetName(domain.dom);
  if (name == nullptr || !copyText(name, out->name, sizeof(out->name)))
  {
    copyText(domain.what, out->name, sizeof(out->name));
  }
  if (virDomainIsActive(domain.dom) != 1)
  {
    if (!quiet)
    {
      LOG_ERROR("the domain %s is not running: start it (virsh start %s), or wait for it with "
                "--wait",
                out->name, out->name);
    }
    return DOMAIN_NOT_RUNNING;
  }
  char* xml = virDomainGetXMLDesc(domain.dom, 0);
  if (xml == nullptr)
  {
    LOG_ERROR("cannot read the XML of the domain %s: %s", out->name, lastError());
    return DOMAIN_UNREACHABLE;
  }
  const DomainResult result = readXml(xml, out->name, out);
  free(xml);
  domain.graphicsIndex = out->graphicsIndex;
  return result;
}

bool domain_running()
{
  return domain.dom != nullptr && virDomainIsActive(domain.dom) == 1;
}

bool domain_graphics_fd(int* fd)
{
  if (domain.dom == nullptr)
  {
    return false;
  }
  const int got =
      virDomainOpenGraphicsFD(domain.dom, domain.graphicsIndex, VIR_DOMAIN_OPEN_GRAPHICS_SKIPAUTH);
  if (got < 0)
  {
    domain.refusal = lastError();
    return false;
  }
  domain.refusal.clear();
  *fd = got;
  return true;
}

const char* domain_graphics_refusal()
{
  return domain.refusal.c_str();
}

bool domain_server_answers()
{
  if (domain.dom == nullptr)
  {
    return false;
  }
  const int fd =
      virDomainOpenGraphicsFD(domain.dom, domain.graphicsIndex, VIR_DOMAIN_OPEN_GRAPHICS_SKIPAUTH);
  if (fd < 0)
  {
    return false;
  }
  close(fd);
  return true;
}

int domain_event_fd()
{
  return domain.eventFd;
}

bool domain_take_changes()
{
  uint64_t count = 0;
  return domain.eventFd >= 0 && read(domain.eventFd, &count, sizeof(count)) == sizeof(count);
}

void domain_close()
{
  if (domain.callback >= 0)
  {
    virConnectDomainEventDeregisterAny(domain.conn, domain.callback);
    domain.callback = -1;
  }
  if (domain.loop.joinable())
  {
    domain.loopRuns.store(false);
    domain.loop.join();
  }
  if (domain.dom != nullptr)
  {
    virDomainFree(domain.dom);
    domain.dom = nullptr;
  }
  if (domain.conn != nullptr)
  {
    virConnectClose(domain.conn);
    domain.conn = nullptr;
  }
  if (domain.eventFd >= 0)
  {
    close(domain.eventFd);
    domain.eventFd = -1;
  }
}

const char* domain_result_name(DomainResult result)
{
  static const char* const NAMES[] = {"found",    "unreachable", "missing", "not running",
                                      "no shmem", "no spice",    "bad xml", "no support"};
  return result < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[result] : "unknown";
}
