// The SD/MMC engine programming and verifying an image on a simulated card behind the SDM, through
// the hardware back-end's scans on the simulated chain as a key runs: fast (one stream per
// partition, SHA-512 verify) and normal (4 KiB writes, read-back verify). Counters:
//   MiB_per_s   image bytes programmed and verified per second;
//   x_memcpy    time of program + verify over a memcpy of the same bytes timed in the same run.
// BM_SdmmcHostDigest times the host-side digest the engine compares with (the library's SHA-512)
// over libgcrypt's SHA-512 of the same bytes in the same run (x_sha512).
// Arg: the image size in MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "cmx_settings.h"
#include "prg_flashcat.h"
#include "prg_shared.h"
#include "run_key.h"
#include "sim_qspi_flash.h"
#include "sim_sdm_sdmmc.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"

namespace {

using CLOCK = std::chrono::steady_clock;

double seconds_since(CLOCK::time_point t0) { return std::chrono::duration<double>(CLOCK::now() - t0).count(); }

std::vector<u8> pattern(size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 131 + (i >> 9));
    return v;
}

double memcpy_seconds(const std::vector<u8>& src) {
    std::vector<u8> dst(src.size());
    std::memcpy(dst.data(), src.data(), src.size());
    const auto t0 = CLOCK::now();
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
    return seconds_since(t0);
}

void run_card(benchmark::State& state, bool fast) {
    const u64 n_bytes = u64(state.range(0)) << 20;
    msg_test::set_console(false);
    cfg_test::reset();
    flashcat_test::reset();
    cfg_test::set("PGM_SDMMC_FAST_PROGRAM", fast ? "1" : "0");
    cfg_test::set("PGM_SDMMC_FAST_VERIFY", fast ? "1" : "0");
    const std::vector<u8> image = pattern(n_bytes);
    const double memcpy_s = memcpy_seconds(image);
    double total = 0;
    for (auto _ : state) {
        RUN_KEY_CHAIN chain;
        SIM_FPGA& fpga = chain.add_fpga(0x0362B0DD, DEV_FAMILY_BRISKWATER);
        fpga.config.set_configured();
        SIM_SDM_SDMMC& card = fpga.sdm.add_family(std::make_unique<SIM_SDM_SDMMC>(fpga.receiver));
        card.insert_card(SIM_SDM_SDMMC::CARD_SD, 1ull << 30);
        auto* desc = new TARVIK_FLASH_INFO_SDMMC("SDMMC_1GB", 1ull << 30, nullptr, 0);
        desc->add_flash_partition_info(
            new TARVIK_FLASH_PARTITION_INFO(const_cast<u8*>(image.data()), 1u << 20, n_bytes));
        chain.element(0).add_flash_info(desc);
        chain.element(0).set_flags(TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY | TARVIK_DB_F_DEV_QV5REVA);
        const auto t0 = CLOCK::now();
        const RUN_KEY_RESULT r = run_key(chain, "BRISKWATER:SDM_SDMMC:PROGRAM", 0);
        total += seconds_since(t0);
        if (!r.result) state.SkipWithError("program and verify failed");
        if (card.peek(1u << 20, 4096) != std::vector<u8>(image.begin(), image.begin() + 4096))
            state.SkipWithError("card does not hold the image");
    }
    const double per_run = total / static_cast<double>(state.iterations());
    state.counters["MiB_per_s"] = static_cast<double>(n_bytes >> 20) / per_run;
    state.counters["x_memcpy"] = per_run / memcpy_s;
}

void BM_SdmmcChainFast(benchmark::State& s) { run_card(s, true); }
void BM_SdmmcChainNormal(benchmark::State& s) { run_card(s, false); }
BENCHMARK(BM_SdmmcChainFast)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SdmmcChainNormal)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SdmmcHostDigest(benchmark::State& state) {
    const std::vector<u8> image = pattern(size_t(state.range(0)) << 20);
    u8 digest[64];
    const auto g0 = CLOCK::now();
    sim_sha512(image.data(), image.size(), digest);
    benchmark::DoNotOptimize(digest[0]);
    const double gcrypt_s = seconds_since(g0);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = CLOCK::now();
        const std::vector<u8> d = PRG_SHARED::get_block_sha(image.data(), image.size(), 64);
        benchmark::DoNotOptimize(d.data());
        total += seconds_since(t0);
    }
    state.counters["x_sha512"] = total / static_cast<double>(state.iterations()) / gcrypt_s;
}
BENCHMARK(BM_SdmmcHostDigest)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
