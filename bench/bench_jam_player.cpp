// The JAM player against the SVF player on the same work: the configuration of a 64 MiB bitstream,
// written once as a whole JAM program and once as SVF by the library, then each played on a fresh
// simulated chain whose device must end configured with the exact bitstream. Counters:
//   jam_s, svf_s   seconds one play takes (the text is in memory; writing it is not timed);
//   x_svf_play     the JAM player's time in units of the SVF player's, timed in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cmx_messages.h"
#include "sim_chain.h"
#include "sim_fpga.h"
#include "sim_jam_player.h"
#include "sim_svf_player.h"
#include "tarvik.h"
#include "tarvik_jam_program.h"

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
        fpga->config.expect_bitstream(bitstream.size());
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

std::string read_and_remove(const std::string& path) {
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::remove(path.c_str());
    return text;
}

// The text a writer back-end gives for the key, or empty when it failed.
std::string write_program(TARVIK_API_TYPE api_type, const std::vector<uint8_t>& bitstream) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tarvik_bench_jam_player" + std::string(api_type == TARVIK_API_TYPE_JAM ? ".jam" : ".svf")))
                                 .string();
    BOARD board(bitstream);
    bool ok = false;
    {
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
        ok = ok && !out.fail();
    }
    std::string text = read_and_remove(path);
    return ok ? text : std::string();
}

void BM_JamPlayerAgainstSvfPlayer(benchmark::State& state) {
    const size_t n_bytes = size_t(64) << 20;
    std::vector<uint8_t> bitstream(n_bytes);
    for (size_t i = 0; i < n_bytes; ++i) bitstream[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    msg_test::set_console(false);
    const std::string jam = write_program(TARVIK_API_TYPE_JAM, bitstream);
    const std::string svf = write_program(TARVIK_API_TYPE_SVF, bitstream);
    if (jam.empty() || svf.empty()) {
        state.SkipWithError("a writer failed");
        return;
    }

    double jam_s = 0, svf_s = 0;
    int runs = 0;
    for (auto _ : state) {
        {
            BOARD board(bitstream);
            const auto t0 = CLOCK::now();
            const SIM_SVF_RESULT r = SIM_SVF_PLAYER(board.chain, TCK).play_text(svf);
            svf_s += std::chrono::duration<double>(CLOCK::now() - t0).count();
            if (!r.ok || !board.configured_with(bitstream)) {
                state.SkipWithError(("the SVF play did not configure: " + r.message).c_str());
                break;
            }
        }
        {
            BOARD board(bitstream);
            const auto t0 = CLOCK::now();
            const SIM_JAM_RESULT r = SIM_JAM_PLAYER(board.chain, TCK).play_text(jam, std::string());
            jam_s += std::chrono::duration<double>(CLOCK::now() - t0).count();
            if (!r.ok || r.exit_code != 0 || !board.configured_with(bitstream)) {
                state.SkipWithError(("the JAM play did not configure: line " + std::to_string(r.line) + ": " +
                                     r.message + ", exit code " + std::to_string(r.exit_code))
                                        .c_str());
                break;
            }
        }
        ++runs;
    }
    msg_test::clear_posted();
    if (runs == 0) return;
    state.counters["jam_s"] = jam_s / runs;
    state.counters["svf_s"] = svf_s / runs;
    state.counters["x_svf_play"] = jam_s / svf_s;
    state.counters["jam_MB"] = static_cast<double>(jam.size()) / 1e6;
    state.counters["svf_MB"] = static_cast<double>(svf.size()) / 1e6;
}
BENCHMARK(BM_JamPlayerAgainstSvfPlayer)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
