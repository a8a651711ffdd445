#pragma once
// Acknowledgement statistics of the frame producer: how long the viewer took
// to write each frame's number into clientFrame, and how many frames it never
// acknowledged within the timeout. Plain record, one thread.

#include <cstddef>
#include <cstdint>
#include <vector>

struct ProducerStats
{
  uint64_t written;            // frames written
  uint64_t acked;              // acknowledged within the timeout
  uint64_t timedOut;           // not acknowledged within the timeout
  std::vector<uint64_t> ackNs; // one latency per acknowledged frame, in ns
};

struct ProducerLatency
{
  uint64_t minNs, medianNs, p99Ns, maxNs;
};

// Nearest-rank percentiles of the latencies: the median is the value at rank
// ceil(n / 2), p99 at rank ceil(n * 99 / 100). False, filling nothing, when
// there are none. Sorts `ns` in place.
bool producer_latency(std::vector<uint64_t>& ns, ProducerLatency* out);

// Formats one report line into `buf`:
//   "<label>: frames W, acked A, not acked T, ack latency us: min .. median .. p99 .. max .."
// or "..., ack latency us: none" when nothing was acknowledged. Sorts
// stats->ackNs. Returns buf.
const char* producer_report(const char* label, ProducerStats* stats, char* buf, size_t size);
