// mapScancode, the one lookup into kb.h's table: out-of-range and unmapped
// scancodes are warned about and give 0.

#include "kb.h"

#include "log.h"

uint32_t mapScancode(SDL_Scancode scancode)
{
  // Compared unsigned, so that a negative scancode is out of range too.
  const uint32_t index = static_cast<uint32_t>(scancode);
  const uint32_t media = index - static_cast<uint32_t>(MEDIA_KEYS_FIRST);
  if (media < sizeof(media_to_ps2) / sizeof(media_to_ps2[0]))
  {
    return media_to_ps2[media];
  }
  if (index >= static_cast<uint32_t>(USB_TO_PS2_SIZE) || usb_to_ps2[index] == 0)
  {
    // Matched as it stands, the capital and its own "\n" included.
    LOG_WARN("Unable to map USB scan code: %x\n", index);
    return 0;
  }
  return usb_to_ps2[index];
}
