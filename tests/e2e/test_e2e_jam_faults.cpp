// JAM programs on faulty devices: the JAM player, written from the language, runs each key's whole
// program on the same broken device as the hardware run, and the program must see what that run sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_faults.h"
#include "scratch_dir.h"
#include "tarvik.h"
#include "tarvik_db.h"
#include "tarvik_sweep.h"

namespace {

using tarvik_test::DEVICE_FAULT;
using tarvik_test::ScratchDir;

// Where a program does not end with a failing exit code on a fault that fails the hardware run, the
// outcome it has and why; a mend that makes it fail as it should makes its row fail, so the row goes.
//
// | fault   | keys | the program | why |
// |---------|------|-------------|-----|
// | (none)  |      |             |     |
struct EXCEPTION {
    const char* fault;
    const char* key_part;
    TARVIK_SWEEP_STATUS status;
    const char* detail;  // what the program's run detail contains
};
const std::vector<EXCEPTION> exceptions = {};

// A device fault that fails a key on the hardware back-end makes the key's JAM program, played on
// the same faulty device, end with a failing exit code: never 0, and never a language or chain
// error, which would only hide whether the program saw the fault. Each fault runs on the JAM keys
// whose name holds one of its parts, and must fail the hardware run of at least one.
TEST(JamFaultParity, AFaultTheHardwareRunSeesEndsTheProgramWithAFailingExitCode) {
    ScratchDir dir;
    const TARVIK_DB db;
    for (const DEVICE_FAULT& fault : tarvik_test::device_faults()) {
        SCOPED_TRACE(fault.name);
        size_t hardware_failed = 0;
        for (const auto& row : *db.get_key_to_object_name_map()) {
            const std::string& key = row.first;
            bool named = false;
            for (const std::string& part : fault.keys) named = named || key.find(part) != std::string::npos;
            if ((row.second.api_mask & (1u << TARVIK_API_TYPE_JAM)) == 0 || !named) continue;
            TARVIK_SWEEP_RUN hardware, jam;
            for (const TARVIK_SWEEP_RUN& run : tarvik_sweep(dir.path().string(), key, nullptr, fault.apply)) {
                if (run.key != key) continue;
                if (run.api_type == TARVIK_API_TYPE_PGM) hardware = run;
                if (run.api_type == TARVIK_API_TYPE_JAM) jam = run;
            }
            // A run that held but left the device wrong is the hardware back-end's own matter.
            if (hardware.status != TARVIK_SWEEP_FAILED || hardware.detail.compare(0, 7, "failed ") != 0) continue;
            ++hardware_failed;
            const EXCEPTION* exception = nullptr;
            for (const EXCEPTION& e : exceptions)
                if (fault.name == e.fault && key.find(e.key_part) != std::string::npos) exception = &e;
            if (exception) {
                EXPECT_TRUE(jam.status == exception->status && jam.detail.find(exception->detail) != std::string::npos)
                    << key << ": the program's outcome is no longer the table's (drop the row if it now fails with "
                    << "its exit code): " << jam.detail;
                continue;
            }
            EXPECT_TRUE(jam.status == TARVIK_SWEEP_FAILED && jam.detail.compare(0, 28, "JAM program exits with code ") == 0)
                << key << ": the hardware run " << hardware.detail << "; the program: " << jam.detail;
        }
        EXPECT_GT(hardware_failed, 0u);
    }
}

}  // namespace
