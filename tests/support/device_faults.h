// Device faults that fail keys on the hardware back-end, for the tables that hold the writers'
// programs to the same outcome on the same faulty device. Each names the parts of the keys it
// applies to (a key whose name holds one of them) and breaks a simulated FPGA once it holds what
// the key finds there.
#pragma once
#include <functional>
#include <string>
#include <vector>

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

}  // namespace tarvik_test
