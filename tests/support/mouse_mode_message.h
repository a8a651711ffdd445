#pragma once
// SPICE_MSG_MAIN_MOUSE_MODE as a server sends it on the main channel, for the
// tests and benchmarks that play the server's part. Any thread.

#include <array>
#include <cstdint>
#include <cstring>

#include "spice/messages.h"

using MouseModeMessage =
    std::array<uint8_t, sizeof(SpiceDataHeader) + sizeof(SpiceMsgMainMouseMode)>;

inline MouseModeMessage mouseModeMessage(uint16_t supported, uint16_t current)
{
  MouseModeMessage buf;
  const SpiceDataHeader h = {.serial = 1,
                             .type = SPICE_MSG_MAIN_MOUSE_MODE,
                             .size = sizeof(SpiceMsgMainMouseMode),
                             .sub_list = 0};
  const SpiceMsgMainMouseMode m = {.supported_modes = supported, .current_mode = current};
  memcpy(buf.data(), &h, sizeof(h));
  memcpy(buf.data() + sizeof(h), &m, sizeof(m));
  return buf;
}
