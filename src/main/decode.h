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
// copy workers. False (logged) when any of them cannot be created; then
// compFunc_NONE copies on the calling thread instead of waiting for workers.
bool startCopyThreads();
// Stops and joins the copy workers; safe to call when they never started.
void stopCopyThreads();
// Body of one copy worker; `arg` is its CopyJob.
int copyThread(void* arg);

// Copies min(len, srcLen) bytes in four slices, one per worker; returns when
// all four are in place.
void compFunc_NONE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);
// Expands a BLACK_RLE stream: literals are copied, runs skip destination
// pixels. Stops when len / 3 pixels are accounted for or the stream reaches
// srcLen.
void compFunc_BLACK_RLE(uint8_t* dst, const uint8_t* src, size_t len, size_t srcLen);
