#pragma once
// The frame producer's command line: what a run writes (the format or the
// cycle of formats, the picture, the pacing, a misbehaving guest), how it is
// parsed, and the help text. The main thread, before the run starts; the
// run only reads `options` afterwards.

#include "frames.h"

#include "ZORBINHeader.h"

#include <cstddef>
#include <cstdint>

struct ProducerFormat
{
  FrameType type;
  FrameComp comp;
  uint32_t width, height, stride;
};

struct ProducerOptions
{
  const char* socketPath; // the ivshmem server's socket
  const char* shmFile;    // null: attach through socketPath
  ProducerFormat format;
  bool strideGiven;
  ProducerPattern pattern;
  double fps;       // 0: no pacing, the next frame follows the ack
  uint64_t count;   // frames to write (good frames with hostile); 0: for ever
  uint64_t cycle;   // 0: one format throughout
  uint32_t version; // written into the header's version field
  uint64_t ackTimeoutNs;
  double reportS; // 0: summary at exit only
  bool hostile;   // misbehave between good frames (hostile.h)
  uint64_t hostileSeed;
  uint64_t goodEvery; // with hostile: a good frame, then goodEvery - 1 hostile steps
  // Header k of the run (the announcement included) is numbered
  // 1 + (k - 1) * numberStep; above 1, numbers are skipped before every one.
  uint64_t numberStep;
  // Before the frames, frames of the first format's type and compression at
  // this size are announced: a header with no frame data.
  bool announce;
  uint32_t announceWidth, announceHeight;
  // How long the announcement stands before the frames follow.
  uint64_t announceHoldMs;
};

// The viewer polls every few milliseconds, so it has seen an announcement
// by then; a viewer slowed by a sanitizer on a busy machine may want longer.
inline constexpr uint64_t PRODUCER_ANNOUNCE_HOLD_MS = 200;

extern ProducerOptions options;

// Names as the options and the reports spell them; null where a value has
// none.
inline constexpr const char* PRODUCER_TYPE_NAMES[FRAME_TYPE_MAX] = {nullptr,   "argb",   "rgb",
                                                                    "yuv420p", "argb10", "xor"};
inline constexpr const char* PRODUCER_COMP_NAMES[FRAME_COMP_MAX] = {"none", "rle"};

// Parses the command line into `options`. False on a bad option, which is
// logged; *help is set when --help was asked for, and nothing after it is
// looked at.
bool parseOptions(int argc, char** argv, bool* help);

// The help text, on standard output.
void printHelp();

// The format of step `step` of --cycle (0 without it), and of frame `n`
// (from 1). Steps 0 to formatCount() - 1 hold every format of the run.
ProducerFormat formatAt(uint64_t step);
ProducerFormat formatOf(uint64_t n);
size_t formatCount();
