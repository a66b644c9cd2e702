// Device faults that fail keys on the hardware back-end, for the tables that hold the writers'
// programs to the same outcome on the same faulty device. Each names the parts of the keys it
// applies to (a key whose name holds one of them) and breaks a simulated FPGA once it holds what
// the key finds there.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "tarvik_sweep.h"

class SIM_FPGA;

namespace tarvik_test {

struct DEVICE_FAULT {
    std::string name;
    std::vector<std::string> keys;
    std::function<void(SIM_FPGA&)> apply;
};

// Faults of configuration, fuses and keys, certificates, QSPI flash, SD/MMC card and the mailbox
// itself (on early answers of one family's keys).
std::vector<DEVICE_FAULT> device_faults();

// Each fault on the keys it names whose row allows `writer`, swept on the faulty device: `check`
// sees the writer's run of every key whose hardware run failed on the device (a run that held but
// left the device wrong is the hardware back-end's own matter). A fault that fails no hardware run
// tests nothing, and fails the calling test.
void for_each_fault_the_hardware_sees(
    const std::string& scratch_dir, TARVIK_API_TYPE writer,
    const std::function<void(const DEVICE_FAULT& fault, const std::string& key, const TARVIK_SWEEP_RUN& hardware,
                             const TARVIK_SWEEP_RUN& written)>& check);

// The same for one fault, so that a table can run its faults side by side.
void check_fault_the_hardware_sees(
    const std::string& scratch_dir, TARVIK_API_TYPE writer, const DEVICE_FAULT& fault,
    const std::function<void(const DEVICE_FAULT& fault, const std::string& key, const TARVIK_SWEEP_RUN& hardware,
                             const TARVIK_SWEEP_RUN& written)>& check);

}  // namespace tarvik_test
