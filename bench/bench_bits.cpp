// Large-data paths against their one-bit-at-a-time definitions, timed in the same run. Each
// benchmark reports `x_baseline`: how many times faster the library is than the definition.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "prg_shared.h"
#include "tarvik_util.h"

namespace {

using CLOCK = std::chrono::steady_clock;

std::vector<uint8_t> random_bytes(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

template <typename F>
double seconds_of(F&& f, int repeats) {
    const auto t0 = CLOCK::now();
    for (int i = 0; i < repeats; ++i) f();
    return std::chrono::duration<double>(CLOCK::now() - t0).count() / repeats;
}

void copy_bits_by_bit(uint8_t* dest, const uint8_t* src, uint32_t doff, uint32_t soff, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t s = soff + i, d = doff + i;
        const bool bit = (src[s >> 3] >> (s & 7)) & 1;
        dest[d >> 3] = static_cast<uint8_t>(bit ? dest[d >> 3] | (1u << (d & 7)) : dest[d >> 3] & ~(1u << (d & 7)));
    }
}

// A program-data scan moves a whole bitstream into the scan buffer at a bit offset.
void BM_CopyBitsUnaligned(benchmark::State& state) {
    const uint32_t n_bytes = static_cast<uint32_t>(state.range(0));
    const auto src = random_bytes(n_bytes + 1);
    std::vector<uint8_t> dest(n_bytes + 2);
    const uint32_t n_bits = n_bytes * 8;
    const double baseline = seconds_of([&] { copy_bits_by_bit(dest.data(), src.data(), 65, 3, n_bits); }, 2);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = CLOCK::now();
        TARVIK_UTIL::copy_bits(dest.data(), src.data(), 65, 3, n_bits);
        total += std::chrono::duration<double>(CLOCK::now() - t0).count();
        benchmark::DoNotOptimize(dest.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n_bytes);
    state.counters["x_baseline"] = baseline / (total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CopyBitsUnaligned)->Arg(1 << 22);

// Trace-log files and partition tables are checked with this CRC; the table serves its polynomial,
// any other polynomial takes the bitwise definition, which is the baseline here.
void BM_Crc32Table(benchmark::State& state) {
    const uint32_t n_bytes = static_cast<uint32_t>(state.range(0));
    const auto data = random_bytes(n_bytes);
    const uint32_t n_bits = n_bytes * 8;
    const double baseline = seconds_of(
        [&] {
            benchmark::DoNotOptimize(
                PRG_SHARED::lsb_calculate_crc32(data.data(), 0, n_bits, 0x80000000u, 0xC8DF352Eu, false, true));
        },
        2);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = CLOCK::now();
        benchmark::DoNotOptimize(
            PRG_SHARED::lsb_calculate_crc32(data.data(), 0, n_bits, 0x80000000u, 0xC8DF352Fu, false, true));
        total += std::chrono::duration<double>(CLOCK::now() - t0).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n_bytes);
    state.counters["x_baseline"] = baseline / (total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Crc32Table)->Arg(1 << 20);

}  // namespace
