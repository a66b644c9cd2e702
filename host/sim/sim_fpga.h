// A standard simulated FPGA with an SDM, assembled for tests and the reference host: the TAP with
// its identity registers, the boot-status register, the SDM mailbox with the status and
// configuration commands, the debug reads, the RSU and PUF status, certificates, PUF data, the key and fuse store and the
// QSPI interface, the program-data receiver, memory-mapped access, the 9-bit register at instruction 65 and the
// nCONFIG pulse. The device starts in its boot ROM, unconfigured (config.set_configured() for
// one already running its firmware).
//
//   SIM_CHAIN chain;
//   SIM_FPGA fpga(chain, 0x0362B0DD, DEV_FAMILY_BRISKWATER);   // plugged in at the TDO end
//   fpga.config.expect_bitstream(data.size());
//   fpga.sdm.faults.inject(SIM_SDM_FAULT_DROP_RESPONSE, /*skip=*/3);
//   ... run the engine ...
//   EXPECT_EQ(fpga.config.get_bitstream(), data);
//   EXPECT_EQ(fpga.sdm.count(SIM_SDM_CONFIG_JTAG), 1u);
//
// More command families go in with fpga.sdm.add_family(...). The object belongs to the test; it
// leaves the chain when destroyed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "host_export.h"
#include "sim_chain.h"
#include "sim_device.h"
#include "sim_program_receiver.h"
#include "sim_sdm.h"
#include "sim_sdm2mm.h"
#include "sim_qspi_flash.h"
#include "sim_sdm_cert.h"
#include "sim_sdm_config.h"
#include "sim_sdm_fuses.h"
#include "sim_sdm_puf.h"
#include "sim_sdm_qspi.h"
#include "sim_sdm_status.h"
#include "sim_sdm_trace.h"

class HOST_API SIM_FPGA : public SIM_DEVICE {
public:
    // Appends the device to the chain (as found by the host, like SIM_CHAIN::add_device).
    SIM_FPGA(SIM_CHAIN& chain, uint32_t idcode, DEV_FAMILY_ENUM family, std::string name = "FPGA",
             uint32_t ir_length = 10);
    // Not plugged in: for a chain that is to own it (SIM_CHAIN::add_device of a unique_ptr).
    SIM_FPGA(uint32_t idcode, DEV_FAMILY_ENUM family, std::string name = "FPGA", uint32_t ir_length = 10);
    ~SIM_FPGA() override;

    SIM_SDM sdm;
    SIM_PROGRAM_RECEIVER receiver;
    SIM_SDM2MM sdm2mm;
    SIM_SDM_CONFIG& config;
    SIM_SDM_TRACE& trace;
    SIM_SDM_STATUS_FAMILY& status;  // RSU and PUF status
    SIM_SDM_CERT& cert;             // security challenge and certificates
    SIM_SDM_PUF& puf;               // PUF data and PUF-wrapped keys
    SIM_SDM_FUSES fuses;
    SIM_SDM_QSPI qspi;
    SIM_VALUE_REGISTER boot_status;  // instruction 56
    SIM_VALUE_REGISTER config_65;    // instruction 65, 9 bits, keeps what is written

    // The flash on the QSPI interface's chip select 0.
    SIM_QSPI_FLASH& insert_qspi_flash(std::unique_ptr<SIM_QSPI_FLASH> flash);

private:
    // A fast QSPI write takes the program-data stream.
    class QSPI_SINK : public SIM_PROGRAM_SINK {
    public:
        explicit QSPI_SINK(SIM_SDM_QSPI& qspi) : m_qspi(qspi) {}
        uint32_t receive(const uint8_t* data, uint32_t n_bytes) override {
            return m_qspi.stream_data(data, n_bytes) ? n_bytes : 0;
        }

    private:
        SIM_SDM_QSPI& m_qspi;
    };
    QSPI_SINK m_qspi_sink;

    // Selecting the nCONFIG instruction pulses nCONFIG.
    class NCONFIG_PULSE : public SIM_REGISTER {
    public:
        explicit NCONFIG_PULSE(SIM_SDM_CONFIG& config) : m_config(config) {}
        uint32_t length() const override { return 1; }
        void capture(uint8_t*, uint32_t) override {}
        void update(const uint8_t*, uint32_t) override {}
        void selected() override { m_config.pulse_nconfig(); }

    private:
        SIM_SDM_CONFIG& m_config;
    };
    NCONFIG_PULSE m_nconfig;
};
