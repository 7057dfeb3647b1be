// The record sealed inside a drop: writing its JSON text (mostly base64 of the file) and reading
// it back (the JSON scan plus the base64 decode). Throughput counts the file's bytes.
#include <benchmark/benchmark.h>

#include "bench/bench_data.hpp"
#include "client/payload.hpp"

namespace {

using korvel::bench::BenchBytes;
using korvel::bench::BenchSizes;
using korvel::bench::FailOn;
using korvel::bench::SetThroughput;
using korvel::client::SecurePayload;

SecurePayload BenchPayload(benchmark::State& state) {
  return SecurePayload{"quarterly report.pdf",
                       BenchBytes(static_cast<std::size_t>(state.range(0)))};
}

void BM_MarshalPayload(benchmark::State& state) {
  const SecurePayload payload = BenchPayload(state);
  for (auto _ : state) {
    std::string json = korvel::client::MarshalPayload(payload);
    benchmark::DoNotOptimize(json.data());
  }
  SetThroughput(state);
}

void BM_ParsePayload(benchmark::State& state) {
  const std::string json = korvel::client::MarshalPayload(BenchPayload(state));
  for (auto _ : state) {
    auto payload = korvel::client::ParsePayload(json);
    FailOn(!payload, state, "ParsePayload failed");
    benchmark::DoNotOptimize(payload->Data.data());
  }
  SetThroughput(state);
}

BENCHMARK(BM_MarshalPayload)->Apply(BenchSizes);
BENCHMARK(BM_ParsePayload)->Apply(BenchSizes);

}  // namespace
