// JAM programs on faulty devices: the JAM player, written from the language, runs each key's whole
// program on the same broken device as the hardware run, and the program must see what that run sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
// whose name holds one of its parts, and must fail the hardware run of at least one. Each fault is
// a test of its own, so that the runner plays them side by side.
class JamFaultParity : public ::testing::TestWithParam<size_t> {};

TEST_P(JamFaultParity, AFaultTheHardwareRunSeesEndsTheProgramWithAFailingExitCode) {
    ScratchDir dir;
    const DEVICE_FAULT fault = tarvik_test::device_faults().at(GetParam());
    tarvik_test::check_fault_the_hardware_sees(
        dir.path().string(), TARVIK_API_TYPE_JAM, fault,
        [](const DEVICE_FAULT& fault, const std::string& key, const TARVIK_SWEEP_RUN& hardware,
           const TARVIK_SWEEP_RUN& jam) {
            const EXCEPTION* exception = nullptr;
            for (const EXCEPTION& e : exceptions)
                if (fault.name == e.fault && key.find(e.key_part) != std::string::npos) exception = &e;
            if (exception) {
                EXPECT_TRUE(jam.status == exception->status && jam.detail.find(exception->detail) != std::string::npos)
                    << key << ": the program's outcome is no longer the table's (drop the row if it now fails with "
                    << "its exit code): " << jam.detail;
                return;
            }
            EXPECT_TRUE(jam.status == TARVIK_SWEEP_FAILED && jam.detail.compare(0, 28, "JAM program exits with code ") == 0)
                << key << ": the hardware run " << hardware.detail << "; the program: " << jam.detail;
            // And says why, as the hardware run does: a failing exit code alone leaves the user guessing
            // (but for code 6, which players report as an unrecognised device by itself).
            if (jam.detail.compare(0, 30, "JAM program exits with code 6 ") == 0) return;
            EXPECT_TRUE(tarvik_sweep_tells_of_failure(jam.detail)) << key << ": the program printed no reason: " << jam.detail;
            // Once: the run's first failure is its printed one.
            const size_t open = jam.detail.find(" (");
            std::vector<std::string> lines;
            for (size_t at = open + 2; open != std::string::npos && at < jam.detail.size();) {
                const size_t end = std::min(jam.detail.find("; ", at), jam.detail.size() - 1);
                lines.push_back(jam.detail.substr(at, end - at));
                at = end + 2;
            }
            for (size_t i = 0; i < lines.size(); ++i)
                for (size_t j = i + 1; j < lines.size(); ++j)
                    EXPECT_FALSE(lines[i] == lines[j] && tarvik_sweep_tells_of_failure(lines[i]))
                        << key << ": the program printed its failure twice: " << jam.detail;
        });
}

// The fault's name, in the letters and digits a test name may hold.
std::string fault_test_name(const ::testing::TestParamInfo<size_t>& info) {
    const std::string fault = tarvik_test::device_faults().at(info.param).name;
    std::string name;
    bool upper = true;
    for (char c : fault) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EachFault, JamFaultParity,
                         ::testing::Range<size_t>(0, tarvik_test::device_faults().size()), fault_test_name);

}  // namespace
