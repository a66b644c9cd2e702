// The QSPI engine's operations on a simulated flash behind the SDM: BM_Qspi* with the mailbox
// answered by the device model directly (the engine, the back-end's computed operations and the
// model), BM_QspiChain* through the hardware back-end's scans on the simulated chain as a key runs.
// Counters:
//   MiB_per_s   image bytes handled per second;
//   x_memcpy    time of the operation over a memcpy of the same bytes timed in the same run
//               (program and verify by reading);
//   x_sha512    time of the operation over libgcrypt's SHA-512 of the same bytes timed in the same
//               run (verify and blank-check by digest);
//   s_per_MiB   time per MiB of image, to compare 8 MiB with 64 MiB.
// Arg: the image size in MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "qspi_rig.h"
#include "run_key.h"

namespace {

using CLOCK = std::chrono::steady_clock;

enum MODE { FAST_PROGRAM, PROGRAM, VERIFY_READ, VERIFY_SHA, BLANK_CHECK_SHA };

double seconds_since(CLOCK::time_point t0) { return std::chrono::duration<double>(CLOCK::now() - t0).count(); }

double memcpy_seconds(const std::vector<u8>& src) {
    std::vector<u8> dst(src.size());
    std::memcpy(dst.data(), src.data(), src.size());
    const auto t0 = CLOCK::now();
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
    return seconds_since(t0);
}

double sha_seconds(const std::vector<u8>& src) {
    u8 digest[64];
    const auto t0 = CLOCK::now();
    sim_sha512(src.data(), src.size(), digest);
    benchmark::DoNotOptimize(digest[0]);
    return seconds_since(t0);
}

void run_mode(benchmark::State& state, MODE mode) {
    const u32 mib = static_cast<u32>(state.range(0));
    const u32 n_bytes = mib << 20;
    msg_test::set_console(false);
    cfg_test::reset();
    flashcat_test::reset();
    cfg_test::set("PGM_QSPI_FAST_PROGRAM", mode == FAST_PROGRAM ? "1" : "0");
    cfg_test::set("PGM_QSPI_FAST_VERIFY", mode == VERIFY_SHA || mode == BLANK_CHECK_SHA ? "1" : "0");
    u32 flags = 0;
    switch (mode) {
    case FAST_PROGRAM:
    case PROGRAM: flags = TARVIK_DB_F_OP_PROGRAM; break;
    case VERIFY_READ:
    case VERIFY_SHA: flags = TARVIK_DB_F_OP_VERIFY; break;
    case BLANK_CHECK_SHA: flags = TARVIK_DB_F_OP_BLANKCHECK; break;
    }
    double total_s = 0, baseline_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qspi_rig::Rig rig(n_bytes, 0, 64u << 20);
        // Verify needs the image on the flash, blank-check an erased flash.
        if (mode == VERIFY_READ || mode == VERIFY_SHA) rig.flash().poke(0, rig.image.data(), n_bytes);
        baseline_s += mode == VERIFY_SHA || mode == BLANK_CHECK_SHA ? sha_seconds(rig.image) : memcpy_seconds(rig.image);
        state.ResumeTiming();
        const auto t0 = CLOCK::now();
        const bool ok = rig.run(flags);
        total_s += seconds_since(t0);
        if (!ok) state.SkipWithError("the operation failed");
        state.PauseTiming();
        msg_test::clear_posted();
        state.ResumeTiming();
    }
    const double runs = double(state.iterations());
    state.counters["MiB_per_s"] = mib / (total_s / runs);
    state.counters[mode == VERIFY_SHA || mode == BLANK_CHECK_SHA ? "x_sha512" : "x_memcpy"] = total_s / baseline_s;
    state.counters["s_per_MiB"] = total_s / runs / mib;
}

void BM_QspiFastProgram(benchmark::State& s) { run_mode(s, FAST_PROGRAM); }
void BM_QspiProgram(benchmark::State& s) { run_mode(s, PROGRAM); }
void BM_QspiVerifyByRead(benchmark::State& s) { run_mode(s, VERIFY_READ); }
void BM_QspiVerifyBySha(benchmark::State& s) { run_mode(s, VERIFY_SHA); }
void BM_QspiBlankCheckBySha(benchmark::State& s) { run_mode(s, BLANK_CHECK_SHA); }

BENCHMARK(BM_QspiFastProgram)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QspiProgram)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QspiVerifyByRead)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QspiVerifyBySha)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QspiBlankCheckBySha)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same operations as a host runs the keys, on the standard simulated FPGA.
void run_chain_mode(benchmark::State& state, MODE mode) {
    const u32 mib = static_cast<u32>(state.range(0));
    const u32 n_bytes = mib << 20;
    msg_test::set_console(false);
    cfg_test::reset();
    flashcat_test::reset();
    flashcat_test::add_flash(10, "BENCH_QSPI_64MB", 64u << 20, qspi_rig::FLASH_ID, 0xFFFFFF);
    cfg_test::set("PGM_QSPI_FAST_PROGRAM", mode == FAST_PROGRAM ? "1" : "0");
    cfg_test::set("PGM_QSPI_FAST_VERIFY", mode == VERIFY_SHA || mode == BLANK_CHECK_SHA ? "1" : "0");
    const bool program = mode == FAST_PROGRAM || mode == PROGRAM;
    const bool sha = mode == VERIFY_SHA || mode == BLANK_CHECK_SHA;
    const u32 flags = program ? TARVIK_DB_F_OP_PROGRAM
                      : mode == BLANK_CHECK_SHA ? TARVIK_DB_F_OP_BLANKCHECK
                                                : TARVIK_DB_F_OP_VERIFY;
    std::vector<u8> image(n_bytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = u8(i * 131 + (i >> 9));
    double total_s = 0, baseline_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RUN_KEY_CHAIN chain;
        SIM_FPGA& fpga = chain.add_fpga(0x0362B0DD, DEV_FAMILY_BRISKWATER);
        fpga.config.set_configured();
        SIM_QSPI_FLASH& flash = fpga.insert_qspi_flash(
            std::make_unique<SIM_QSPI_FLASH>(64u << 20, 65536, 256, qspi_rig::FLASH_ID));
        if (!program && mode != BLANK_CHECK_SHA) flash.poke(0, image.data(), n_bytes);
        chain.element(0).add_flash_info(
            new TARVIK_FLASH_INFO_QSPI("BENCH_QSPI_64MB", 64u << 20, image.data(), n_bytes, 0, 1));
        chain.element(0).set_flags(flags);
        baseline_s += sha ? sha_seconds(image) : memcpy_seconds(image);
        state.ResumeTiming();
        const auto t0 = CLOCK::now();
        const RUN_KEY_RESULT r = run_key(chain, "BRISKWATER:SDM_QSPI:PROGRAM", 0);
        total_s += seconds_since(t0);
        if (!r.result) state.SkipWithError("the operation failed");
        state.PauseTiming();
        msg_test::clear_posted();
        state.ResumeTiming();
    }
    const double runs = double(state.iterations());
    state.counters["MiB_per_s"] = mib / (total_s / runs);
    state.counters[sha ? "x_sha512" : "x_memcpy"] = total_s / baseline_s;
    state.counters["s_per_MiB"] = total_s / runs / mib;
}

void BM_QspiChainFastProgram(benchmark::State& s) { run_chain_mode(s, FAST_PROGRAM); }
void BM_QspiChainProgram(benchmark::State& s) { run_chain_mode(s, PROGRAM); }
void BM_QspiChainVerifyByRead(benchmark::State& s) { run_chain_mode(s, VERIFY_READ); }
void BM_QspiChainVerifyBySha(benchmark::State& s) { run_chain_mode(s, VERIFY_SHA); }
void BM_QspiChainBlankCheckBySha(benchmark::State& s) { run_chain_mode(s, BLANK_CHECK_SHA); }

BENCHMARK(BM_QspiChainFastProgram)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QspiChainProgram)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QspiChainVerifyByRead)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QspiChainVerifyBySha)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QspiChainBlankCheckBySha)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
