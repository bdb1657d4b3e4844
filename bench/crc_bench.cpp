// Throughput of each CRC-16 implementation path this machine can run, on
// buffers that fit in L1, in L2, and in no cache at all. Google Benchmark
// reports bytes per second for every case:
//   dorva_crc_bench --benchmark_counters_tabular=true
// The path CRC_ProcessBlock picks is shown as "selected/<name>".

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crc.h"

namespace {

// Buffer sizes: a small block, a typical read-buffer size, and one far
// larger than any cache so memory bandwidth shows.
constexpr std::size_t kSizes[] = {std::size_t{1} << 10, std::size_t{64} << 10,
                                  std::size_t{64} << 20};

const std::vector<byte>& buffer() {
  static const std::vector<byte> data = [] {
    std::vector<byte> v(kSizes[std::size(kSizes) - 1]);
    std::mt19937_64 rng(12345);
    for (auto& b : v) b = static_cast<byte>(rng() >> 56);
    return v;
  }();
  return data;
}

void bench_path(benchmark::State& state, CrcPath path, std::size_t size) {
  const byte* data = buffer().data();
  std::uint16_t crc;
  CRC_Init(crc);
  for (auto _ : state) {
    crc_process_block_with(path, crc, data, static_cast<std::ptrdiff_t>(size));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

void bench_selected(benchmark::State& state, std::size_t size) {
  const byte* data = buffer().data();
  std::uint16_t crc;
  CRC_Init(crc);
  for (auto _ : state) {
    CRC_ProcessBlock(crc, data, static_cast<std::ptrdiff_t>(size));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

std::string size_label(std::size_t size) {
  if (size >= (std::size_t{1} << 20)) return std::to_string(size >> 20) + "MiB";
  return std::to_string(size >> 10) + "KiB";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  buffer();  // fill it before any timing starts
  for (CrcPath path : kAllCrcPaths) {
    if (!crc_path_available(path)) continue;
    for (std::size_t size : kSizes) {
      std::string name = std::string(crc_path_name(path)) + "/" + size_label(size);
      benchmark::RegisterBenchmark(name.c_str(), bench_path, path, size);
    }
  }
  for (std::size_t size : kSizes) {
    std::string name = std::string("selected/") + crc_path_name(crc_selected_path()) + "/" +
                       size_label(size);
    benchmark::RegisterBenchmark(name.c_str(), bench_selected, size);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
