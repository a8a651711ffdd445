// The names of the input layer's event types and codes, and the evtest
// line built from them.

#include "evtest.h"

#include <cinttypes>
#include <cstdio>
#include <linux/input-event-codes.h>

namespace
{

struct Name
{
  uint16_t type;
  uint16_t code;
  const char* name;
};

// Every type and code name of the kernel's header, in its order; see
// CMakeLists.txt. Event types themselves are listed under EV 0xFFFF.
constexpr uint16_t TYPE_ROW = 0xFFFF;
#define GUEST_TYPE_EV TYPE_ROW
#define GUEST_TYPE_SYN EV_SYN
#define GUEST_TYPE_KEY EV_KEY
#define GUEST_TYPE_REL EV_REL
#define GUEST_TYPE_ABS EV_ABS
#define GUEST_TYPE_MSC EV_MSC
#define GUEST_TYPE_LED EV_LED
#define GUEST_NAME(group, name, text) {GUEST_TYPE_##group, name, text},
constexpr Name NAMES[] = {
#include "input_names.inc"
};
#undef GUEST_NAME

const char* lookup(uint16_t type, uint16_t code)
{
  for (const Name& n : NAMES)
  {
    if (n.type == type && n.code == code)
    {
      return n.name;
    }
  }
  return nullptr;
}

} // namespace

const char* guest_event_type_name(uint16_t type)
{
  return lookup(TYPE_ROW, type);
}

const char* guest_event_code_name(uint16_t type, uint16_t code)
{
  return type == TYPE_ROW ? nullptr : lookup(type, code);
}

const char* guest_evtest_line(int64_t sec, int64_t usec, uint16_t type, uint16_t code,
                              int32_t value, char* buf, size_t size)
{
  if (type == EV_SYN)
  {
    const char* name = guest_event_code_name(type, code);
    snprintf(buf, size, "Event: time %" PRId64 ".%06" PRId64 ", -------------- %s ------------",
             sec, usec, name != nullptr ? name : "?");
    return buf;
  }
  const char* typeName = guest_event_type_name(type);
  const char* codeName = guest_event_code_name(type, code);
  // evtest shows the scan codes of the keyboard in hex, as they are known.
  char valueText[16];
  if (type == EV_MSC && code == MSC_SCAN)
  {
    snprintf(valueText, sizeof(valueText), "%x", static_cast<unsigned>(value));
  }
  else
  {
    snprintf(valueText, sizeof(valueText), "%d", value);
  }
  snprintf(buf, size, "Event: time %" PRId64 ".%06" PRId64 ", type %u (%s), code %u (%s), value %s",
           sec, usec, type, typeName != nullptr ? typeName : "?", code,
           codeName != nullptr ? codeName : "?", valueText);
  return buf;
}

const char* guest_evtest_axis_line(uint16_t code, int32_t value, int32_t min, int32_t max,
                                   char* buf, size_t size)
{
  const char* name = guest_event_code_name(EV_ABS, code);
  snprintf(buf, size, "axis %u (%s): value %d, min %d, max %d", code, name != nullptr ? name : "?",
           value, min, max);
  return buf;
}
