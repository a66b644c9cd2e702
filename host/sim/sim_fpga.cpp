/*
 * Assembles the simulated FPGA by building the SDM and its command families, wiring QSPI commands
 * through the SDM mailbox, and attaching each register to its JTAG instruction. The chain
 * constructor delegates to the plain one, so the device joins the chain only once it is fully
 * built.
 */
#include "sim_fpga.h"

#include <memory>

namespace {

// Every device made gets a PUF of its own, also two of one part number.
uint64_t next_puf_secret(uint32_t idcode) {
    // One counter shared by every device in the process, so two devices with the same idcode still
    // get different secrets: the idcode fills the high 32 bits and is XORed with the counter times
    // a fixed constant.
    static uint64_t devices = 0;
    return (uint64_t(idcode) << 32) ^ (++devices * 0x9E3779B97F4A7C15ull);
}

}  // namespace

SIM_FPGA::SIM_FPGA(SIM_CHAIN& chain, uint32_t idcode, DEV_FAMILY_ENUM family, std::string name, uint32_t ir_length)
    : SIM_FPGA(idcode, family, std::move(name), ir_length) {
    chain.add_device(*this);
}

// Members are built in declaration order, so config exists before cert refers to it, and cert
// before puf.
SIM_FPGA::SIM_FPGA(uint32_t idcode, DEV_FAMILY_ENUM family, std::string name, uint32_t ir_length)
    : SIM_DEVICE(idcode, ir_length, std::move(name), family), sdm(*this), receiver(*this), sdm2mm(*this),
      config(sdm.add_family(std::make_unique<SIM_SDM_CONFIG>(*this, receiver))),
      trace(sdm.add_family(std::make_unique<SIM_SDM_TRACE>())),
      status(sdm.add_family(std::make_unique<SIM_SDM_STATUS_FAMILY>())),
      cert(sdm.add_family(std::make_unique<SIM_SDM_CERT>(config))),
      puf(sdm.add_family(std::make_unique<SIM_SDM_PUF>(cert, next_puf_secret(idcode)))), boot_status(32, 0), config_65(9, 0, true),
      m_qspi_sink(qspi), m_nconfig(config) {
    fuses.install(sdm);
    // The QSPI clock counts microseconds: 2500 ns reads as 2.
    qspi.set_clock([this] { return now_ns() / 1000; });
    for (uint32_t code : SIM_SDM_QSPI::codes())
        sdm.set_handler(code, [this](const SIM_SDM_COMMAND& c) {
            SIM_SDM_ANSWER a = qspi.handle(c.code, c.args);
            // A fast write that armed a stream hands the following program-data scans to
            // m_qspi_sink, which passes them to qspi.stream_data.
            if (c.code == SIM_SDM_QSPI::QSPI_WRITE_FAST && qspi.is_stream_armed()) receiver.arm(m_qspi_sink);
            return a;
        });
    attach(JAPI_INSTR_SDM_COMMAND, sdm.command_fifo());
    attach(JAPI_INSTR_SDM_RESPONSE, sdm.response_fifo());
    attach(JAPI_INSTR_PROGRAM_STATUS, receiver.status_register());
    attach(JAPI_INSTR_PROGRAM, receiver.data_register());
    attach(JAPI_INSTR_SDM2MM, sdm2mm.access_register());
    attach(JAPI_INSTR_BOOT_STATUS, boot_status);
    attach(JAPI_INSTR_CONFIG_65, config_65);
    attach(JAPI_INSTR_NCONFIG_PULSE, m_nconfig);
}

SIM_FPGA::~SIM_FPGA() = default;

SIM_QSPI_FLASH& SIM_FPGA::insert_qspi_flash(std::unique_ptr<SIM_QSPI_FLASH> flash) {
    // The reference is taken before the move, after which `flash` is empty.
    SIM_QSPI_FLASH& f = *flash;
    qspi.attach_flash(std::move(flash));
    return f;
}
