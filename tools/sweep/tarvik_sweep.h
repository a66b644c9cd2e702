// The sweep: every key of the library's own database on every back-end its row allows, each run on
// a simulated chain set up for its engine. On the hardware back-end a run must end as its family
// expects and leave the device holding what the key wrote (or the element holding what it read);
// on the JAM and SVF back-ends the whole program or file must be written (a program passing the
// structural checker too) and, played on a fresh simulated chain, do what the hardware run does: a
// program ends with exit code 0 and prints no line that tells of an error or a failure. What the
// device refuses on the hardware back-end, a writer's run must fail with the same error, writing
// no statement. Shared by the reference host's `sweep` command and the tests; it uses the library
// only through its public classes.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "tarvik.h"

class SIM_FPGA;

enum TARVIK_SWEEP_STATUS {
    TARVIK_SWEEP_PASSED,
    TARVIK_SWEEP_FAILED,
    // The library made no object for the key: its engine is not part of this build.
    TARVIK_SWEEP_NO_ENGINE,
};

struct TARVIK_SWEEP_RUN {
    std::string key;
    std::string object;  // the row's object name
    TARVIK_API_TYPE api_type = TARVIK_API_TYPE_PGM;
    TARVIK_SWEEP_STATUS status = TARVIK_SWEEP_FAILED;
    std::string detail;  // what was checked, or what went wrong
};

// A new folder in the system's temporary folder for the sweep's files, under a name no file or folder
// had and, where files have modes, readable, writable and searchable by its owner alone whatever the
// umask (as mkdtemp makes it). Its path, or empty with the reason in `error`.
std::string tarvik_sweep_make_scratch_dir(std::string& error);

// "hardware", "jam" or "svf".
const char* tarvik_sweep_back_end_name(TARVIK_API_TYPE api_type);

// Whether a text a JAM program printed tells of a failure ("error" or "failed" in any case): a
// program that succeeds prints none, one that fails prints why.
bool tarvik_sweep_tells_of_failure(const std::string& text);

// Runs every key that starts with `key_prefix` (all when empty) on every back-end its row allows, in
// key order, hardware first; `scratch_dir` (an existing directory) takes the files a run writes, each
// made new for the run (a name already taken fails the run) and removed after it.
// `on_run` sees each run as it ends. A key whose object the sweep has no set-up for fails.
// `fault`, when given, breaks the target device the same way before the hardware run and before
// the replay of the SVF file or the JAM program, once the device holds what the key finds there.
// `back_ends` (bit n for back-end type n) leaves out the others.
std::vector<TARVIK_SWEEP_RUN> tarvik_sweep(const std::string& scratch_dir, const std::string& key_prefix = std::string(),
                                           const std::function<void(const TARVIK_SWEEP_RUN&)>& on_run = nullptr,
                                           const std::function<void(SIM_FPGA&)>& fault = nullptr,
                                           u32 back_ends = ~0u);
