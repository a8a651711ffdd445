#pragma once
// What an X window shows, read back from the X server: the picture as it
// really reached the screen, not what the code under test meant to draw.

#include <cstddef>
#include <cstdint>
#include <vector>

// Xlib's Display. Its header stays out of the tests' own headers: it defines
// macros such as None, Bool and True that all code after it would see.
struct _XDisplay;

// One colour as the window shows it: 0x00RRGGBB.
using Rgb = uint32_t;

// A window's contents, row by row. Empty when the window cannot be read.
struct Picture
{
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;

  Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// `window` as the X server holds it, over `display`, which the caller owns
// (an Xlib connection belongs to one thread at a time). Empty for window 0
// and for a window that is not viewable, which XGetImage would answer with
// an X error, fatal by default.
Picture windowPicture(_XDisplay* display, unsigned long window);
