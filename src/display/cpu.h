#pragma once
// What the processor offers, for the decoders and conversions that pick
// their SIMD form at run time. Any thread; each answer is asked once.

#if defined(__x86_64__)
inline bool cpuHasSsse3()
{
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

inline bool cpuHasAvx2()
{
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif
