#pragma once
// The copy workers: four threads that share the long copies and row
// conversions of a frame with the render thread, and the plain copies that
// run on them. Render thread only, unless a function says otherwise (the
// workers run beside it).

#include <cstddef>
#include <cstdint>

#include "display/decode.h"

// Creates the completion semaphore and the four job slots and starts the four
// copy workers. True when they run, also when they were already running (a
// second call starts nothing). False (logged) when any of them cannot be
// created; what was made is released again and the copies then run on the
// calling thread instead of waiting for workers. Render thread only.
bool startCopyThreads();
// Wakes the copy workers, lets each finish what it holds, joins them and
// releases their objects; startCopyThreads may run again afterwards. Does
// nothing when they are not running. Render thread only, never during a copy:
// the render loop calls it as it ends.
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

// Runs `conv` over `rows` rows of `width` pixels, row r from src + r *
// srcPitch into dst + r * dstPitch: short frames on the calling thread,
// longer ones in pieces of rows that the copy workers and the calling thread
// share, as compFunc_NONE does. The caller bounds both ends. Returns when
// every row is in place. Render thread only.
void copyConvertRows(ConvFunc conv, uint8_t* dst, size_t dstPitch, const uint8_t* src,
                     size_t srcPitch, size_t width, size_t rows);

// 3- and 4-byte pixels as they stand: the conversions for rows that only
// move to another pitch. Any thread.
void convFunc_COPY24(uint8_t* dst, const uint8_t* src, size_t pixels);
void convFunc_COPY32(uint8_t* dst, const uint8_t* src, size_t pixels);
