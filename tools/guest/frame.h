#pragma once
// The agent's side of the shared frame buffer: what changed on the screen,
// the BLACK_RLE form of a frame, and the header that announces it. Functions
// on caller-owned memory and records; any thread, one at a time per record.

#include "ZORBINHeader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The BLACK_RLE frames of one picture size. A chunk that is not black goes
// as it is; a black one is skipped where the viewer's buffer (`held`: the
// frames sent so far, decoded) holds black or near black, and goes as near
// black where it holds anything else, so a viewer that draws every frame
// shows the picture, and so does one that starts on the latest frame with
// a black buffer.
//
// The frames are built segment by segment, so that a frame costs the parts
// of the screen that changed, not the whole screen:
// each segment's stream is kept, and only the segments marked changed (and
// those whose last stream wrote near black, which the next one can skip)
// are prepared and encoded again. A segment's stream accounts for exactly
// its own chunks, so the streams of all segments, one after the other, are
// the stream of the whole picture. Plain record; one thread.
struct GuestRleFrames
{
  size_t len;          // bytes of the picture
  size_t segmentBytes; // a multiple of 3
  std::vector<uint8_t> held, send;
  std::vector<std::vector<uint8_t>> streams; // one per segment
  std::vector<bool> stale;                   // to build again
  bool heldKnown;
};

// Sets `r` up for pictures of `len` bytes in segments of `segmentBytes`
// (a multiple of 3 from 3 to 3 x 65535, so one run covers a black
// segment): nothing built yet, the viewer's buffer unknown. False for a
// segment size out of range.
bool guest_rle_init(GuestRleFrames* r, size_t len, size_t segmentBytes);

// Bytes from..to (excluded) of the picture changed since the last build.
void guest_rle_changed(GuestRleFrames* r, size_t from, size_t to);

// What the viewer holds is unknown from here (a frame it may have missed):
// the next build sends every black chunk as near black.
void guest_rle_forget(GuestRleFrames* r);

// The viewer drew the frame built last: its buffer holds what `held` says.
void guest_rle_drawn(GuestRleFrames* r);

// Builds the BLACK_RLE stream of `picture` (r->len bytes) into `out` of
// `cap` bytes, its length into *outLen. False when it does not fit; then
// the contents of `out` are undefined and what the viewer holds is taken as
// unknown.
bool guest_rle_build(GuestRleFrames* r, const uint8_t* picture, uint8_t* out, size_t cap,
                     size_t* outLen);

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
