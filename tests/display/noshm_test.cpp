// The window surface on an X server without MIT-SHM (this program runs on
// an Xvfb started with the extension disabled): a region whose descriptor
// the viewer holds cannot be put uncopied, which one line says, and every
// frame is copied into the window instead.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display_support.h"
#include "display/surface.h"

namespace
{

using Lines = std::vector<std::string>;

constexpr uint32_t W = 64, H = 48;

TEST(NoMitShm, ARegionWithADescriptorIsCopiedWithOneLine)
{
  ShmRegion region(ZORBIN_HEADER_SIZE + W * H * 4, ShmRegion::Memfd{});
  LogCapture cap;
  runViewer(
      region,
      [&](Guest& g)
      {
        // Plain ARGB frames shown 1:1, which would otherwise go uncopied.
        for (uint64_t n = 1; n <= 3; ++n)
        {
          SCOPED_TRACE("frame " + std::to_string(n));
          const std::vector<Rgb> pic = pattern(W, H, static_cast<unsigned>(n));
          g.send({FRAME_TYPE_ARGB, FRAME_COMP_NONE, W, H, W}, n, packARGB(pic, W, H, W));
          ASSERT_TRUE(g.drawn(n));
          EXPECT_EQ(g.shows(W, H, pic), "");
        }
        EXPECT_FALSE(surfaceRegionAttached());
        EXPECT_EQ(surfaceZeroCopyFrames(), 0u);
      },
      RENDER_CHOICE_SURFACE);
  EXPECT_EQ(cap.chain(),
            (Lines{"I followRegion: frames are copied into the window: the X server has no MIT-SHM",
                   "I renderThread: dropped 0"}));
}

} // namespace
