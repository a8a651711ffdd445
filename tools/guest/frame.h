#pragma once
// The agent's side of the shared frame buffer: what changed on the screen,
// the BLACK_RLE form of a frame, and the header that announces it. Pure
// functions on caller-owned memory; any thread.

#include "ZORBINHeader.h"

#include <cstddef>
#include <cstdint>

// Compares `rows` rows of `screen` (rows `pitch` bytes apart, of which the
// first `rowBytes` are pixels) with the same rows of `shadow`, laid out
// alike, and copies every row that differs into `shadow`. True when any
// differed; then *first and *last are the first and the last of them. Bytes
// past rowBytes in a row are never looked at.
bool guest_rows_changed(const uint8_t* screen, uint8_t* shadow, uint32_t rows, size_t pitch,
                        size_t rowBytes, uint32_t* first, uint32_t* last);

// What a chunk the viewer must show black becomes when its buffer holds
// something else there: a BLACK_RLE stream cannot write black, only skip it.
// 01 00 00 is at most 1/255 of one channel (or of an alpha of a black pixel)
// away from black.
inline constexpr uint8_t GUEST_NEAR_BLACK[3] = {1, 0, 0};

// Builds, in `send`, the frame that a BLACK_RLE stream of `picture` must
// carry, and brings `held` up to date. Both streams count in 3-byte chunks
// whatever the pixel size, so `picture`, `held` and `send` are `len` bytes
// each and the last len % 3 bytes take no part. `held` is what the viewer's
// buffer holds (the frames sent so far, decoded); with `heldKnown` false it
// is taken to hold something other than black everywhere, as after a frame
// the viewer never acknowledged.
//
// A chunk of the picture that is not black goes as it is. A black chunk is
// skipped (0 in `send`) where the viewer holds black or near black already,
// and is sent as GUEST_NEAR_BLACK where it holds anything else. So a viewer
// that decodes every frame shows the picture, and one that starts on the
// latest frame with a black buffer does too.
void guest_rle_prepare(const uint8_t* picture, size_t len, uint8_t* held, bool heldKnown,
                       uint8_t* send);

// Announces frame `number` in the header at `h`: writes the magic if it is
// missing, the describing fields, and last `frames` with release order, so a
// viewer that sees the number sees the data and the fields. The frame data
// must be in place already. ARGB frames whose rows are `width` pixels apart.
void guest_announce(ZORBINHeader* h, uint64_t number, FrameComp comp, uint32_t width,
                    uint32_t height, size_t dataLen);

// The number of the agent's first frame in the region at `h`: one past the
// number found there when the header is valid, so that a viewer still running
// since the agent's last boot sees the numbers go on and a clientFrame left
// from then can never pass for an acknowledgement; 1 in a fresh region.
uint64_t guest_first_number(ZORBINHeader* h);
