#pragma once
// The shared frame buffer as both sides see it: a 72-byte header at offset 0
// of the shared region and the data of the current frame right behind it.
//
// The producer (in the guest) writes the frame data and the describing fields,
// then advances `frames`. The viewer polls `frames`, draws the frame and then
// writes the number it drew into `clientFrame`; that is the only field the
// viewer ever writes. There is no lock: the guest may rewrite anything at any
// time, so every value read from here is untrusted.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Fixed 32-bit types: any value the guest writes is a valid object of the
// type, and tables index by it after a bounds check.
enum FrameType : uint32_t
{
  FRAME_TYPE_INVALID = 0,
  FRAME_TYPE_ARGB = 1,    // 32-bit 0xAARRGGBB
  FRAME_TYPE_RGB = 2,     // 24-bit R, G, B
  FRAME_TYPE_YUV420P = 3, // planar Y, U, V, 4:2:0
  FRAME_TYPE_ARGB10 = 4,  // 32-bit 2:10:10:10
  FRAME_TYPE_XOR = 5,     // 24-bit, combined with the picture by XOR
  FRAME_TYPE_MAX = 6,
};

enum FrameComp : uint32_t
{
  FRAME_COMP_NONE = 0,
  FRAME_COMP_BLACK_RLE = 1,
  FRAME_COMP_MAX = 2,
};

static_assert(std::is_same_v<std::underlying_type_t<FrameType>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<FrameComp>, uint32_t>);

// All 17 bytes, the NUL included, mark the header as valid.
inline constexpr char ZORBIN_MAGIC[17] = "[[ZORBINHeader]]";
static_assert(sizeof(ZORBIN_MAGIC) == 17);

struct ZORBINHeader
{
  char magic[17];
  uint8_t reserved0[3];
  uint32_t version; // only a change matters
  FrameType frameType;
  FrameComp compType;
  uint32_t width;  // pixels
  uint32_t height; // pixels
  uint32_t stride; // row length in pixels
  uint32_t reserved1;
  uint64_t frames;      // producer: number of the frame in the data area
  uint64_t clientFrame; // viewer: number of the frame drawn last
  uint32_t dataLen;     // stated by the producer, never trusted or used
  uint32_t reserved2;
};

static_assert(sizeof(ZORBINHeader) == 72);
static_assert(offsetof(ZORBINHeader, magic) == 0);
static_assert(offsetof(ZORBINHeader, version) == 20);
static_assert(offsetof(ZORBINHeader, frameType) == 24);
static_assert(offsetof(ZORBINHeader, compType) == 28);
static_assert(offsetof(ZORBINHeader, width) == 32);
static_assert(offsetof(ZORBINHeader, height) == 36);
static_assert(offsetof(ZORBINHeader, stride) == 40);
static_assert(offsetof(ZORBINHeader, frames) == 48);
static_assert(offsetof(ZORBINHeader, clientFrame) == 56);
static_assert(offsetof(ZORBINHeader, dataLen) == 64);
static_assert(alignof(ZORBINHeader) == 8);

// The frame numbers are read and written whole, with one 64-bit access each,
// so neither side ever sees half of an update.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::required_alignment <= alignof(ZORBINHeader));

inline constexpr size_t ZORBIN_HEADER_SIZE = sizeof(ZORBINHeader);

inline uint64_t header_load_frames(ZORBINHeader* h)
{
  return std::atomic_ref<uint64_t>(h->frames).load(std::memory_order_acquire);
}

inline void header_store_frames(ZORBINHeader* h, uint64_t v)
{
  std::atomic_ref<uint64_t>(h->frames).store(v, std::memory_order_release);
}

inline uint64_t header_load_client_frame(ZORBINHeader* h)
{
  return std::atomic_ref<uint64_t>(h->clientFrame).load(std::memory_order_acquire);
}

inline void header_store_client_frame(ZORBINHeader* h, uint64_t v)
{
  std::atomic_ref<uint64_t>(h->clientFrame).store(v, std::memory_order_release);
}

inline bool header_has_magic(const ZORBINHeader* h)
{
  return std::memcmp(h->magic, ZORBIN_MAGIC, sizeof(ZORBIN_MAGIC)) == 0;
}

// One run of black pixels in a BLACK_RLE stream: three zero bytes, then the
// number of pixels to skip, little-endian and unaligned.
#pragma pack(push, 1)
struct RLEHeader
{
  uint8_t magic[3];
  uint16_t length;
};
#pragma pack(pop)

static_assert(sizeof(RLEHeader) == 5);
static_assert(offsetof(RLEHeader, length) == 3);
