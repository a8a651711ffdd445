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
// created; what was made is released again and compFunc_NONE then copies on
// the calling thread instead of waiting for workers. Render thread only.
bool startCopyThreads();
// Wakes the copy workers, lets each finish a job it holds, joins them and
// releases their objects; startCopyThreads may run again afterwards. Does
// nothing when they are not running. Render thread only, never during a
// compFunc_NONE call.
void stopCopyThreads();
// Body of one copy worker; `arg` is its CopyJob. Serves jobs until
// stopCopyThreads, independent of state.running; returns 0.
int copyThread(void* arg);

// compFunc_NONE copies up to this many bytes on the calling thread: below it
// waking the workers costs more than they save.
inline constexpr size_t COPY_INLINE_MAX = 1536 * 1024;

// Copies min(len, srcLen) bytes: short lengths on the calling thread, longer
// ones in four slices handed to the workers (a slice that no worker has
// taken yet is copied by the caller). Returns when every byte is in place.
void compFunc_NONE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);
// Expands a BLACK_RLE stream: literals are copied, runs skip destination
// pixels. Stops when len / 3 pixels are accounted for or the stream reaches
// srcLen.
void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);

// The variants behind compFunc_BLACK_RLE, with its contract, so that tests and
// benchmarks can run each of them: item by item, 16 and 32 pixels at a time.
// blackRleAvx2 needs a processor for which blackRleHasAvx2 is true.
void blackRleScalar(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);
#if defined(__x86_64__)
void blackRleSse2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);
void blackRleAvx2(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);
bool blackRleHasAvx2();
#endif
