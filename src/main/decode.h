#pragma once
// Frame decoders: turn the frame data in shared memory into the pixels of a
// texture's buffer. Render thread only (the copy workers run beside it).

#include <cstddef>
#include <cstdint>

// `dst` receives `len` bytes (the bytes the frame fills in the texture
// buffer); `src` is the frame data and `srcLen` the number of bytes that may
// be read from it (to the end of the shared region). A decoder never reads
// past src + srcLen nor writes past dst + len.
using CompFunc = void (*)(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);

// Creates the completion semaphore and the four job slots and starts the four
// copy workers. True when they run, also when they were already running (a
// second call starts nothing). False (logged) when any of them cannot be
// created; what was made is released again and the copies then run on the
// calling thread instead of waiting for workers. Render thread only.
bool startCopyThreads();
// Wakes the copy workers, lets each finish what it holds, joins them and
// releases their objects; startCopyThreads may run again afterwards. Does
// nothing when they are not running. Render thread only, never during a copy.
// Only the tests call it: the viewer's workers end with the process.
void stopCopyThreads();
// Body of one copy worker; `arg` is its CopyJob. Serves copies until
// stopCopyThreads, independent of state.running; returns 0.
int copyThread(void* arg);

// Tests only: `worker` is called by a copy worker with its index right after
// it has taken a copy, before it touches any of it; `caller` by the copying
// thread right after it has handed a copy over, before it copies anything
// itself. Null (the default) for none. Any thread.
void copySetTestHooks(void (*worker)(int index), void (*caller)());

// compFunc_NONE copies up to this many bytes on the calling thread: below it
// waking the workers costs more than they save.
inline constexpr size_t COPY_INLINE_MAX = 1536 * 1024;

// Copies min(len, srcLen) bytes: short lengths on the calling thread, longer
// ones in pieces that the copy workers and the calling thread share.
// Returns when every byte is in place.
void compFunc_NONE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);
// Expands a BLACK_RLE stream: literals are copied, runs skip destination
// pixels. Stops when len / 3 pixels are accounted for or the stream reaches
// srcLen.
void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);

// The bytes of the destination that a BLACK_RLE decode wrote, [first, end):
// from the first literal to the end of the last; first == end when it wrote
// none. Every byte outside it holds what it held before.
struct RleSpan
{
  size_t first;
  size_t end;
};

// compFunc_BLACK_RLE that also tells what it wrote, in `span` (may be null).
void blackRleSpan(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span);

// The variants behind blackRleSpan, with its contract, so that tests and
// benchmarks can run each of them: item by item, 16 and 32 pixels at a time.
// blackRleAvx2 needs a processor for which cpuHasAvx2 (below) is true.
// Each also comes as a CompFunc, without the span.
void blackRleScalar(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span);
inline void blackRleScalar(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  blackRleScalar(dst, src, len, srcLen, nullptr);
}
#if defined(__x86_64__)
void blackRleSse2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span);
inline void blackRleSse2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  blackRleSse2(dst, src, len, srcLen, nullptr);
}
void blackRleAvx2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen, RleSpan* span);
inline void blackRleAvx2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen)
{
  blackRleAvx2(dst, src, len, srcLen, nullptr);
}
#endif

// Pixel conversions: `pixels` pixels from `src` into `dst`, which do not
// overlap. Each gives exactly the bytes that SDL's own conversion
// (SDL_ConvertPixels) writes into a destination that holds zeros.
using ConvFunc = void (*)(uint8_t* dst, const uint8_t* src, size_t pixels);
// RGB24 (bytes R, G, B) to RGB888 (0x00RRGGBB, bytes B, G, R, 0). Reads
// exactly 3 * pixels bytes and writes exactly 4 * pixels.
void convFunc_RGB24(uint8_t* dst, const uint8_t* src, size_t pixels);
// The variants behind convFunc_RGB24, with its contract, so that tests and
// benchmarks can run each of them: pixel by pixel, 16 and 32 pixels at a
// time. rgb24Ssse3 needs a processor for which cpuHasSsse3 is true,
// rgb24Avx2 one for which cpuHasAvx2 is.
void rgb24Scalar(uint8_t* dst, const uint8_t* src, size_t pixels);
#if defined(__x86_64__)
void rgb24Ssse3(uint8_t* dst, const uint8_t* src, size_t pixels);
void rgb24Avx2(uint8_t* dst, const uint8_t* src, size_t pixels);
bool cpuHasSsse3();
bool cpuHasAvx2();
#endif
// RGB24 combined by XOR into RGB888 pixels that `dst` already holds: each
// pixel of dst becomes itself XOR convFunc_RGB24's pixel, in one pass.
void convFunc_XOR_RGB24(uint8_t* dst, const uint8_t* src, size_t pixels);
// ARGB2101010 to ARGB8888: each colour keeps its top 8 bits, the 2-bit
// alpha becomes 0, 85, 170 or 255.
void convFunc_ARGB2101010(uint8_t* dst, const uint8_t* src, size_t pixels);
// 3- and 4-byte pixels as they stand.
void convFunc_COPY24(uint8_t* dst, const uint8_t* src, size_t pixels);
void convFunc_COPY32(uint8_t* dst, const uint8_t* src, size_t pixels);

// Runs `conv` over `rows` rows of `width` pixels, row r from src + r *
// srcPitch into dst + r * dstPitch: short frames on the calling thread,
// longer ones in pieces of rows that the copy workers and the calling thread
// share, as compFunc_NONE does. The caller bounds both ends. Returns when
// every row is in place. Render thread only.
void convertRows(ConvFunc conv, uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                 size_t width, size_t rows);
