#pragma once

// The smoke run: with ORRA_BENCH_SMOKE set (CI sets it), every bench repeats each measurement
// once, so CI sees each bench run to its end within its bound; no figure of it means anything.

#include <cstdlib>

namespace orra::bench {

inline bool SmokeRun() {
  const char* smoke = std::getenv("ORRA_BENCH_SMOKE");
  return smoke != nullptr && *smoke != '\0';
}

// `n` repetitions of a measurement, or one in a smoke run.
inline int Repeats(int n) { return SmokeRun() ? 1 : n; }

}  // namespace orra::bench
