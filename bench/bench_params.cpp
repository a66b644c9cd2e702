// Parameter bookkeeping and database queries against a plain std::unordered_map doing the same
// naming work, timed in the same run. `x_baseline` is baseline time over library time: below 1
// means the library is that fraction as fast as the map.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tarvik_db.h"
#include "tarvik_info.h"
#include "tarvik_param.h"

namespace {

using CLOCK = std::chrono::steady_clock;

template <typename F>
double seconds_of(F&& f, int repeats) {
    const auto t0 = CLOCK::now();
    for (int i = 0; i < repeats; ++i) f();
    return std::chrono::duration<double>(CLOCK::now() - t0).count() / repeats;
}

// A large generated algorithm: every parameter is allocated unnamed (so it gets a numbered name in
// the registry), one name is looked up, and everything is freed with the metadata.
void params_in_library(int n) {
    {
        TARVIK_INFO info;
        TARVIK_PARAM* last = nullptr;
        for (int i = 0; i < n; ++i) last = TARVIK_PARAM::alloc_dword(&info, static_cast<u32>(i), false, "");
        benchmark::DoNotOptimize(last);
        benchmark::DoNotOptimize(TARVIK_DYN_JSTR::get_instance()->find_jstr("AUTO123", true));
    }
    TARVIK_DYN_JSTR::get_instance()->clear_jstr();
}

// The same naming work on a map: key -> generated name, one lookup, then everything freed.
void params_in_map(int n) {
    std::unordered_map<std::string, std::string> names;
    for (int i = 0; i < n; ++i) names.emplace("AUTO" + std::to_string(i), "DJ" + std::to_string(i));
    benchmark::DoNotOptimize(names.find("AUTO123"));
}

void BM_ManyParameters(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const double baseline = seconds_of([&] { params_in_map(n); }, 3);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = CLOCK::now();
        params_in_library(n);
        total += std::chrono::duration<double>(CLOCK::now() - t0).count();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    state.counters["x_baseline"] = baseline / (total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ManyParameters)->Arg(200000)->Unit(benchmark::kMillisecond);

// A key query against the baseline, a lookup of the key in a set built once; both timed over
// batches of 1000 so that the clock's own cost is not counted against the query.
void BM_KeyQuery(benchmark::State& state) {
    std::unordered_set<std::string> keys;
    for (const std::string family : {"GENERIC", "ORMELT", "BRISKWATER"})
        for (const std::string object : {"SFL_QSPI", "SDM_QSPI", "SRAM", "HPS_CERT"})
            for (const std::string action : {"PROGRAM", "ERASE", "VERIFY", "EXAMINE"})
                keys.insert(family + ":" + object + ":" + action);
    const std::string key = "GENERIC:SFL_QSPI:VERIFY";
    const double baseline = seconds_of([&] { benchmark::DoNotOptimize(keys.count(key)); }, 1000);
    double total = 0;
    for (auto _ : state) total += seconds_of([&] { benchmark::DoNotOptimize(TARVIK_DB::is_algo_exist(key)); }, 1000);
    state.counters["x_baseline"] = baseline / (total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_KeyQuery);

}  // namespace
