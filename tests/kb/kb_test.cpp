// The scancode table and its lookup: the edges of the range, named keys,
// the three forms an entry takes and the one pair that shares a make code.

#include "kb.h"
#include "log_capture.h"

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace
{
struct MapCase
{
  int scancode;
  uint32_t expected;
  const char* warning; // the hex text of the warning, or null for none
};

// SDL hands scancodes over as a plain C enum; values past its enumerators
// (and negative ones from a broken event) still reach mapScancode.
SDL_Scancode scancodeOf(int value)
{
  return static_cast<SDL_Scancode>(value);
}
} // namespace

TEST(MapScancode, EdgeCasesAndNamedKeys)
{
  const MapCase cases[] = {
      {0x00, 0, "0"},                                  // SDL_SCANCODE_UNKNOWN
      {0x03, 0, "3"},                                  // the last usage before the letters
      {0x04, 0x1E, nullptr},    {0x1D, 0x2C, nullptr}, // Z
      {0x31, 0x2B, nullptr},                           // backslash
      {0x32, 0x2B, nullptr},                           // non-US hash: the same key on a PS/2 board
      {0x46, 0xE037, nullptr},                         // Print Screen, the bare two bytes
      {0x47, 0x46, nullptr},    // Scroll Lock, though the event thread never asks
      {0x48, 0xE046, nullptr},  // Pause as Control+Break
      {0x49, 0xE052, nullptr},  // Insert
      {0x58, 0xE01C, nullptr},  // keypad Enter
      {0x65, 0xE05D, nullptr},  // Application
      {0x66, 0, "66"},          // Power lies inside the table but is unmapped
      {0x68, 0x5D, nullptr},    // F13
      {0x6A, 0x5F, nullptr},    // F15
      {0x6B, 0, "6b"},          // F16
      {0x7E, 0, "7e"},          // Find, the last unmapped usage before the media keys
      {0x7F, 0xE020, nullptr},  // Mute: the media keys in their E0 forms
      {0x80, 0xE030, nullptr},  // Volume Up
      {0x81, 0xE02E, nullptr},  // Volume Down
      {0x82, 0, "82"},          // locking Caps Lock
      {0x101, 0, "101"},        // SDL_SCANCODE_MODE, right before SDL's own media keys
      {0x102, 0xE019, nullptr}, // next track
      {0x103, 0xE010, nullptr}, // previous track
      {0x104, 0xE024, nullptr}, // stop
      {0x105, 0xE022, nullptr}, // play/pause
      {0x106, 0xE020, nullptr}, // SDL's other mute
      {0x107, 0, "107"},        // media select: past the media keys
      {0x84, 0, "84"},          {0x85, 0x7E, nullptr}, // keypad comma
      {0x87, 0x73, nullptr},                           // International 1
      {0x8C, 0x5C, nullptr},                           // International 6
      {0x90, 0xF2, nullptr},                           // LANG1, bit 7 already set
      {0x91, 0xF1, nullptr},                           // LANG2
      {0x94, 0x76, nullptr},                           // LANG5
      {0x95, 0, "95"},          {0xDF, 0, "df"},       {0xE0, 0x1D, nullptr}, // left Control
      {0xE7, 0xE05C, nullptr}, // right GUI, the last entry
      {0xE8, 0, "e8"},         // the first value past the table
      {0xFF, 0, "ff"},          {0x100, 0, "100"},     {SDL_NUM_SCANCODES, 0, "200"},
      {INT_MAX, 0, "7fffffff"}, {-1, 0, "ffffffff"},   {INT_MIN, 0, "80000000"},
  };
  for (const MapCase& c : cases)
  {
    SCOPED_TRACE(c.scancode);
    LogCapture cap;
    EXPECT_EQ(mapScancode(scancodeOf(c.scancode)), c.expected);
    std::vector<std::string> expectedChain;
    if (c.warning != nullptr)
    {
      expectedChain.push_back(std::string("W mapScancode: Unable to map USB scan code: ") +
                              c.warning);
    }
    EXPECT_EQ(cap.chain(), expectedChain);
    if (c.warning != nullptr)
    {
      // The message carries its own newline, so an empty line follows it.
      std::string text = cap.text();
      ASSERT_GE(text.size(), 2u);
      EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    }
  }
}

TEST(UsbToPs2, HasOnlyTheThreeForms)
{
  std::vector<uint32_t> highBitSingles;
  std::vector<uint32_t> all(std::begin(usb_to_ps2), std::end(usb_to_ps2));
  all.insert(all.end(), std::begin(media_to_ps2), std::end(media_to_ps2));
  for (uint32_t v : all)
  {
    if (v == 0)
    {
      continue;
    }
    if (v <= 0xFF)
    {
      // A make code with bit 7 set reads as a break code, except where the
      // key (LANG1, LANG2) really sends it so.
      if (v & 0x80)
      {
        highBitSingles.push_back(v);
      }
      continue;
    }
    // Anything else must be E0 nn: no E1 sequences, nothing longer.
    EXPECT_EQ(v & 0xFFFFFF00u, 0xE000u) << std::hex << v;
    EXPECT_NE(v & 0xFFu, 0u) << std::hex << v;
  }
  EXPECT_EQ(highBitSingles, (std::vector<uint32_t>{0xF2, 0xF1}));
}

TEST(UsbToPs2, OnlyBackslashAndNonUsHashShareAMakeCode)
{
  // A mistyped cell in the grid almost always duplicates another key's code.
  std::map<uint32_t, std::vector<int>> users;
  for (int i = 0; i < USB_TO_PS2_SIZE; ++i)
  {
    if (usb_to_ps2[i] != 0)
    {
      users[usb_to_ps2[i]].push_back(i);
    }
  }
  std::map<uint32_t, std::vector<int>> shared;
  for (const auto& [code, usages] : users)
  {
    if (usages.size() > 1)
    {
      shared[code] = usages;
    }
  }
  EXPECT_EQ(shared, (std::map<uint32_t, std::vector<int>>{{0x2B, {0x31, 0x32}}}));
}
