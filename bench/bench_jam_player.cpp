// The JAM player against the SVF player on the same work: the configuration of a 64 MiB bitstream,
// written once as a whole JAM program and once as SVF by the library, then each played from its
// file, as the reference host plays it, on a fresh simulated chain whose device must end
// configured with the exact bitstream. The bitstream is random, as a real one looks to a player;
// the SVF is also played for a bitstream of a short repeating pattern, to show that what a value
// holds does not change what it costs. Counters:
//   jam_s, svf_s          seconds one play of the random bitstream takes (writing is not timed);
//   svf_pattern_s         the same for the SVF of the pattern bitstream;
//   x_svf_play            the JAM player's time in units of the SVF player's;
//   svf_per_jam           the SVF player's time in units of the JAM player's;
//   svf_random_per_pattern  the SVF player's time on the random bitstream over the pattern one;
//   jam_peak_per_image    the most heap the JAM play held at once (the player, the chain and the
//                         device receiving the bitstream) over the bitstream's size.
// All are measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "sim_chain.h"
#include "sim_fpga.h"
#include "sim_jam_player.h"
#include "sim_svf_player.h"
#include "tarvik.h"
#include "tarvik_jam_program.h"

// ---------------------------------------------------------------------------------------------
// The heap this program holds: every operator new of the process (the libraries' included) comes
// here, with its size kept in front of the block.

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
constexpr size_t HEADER = 16;

void* counted_new(size_t n) {
    void* const p = std::malloc(n + HEADER);
    if (!p) throw std::bad_alloc();
    std::memcpy(p, &n, sizeof n);
    const int64_t live = g_live.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n);
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return static_cast<char*>(p) + HEADER;
}

void counted_delete(void* p) {
    if (!p) return;
    char* const block = static_cast<char*>(p) - HEADER;
    size_t n = 0;
    std::memcpy(&n, block, sizeof n);
    g_live.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
    std::free(block);
}

}  // namespace

void* operator new(size_t n) { return counted_new(n); }
void* operator new[](size_t n) { return counted_new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace {

using CLOCK = std::chrono::steady_clock;

constexpr uint32_t IDCODE = 0x0341B0DD;
constexpr uint32_t TCK = 6000000;
const char* const KEY = "ORMELT:SRAM:PROGRAM";

struct BOARD {
    SIM_CHAIN chain;
    std::unique_ptr<SIM_FPGA> fpga;
    std::vector<TARVIK_ELEMENT*> elements;
    explicit BOARD(const std::vector<uint8_t>& bitstream) {
        fpga = std::make_unique<SIM_FPGA>(chain, IDCODE, DEV_FAMILY_ORMELT);
        elements.push_back(new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, DEV_DEVICE_ENUM(0),
                                              TARVIK_JTAG_INFO(10, IDCODE, 0xFFFFFFFF), 0, 0, nullptr));
        elements[0]->set_bv(const_cast<uint8_t*>(bitstream.data()));
        elements[0]->set_bv_size(static_cast<uint32_t>(bitstream.size()));
    }
    ~BOARD() {
        for (TARVIK_ELEMENT* e : elements) delete e;
    }
    bool configured_with(const std::vector<uint8_t>& bitstream) const {
        const std::vector<uint8_t>& got = fpga->config.get_bitstream();
        return fpga->config.is_configured() && got.size() == bitstream.size() &&
               std::memcmp(got.data(), bitstream.data(), got.size()) == 0;
    }
};

uint64_t file_size(const std::string& path) {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

// Writes what a writer back-end gives for the key into `path`; false when it failed.
bool write_program(TARVIK_API_TYPE api_type, const std::vector<uint8_t>& bitstream, const std::string& path) {
    BOARD board(bitstream);
    bool ok = false;
    std::korvel_ofstream out;
    static_cast<std::ofstream&>(out).open(path, std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
    if (api_type == TARVIK_API_TYPE_JAM) {
        ok = tarvik_generate_jam(KEY, &board.elements, 0, &board.chain, TARVIK_ENGINE_TYPE_SRAM, &out).result;
    } else {
        std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(KEY, &board.elements, 0, &board.chain,
                                                                TARVIK_ENGINE_TYPE_SRAM, api_type, nullptr, nullptr,
                                                                static_cast<int32_t>(TCK), &out));
        ok = algo && algo->init() && algo->execute();
        if (algo) algo->terminate(ok);
    }
    out.close();
    return ok && !out.fail();
}

std::string temp_path(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

double seconds_since(CLOCK::time_point t0) { return std::chrono::duration<double>(CLOCK::now() - t0).count(); }

// One SVF play from the file; an empty text when it configured the device, else why not.
std::string play_svf(const std::string& path, const std::vector<uint8_t>& bitstream, double& seconds) {
    BOARD board(bitstream);
    std::ifstream in(path, std::ios::binary);
    const auto t0 = CLOCK::now();
    const SIM_SVF_RESULT r = SIM_SVF_PLAYER(board.chain, TCK).play(in);
    seconds += seconds_since(t0);
    if (!r.ok) return "the SVF play failed at line " + std::to_string(r.line) + ": " + r.message;
    if (!board.configured_with(bitstream)) return "the SVF play did not configure the device";
    return std::string();
}

void BM_JamPlayerAgainstSvfPlayer(benchmark::State& state) {
    const size_t n_bytes = size_t(64) << 20;
    std::vector<uint8_t> random(n_bytes), pattern(n_bytes);
    std::mt19937_64 gen(7);
    for (size_t i = 0; i < n_bytes; i += 8) {
        const uint64_t w = gen();
        std::memcpy(&random[i], &w, std::min<size_t>(8, n_bytes - i));
    }
    for (size_t i = 0; i < n_bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    msg_test::set_console(false);
    const std::string jam_path = temp_path("tarvik_bench_jam_player.jam");
    const std::string svf_path = temp_path("tarvik_bench_jam_player.svf");
    const std::string svf_pattern_path = temp_path("tarvik_bench_jam_player_pattern.svf");
    const bool written = write_program(TARVIK_API_TYPE_JAM, random, jam_path) &&
                         write_program(TARVIK_API_TYPE_SVF, random, svf_path) &&
                         write_program(TARVIK_API_TYPE_SVF, pattern, svf_pattern_path);
    auto remove_files = [&] {
        for (const std::string& p : {jam_path, svf_path, svf_pattern_path}) std::remove(p.c_str());
    };
    if (!written) {
        remove_files();
        state.SkipWithError("a writer failed");
        return;
    }

    double jam_s = 0, svf_s = 0, svf_pattern_s = 0;
    int64_t jam_peak = 0;
    int runs = 0;
    for (auto _ : state) {
        std::string error = play_svf(svf_path, random, svf_s);
        if (error.empty()) error = play_svf(svf_pattern_path, pattern, svf_pattern_s);
        if (error.empty()) {
            BOARD board(random);
            std::ifstream in(jam_path, std::ios::binary);
            const int64_t base = g_live.load();
            g_peak.store(base);
            const auto t0 = CLOCK::now();
            const SIM_JAM_RESULT r = SIM_JAM_PLAYER(board.chain, TCK).play(in, std::string());
            jam_s += seconds_since(t0);
            jam_peak = std::max(jam_peak, g_peak.load() - base);
            if (!r.ok || r.exit_code != 0)
                error = "the JAM play failed at line " + std::to_string(r.line) + ": " + r.message + ", exit code " +
                        std::to_string(r.exit_code);
            else if (!board.configured_with(random))
                error = "the JAM play did not configure the device";
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        ++runs;
    }
    msg_test::clear_posted();
    state.counters["jam_MB"] = static_cast<double>(file_size(jam_path)) / 1e6;
    state.counters["svf_MB"] = static_cast<double>(file_size(svf_path)) / 1e6;
    remove_files();
    if (runs == 0) return;
    state.counters["jam_s"] = jam_s / runs;
    state.counters["svf_s"] = svf_s / runs;
    state.counters["svf_pattern_s"] = svf_pattern_s / runs;
    state.counters["x_svf_play"] = jam_s / svf_s;
    state.counters["svf_per_jam"] = svf_s / jam_s;
    state.counters["svf_random_per_pattern"] = svf_s / svf_pattern_s;
    state.counters["jam_peak_per_image"] = static_cast<double>(jam_peak) / static_cast<double>(n_bytes);
}
BENCHMARK(BM_JamPlayerAgainstSvfPlayer)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
