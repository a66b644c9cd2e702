// The reference host's sweep command: every key on every back-end its row allows, on simulated chains
// set up for its engine.
#include "tarvik_host_common.h"

namespace reference_host {

int cmd_sweep(const std::vector<std::string>& args) {
    std::string prefix;
    bool prefix_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--keys") return usage_error("unknown option '" + args[i] + "'");
        if (i + 1 >= args.size()) return usage_error("'--keys' needs a value");
        if (prefix_given) return usage_error(given_twice_error("--keys", prefix, args[i + 1]));
        prefix = args[++i];
        prefix_given = true;
    }
    if (!prefix.empty() && !TARVIK::is_algo_exist(prefix)) {
        bool any = false;
        const TARVIK_DB db;
        for (const auto& row : *db.get_key_to_object_name_map())
            any = any || row.first.compare(0, prefix.size(), prefix) == 0;
        if (!any) return usage_error("no algorithm key starts with '" + prefix + "'");
    }
    // The runs' files go to a private folder of their own, removed afterwards. The list of
    // temporaries takes its name once it is made.
    std::string scratch, error;
    temporaries.make(scratch, true, [&] {
        scratch = tarvik_sweep_make_scratch_dir(error);
        return !scratch.empty();
    });
    if (scratch.empty()) {
        print_error("cannot make a scratch directory: " + error);
        return 2;
    }
    size_t passed = 0, failed = 0, missing = 0;
    // The library's messages belong to the runs, not to the console.
    msg_test::set_console(false);
    tarvik_sweep(scratch, prefix, [&](const TARVIK_SWEEP_RUN& run) {
        const char* status = run.status == TARVIK_SWEEP_PASSED   ? "passed"
                             : run.status == TARVIK_SWEEP_FAILED ? "FAILED"
                                                                 : "no engine";
        std::printf("%-35s %-8s %-9s %s\n", printable(run.key).c_str(), tarvik_sweep_back_end_name(run.api_type),
                    status, printable(run.detail).c_str());
        std::fflush(stdout);
        passed += run.status == TARVIK_SWEEP_PASSED;
        failed += run.status == TARVIK_SWEEP_FAILED;
        missing += run.status == TARVIK_SWEEP_NO_ENGINE;
    });
    msg_test::set_console(true);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    temporaries.remove(scratch);
    std::printf("%zu runs: %zu passed, %zu failed, %zu without an engine in this build of the library\n",
                passed + failed + missing, passed, failed, missing);
    // A key without an engine is as much a gap as one that fails.
    return failed == 0 && missing == 0 ? 0 : 1;
}

}  // namespace reference_host
