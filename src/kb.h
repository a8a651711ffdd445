#pragma once
// USB HID keyboard usage IDs (what SDL reports as SDL_Scancode) to PS/2 scan
// code set 1, which the SPICE key messages carry.
//
// An entry is 0 (unmapped), a single-byte make code 0x01..0xFF, or 0xE0nn
// for the extended sequence E0 nn. Break codes are derived by the sender.

#include <cstdint>

#include <SDL2/SDL_scancode.h>

inline constexpr int USB_TO_PS2_SIZE = 232;
extern const uint32_t usb_to_ps2[USB_TO_PS2_SIZE];

// The table entry for `scancode`, or 0 (with a warning) when there is none.
// Keeps no state; any thread.
uint32_t mapScancode(SDL_Scancode scancode);
