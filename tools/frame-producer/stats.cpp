// The latency figures of stats.h: percentiles by rank and the report line.

#include "stats.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace
{
uint64_t atRank(const std::vector<uint64_t>& sorted, uint64_t percent)
{
  uint64_t n = sorted.size();
  uint64_t rank = (n * percent + 99) / 100; // ceil, 1-based
  return sorted[rank == 0 ? 0 : rank - 1];
}
} // namespace

bool producer_latency(std::vector<uint64_t>& ns, ProducerLatency* out)
{
  if (ns.empty())
  {
    return false;
  }
  std::sort(ns.begin(), ns.end());
  out->minNs = ns.front();
  out->medianNs = atRank(ns, 50);
  out->p99Ns = atRank(ns, 99);
  out->maxNs = ns.back();
  return true;
}

const char* producer_report(const char* label, ProducerStats* stats, char* buf, size_t size)
{
  int n = snprintf(
      buf, size,
      "%s: frames %" PRIu64 ", acked %" PRIu64 ", not acked %" PRIu64 ", ack latency us: ", label,
      stats->written, stats->acked, stats->timedOut);
  size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), size);
  ProducerLatency l;
  if (!producer_latency(stats->ackNs, &l))
  {
    snprintf(buf + used, size - used, "none");
    return buf;
  }
  snprintf(buf + used, size - used, "min %.1f median %.1f p99 %.1f max %.1f", l.minNs / 1e3,
           l.medianNs / 1e3, l.p99Ns / 1e3, l.maxNs / 1e3);
  return buf;
}
