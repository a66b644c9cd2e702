// Status and configuration commands of a simulated SDM: NOOP, SYNC, CONFIG_STATUS,
// RECONFIG_STATUS, CONFIG_JTAG, RECONFIG, GET_IDCODE, GET_SUBDEVICEID, GET_CHIPID and
// GET_DEVICE_IDENTITY, and the configuration itself: the bitstream sink behind the program-data
// receiver, the device's configuration state and the nCONFIG pulse.
//
// The boot ROM answers NOOP, SYNC, the two status commands (a short answer: the state word only)
// and CONFIG_JTAG. CONFIG_JTAG (or RECONFIG on a configured device) arms the receiver and enters
// "configuring"; the firmware starts once the first bytes of the bitstream are in, and the device
// is configured, CONF_DONE set, when the whole bitstream it was told to expect has arrived.
// Firmware status answer: state, version, pin status, soft-function status (bit 0 CONF_DONE, bit 1
// INIT_DONE), error location, error details.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "host_export.h"
#include "sim_program_receiver.h"
#include "sim_sdm.h"

enum SIM_SDM_CONFIG_CODE : uint32_t {
    SIM_SDM_NOOP = 0x0,
    SIM_SDM_SYNC = 0x1,
    SIM_SDM_CONFIG_STATUS = 0x4,
    SIM_SDM_CONFIG_JTAG = 0x5,
    SIM_SDM_RECONFIG = 0x6,
    SIM_SDM_RECONFIG_STATUS = 0x9,
    SIM_SDM_GET_IDCODE = 0x10,
    SIM_SDM_GET_SUBDEVICEID = 0x11,
    SIM_SDM_GET_CHIPID = 0x12,
    SIM_SDM_GET_DEVICE_IDENTITY = 0x500,
};

enum : uint32_t {
    SIM_SDM_STATE_IDLE = 0,
    SIM_SDM_STATE_CONFIG = 0x10000000,
};

struct SIM_SDM_STATUS {
    uint32_t state = SIM_SDM_STATE_IDLE;
    uint32_t version = 0x00010000;
    uint32_t pin_status = 0xC000000F;  // nSTATUS and nCONFIG high, MSEL JTAG
    uint32_t soft_function = 0;
    uint32_t error_location = 0;
    uint32_t error_details = 0;
};

class HOST_API SIM_SDM_CONFIG : public SIM_SDM_FAMILY, public SIM_PROGRAM_SINK {
public:
    // `tap` answers the identity commands; all three must outlive the family.
    SIM_SDM_CONFIG(const SIM_DEVICE& tap, SIM_PROGRAM_RECEIVER& receiver);
    void install(SIM_SDM& sdm) override;
    uint32_t receive(const uint8_t* data, uint32_t n_bytes) override;

    // Controls.
    // Size of the bitstream a configuration run must deliver; 0: whatever has arrived by the
    // first status command counts as the whole.
    void expect_bitstream(uint64_t bytes) { m_expected = bytes; }
    // Bytes after which the firmware runs (default 1); with `fails` it never starts, the device
    // stays in its boot ROM and the configuration does not complete.
    void set_firmware_bytes(uint64_t bytes) { m_firmware_bytes = bytes; }
    void firmware_fails(bool fails) { m_firmware_fails = fails; }
    // Status commands that still find the device configuring after the whole bitstream.
    void set_configuring_polls(uint32_t n) { m_configuring_polls = n; }
    // After the whole bitstream the device reports this error instead of CONF_DONE.
    void fail_configuration(uint32_t state, uint32_t location = 0, uint32_t details = 0);
    // The next status commands answer these (in the form the boot ROM or firmware gives), in order.
    void push_status(const SIM_SDM_STATUS& status) { m_script.push_back(status); }
    // A device already configured, running its firmware.
    void set_configured();
    void set_version(uint32_t v) { m_version = v; }
    void set_pin_status(uint32_t v) { m_pin_status = v; }
    void set_chip_id(uint64_t id) { m_chip_id = id; }
    uint64_t get_chip_id() const { return m_chip_id; }
    void set_device_identity(std::vector<uint32_t> words) { m_identity = std::move(words); }
    // nCONFIG: the configuration is cleared, the device restarts in its boot ROM.
    void pulse_nconfig();

    // Inspection.
    // The bytes received by the last configuration run, to compare with the bitstream sent.
    const std::vector<uint8_t>& get_bitstream() const;
    uint64_t get_bitstream_size() const { return m_received; }
    bool is_configured() const { return m_phase == PHASE::DONE; }
    bool is_configuring() const { return m_phase == PHASE::RECEIVING || m_phase == PHASE::SETTLING; }
    bool is_partial() const { return m_partial; }
    uint32_t get_run_count() const { return m_runs; }
    uint32_t get_nconfig_pulses() const { return m_pulses; }
    // The status a status command would answer now (without the script).
    SIM_SDM_STATUS get_status() const;

private:
    enum class PHASE { UNCONFIGURED, RECEIVING, SETTLING, DONE, FAILED };
    SIM_SDM_ANSWER status_answer();
    SIM_SDM_ANSWER start(bool partial, const SIM_SDM_COMMAND& c);
    void complete();

    const SIM_DEVICE& m_tap;
    SIM_PROGRAM_RECEIVER& m_receiver;
    SIM_SDM* m_sdm = nullptr;
    PHASE m_phase = PHASE::UNCONFIGURED;
    bool m_partial = false;
    uint32_t m_runs = 0;
    uint32_t m_pulses = 0;
    // A bitstream of unknown size arrives into blocks of its own, put together when it is asked
    // for: a store that doubled as it grew would hold up to twice a large bitstream meanwhile.
    mutable std::vector<uint8_t> m_bitstream;
    mutable std::vector<std::vector<uint8_t>> m_blocks;
    uint64_t m_received = 0;
    uint64_t m_expected = 0;
    uint64_t m_firmware_bytes = 1;
    bool m_firmware_fails = false;
    uint32_t m_configuring_polls = 0;
    uint32_t m_polls_left = 0;
    bool m_fail = false;
    SIM_SDM_STATUS m_fail_status;
    std::deque<SIM_SDM_STATUS> m_script;
    uint32_t m_version = 0x00010000;
    uint32_t m_pin_status = 0xC000000F;
    uint64_t m_chip_id = 0x0123456789ABCDEFull;
    std::vector<uint32_t> m_identity;
};
