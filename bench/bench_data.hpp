// What the micro benchmarks share: the same pseudo-random bytes for every case, the three sizes,
// and throughput counted in input bytes.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "base/bytes.hpp"
#include "crypto/base64.hpp"

namespace korvel::bench {

// Incompressible, reproducible bytes (xorshift32).
inline base::Bytes BenchBytes(std::size_t n) {
  base::Bytes bytes(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

inline void BenchSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20);
}

inline void SetThroughput(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

inline void FailOn(bool bad, benchmark::State& state, const char* what) {
  if (bad) {
    state.SkipWithError(what);
  }
}

}  // namespace korvel::bench
