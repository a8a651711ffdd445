#pragma once
// BLACK_RLE encoder. Pure function on caller-owned buffers; any thread.
//
// The stream treats its input as 3-byte pixels whatever the frame type. A
// pixel that is not all zero is copied as a 3-byte literal; a run of all-zero
// pixels becomes 00 00 00 followed by the run's length, uint16 little-endian,
// so a single black pixel is a run of 1 and a run longer than 65535 pixels
// takes several runs in a row. The decoder skips run pixels instead of
// writing them: black can never be written, only left alone.

#include <cstddef>
#include <cstdint>

// Longest stream the encoder can produce for `len` input bytes (every other
// pixel black: 8 bytes for each 6).
size_t producer_rle_bound(size_t len);

// Encodes the first len / 3 pixels of `src` (the last len % 3 bytes are
// never written by a decoder, so they are dropped) into `out`, which holds
// `cap` bytes, and stores the stream's length in *outLen. False when the
// stream does not fit in `cap`; then *outLen and the contents of `out` are
// undefined.
bool producer_rle_encode(const uint8_t* src, size_t len, uint8_t* out, size_t cap, size_t* outLen);
