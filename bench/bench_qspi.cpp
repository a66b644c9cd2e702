// The QSPI engine's operations on a simulated flash behind the SDM, with the mailbox answered by
// the device model (no JTAG scans: the engine, the back-end's computed operations and the model).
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

}  // namespace
