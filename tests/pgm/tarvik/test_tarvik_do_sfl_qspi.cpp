// The serial-flash engine's loader transport and flash-database actions, on the hardware back-end
// over the simulated hub, loader and flashes.
#include <cstring>

#include "cmx_messages.h"
#include "cmx_settings.h"
#include "sfl_rig.h"
#include "tarvik_test.h"

namespace {

using namespace sfl_rig;

const bool reset_flashcat = tarvik_test::add_reset([] { flashcat_test::reset(); });

class SflQspi : public tarvik_test::TarvikTest {};

#define FLASH_ERROR(text) "E20064:Error status: " text "/ETARVIK_FLASH_ERROR\n"

std::vector<u8> bytes(const u8* p, size_t n) { return std::vector<u8>(p, p + n); }

TEST_F(SflQspi, FramesPlaceOpcodeAddressAndRegisterBytesMostSignificantBitFirst) {
    u8 frame[16];
    std::memset(frame, 0xEE, sizeof frame);
    const u8 data[2] = {0x81, 0x0F};
    // 0x03 reversed is 0xC0; address 0x123456 as 0x12 0x34 0x56 reversed; data unchanged.
    TARVIK_DO_SFL_QSPI::build_write_frame(frame, 0x03, 24, 0x123456, 0, 2, data);
    EXPECT_EQ(bytes(frame, 7), (std::vector<u8>{0xC0, 0x48, 0x2C, 0x6A, 0x81, 0x0F, 0xEE}));
    TARVIK_DO_SFL_QSPI::build_write_frame(frame, 0x12, 32, 0x01000080, 0, 0, nullptr);
    EXPECT_EQ(bytes(frame, 5), (std::vector<u8>{0x48, 0x80, 0x00, 0x00, 0x01}));
    // A register frame sends its data as one number: data byte 1 is the most significant.
    const u8 number[2] = {0x34, 0x12};
    TARVIK_DO_SFL_QSPI::build_read_frame(frame, 0x01, 16, number);
    EXPECT_EQ(bytes(frame, 3), (std::vector<u8>{0x80, 0x48, 0x2C}));
    EXPECT_INTERNAL_ERROR(TARVIK_DO_SFL_QSPI::build_write_frame(frame, 0x03, 20, 0, 0, 0, nullptr),
                          "(n_address_bits % 8) == 0");
    EXPECT_INTERNAL_ERROR(TARVIK_DO_SFL_QSPI::build_read_frame(frame, 0x03, 8, nullptr),
                          "!(n_data_bits > 0 && data == NULL)");
    EXPECT_EQ(TARVIK_DO_SFL_QSPI::bytes_to_hex_text(data, 2, 8), "0x81 0x0F");
    EXPECT_EQ(TARVIK_DO_SFL_QSPI::bytes_to_hex_text(data, 2, 1), "0x81...");
}

TEST_F(SflQspi, RegisterWriteReachesTheFlashInOrder) {
    Rig rig;
    auto& e = rig.ready();
    ASSERT_TRUE(rig.init_ok);
    rig.flash().record_commands(true);
    const u8 wren = 0;
    ASSERT_TRUE(SEAM::send_write_reg_cmd(e, 0x06, 0, &wren));
    const u8 status[2] = {0x12, 0x34};
    ASSERT_TRUE(SEAM::send_write_reg_cmd(e, 0x01, 2, status));
    // The flash took the opcode, then 0x12 (its status), then 0x34.
    EXPECT_EQ(rig.flash().commands(), (std::vector<std::string>{"06", "01 12"}));
    EXPECT_EQ(rig.flash().get_status() & 0xFC, 0x12 & 0xFC);
    EXPECT_TRUE(rig.violations().empty());
}

TEST_F(SflQspi, RegisterCommandsUseTheVirPairAndFrameLengthOfTheirByteCount) {
    Rig rig;
    auto& e = rig.ready();
    ASSERT_TRUE(rig.init_ok);
    struct ROW {
        bool read;
        u32 n;
        u32 first, second, load_bits, run_bits;
    };
    const ROW rows[] = {
        {false, 0, 0x001, 0x010, 8, 8},       {false, 1, 0x100, 0x200, 16, 16},
        {false, 2, 0x00B, 0x01B, 24, 24},     {false, 3, 0x400, 0x800, 32, 32},
        {false, 4, 0x002, 0x020, 40, 40},     {false, 5, 0x004, 0x040, 2080, 2080},
        {false, 6, 0x004, 0x040, 2080, 2080}, {false, 256, 0x004, 0x040, 2080, 2080},
        {true, 1, 0x100, 0x200, 16, 17},      {true, 4, 0x002, 0x020, 40, 41},
        {true, 5, 0x008, 0x080, 2080, 2081},  {true, 6, 0x008, 0x080, 2080, 2081},
        {true, 256, 0x008, 0x080, 2080, 2081},
    };
    std::vector<u8> data(256, 0);
    for (const ROW& r : rows) {
        SCOPED_TRACE((r.read ? "read " : "write ") + std::to_string(r.n));
        rig.loader.clear_events();
        // Status register reads and writes of any length: the flash takes what it needs.
        const bool ok = r.read ? SEAM::send_read_reg_cmd(e, 0x05, r.n, nullptr, nullptr, false)
                               : SEAM::send_write_reg_cmd(e, 0x04, r.n, data.data());
        ASSERT_TRUE(ok);
        std::vector<std::pair<u32, u32>> seen;
        for (const auto& ev : rig.loader.events())
            if (ev.kind == SIM_LOADER_EVENT::VDR) seen.emplace_back(ev.value, ev.length);
        EXPECT_EQ(seen, (std::vector<std::pair<u32, u32>>{{r.first, r.load_bits}, {r.second, r.run_bits}}));
    }
    EXPECT_TRUE(rig.violations().empty()) << rig.violations().front();
}

TEST_F(SflQspi, HubEnumerationFindsTheLoaderOrSaysWhyNot) {
    struct ROW {
        const char* name;
        u32 others, devices_before, node_id;
        bool plug_loader, detect;
        bool found;
        u32 address_length, node_address;
        const char* message;
    };
    const ROW rows[] = {
        {"alone", 0, 0, 4, true, false, true, 1, 1, ""},
        {"third of 3", 2, 0, 4, true, false, true, 2, 3, ""},
        {"fourth of 4", 3, 0, 4, true, false, true, 3, 4, ""},
        {"no nodes", 0, 0, 4, false, false, false, 0, 0, FLASH_ERROR("Flash Loader IP not loaded on device index 1")},
        {"no nodes, detecting", 0, 0, 4, false, true, false, 0, 0, ""},
        {"absent among others", 2, 0, 4, false, false, false, 0, 0,
         FLASH_ERROR("Flash Loader IP not loaded on device index 1")},
        {"wrong id", 0, 0, 5, true, false, false, 0, 0, FLASH_ERROR("Flash Loader IP not loaded on device index 1")},
        {"second device", 0, 1, 4, true, false, true, 1, 1, ""},
        {"second device, absent", 0, 1, 4, false, false, false, 0, 0,
         FLASH_ERROR("Flash Loader IP not loaded on device index 2")},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.name);
        tarvik_test::reset_all();
        OPTIONS o;
        o.other_nodes = r.others;
        o.devices_before = r.devices_before;
        o.plug_loader = r.plug_loader;
        Rig rig(o);
        rig.loader.set_node_id(r.node_id);
        auto& e = rig.make();
        ASSERT_TRUE(rig.engine->get_api()->start("SFL_QSPI", 1));
        if (r.detect) {
            TARVIK_PARAM* on = TARVIK_PARAM::alloc_bool(&e, true, true, "");
            EXPECT_TRUE(e.do_func("set_flash_detect_mode", {on}));
        }
        EXPECT_EQ(SEAM::find_sfl_node(e), r.found);
        if (r.found) {
            EXPECT_EQ(SEAM::vir_address_length(e), r.address_length);
            EXPECT_EQ(SEAM::node_address(e), r.node_address);
            EXPECT_EQ(SEAM::sfl_ip_version(e), 3u);
        }
        EXPECT_EQ(tarvik_test::posted_summary(), r.message);
        rig.engine->get_api()->end(false);
    }
}

TEST_F(SflQspi, GrantTakesTheFlashCountFromTheSecondRequest) {
    constexpr u32 NEVER = 100;
    struct ROW {
        const char* name;
        u32 grant_after;
        int count_field;  // -1: the number of flashes
        bool granted_before, detect;
        bool granted;
        u32 detected;
        const char* message;
    };
    const ROW rows[] = {
        {"second request", 0, -1, false, false, true, 1, ""},
        {"count 3", 0, 3, false, false, true, 3, ""},
        {"count 0", 0, 0, false, false, true, 1, ""},
        {"count 9", 0, 9, false, false, true, 1, ""},
        {"third request", 1, 3, false, false, true, 3, ""},
        {"denied", NEVER, 3, false, false, false, 3,
         FLASH_ERROR("Serial Flash Loader memory interface on device index 1 is not granted")},
        {"denied, detecting", NEVER, 3, false, true, false, 3, ""},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.name);
        tarvik_test::reset_all();
        Rig rig;
        rig.loader.set_grant_after(r.grant_after);
        if (r.count_field >= 0) rig.loader.set_count_field(u32(r.count_field));
        rig.loader.set_granted(r.granted_before);
        auto& e = rig.make();
        ASSERT_TRUE(e.get_api()->start("SFL_QSPI", 1));
        if (r.detect) EXPECT_TRUE(e.do_func("set_flash_detect_mode", {TARVIK_PARAM::alloc_bool(&e, true, true, "")}));
        ASSERT_TRUE(SEAM::find_sfl_node(e));
        EXPECT_EQ(SEAM::request_interface(e), r.granted);
        EXPECT_EQ(SEAM::flash_detected(e), r.detected);
        EXPECT_EQ(tarvik_test::posted_summary(), r.message);
        e.get_api()->end(false);
    }
}

TEST_F(SflQspi, InitAndTerminateOwnTheInterfaceAndPulseNconfigOnlyWhenAsked) {
    for (const bool pulse : {false, true}) {
        Rig rig;
        if (pulse) rig.chain.element(0).set_flags(0x2000000);
        auto& e = rig.ready();
        ASSERT_TRUE(rig.init_ok);
        EXPECT_TRUE(rig.loader.is_granted());
        EXPECT_EQ(rig.loader.get_address_bits(), 24u);
        e.terminate(true);
        EXPECT_FALSE(rig.loader.is_granted());
        EXPECT_EQ(rig.loader.get_release_count(), 1u);
        EXPECT_EQ(rig.fpga->config.get_nconfig_pulses(), pulse ? 1u : 0u);
        EXPECT_TRUE(rig.violations().empty());
    }
    // Not granted: execute fails at once, terminate neither releases nor pulses, and ends the action.
    Rig rig;
    rig.chain.element(0).set_flags(0x2000000);
    rig.loader.set_grant_after(100);
    auto& e = rig.ready();
    EXPECT_FALSE(rig.init_ok);
    EXPECT_FALSE(e.execute());
    e.terminate(false);
    EXPECT_EQ(rig.loader.get_release_count(), 0u);
    EXPECT_EQ(rig.fpga->config.get_nconfig_pulses(), 0u);
    EXPECT_EQ(rig.chain.sim.get_live_engine_count(), 0u);
}

TEST_F(SflQspi, JedecIdOfEachFlashAndLookupByNameOrId) {
    OPTIONS o;
    o.record = "SFL_32MB_C";
    o.ids = {0x19425A, 0x18405A};
    Rig two(o);
    auto& t = two.ready();
    ASSERT_TRUE(two.init_ok);
    TARVIK_PARAM* index = TARVIK_PARAM::alloc_dword(&t, 0, true, "");
    TARVIK_PARAM* id = TARVIK_PARAM::alloc_dword(&t, 0, true, "");
    EXPECT_TRUE(t.do_func("read_flash_id", {index, id}));
    EXPECT_EQ(id->get_dword(), 0x19425Au);
    index->set_dword(1, 0);
    EXPECT_TRUE(t.do_func("read_flash_id", {index, id}));
    EXPECT_EQ(id->get_dword(), 0x18405Au);
    EXPECT_INTERNAL_ERROR(t.do_func("read_flash_id", {index}), "pl.size() == 2");
    EXPECT_INTERNAL_ERROR(t.do_func("no_such_procedure", {}), "Unrecognize function name");
    EXPECT_TRUE(two.violations().empty());

    // By name, by ID when the name is unknown or empty, and neither.
    struct ROW {
        const char* descriptor_name;
        u32 flash_id;
        const char* found;
        const char* message;
    };
    const ROW rows[] = {
        {"SFL_64MB_B", 0x19425A, "SFL_64MB_B", ""},
        {"sfl_64mb_b", 0x19425A, "SFL_64MB_B", ""},
        {"NO_SUCH_FLASH", 0x20415A, "SFL_64MB_B", ""},
        {"NO_SUCH_FLASH", 0x123456, nullptr, FLASH_ERROR("Can't recognize flash's device name NO_SUCH_FLASH for device index 1")},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.descriptor_name);
        tarvik_test::reset_all();
        OPTIONS lo;
        lo.record = "SFL_32MB_C";
        lo.ids = {r.flash_id};
        Rig l(lo);
        l.desc->set_name(r.descriptor_name);
        auto& x = l.ready();
        ASSERT_TRUE(l.init_ok);
        EXPECT_EQ(SEAM::lookup_flash(x), r.found != nullptr);
        if (r.found) EXPECT_EQ(SEAM::flash(x)->get_name(), r.found);
        EXPECT_EQ(tarvik_test::posted_summary(), r.message);
    }
}

}  // namespace
