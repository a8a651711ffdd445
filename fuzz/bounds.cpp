// The bounds plan: frameFits against the bytes a draw really touches.
// For a header and a texture made from the input, whenever frameFits
// accepts the frame, the draw's byte accesses are carried out on heap blocks
// of exactly the checked sizes (the texture buffer of pitch x height bytes,
// the frame data area of srcLen bytes), so AddressSanitizer sees any access
// one byte past them:
//   - ARGB, RGB, XOR, and ARGB10 into a converted texture: the draw's own
//     fill step (frameFill): the decoder the header names, the rows moved
//     out to the pitch, the conversion on the copy workers where the
//     texture has one (the window surface's XOR into the kept picture
//     among them); where the rows land is checked too, against the
//     stream's model, and every row outside the band the fill reports
//     must be as it was;
//   - ARGB10 into a texture of its own format: every byte SDL_UpdateTexture
//     reads, the texture's rows of width x 4 bytes, stride x 4 bytes apart;
//   - YUV420P: every byte SDL_UpdateYUVTexture reads of the three planes.
// Frames the render loop refuses before the check (an unknown type or
// compression, a side of 0 or above 16384) are not made.

#include <fuzzer/FuzzedDataProvider.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "display/blackrle.h"
#include "display/convert.h"
#include "display/copy.h"
#include "display/frame.h"

namespace
{

// The largest texture buffer and frame data area made, which keeps a run
// fast; larger frames are still put to frameFits, only not carried out.
constexpr uint64_t BUFFER_MAX = 8u << 20;
constexpr uint32_t SIDE_MAX = 16384;

// Stands in for the texture handle, which frameFits only tests for null
// and the decode step never touches.
int textureStandIn;

// Bytes per pixel of the texture's pixel format (the Y plane's for YV12).
uint32_t textureBytesPerPixel(FrameType type)
{
  switch (type)
  {
  case FRAME_TYPE_RGB:
  case FRAME_TYPE_XOR:
    return 3;
  case FRAME_TYPE_YUV420P:
    return 1;
  default:
    return 4;
  }
}

// Reads `rows` rows of `rowLen` bytes, `pitch` bytes apart, as an upload
// does. OpenGL takes a row length of 0 for packed rows. Nothing reads the
// copies, so the compiler is told they are used: it would otherwise drop the
// copies, and with them the checks AddressSanitizer puts on them.
void readPlane(const uint8_t* plane, uint64_t rows, uint64_t pitch, uint64_t rowLen,
               uint8_t* scratch)
{
  const uint64_t step = pitch != 0 ? pitch : rowLen;
  for (uint64_t r = 0; r < rows; ++r)
  {
    memcpy(scratch, plane + r * step, rowLen);
    asm volatile("" : : "r"(scratch) : "memory");
  }
}

void fillRepeated(uint8_t* out, size_t len, const std::vector<uint8_t>& bytes)
{
  if (len == 0)
  {
    return;
  }
  if (bytes.empty())
  {
    memset(out, 0, len);
    return;
  }
  size_t done = std::min(len, bytes.size());
  memcpy(out, bytes.data(), done);
  while (done < len)
  {
    const size_t n = std::min(done, len - done);
    memcpy(out + done, out, n);
    done += n;
  }
}

uint32_t sideFrom(FuzzedDataProvider& in)
{
  // Mostly small frames, which run fast; now and then any allowed side.
  return in.ConsumeIntegralInRange<uint32_t>(1, in.ConsumeBool() ? 64 : SIDE_MAX);
}

// Where the bytes the draw reads from the frame data area end, by the same
// account of the accesses as below; a BLACK_RLE decoder bounds itself.
uint64_t readEnd(const ZORBINHeader& frame)
{
  const uint64_t width = frame.width;
  const uint64_t height = frame.height;
  const uint64_t stride = frame.stride;
  switch (frame.frameType)
  {
  case FRAME_TYPE_ARGB:
    return stride * 4 * height;
  case FRAME_TYPE_RGB:
  case FRAME_TYPE_XOR:
    return stride * 3 * height;
  case FRAME_TYPE_ARGB10:
    return (height - 1) * stride * 4 + width * 4;
  default:
  {
    const uint64_t p = width * height;
    const uint64_t chromaStep = stride / 2 != 0 ? stride / 2 : (width + 1) / 2;
    const uint64_t chroma = ((height + 1) / 2 - 1) * chromaStep + (width + 1) / 2;
    return std::max((height - 1) * (stride != 0 ? stride : width) + width, p + p / 4 + chroma);
  }
  }
}

// Rows of `pixels` pixels, row r at base + r * pitch, as `conv` turns them
// into the texture's format, compared with the texture's rows `band`. The
// conversion starts from the texture's rows as they were (`before`): the
// window surface's XOR combines with them.
bool convertedRowsMatch(const DrawTexture& tex, const uint8_t* before, const uint8_t* base,
                        size_t pitch, size_t pixels, DrawBand band)
{
  std::unique_ptr<uint8_t[]> want(new uint8_t[pixels * 4]);
  for (size_t r = band.first; r < band.end; ++r)
  {
    memcpy(want.get(), before + r * tex.pitch, pixels * 4);
    tex.conv(want.get(), base + r * pitch, pixels);
    if (memcmp(tex.pixels + r * tex.pitch, want.get(), pixels * 4) != 0)
    {
      return false;
    }
  }
  return true;
}

// Runs the draw's fill step and checks where the frame's rows landed: row r
// of the decoded block at row r of the buffer the decoder writes (the
// texture's own, or the staging buffer of a converted texture), a pixel
// that a BLACK_RLE run skips still holding what that place held, and each
// converted row at its row of the texture. Rows outside the band the fill
// reports must hold what they held (`before`, the texture's bytes).
void checkBand(const DrawTexture& tex, const uint8_t* before, DrawBand band)
{
  if (band.first > band.end || band.end > tex.height)
  {
    fuzzFail("the band reaches past the picture");
  }
  for (size_t r = 0; r < tex.height; ++r)
  {
    if ((r < band.first || r >= band.end) &&
        memcmp(tex.pixels + r * tex.pitch, before + r * tex.pitch, tex.pitch) != 0)
    {
      fuzzFail("a row outside the band the fill reported changed");
    }
  }
}

void fillAndCheck(const DrawTexture& tex, const uint8_t* before, const ZORBINHeader& frame,
                  const uint8_t* src, size_t srcLen)
{
  const CompFunc comp = frame.compType == FRAME_COMP_NONE ? compFunc_NONE : compFunc_BLACK_RLE;
  if (tex.type == FRAME_TYPE_ARGB10)
  {
    const DrawBand band = frameFill(nullptr, tex, frame, src, srcLen);
    checkBand(tex, before, band);
    if (!convertedRowsMatch(tex, before, src, static_cast<size_t>(frame.stride) * 4, tex.width,
                            band))
    {
      fuzzFail("a converted ARGB10 row did not land on its row of the texture");
    }
    return;
  }
  const size_t rowBytes = static_cast<size_t>(frame.stride) * (tex.type == FRAME_TYPE_ARGB ? 4 : 3);
  if (tex.conv != nullptr && frame.compType == FRAME_COMP_NONE)
  {
    const DrawBand band = frameFill(comp, tex, frame, src, srcLen);
    checkBand(tex, before, band);
    if (!convertedRowsMatch(tex, before, src, rowBytes, frame.stride, band))
    {
      fuzzFail("a converted row did not land on its row of the texture");
    }
    return;
  }

  uint8_t* const out = tex.conv != nullptr ? tex.staging : tex.pixels;
  const size_t outPitch = tex.conv != nullptr ? tex.stagingPitch : tex.pitch;
  const size_t len = rowBytes * frame.height;
  std::unique_ptr<uint8_t[]> block(new uint8_t[len > 0 ? len : 1]);
  if (frame.compType == FRAME_COMP_NONE && len > 0)
  {
    memcpy(block.get(), src, len);
  }
  else if (len > 0)
  {
    for (size_t r = 0; r < frame.height; ++r)
    {
      memcpy(block.get() + r * rowBytes, out + r * outPitch, rowBytes);
    }
    fuzzModelBlackRle(block.get(), src, len, srcLen);
  }

  const DrawBand band = frameFill(comp, tex, frame, src, srcLen);
  checkBand(tex, before, band);

  for (size_t r = 0; r < frame.height && len > 0; ++r)
  {
    if (memcmp(out + r * outPitch, block.get() + r * rowBytes, rowBytes) != 0)
    {
      fuzzFail("a row of the frame did not land on its row of the texture");
    }
  }
  if (tex.conv != nullptr &&
      !convertedRowsMatch(tex, before, tex.staging, tex.stagingPitch, tex.width, band))
  {
    fuzzFail("a converted row did not land on its row of the texture");
  }
}

uint32_t strideFrom(FuzzedDataProvider& in, uint32_t width)
{
  // Mostly near the width, where the interesting edges are; sometimes any
  // value at all, where the products overflow.
  switch (in.ConsumeIntegralInRange(0, 3))
  {
  case 0:
    return width;
  case 1:
    return width + in.ConsumeIntegralInRange<uint32_t>(0, 64);
  case 2:
    return width - in.ConsumeIntegralInRange<uint32_t>(0, width);
  default:
    return in.ConsumeIntegral<uint32_t>();
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // Plain copies above COPY_INLINE_MAX go to the workers, as in the viewer.
  startCopyThreads();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzedDataProvider in(data, size);

  ZORBINHeader frame{};
  frame.frameType = static_cast<FrameType>(in.ConsumeIntegralInRange<uint32_t>(1, 5));
  frame.compType = static_cast<FrameComp>(in.ConsumeIntegralInRange<uint32_t>(0, 1));
  frame.width = sideFrom(in);
  frame.height = sideFrom(in);
  frame.stride = strideFrom(in, frame.width);
  frame.frames = in.ConsumeIntegral<uint8_t>();

  // The texture the render loop made for the format, as drawTextureCreate
  // makes it: of the type's own pixel format, or (where the renderer lacks
  // it) of a native one with the conversion, and then for BLACK_RLE frames
  // with the staging buffer of width x height frame pixels. The lock reports
  // a pitch of at least a row, padded as a renderer may pad it.
  DrawTexture tex{};
  tex.texture = reinterpret_cast<SDL_Texture*>(&textureStandIn);
  tex.type = frame.frameType;
  tex.comp = frame.compType;
  tex.width = frame.width;
  tex.height = frame.height;
  uint32_t nativeFormat = 0;
  ConvFunc conv = nullptr;
  // Or as the window surface's path makes it: 4-byte pixels, the XOR frames
  // combined into the kept picture by their conversion.
  const bool surfacePath = in.ConsumeBool();
  if (in.ConsumeBool() && frameConvForType(tex.type, &nativeFormat, &conv))
  {
    tex.conv = surfacePath && tex.type == FRAME_TYPE_XOR ? convFunc_XOR_RGB24 : conv;
  }
  tex.pitch = static_cast<size_t>(frame.width) *
                  (tex.conv != nullptr ? 4 : textureBytesPerPixel(tex.type)) +
              in.ConsumeIntegralInRange<size_t>(0, 16);
  bool withStaging =
      tex.conv != nullptr && tex.comp == FRAME_COMP_BLACK_RLE && tex.type != FRAME_TYPE_ARGB10;
  // Now and then a texture made for plain frames that meets a BLACK_RLE
  // one, or a texture of another format: the check must refuse them.
  if (withStaging && in.ConsumeIntegralInRange(0, 15) == 0)
  {
    withStaging = false;
  }
  if (in.ConsumeIntegralInRange(0, 15) == 0)
  {
    tex.width = in.ConsumeIntegralInRange<uint32_t>(1, SIDE_MAX);
    tex.height = in.ConsumeIntegralInRange<uint32_t>(1, SIDE_MAX);
    tex.type = static_cast<FrameType>(in.ConsumeIntegralInRange<uint32_t>(1, 5));
  }
  const bool sameFormat = tex.type == frame.frameType && tex.width == frame.width &&
                          tex.height == frame.height &&
                          (withStaging || tex.conv == nullptr ||
                           frame.compType == FRAME_COMP_NONE || tex.type == FRAME_TYPE_ARGB10);
  // Only a pointer that is not null is looked at before the frame is
  // accepted; the buffer itself is made below, at its exact size.
  const size_t stagingPitch =
      static_cast<size_t>(tex.width) * (tex.type == FRAME_TYPE_ARGB ? 4 : 3);
  uint8_t stagingStandIn = 0;
  if (withStaging)
  {
    tex.staging = &stagingStandIn;
    tex.stagingPitch = stagingPitch;
  }

  // Mostly a frame data area that ends within a few bytes of where the
  // draw's reads end, where an off-by-one shows; sometimes any length.
  size_t srcLen = 0;
  if (in.ConsumeIntegralInRange(0, 3) != 0)
  {
    const int64_t end = static_cast<int64_t>(std::min<uint64_t>(readEnd(frame), BUFFER_MAX));
    srcLen = static_cast<size_t>(std::clamp<int64_t>(
        end + in.ConsumeIntegralInRange<int64_t>(-3, 3), 0, static_cast<int64_t>(BUFFER_MAX)));
  }
  else
  {
    srcLen = in.ConsumeIntegralInRange<size_t>(0, BUFFER_MAX);
  }
  const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

  char why[192];
  const bool fits = frameFits(frame, tex, srcLen, why, sizeof(why));
  if (fits && !sameFormat)
  {
    fuzzFail("frameFits accepted a frame the texture was not made for");
  }
  const uint64_t texBytes = static_cast<uint64_t>(tex.pitch) * tex.height;
  if (!fits || texBytes > BUFFER_MAX)
  {
    return 0;
  }
  std::unique_ptr<uint8_t[]> staging;
  if (withStaging)
  {
    staging.reset(new uint8_t[stagingPitch * tex.height]);
    fuzzFillPattern(staging.get(), stagingPitch * tex.height, frame.frames & 0x7F);
    tex.staging = staging.get();
  }

  // The frame data area: the input's bytes over and over, so a BLACK_RLE
  // stream goes on to the end of the area.
  std::unique_ptr<uint8_t[]> src(new uint8_t[srcLen]);
  fillRepeated(src.get(), srcLen, stream);
  std::unique_ptr<uint8_t[]> pixels(new uint8_t[texBytes]);
  fuzzFillPattern(pixels.get(), texBytes, frame.frames & 0xFF);
  tex.pixels = pixels.get();
  const std::vector<uint8_t> before(pixels.get(), pixels.get() + texBytes);

  switch (tex.type)
  {
  case FRAME_TYPE_ARGB:
  case FRAME_TYPE_RGB:
  case FRAME_TYPE_XOR:
    fillAndCheck(tex, before.data(), frame, src.get(), srcLen);
    break;
  case FRAME_TYPE_ARGB10:
  {
    if (tex.conv != nullptr)
    {
      fillAndCheck(tex, before.data(), frame, src.get(), srcLen);
      break;
    }
    // The update covers the whole texture, from rows of `stride` pixels.
    const uint64_t rowLen = static_cast<uint64_t>(tex.width) * 4;
    std::unique_ptr<uint8_t[]> row(new uint8_t[rowLen]);
    readPlane(src.get(), tex.height, static_cast<uint64_t>(frame.stride) * 4, rowLen, row.get());
    break;
  }
  case FRAME_TYPE_YUV420P:
  {
    // The planes' offsets follow from width x height, their pitches from
    // the stride; chroma covers every 2 x 2 block, odd edges included.
    const uint64_t p = static_cast<uint64_t>(frame.width) * frame.height;
    const uint64_t chromaRows = (static_cast<uint64_t>(tex.height) + 1) / 2;
    const uint64_t chromaLen = (static_cast<uint64_t>(tex.width) + 1) / 2;
    std::unique_ptr<uint8_t[]> row(new uint8_t[tex.width]);
    readPlane(src.get(), tex.height, frame.stride, tex.width, row.get());
    readPlane(src.get() + p, chromaRows, frame.stride / 2, chromaLen, row.get());
    readPlane(src.get() + p + p / 4, chromaRows, frame.stride / 2, chromaLen, row.get());
    break;
  }
  default:
    fuzzFail("a frame type the target does not make");
  }
  return 0;
}
