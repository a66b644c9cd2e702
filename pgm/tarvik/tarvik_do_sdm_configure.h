// The device configuration engine: loads a bitstream into an SDM-based device over JTAG (a full
// configuration, a partial reconfiguration, or an HPS certificate sent as one), then polls the
// configuration status and turns an error status into words the user can act on.
#pragma once
#include <string>
#include <vector>

#include "tarvik.h"
#include "tarvik_do_shared.h"

class TARVIK_RESPONSES;

class TARVIK_DO_SDM_CONFIGURE : public TARVIK {
public:
    TARVIK_DO_SDM_CONFIGURE(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain,
                            TARVIK_ENGINE_TYPE engine_type, TARVIK_API_TYPE api_type, PROGRESS_FUNC progress,
                            bool* cancel, i32 tck_frequency, std::korvel_ofstream* outfp);
    ~TARVIK_DO_SDM_CONFIGURE() override;

    bool do_func(std::string name, std::vector<TARVIK_PARAM*> params) override;
    bool execute() override;
    bool init() override;
    void terminate(bool ok) override;

private:
    // Identity and the die-revision workaround.
    bool cb_idcode_check(std::vector<TARVIK_PARAM*>& pl);
    bool cb_qbst_workaround(std::vector<TARVIK_PARAM*>& pl);
    bool cb_if_bootrom_do_qbst_check(std::vector<TARVIK_PARAM*>& pl);
    bool cb_if_bootrom_qbst_do_reset(std::vector<TARVIK_PARAM*>& pl);
    // The virgin-die reset exit, reached by name only.
    bool cb_sdm_reset_exit(std::vector<TARVIK_PARAM*>& pl);
    bool cb_loop_sdm2mm_write(std::vector<TARVIK_PARAM*>& pl);
    bool cb_loop_sdm2mm_read(std::vector<TARVIK_PARAM*>& pl);
    bool cb_if_e_sdm_reset_exit(std::vector<TARVIK_PARAM*>& pl);
    bool cb_if_r_sdm_reset_exit(std::vector<TARVIK_PARAM*>& pl);
    bool cb_if_r_ruf_exit(std::vector<TARVIK_PARAM*>& pl);
    // Configuration status polling.
    bool cb_status_check(std::vector<TARVIK_PARAM*>& pl);
    bool cb_status_do_read(std::vector<TARVIK_PARAM*>& pl);
    bool cb_status_do_success(std::vector<TARVIK_PARAM*>& pl);
    bool cb_status_do_fail(std::vector<TARVIK_PARAM*>& pl);
    bool cb_status_do_fail_busy(std::vector<TARVIK_PARAM*>& pl);
    bool cb_status_do_fail_idle(std::vector<TARVIK_PARAM*>& pl);
    bool cb_status_error_report(std::vector<TARVIK_PARAM*>& pl);

    // The parameter list of a memory-mapped access: the write form when d is 0xFFFFFFFF
    // [a, b (static as `flag`), dword c], else the read form [a, b, c (static as `flag`), dword d].
    std::vector<TARVIK_PARAM*> build_sdm2mm_ops(u32 a, u32 b, u32 c, u32 d, bool flag);
    // A packet list [static time-out, static commands, static responses] over new chains.
    std::vector<TARVIK_PARAM*> new_packet_list(u32 timeout_us);
    // Selects the SDM-to-memory-mapped access path of the device.
    bool sdm2mm_prelude();
    u32 sdm2mm_poll_limit();
    bool on_hardware();

    void write_debug_bitstream(const std::string& base_name, const u8* bv, u32 size);
    void dump_responses(u32 code, const TARVIK_RESPONSES* resps);
    void read_boot_status(u32 count, bool report);
    void run_embedded_trace(TARVIK_ELEMENT* element);
    void debug_text(const std::string& text);

    static const TARVIK_PROC<TARVIK_DO_SDM_CONFIGURE> procs[];
};

// What the error report posts for one status answer on the hardware back-end, in order: a message
// id, its one argument when it takes one, and the text that also goes to the debug stream (empty:
// none).
struct TARVIK_CONFIG_STATUS_MSG {
    TARVIK_MSG_ID id = ETARVIK_SDM_RESP_ERROR;
    std::vector<TARVIK_MSG_ARG> args;
    std::string debug_text;
};

// The messages for a status answer with `length` data words (state, soft-function status, error
// location, error information) from the device at `device_index`.
std::vector<TARVIK_CONFIG_STATUS_MSG> tarvik_config_status_messages(u32 length, u32 state, u32 soft_function,
                                                                    u32 error_location, u32 error_info,
                                                                    u32 device_index);
