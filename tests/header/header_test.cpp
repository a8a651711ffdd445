// The shared header as bytes: what a producer writes lands in the fields the
// viewer reads.

#include "ZORBINHeader.h"

#include <gtest/gtest.h>
#include <cstring>

// The layout itself is fixed by static_asserts in the header; these check
// what the compiler cannot: the bytes a producer writes land in the fields
// the viewer reads, and the frame numbers are accessed whole.
TEST(ZORBINHeader, ProducerBytesLandInTheRightFields)
{
  alignas(8) unsigned char raw[72];
  memset(raw, 0xAB, sizeof(raw));
  memcpy(raw, "[[ZORBINHeader]]", 17);
  auto put32 = [&](size_t off, uint32_t v) { memcpy(raw + off, &v, 4); };
  auto put64 = [&](size_t off, uint64_t v) { memcpy(raw + off, &v, 8); };
  put32(20, 7);
  put32(24, FRAME_TYPE_XOR);
  put32(28, FRAME_COMP_BLACK_RLE);
  put32(32, 1920);
  put32(36, 1080);
  put32(40, 2048);
  put64(48, 0x0102030405060708ull);
  put64(56, 42);
  put32(64, 0);

  auto* h = reinterpret_cast<ZORBINHeader*>(raw);
  EXPECT_TRUE(header_has_magic(h));
  EXPECT_EQ(h->version, 7u);
  EXPECT_EQ(h->frameType, FRAME_TYPE_XOR);
  EXPECT_EQ(h->compType, FRAME_COMP_BLACK_RLE);
  EXPECT_EQ(h->width, 1920u);
  EXPECT_EQ(h->height, 1080u);
  EXPECT_EQ(h->stride, 2048u);
  EXPECT_EQ(header_load_frames(h), 0x0102030405060708ull);
  EXPECT_EQ(header_load_client_frame(h), 42u);

  header_store_client_frame(h, 0xFFFFFFFFFFFFFFFFull);
  uint64_t back;
  memcpy(&back, raw + 56, 8);
  EXPECT_EQ(back, 0xFFFFFFFFFFFFFFFFull);
  // The viewer's write touches clientFrame alone.
  EXPECT_EQ(header_load_frames(h), 0x0102030405060708ull);
  EXPECT_EQ(raw[64 + 4], 0xAB);
}

TEST(RLEHeader, LengthIsLittleEndianAndUnaligned)
{
  const unsigned char bytes[5] = {0, 0, 0, 0x00, 0x01};
  RLEHeader r;
  memcpy(&r, bytes, sizeof(r));
  uint16_t length = r.length; // a packed field cannot bind to a reference
  EXPECT_EQ(length, 256u);
}
