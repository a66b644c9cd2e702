// A 64 MiB image streamed through the hardware back-end's send_vtx_program_data into the simulated
// SDM device: the back-end's block loop, the stand-in JTAG engine, the simulated chain and the
// device's program-data receiver, as a configuration or a fast flash write runs. Counters:
//   x_memcpy          time of one stream in units of a memcpy of the same bytes timed in the same run;
//   memcpy_bytes/s    the memcpy's rate, next to the stream's own bytes_per_second.
// Arg: devices on the chain (the SDM device sits in the middle).
//
// BM_ProgramStreamStalled streams into QV_SIM with its receiver stalling after every block, the
// worst a device's flow control does to the block size. Counters:
//   blocks/MiB         blocks the receiver credited per MiB of data (256 while blocks stay 4096 bytes);
//   ignored_blocks/MiB blocks sent into a stall and ignored, per MiB.
// Arg: MiB streamed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bare_algo.h"
#include "sim_chain.h"
#include "sim_fpga.h"
#include "tarvik.h"
#include "tarvik_api.h"
#include "tarvik_element.h"
#include "tarvik_qv_sim.h"

namespace {

using CLOCK = std::chrono::steady_clock;

// Takes every byte as the device's configuration memory would, looking only at the ends.
class COUNTING_SINK : public SIM_PROGRAM_SINK {
public:
    uint64_t received = 0;
    uint32_t receive(const uint8_t* data, uint32_t n_bytes) override {
        benchmark::DoNotOptimize(data[0] ^ data[n_bytes - 1]);
        received += n_bytes;
        return n_bytes;
    }
};

void BM_ProgramStream(benchmark::State& state) {
    const uint32_t devices = static_cast<uint32_t>(state.range(0));
    const uint32_t target = devices / 2;
    const uint32_t n_bytes = uint32_t(64) << 20;
    std::vector<uint8_t> image(n_bytes);
    for (size_t i = 0; i < n_bytes; ++i) image[i] = static_cast<uint8_t>(i * 131 + (i >> 9));

    double memcpy_s;
    {
        std::vector<uint8_t> dst(n_bytes);
        std::memcpy(dst.data(), image.data(), n_bytes);  // pages in
        const auto t0 = CLOCK::now();
        for (int i = 0; i < 3; ++i) {
            std::memcpy(dst.data(), image.data(), n_bytes);
            benchmark::ClobberMemory();
        }
        memcpy_s = std::chrono::duration<double>(CLOCK::now() - t0).count() / 3;
    }

    SIM_CHAIN chain;
    std::vector<std::unique_ptr<SIM_FPGA>> fpgas;
    std::vector<TARVIK_ELEMENT*> elements;
    for (uint32_t p = 0; p < devices; ++p) {
        fpgas.emplace_back(new SIM_FPGA(chain, 0x0362B0DD, DEV_FAMILY_BRISKWATER, "FPGA" + std::to_string(p)));
        elements.push_back(
            new TARVIK_ELEMENT(DEV_FAMILY_BRISKWATER, 0, TARVIK_JTAG_INFO(10, 0x0362B0DD, 0xFFFFFFFF), p, 0, nullptr));
    }
    COUNTING_SINK sink;
    {
        tarvik_test::BARE_ALGO algo(&elements, target, &chain);
        TARVIK_API* api = algo.api();
        if (!api->start("PROGRAM", 2)) state.SkipWithError("start failed");
        double total = 0;
        for (auto _ : state) {
            fpgas[target]->receiver.arm(sink);
            const auto t0 = CLOCK::now();
            if (!api->send_vtx_program_data(image.data(), n_bytes, 6000000, false, 0, nullptr, true))
                state.SkipWithError("stream failed");
            total += std::chrono::duration<double>(CLOCK::now() - t0).count();
        }
        api->end(true);
        if (sink.received != uint64_t(n_bytes) * state.iterations()) state.SkipWithError("stream lost");
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n_bytes);
        state.counters["x_memcpy"] = total / static_cast<double>(state.iterations()) / memcpy_s;
        state.counters["memcpy_bytes/s"] = static_cast<double>(n_bytes) / memcpy_s;
    }
    for (TARVIK_ELEMENT* e : elements) delete e;
}
BENCHMARK(BM_ProgramStream)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_ProgramStreamStalled(benchmark::State& state) {
    const uint32_t mib = static_cast<uint32_t>(state.range(0));
    const uint32_t n_bytes = mib << 20;
    std::vector<uint8_t> image(n_bytes);
    for (size_t i = 0; i < n_bytes; ++i) image[i] = static_cast<uint8_t>(i * 131 + (i >> 9));

    SIM_CHAIN chain;
    SIM_FPGA fpga(chain, 0x0362B0DD, DEV_FAMILY_BRISKWATER);
    std::vector<TARVIK_ELEMENT*> elements{
        new TARVIK_ELEMENT(DEV_FAMILY_BRISKWATER, 0, TARVIK_JTAG_INFO(10, 0x0362B0DD, 0xFFFFFFFF), 0, 0, nullptr)};
    QV_SIM sim;
    sim.set_total_size(n_bytes);
    sim.set_stall_after_block(true);
    {
        tarvik_test::BARE_ALGO algo(&elements, 0, &chain);
        if (!algo.attach_qv_sim(&sim)) state.SkipWithError("simulator not attached");
        TARVIK_API* api = algo.api();
        if (!api->start("PROGRAM", 2)) state.SkipWithError("start failed");
        for (auto _ : state) {
            if (!api->send_vtx_program_data(image.data(), n_bytes, 6000000, false, 0, nullptr, true))
                state.SkipWithError("stream failed");
        }
        api->end(true);
        const double streamed_mib = static_cast<double>(mib) * static_cast<double>(state.iterations());
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n_bytes);
        state.counters["blocks/MiB"] = static_cast<double>(sim.get_credited_block_count()) / streamed_mib;
        state.counters["ignored_blocks/MiB"] = static_cast<double>(sim.get_ignored_block_count()) / streamed_mib;
    }
    for (TARVIK_ELEMENT* e : elements) delete e;
}
BENCHMARK(BM_ProgramStreamStalled)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
