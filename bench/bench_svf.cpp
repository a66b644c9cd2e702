// The SVF writer's program-data stream: a bitstream for the middle device of three (so every chunk
// lands at an odd bit offset of its scan) written as SVF into a stream that discards the text.
// Counters:
//   MiB_per_s    bitstream bytes written per second;
//   x_hexdump    time of the SVF over a table-driven hex dump of the same bytes into the same kind
//                of stream, timed in the same run (the least any text form of the data costs);
//   text_ratio   characters of SVF per bitstream byte.
// Arg: the bitstream size in MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <vector>

#include "tarvik.h"
#include "tarvik_api_svf.h"
#include "tarvik_element.h"

namespace {

using CLOCK = std::chrono::steady_clock;

double seconds_since(CLOCK::time_point t0) { return std::chrono::duration<double>(CLOCK::now() - t0).count(); }

// Counts what it is given and keeps none of it.
class DISCARD : public std::streambuf {
public:
    u64 bytes = 0;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        benchmark::DoNotOptimize(s);
        bytes += static_cast<u64>(n);
        return n;
    }
    int overflow(int c) override {
        ++bytes;
        return c == traits_type::eof() ? 0 : c;
    }
};

class SVF_ALGO : public TARVIK {
public:
    SVF_ALGO(std::vector<TARVIK_ELEMENT*>* elements, std::ostream* out) : TARVIK(elements, 1, nullptr) {
        m_api = new TARVIK_API_SVF(this, out, 10000000);
    }
    TARVIK_API* api() { return m_api; }
    bool do_func(std::string, std::vector<TARVIK_PARAM*>) override { return true; }
    bool execute() override { return true; }
    bool init() override { return true; }
    void terminate(bool) override {}
};

// The baseline: every byte as two hex digits from a table, in lines of 128 bytes.
double hexdump_seconds(const std::vector<u8>& data) {
    static char pairs[256][2];
    for (int b = 0; b < 256; ++b) {
        pairs[b][0] = "0123456789ABCDEF"[b >> 4];
        pairs[b][1] = "0123456789ABCDEF"[b & 15];
    }
    DISCARD sink;
    std::ostream out(&sink);
    char line[257];
    const auto t0 = CLOCK::now();
    for (size_t at = 0; at < data.size(); at += 128) {
        const size_t n = std::min<size_t>(128, data.size() - at);
        for (size_t k = 0; k < n; ++k) std::memcpy(line + 2 * k, pairs[data[at + k]], 2);
        line[2 * n] = '\n';
        out.write(line, static_cast<std::streamsize>(2 * n + 1));
    }
    benchmark::DoNotOptimize(sink.bytes);
    return seconds_since(t0);
}

void BM_SvfProgramData(benchmark::State& state) {
    const u32 n_bytes = static_cast<u32>(state.range(0)) << 20;
    std::vector<u8> data(n_bytes);
    u32 x = 12345;
    for (u8& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<u8>(x >> 16);
    }
    std::vector<TARVIK_ELEMENT*> elements;
    for (u32 p = 0; p < 3; ++p)
        elements.push_back(new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, DEV_DEVICE_ENUM(1),
                                              TARVIK_JTAG_INFO(10, 0x02340000 + p, 0xFFFFFFFF), p, 0, nullptr));
    double svf_s = 0, baseline_s = 0;
    u64 text_bytes = 0;
    int runs = 0;
    for (auto _ : state) {
        DISCARD sink;
        std::ostream out(&sink);
        SVF_ALGO algo(&elements, &out);
        const auto t0 = CLOCK::now();
        const bool ok = algo.api()->send_vtx_program_data(data.data(), n_bytes, 1000, false, 0, nullptr, false);
        svf_s += seconds_since(t0);
        if (!ok) state.SkipWithError("the writer failed");
        text_bytes = sink.bytes;
        baseline_s += hexdump_seconds(data);
        ++runs;
    }
    for (TARVIK_ELEMENT* e : elements) delete e;
    state.counters["MiB_per_s"] = state.range(0) / (svf_s / runs);
    state.counters["x_hexdump"] = svf_s / baseline_s;
    state.counters["text_ratio"] = static_cast<double>(text_bytes) / n_bytes;
}

}  // namespace

BENCHMARK(BM_SvfProgramData)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);
