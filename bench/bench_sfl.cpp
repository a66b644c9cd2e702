// The serial-flash engine's program and verify through the hardware back-end and the simulated
// chain, hub, loader and flash, as a key runs: page mode and CRC mode (user switch 81). The flash
// record reads without dummy clocks, the one kind CRC mode serves; each run checks which mode its
// verify took, so a CRC figure is never one of page mode.
// Counters:
//   MiB_per_s   image bytes handled per second;
//   x_memcpy    time of the operation over a memcpy of the same bytes timed in the same run.
// Arg: the image size in MiB.
// BM_SflWireShare erases, programs and verifies page by page at a TCK of 30 MHz and reports
// cpu_per_wire: the host CPU time of the run over the time its scans and waits take on the wire
// (the simulated chain's clock), measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "cmx_settings.h"
#include "sfl_rig.h"

namespace {

using CLOCK = std::chrono::steady_clock;

double seconds_since(CLOCK::time_point t0) { return std::chrono::duration<double>(CLOCK::now() - t0).count(); }

bool verified_with_crc() {
    for (const msg_test::POSTED& m : msg_test::posted())
        if (m.text.find("Verifying flash 1 with CRC") != std::string::npos) return true;
    return false;
}

double memcpy_seconds(const std::vector<u8>& src) {
    std::vector<u8> dst(src.size());
    std::memcpy(dst.data(), src.data(), src.size());
    const auto t0 = CLOCK::now();
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
    return seconds_since(t0);
}

// The flash record reads without dummy clocks, the one kind CRC mode serves.
sfl_rig::OPTIONS options() {
    sfl_rig::OPTIONS o;
    o.record = "SFL_32MB_C";
    return o;
}

// A random image of n_bytes for the rig's flash, each word with the bits of `set` set.
void set_image(sfl_rig::Rig& rig, u32 n_bytes, u32 seed, u32 set) {
    rig.image.resize(n_bytes);
    std::mt19937 gen(seed);
    for (size_t i = 0; i + 4 <= rig.image.size(); i += 4) {
        const u32 w = gen() | set;
        std::memcpy(&rig.image[i], &w, 4);
    }
    rig.desc->set_bv(rig.image.data());
    rig.desc->set_bv_n_bytes(n_bytes);
}

void run(benchmark::State& state, bool crc) {
    const u32 n_bytes = static_cast<u32>(state.range(0)) << 20;
    msg_test::set_console(false);
    cfg_test::reset();
    flashcat_test::reset();
    cfg_test::set_user_ini(81, crc);
    double total_s = 0, baseline_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sfl_rig::Rig rig(options());
        set_image(rig, n_bytes, 1, 0x01010101);
        rig.chain.element(0).set_flags(TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY);
        baseline_s += memcpy_seconds(rig.image);
        state.ResumeTiming();
        const auto t0 = CLOCK::now();
        auto& e = rig.make();
        bool ok = e.init();
        if (ok) ok = e.execute();
        e.terminate(ok);
        total_s += seconds_since(t0);
        state.PauseTiming();
        const char* error = !ok                        ? "the operation failed"
                            : verified_with_crc() == crc ? nullptr
                            : crc                      ? "the verify did not take CRC mode"
                                                       : "the verify took CRC mode";
        msg_test::clear_posted();
        // Timing may not resume once the run is marked as failed.
        if (error) {
            state.SkipWithError(error);
            break;
        }
        state.ResumeTiming();
    }
    const double runs = double(state.iterations());
    state.counters["MiB_per_s"] = runs * (n_bytes >> 20) / total_s;
    state.counters["x_memcpy"] = total_s / baseline_s;
}

double cpu_seconds() {
    std::timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_SflWireShare(benchmark::State& state) {
    const u32 n_bytes = static_cast<u32>(state.range(0)) << 20;
    msg_test::set_console(false);
    cfg_test::reset();
    flashcat_test::reset();
    double cpu_s = 0, wire_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sfl_rig::Rig rig(options());
        rig.chain.sim.set_jtag_clock(30000000);
        set_image(rig, n_bytes, 2, 0);
        rig.chain.element(0).set_flags(TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY);
        state.ResumeTiming();
        const u64 wire0 = rig.chain.sim.now_ns();
        const double cpu0 = cpu_seconds();
        auto& e = rig.make();
        bool ok = e.init();
        if (ok) ok = e.execute();
        e.terminate(ok);
        cpu_s += cpu_seconds() - cpu0;
        wire_s += double(rig.chain.sim.now_ns() - wire0) * 1e-9;
        state.PauseTiming();
        msg_test::clear_posted();
        if (!ok) {
            state.SkipWithError("the operation failed");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["cpu_per_wire"] = cpu_s / wire_s;
    state.counters["wire_s"] = wire_s / double(state.iterations());
}

void BM_SflProgramVerifyPages(benchmark::State& state) { run(state, false); }
void BM_SflProgramVerifyCrc(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_SflProgramVerifyPages)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SflProgramVerifyCrc)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SflWireShare)->Arg(4)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
