// A 64 MiB data scan through the simulated chain, as a bitstream or flash image goes to the device:
// the engine's write buffer is filled, the scan is sent and flushed. Counters:
//   x_memcpy  time of one scan in units of a memcpy of the same bytes timed in the same run;
//   peak_MiB  memory the scans took beyond what the process held before them (Linux only).
// Args: devices on the chain, and where the streaming device sits (0 next to TDI, where its bits
// start off the byte grid behind the others' bypass bits; 1 next to TDO).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "drv_scanengine.h"
#include "sim_chain.h"

namespace {

using CLOCK = std::chrono::steady_clock;

// A register that takes any length and only looks at the ends of what it receives.
class STREAM_SINK : public SIM_REGISTER {
public:
    uint64_t received = 0;
    uint32_t length() const override { return 0; }
    void capture(uint8_t*, uint32_t) override {}
    void update(const uint8_t* bits, uint32_t length) override {
        benchmark::DoNotOptimize(bits[0] ^ bits[(length - 1) / 8]);
        received += length;
    }
};

// Resident and peak resident memory in KiB from /proc; zeros elsewhere.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_SimChainDataScan(benchmark::State& state) {
    const uint32_t devices = static_cast<uint32_t>(state.range(0));
    const uint32_t target = state.range(1) == 0 ? 0 : devices - 1;
    const size_t n_bytes = size_t(64) << 20;
    const uint32_t bits = static_cast<uint32_t>(n_bytes * 8);
    std::vector<uint8_t> src(n_bytes);
    for (size_t i = 0; i < n_bytes; ++i) src[i] = static_cast<uint8_t>(i * 131 + (i >> 9));

    double memcpy_s;
    {
        std::vector<uint8_t> dst(n_bytes);
        std::memcpy(dst.data(), src.data(), n_bytes);  // pages in
        const auto t0 = CLOCK::now();
        for (int i = 0; i < 3; ++i) {
            std::memcpy(dst.data(), src.data(), n_bytes);
            benchmark::ClobberMemory();
        }
        memcpy_s = std::chrono::duration<double>(CLOCK::now() - t0).count() / 3;
    }

    SIM_CHAIN chain;
    STREAM_SINK sink;
    for (uint32_t p = 0; p < devices; ++p) {
        SIM_DEVICE& d = chain.add_device(
            std::make_unique<SIM_DEVICE>(0x0362B0DD, 10, "B" + std::to_string(p), DEV_FAMILY_BRISKWATER));
        if (p == target) d.attach(JAPI_INSTR_PROGRAM, sink);
    }
    JAPI_ENGINE e("BENCH", &chain, devices, 2);
    e.setup_element(target, DEV_FAMILY_BRISKWATER, 0);
    e.open_zoj_devices(-1);
    const SIM_DEVICE& dev = chain.get_device(target);
    e.set_instruction(dev.get_ir_length(), dev.get_opcode(JAPI_INSTR_PROGRAM), target);
    e.send_instruction(0, target, true);

    reset_peak();
    const long rss0 = status_kib("VmRSS:");
    double total = 0;
    for (auto _ : state) {
        const auto t0 = CLOCK::now();
        e.set_dr_access(bits, bits, 0, target, 0);
        std::memcpy(e.get_element_write_dr_data(target), src.data(), n_bytes);
        if (e.send_dr(0, target) != ZOJ_OK || e.flush() != ZOJ_OK) state.SkipWithError("scan failed");
        total += std::chrono::duration<double>(CLOCK::now() - t0).count();
    }
    const long peak = status_kib("VmHWM:") - rss0;
    if (sink.received != uint64_t(bits) * state.iterations()) state.SkipWithError("stream lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n_bytes));
    state.counters["x_memcpy"] = total / static_cast<double>(state.iterations()) / memcpy_s;
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_SimChainDataScan)
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace
