// A whole configuration of a 64 MiB bitstream on a simulated device, the way the host runs it:
// object creation, init, the configuration engine's execute (sync-up, CONFIG_JTAG, the
// program-data stream, status polling) and terminate. Counter:
//   x_memcpy  time of one configuration in units of a memcpy of the same bytes timed in the same
//             run (virtual time does not count: nothing sleeps).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cmx_messages.h"
#include "sim_chain.h"
#include "sim_fpga.h"
#include "tarvik.h"

namespace {

using CLOCK = std::chrono::steady_clock;

void BM_ConfigureSimulatedDevice(benchmark::State& state) {
    const size_t n_bytes = size_t(64) << 20;
    std::vector<uint8_t> bitstream(n_bytes);
    for (size_t i = 0; i < n_bytes; ++i) bitstream[i] = static_cast<uint8_t>(i * 131 + (i >> 9));

    double memcpy_s;
    {
        std::vector<uint8_t> dst(n_bytes);
        std::memcpy(dst.data(), bitstream.data(), n_bytes);  // pages in
        const auto t0 = CLOCK::now();
        for (int i = 0; i < 3; ++i) {
            std::memcpy(dst.data(), bitstream.data(), n_bytes);
            benchmark::ClobberMemory();
        }
        memcpy_s = std::chrono::duration<double>(CLOCK::now() - t0).count() / 3;
    }

    msg_test::set_console(false);
    double total_s = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SIM_CHAIN chain;
        auto fpga = std::make_unique<SIM_FPGA>(chain, 0x0341B0DD, DEV_FAMILY_ORMELT);
        fpga->config.expect_bitstream(n_bytes);
        std::vector<TARVIK_ELEMENT*> elements{new TARVIK_ELEMENT(
            DEV_FAMILY_ORMELT, DEV_DEVICE_ENUM(0), TARVIK_JTAG_INFO(10, 0x0341B0DD, 0xFFFFFFFF), 0, 0, nullptr)};
        elements[0]->set_bv(bitstream.data());
        elements[0]->set_bv_size(static_cast<uint32_t>(n_bytes));
        state.ResumeTiming();

        const auto t0 = CLOCK::now();
        std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object("ORMELT:SRAM:PROGRAM", &elements, 0, &chain,
                                                                TARVIK_ENGINE_TYPE_SRAM, TARVIK_API_TYPE_PGM, nullptr,
                                                                nullptr, 0, nullptr));
        const bool ok = algo && algo->init() && algo->execute();
        if (algo) algo->terminate(ok);
        algo.reset();
        total_s += std::chrono::duration<double>(CLOCK::now() - t0).count();
        ++runs;

        state.PauseTiming();
        const bool exact = fpga->config.get_bitstream().size() == n_bytes &&
                           std::memcmp(fpga->config.get_bitstream().data(), bitstream.data(), n_bytes) == 0;
        for (TARVIK_ELEMENT* e : elements) delete e;
        fpga.reset();
        state.ResumeTiming();
        if (!ok || !exact) {
            state.SkipWithError("the device did not configure with the exact bitstream");
            break;
        }
    }
    msg_test::clear_posted();
    if (runs > 0) state.counters["x_memcpy"] = (total_s / runs) / memcpy_s;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n_bytes));
}
BENCHMARK(BM_ConfigureSimulatedDevice)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
