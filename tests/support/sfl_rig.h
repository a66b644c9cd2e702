// The serial-flash engine on the hardware back-end over a simulated chain: a standard FPGA whose
// virtual JTAG hub holds the flash-loader node with up to three serial flashes, the element with an
// image in its flash descriptor, and a seam to the engine's private steps.
#pragma once
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "prg_flashcat.h"
#include "run_key.h"
#include "sim_flash_loader.h"
#include "sim_serial_flash.h"
#include "tarvik_do_sfl_qspi.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_param.h"

// Reaches the engine's private steps.
struct TARVIK_SFL_QSPI_SEAM {
    using E = TARVIK_DO_SFL_QSPI;
    static bool find_sfl_node(E& e) { return e.find_sfl_node(); }
    static bool request_interface(E& e) { return e.request_interface(); }
    static bool select_flash(E& e, u32 i) { return e.select_flash(i); }
    static bool set_address_mode(E& e, bool four) { return e.set_address_mode(four); }
    static bool send_read_preamble(E& e) { return e.send_read_preamble(); }
    static bool send_write_reg_cmd(E& e, u32 op, u32 n, const u8* data) { return e.send_write_reg_cmd(op, n, data); }
    static bool send_read_reg_cmd(E& e, u32 op, u32 n, const u8* expected, const u8* mask, bool status) {
        return e.send_read_reg_cmd(op, n, expected, mask, status);
    }
    static bool lookup_flash(E& e) { return e.lookup_flash(); }
    static bool check_flash_id(E& e) { return e.check_flash_id(); }
    static bool init_flash(E& e) {
        std::vector<TARVIK_PARAM*> none;
        return e.init_flash(none);
    }
    static bool terminate_flash(E& e) {
        std::vector<TARVIK_PARAM*> none;
        return e.terminate_flash(none);
    }
    static bool get_looping_act_list(E& e, std::vector<GFPDB_ACTION*>* list, std::vector<GFPDB_ACTION*>* out) {
        return e.get_looping_act_list(list, out);
    }
    static bool do_read_reg_action(E& e, GFPDB_ACTION* a, bool report) { return e.do_read_reg_action(a, report); }
    static bool do_write_reg_action(E& e, GFPDB_ACTION* a) { return e.do_write_reg_action(a); }
    static std::vector<u8> captured(E& e, u32 n) {
        const TARVIK_BOOL_ARRAY ba = e.m_p_capture_resps->get_bool_array();
        return std::vector<u8>(ba.m_addr, ba.m_addr + n);
    }
    static u32 vir_address_length(E& e) { return e.m_vir_address_length; }
    static u32 node_address(E& e) { return e.m_node_address; }
    static u32 flash_detected(E& e) { return e.m_flash_detected; }
    static u32 sfl_ip_version(E& e) { return e.m_sfl_ip_version; }
    static void set_loader(E& e, u32 version, u32 detected) {
        e.m_sfl_ip_version = version;
        e.m_flash_detected = detected;
    }
    static const GFPDB_FLASH* flash(E& e) { return e.m_flash; }
    // What a JAM program's writer takes for the hub it cannot read (null: nothing again).
    using HUB_LAYOUT = E::HUB_LAYOUT;
    static void set_written_hub(const HUB_LAYOUT* layout) { E::s_written_hub = layout; }
};

namespace sfl_rig {

using SEAM = TARVIK_SFL_QSPI_SEAM;

constexpr u32 IDCODE = 0x0341B0DD;

struct OPTIONS {
    std::string record = "SFL_16MB_A";  // the database record of the flashes and the descriptor's name
    u32 n_flashes = 1;
    u32 other_nodes = 0;     // nodes on the hub before the loader
    u32 devices_before = 0;  // plain FPGAs before the target on the chain
    bool plug_loader = true;
    std::vector<u32> ids;  // the flashes' JEDEC IDs in place of the record's (one per flash)
    u32 dummy = 8;         // the flashes' fast-read dummy clocks
    u32 vir_value_length = 12;  // the hub's VIR value length
};

struct Rig {
    explicit Rig(const OPTIONS& o = OPTIONS()) {
        for (u32 i = 0; i < o.devices_before; ++i) chain.add_fpga(IDCODE, DEV_FAMILY_ORMELT);
        target = o.devices_before;
        fpga = &chain.add_fpga(IDCODE, DEV_FAMILY_ORMELT);
        vir_value_length = o.vir_value_length;
        hub = std::make_unique<SIM_VJTAG_HUB>(*fpga, o.vir_value_length);
        for (u32 i = 0; i < o.other_nodes; ++i) {
            others.push_back(std::make_unique<SIM_VJTAG_PLAIN_NODE>(0x110u << 8 | (i + 1) << 19 | 1u << 27));
            hub->add_node(*others.back());
        }
        GFPDB_FLASH* rec = GFPDB_HELPER::get_flash_manager(10, false)->find_by_name(o.record, false);
        const u32 size = rec ? u32(rec->get_size_n_bytes()) : 16u << 20;
        const u32 id = rec ? rec->get_id(true, nullptr) : 0;
        const u32 sector = o.record == "SFL_64MB_B" ? 0x40000 : 0x10000;
        const u32 n = o.ids.empty() ? o.n_flashes : u32(o.ids.size());
        for (u32 i = 0; i < n; ++i) {
            flashes.push_back(std::make_unique<SIM_SERIAL_FLASH>(size, sector, o.ids.empty() ? id : o.ids[i], o.dummy));
            loader.attach_flash(*flashes.back());
        }
        if (o.plug_loader) loader.plug_into(*hub);
        image.assign(0x10000, 0);
        std::mt19937 gen(5);
        for (auto& b : image) b = u8(gen());
        desc = new TARVIK_FLASH_INFO_QSPI(o.record, size, image.data(), u32(image.size()), 0, n);
        chain.element(target).add_flash_info(desc);
    }
    ~Rig() { engine.reset(); }

    TARVIK_DO_SFL_QSPI& make(TARVIK_API_TYPE api = TARVIK_API_TYPE_PGM, std::korvel_ofstream* out = nullptr) {
        engine = std::make_unique<TARVIK_DO_SFL_QSPI>(&chain.elements, target, chain.handle(),
                                                      TARVIK_ENGINE_TYPE_SFL_QSPI, api, nullptr, nullptr,
                                                      i32(chain.sim.get_jtag_clock()), out);
        return *engine;
    }
    // A made engine after a successful init.
    TARVIK_DO_SFL_QSPI& ready() {
        make();
        init_ok = engine->init();
        return *engine;
    }
    SIM_SERIAL_FLASH& flash(u32 i = 0) { return *flashes.at(i); }
    // The hub as the engine's search and request find it.
    SEAM::HUB_LAYOUT layout() const {
        SEAM::HUB_LAYOUT l;
        l.vir_value_length = vir_value_length;
        l.node_count = hub->node_count();
        l.node_address = u32(others.size()) + 1;
        l.ip_version = 3;
        l.flash_count = u32(flashes.size());
        return l;
    }
    std::vector<std::string> violations() const { return loader.violations(); }

    RUN_KEY_CHAIN chain;
    u32 target = 0;
    u32 vir_value_length = 0;
    SIM_FPGA* fpga = nullptr;
    std::unique_ptr<SIM_VJTAG_HUB> hub;
    std::vector<std::unique_ptr<SIM_VJTAG_PLAIN_NODE>> others;
    SIM_FLASH_LOADER loader;
    std::vector<std::unique_ptr<SIM_SERIAL_FLASH>> flashes;
    std::vector<u8> image;
    TARVIK_FLASH_INFO_QSPI* desc = nullptr;
    bool init_ok = false;
    std::unique_ptr<TARVIK_DO_SFL_QSPI> engine;
};

}  // namespace sfl_rig
