// The serial-flash engine's loader transport and flash-database actions, on the hardware back-end
// over the simulated hub, loader and flashes.
#include <algorithm>
#include <cstring>

#include "cmx_messages.h"
#include "cmx_settings.h"
#include "sfl_rig.h"
#include "tarvik_test.h"

namespace {

using namespace sfl_rig;

// Registered during static initialization, so each tarvik_test::reset_all() also clears the flash
// records that flashcat_test::add_flash puts into the flash database; the table tests below call
// reset_all before adding their own records.
const bool reset_flashcat = tarvik_test::add_reset([] { flashcat_test::reset(); });

class SflQspi : public tarvik_test::TarvikTest {};

// Builds the posted-summary text of an E20064 flash error by string-literal concatenation, so the
// argument must be a literal; two of them placed side by side also form one literal, as in the
// stuck-busy case at the end.
#define FLASH_ERROR(text) "E20064:Error status: " text "/ETARVIK_FLASH_ERROR\n"

std::vector<u8> bytes(const u8* p, size_t n) { return std::vector<u8>(p, p + n); }

TEST_F(SflQspi, FramesPlaceOpcodeAddressAndRegisterBytesMostSignificantBitFirst) {
    // Filled with 0xEE so that the first byte the builder leaves untouched shows where each frame
    // ends.
    u8 frame[16];
    std::memset(frame, 0xEE, sizeof frame);
    const u8 data[2] = {0x81, 0x0F};
    // 0x03 reversed is 0xC0; address 0x123456 as 0x12 0x34 0x56 reversed; data unchanged.
    TARVIK_DO_SFL_QSPI::build_write_frame(frame, 0x03, 24, 0x123456, 0, 2, data);
    // One opcode byte, three address bytes and two data bytes make six; the seventh byte is still
    // 0xEE.
    EXPECT_EQ(bytes(frame, 7), (std::vector<u8>{0xC0, 0x48, 0x2C, 0x6A, 0x81, 0x0F, 0xEE}));
    // A 32-bit address gives four address bytes: 0x01000080 goes out as 0x80 0x00 0x00 0x01 (each
    // byte of 0x80, 0x00, 0x00, 0x01 reversed), after opcode 0x12 reversed to 0x48, with no data
    // bytes after them.
    TARVIK_DO_SFL_QSPI::build_write_frame(frame, 0x12, 32, 0x01000080, 0, 0, nullptr);
    EXPECT_EQ(bytes(frame, 5), (std::vector<u8>{0x48, 0x80, 0x00, 0x00, 0x01}));
    // A register frame sends its data as one number: data byte 1 is the most significant.
    const u8 number[2] = {0x34, 0x12};
    // The two bytes form the number 0x1234, which goes out high byte first: 0x12 reversed is 0x48
    // and 0x34 reversed is 0x2C, after opcode 0x01 reversed to 0x80.
    TARVIK_DO_SFL_QSPI::build_read_frame(frame, 0x01, 16, number);
    EXPECT_EQ(bytes(frame, 3), (std::vector<u8>{0x80, 0x48, 0x2C}));
    // Twenty address bits are not a whole number of bytes, so the builder refuses them.
    EXPECT_INTERNAL_ERROR(TARVIK_DO_SFL_QSPI::build_write_frame(frame, 0x03, 20, 0, 0, 0, nullptr),
                          "(n_address_bits % 8) == 0");
    // Eight data bits with no data pointer are refused rather than read from null.
    EXPECT_INTERNAL_ERROR(TARVIK_DO_SFL_QSPI::build_read_frame(frame, 0x03, 8, nullptr),
                          "!(n_data_bits > 0 && data == NULL)");
    // The third argument limits how many bytes are shown: with 8 both bytes appear, with 1 only
    // the first appears and "..." marks the rest.
    EXPECT_EQ(TARVIK_DO_SFL_QSPI::bytes_to_hex_text(data, 2, 8), "0x81 0x0F");
    EXPECT_EQ(TARVIK_DO_SFL_QSPI::bytes_to_hex_text(data, 2, 1), "0x81...");
}

TEST_F(SflQspi, RegisterWriteReachesTheFlashInOrder) {
    Rig rig;
    auto& e = rig.ready();
    ASSERT_TRUE(rig.init_ok);
    // From here the simulated flash logs each command as its opcode followed by the bytes it took,
    // in hex.
    rig.flash().record_commands(true);
    const u8 wren = 0;
    // A command with no register bytes; the pointer is only there to be non-null.
    ASSERT_TRUE(SEAM::send_write_reg_cmd(e, 0x06, 0, &wren));
    const u8 status[2] = {0x12, 0x34};
    ASSERT_TRUE(SEAM::send_write_reg_cmd(e, 0x01, 2, status));
    // The flash took the opcode, then 0x12 (its status), then 0x34.
    EXPECT_EQ(rig.flash().commands(), (std::vector<std::string>{"06", "01 12"}));
    // Only bits 2 to 7 are compared, so whatever the flash does with its lowest two status bits
    // does not affect the check.
    EXPECT_EQ(rig.flash().get_status() & 0xFC, 0x12 & 0xFC);
    EXPECT_TRUE(rig.violations().empty());
}

TEST_F(SflQspi, RegisterCommandsUseTheVirPairAndFrameLengthOfTheirByteCount) {
    Rig rig;
    auto& e = rig.ready();
    ASSERT_TRUE(rig.init_ok);
    // Each row gives the byte count, the two VIR values written for the command and the bit length
    // of the VDR scan that follows each of them.
    struct ROW {
        bool read;
        u32 n;
        u32 first, second, load_bits, run_bits;
    };
    // Up to four bytes the frame is 8 bits per byte plus the opcode byte (n = 3 gives 32); from
    // five bytes up the frame is always 2080 bits. Reads add one bit to the second scan, and
    // beyond four bytes reads and writes use different VIR pairs.
    const ROW rows[] = {
        {false, 0, 0x001, 0x010, 8, 8},       {false, 1, 0x100, 0x200, 16, 16},
        {false, 2, 0x00B, 0x01B, 24, 24},     {false, 3, 0x400, 0x800, 32, 32},
        {false, 4, 0x002, 0x020, 40, 40},     {false, 5, 0x004, 0x040, 2080, 2080},
        {false, 6, 0x004, 0x040, 2080, 2080}, {false, 256, 0x004, 0x040, 2080, 2080},
        {true, 1, 0x100, 0x200, 16, 17},      {true, 4, 0x002, 0x020, 40, 41},
        {true, 5, 0x008, 0x080, 2080, 2081},  {true, 6, 0x008, 0x080, 2080, 2081},
        {true, 256, 0x008, 0x080, 2080, 2081},
    };
    // Large enough for the longest row of 256 bytes.
    std::vector<u8> data(256, 0);
    for (const ROW& r : rows) {
        SCOPED_TRACE((r.read ? "read " : "write ") + std::to_string(r.n));
        // Emptied per row so that only this command's scans are compared.
        rig.loader.clear_events();
        // Status register reads and writes of any length: the flash takes what it needs.
        const bool ok = r.read ? SEAM::send_read_reg_cmd(e, 0x05, r.n, nullptr, nullptr, false)
                               : SEAM::send_write_reg_cmd(e, 0x04, r.n, data.data());
        ASSERT_TRUE(ok);
        std::vector<std::pair<u32, u32>> seen;
        // Only VDR events count; every row expects exactly two, one per VIR value.
        for (const auto& ev : rig.loader.events())
            if (ev.kind == SIM_LOADER_EVENT::VDR) seen.emplace_back(ev.value, ev.length);
        EXPECT_EQ(seen, (std::vector<std::pair<u32, u32>>{{r.first, r.load_bits}, {r.second, r.run_bits}}));
    }
    // The streamed message is evaluated only when the expectation fails, which is when the list is
    // non-empty, so front() is never called on an empty list.
    EXPECT_TRUE(rig.violations().empty()) << rig.violations().front();
}

TEST_F(SflQspi, HubEnumerationFindsTheLoaderOrSaysWhyNot) {
    // Each row places the loader among `others` other hub nodes behind `devices_before` chain
    // devices, with its node id, and says whether enumeration should find it, at which address and
    // with which VIR address length.
    struct ROW {
        const char* name;
        u32 others, devices_before, node_id;
        bool plug_loader, detect;
        u32 vir_value_length;
        bool found;
        u32 address_length, node_address;
        const char* message;
    };
    // The loader's address is one past the other nodes, and the address length grows with the node
    // count (1, 2, 3 for one, three and four nodes); the device index in each message is
    // devices_before plus one, and detect mode suppresses the message.
    const ROW rows[] = {
        {"alone", 0, 0, 4, true, false, 12, true, 1, 1, ""},
        {"third of 3", 2, 0, 4, true, false, 12, true, 2, 3, ""},
        {"fourth of 4", 3, 0, 4, true, false, 12, true, 3, 4, ""},
        {"no nodes", 0, 0, 4, false, false, 12, false, 0, 0, FLASH_ERROR("Flash Loader IP not loaded on device index 1")},
        {"no nodes, detecting", 0, 0, 4, false, true, 12, false, 0, 0, ""},
        {"absent among others", 2, 0, 4, false, false, 12, false, 0, 0,
         FLASH_ERROR("Flash Loader IP not loaded on device index 1")},
        {"wrong id", 0, 0, 5, true, false, 12, false, 0, 0, FLASH_ERROR("Flash Loader IP not loaded on device index 1")},
        {"second device", 0, 1, 4, true, false, 12, true, 1, 1, ""},
        {"second device, absent", 0, 1, 4, false, false, 12, false, 0, 0,
         FLASH_ERROR("Flash Loader IP not loaded on device index 2")},
        // A hub whose VIR frames are longer than any loader's is not driven.
        {"hub value length beyond a frame", 0, 0, 4, true, false, 200, false, 0, 0,
         FLASH_ERROR("Flash Loader IP not loaded on device index 1")},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from cleared messages and settings so that posted_summary() holds only
        // this row's output.
        tarvik_test::reset_all();
        OPTIONS o;
        o.other_nodes = r.others;
        o.devices_before = r.devices_before;
        o.plug_loader = r.plug_loader;
        o.vir_value_length = r.vir_value_length;
        Rig rig(o);
        rig.loader.set_node_id(r.node_id);
        auto& e = rig.make();
        // The action is opened directly rather than through init, so node discovery runs on its
        // own; each row closes it with end(false).
        ASSERT_TRUE(rig.engine->get_api()->start("SFL_QSPI", 1));
        if (r.detect) {
            TARVIK_PARAM* on = TARVIK_PARAM::alloc_bool(&e, true, true, "");
            EXPECT_TRUE(e.do_func("set_flash_detect_mode", {on}));
        }
        // A found node also exposes version 3 of the loader IP, as the checks below require.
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
    // grant_after counts how many requests after the first are denied; count_field, when not -1,
    // replaces the flash count the loader reports.
    struct ROW {
        const char* name;
        u32 grant_after;
        int count_field;  // -1: the number of flashes
        bool granted_before, detect;
        bool granted;
        u32 detected;
        const char* message;
    };
    // A reported count of 3 is taken as is, while 0 and 9 give a detected count of 1; a denied
    // interface still leaves the count from the reply, and detect mode again suppresses the error
    // text.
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
        if (r.detect) { EXPECT_TRUE(e.do_func("set_flash_detect_mode", {TARVIK_PARAM::alloc_bool(&e, true, true, "")})); }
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
        // With this element flag set, terminate is expected to pulse nCONFIG once; without it,
        // never.
        if (pulse) rig.chain.element(0).set_flags(0x2000000);
        auto& e = rig.ready();
        ASSERT_TRUE(rig.init_ok);
        EXPECT_TRUE(rig.loader.is_granted());
        // After a successful init the loader has been granted and set to 24 address bits.
        EXPECT_EQ(rig.loader.get_address_bits(), 24u);
        e.terminate(true);
        EXPECT_FALSE(rig.loader.is_granted());
        // One release per terminate, whether or not the pulse was asked for.
        EXPECT_EQ(rig.loader.get_release_count(), 1u);
        EXPECT_EQ(rig.fpga->config.get_nconfig_pulses(), pulse ? 1u : 0u);
        EXPECT_TRUE(rig.violations().empty());
    }
    // Detecting: the interface is left as it is and nothing is pulsed.
    {
        Rig rig;
        rig.chain.element(0).set_flags(0x2000000);
        auto& e = rig.make();
        // In detect mode init succeeds, but terminate neither releases the loader nor pulses, and
        // no engine stays alive in the simulator.
        EXPECT_TRUE(e.do_func("set_flash_detect_mode", {TARVIK_PARAM::alloc_bool(&e, true, true, "")}));
        ASSERT_TRUE(e.init());
        e.terminate(true);
        EXPECT_EQ(rig.loader.get_release_count(), 0u);
        EXPECT_EQ(rig.fpga->config.get_nconfig_pulses(), 0u);
        EXPECT_EQ(rig.chain.sim.get_live_engine_count(), 0u);
    }
    // Not granted: execute fails at once, terminate neither releases nor pulses, and ends the action.
    Rig rig;
    rig.chain.element(0).set_flags(0x2000000);
    // A grant that never arrives within the requests init makes, like NEVER above.
    rig.loader.set_grant_after(100);
    auto& e = rig.ready();
    EXPECT_FALSE(rig.init_ok);
    // After a failed init, execute returns false before doing any flash work.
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
    // read_flash_id takes a flash index and returns that flash's JEDEC ID in the second parameter.
    TARVIK_PARAM* index = TARVIK_PARAM::alloc_dword(&t, 0, true, "");
    TARVIK_PARAM* id = TARVIK_PARAM::alloc_dword(&t, 0, true, "");
    EXPECT_TRUE(t.do_func("read_flash_id", {index, id}));
    EXPECT_EQ(id->get_dword(), 0x19425Au);
    // Selects the second flash of the two the rig was built with.
    index->set_dword(1, 0);
    EXPECT_TRUE(t.do_func("read_flash_id", {index, id}));
    EXPECT_EQ(id->get_dword(), 0x18405Au);
    // The procedure insists on exactly two parameters.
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
    // The name is matched without regard to case; an unknown name falls back to a lookup by ID
    // (0x20415A finds SFL_64MB_B), and with neither matching the lookup fails and posts the error.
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
        // Set before ready() so that the lookup sees the descriptor's name.
        l.desc->set_name(r.descriptor_name);
        auto& x = l.ready();
        ASSERT_TRUE(l.init_ok);
        EXPECT_EQ(SEAM::lookup_flash(x), r.found != nullptr);
        if (r.found) { EXPECT_EQ(SEAM::flash(x)->get_name(), r.found); }
        EXPECT_EQ(tarvik_test::posted_summary(), r.message);
    }
}

}  // namespace

namespace {

using namespace sfl_rig;

class SflQspiDatabase : public tarvik_test::TarvikTest {};

TEST_F(SflQspiDatabase, SizeAndIdRulesInTheirOrder) {
    constexpr u32 MB16 = 0x1000000, MB32 = 0x2000000;
    // Each row sets the flash record's size and ID, the loader version and detected count, the
    // cascaded count and the image size and start, and says whether the check passes and what it
    // posts.
    struct ROW {
        const char* name;
        u64 flash_size;
        u32 version, detected, cascaded;
        u64 data;
        u32 start;
        bool id_check;
        u32 record_id, record_mask;
        bool ok;
        const char* message;
    };
    // Sizes in messages are megabits: 16 MiB is 128Mb, and the 4 GiB and 6 GiB records show as
    // 32768Mb and 49152Mb. A version-2 loader stops at 128Mb, two detected flashes need 256Mb or
    // more, an image ending past the flash space fails, and a smaller image passes with a warning.
    const ROW rows[] = {
        {"more cascaded than detected", MB16, 3, 1, 2, 2ull * MB16, 0, false, 0, 0, false,
         FLASH_ERROR("Device at index 1 does not support multiple flash devices. Make sure your programming file is "
                     "generated for a single flash device")},
        {"128Mb on any version", MB16, 2, 1, 1, MB16, 0, false, 0, 0, true, ""},
        {"above 128Mb on version 2", MB16 + 1, 2, 1, 1, MB16 + 1, 0, false, 0, 0, false,
         FLASH_ERROR("Can't perform operation on flash larger than 128Mb with current SFL IP version for device "
                     "index 1")},
        {"above 128Mb on version 3", MB16 + 1, 3, 1, 1, MB16 + 1, 0, false, 0, 0, true, ""},
        {"256Mb, two detected, one used", MB32, 3, 2, 1, MB32, 0, false, 0, 0, true, ""},
        {"128Mb, two detected", MB16, 3, 2, 1, MB16, 0, false, 0, 0, false,
         FLASH_ERROR("Device at index 1 only supports 256 Mb and larger serial flash devices.")},
        {"cascaded of unequal data", MB32, 3, 2, 2, 3ull * MB16, 0, false, 0, 0, false,
         FLASH_ERROR("Device at index 1 only supports 256 Mb and larger serial flash devices. All cascaded flash must "
                     "be equal size.")},
        {"image larger than the flash", MB16, 3, 1, 1, MB16 + 0x100, 0, false, 0, 0, false,
         "E19119:Flash image file (128Mb) is too large for the flash SFL_T (128Mb)/ETARVIK_IMAGE_SIZE_MISMATCH\n"},
        {"image past two flashes from its start", MB32, 3, 2, 2, 2ull * MB32, 0x100, false, 0, 0, false,
         "E19119:Flash image file (512Mb) is too large for the flash SFL_T (256Mb) * 2/ETARVIK_IMAGE_SIZE_MISMATCH\n"},
        {"image past the end from its start", MB16, 3, 1, 1, MB16 / 2, MB16 * 3 / 4, false, 0, 0, false,
         "E19119:Flash image file (64Mb) is too large for the flash SFL_T (128Mb)/ETARVIK_IMAGE_SIZE_MISMATCH\n"},
        {"image smaller than the flash", MB16, 3, 1, 1, MB16 / 2, 0, false, 0, 0, true,
         "W18987:Warning status: Flash image file size (64Mb) is mismatched with flash size (128Mb)/"
         "WTARVIK_DEVICE_WARNING\n"},
        {"ID checked and equal", MB16, 3, 1, 1, MB16, 0, true, 0x18405A, 0xFFFFFF, true, ""},
        {"ID checked and different", MB16, 3, 1, 1, MB16, 0, true, 0x18415A, 0xFFFFFF, false,
         "E19099:Can't recognize flash's device ID code 0x18405a for device index 1/"
         "ETARVIK_DEVICE_SIID_ERROR\n"},
        {"ID different outside the mask", MB16, 3, 1, 1, MB16, 0, true, 0xAA405A, 0x00FFFF, true, ""},
        {"ID not checked", MB16, 3, 1, 1, MB16, 0, false, 0x18415A, 0xFFFFFF, true, ""},
        // Records past 32 bits keep their size; the loader's 32-bit words cannot reach it.
        {"4 GiB record", 1ull << 32, 3, 1, 1, MB16, 0, false, 0, 0, false,
         FLASH_ERROR("Flash SFL_T (32768Mb) at device index 1 is larger than the flash loader can address")},
        {"6 GiB record", 6ull << 30, 3, 1, 1, MB16, 0, false, 0, 0, false,
         FLASH_ERROR("Flash SFL_T (49152Mb) at device index 1 is larger than the flash loader can address")},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.name);
        tarvik_test::reset_all();
        // A mask of 0 in a row means the full 24-bit ID mask.
        flashcat_test::add_flash(10, "SFL_T", r.flash_size, r.record_id, r.record_mask ? r.record_mask : 0xFFFFFF);
        // The ID is compared only when this setting is on; the "ID not checked" row passes with a
        // different record ID.
        if (r.id_check) cfg_test::set("PGM_SFL_QSPI_ID_CHECKING", "1");
        // The image runs from flash address 0; the part to program starts at `start`.
        if (r.start) {
            cfg_test::set("PGM_QSPI_START_ADDRESS", std::to_string(r.start));
            cfg_test::set("PGM_QSPI_BYTE_COUNT", std::to_string(r.data));
        }
        OPTIONS o;
        o.ids = {0x18405A, 0x18405A};
        Rig rig(o);
        rig.desc->set_name("SFL_T");
        // The descriptor's byte count covers the skipped part as well, so the image ends at start
        // + data; with start 12 MiB and 8 MiB of data it ends at 20 MiB, past a 16 MiB flash.
        rig.desc->set_bv_n_bytes(r.start + r.data);
        rig.desc->set_cascaded_count(r.cascaded);
        auto& e = rig.ready();
        ASSERT_TRUE(rig.init_ok);
        // Replaces the loader version and detected flash count that init found with the row's
        // values.
        SEAM::set_loader(e, r.version, r.detected);
        ASSERT_TRUE(SEAM::lookup_flash(e));
        // Drops the messages from init so that only the check's own output is compared.
        msg_test::clear_posted();
        EXPECT_EQ(SEAM::check_flash_id(e), r.ok);
        EXPECT_EQ(tarvik_test::posted_summary(), r.message);
    }
}

TEST_F(SflQspiDatabase, RepeatingPartLiesBetweenStartAndEnd) {
    GFPDB_FLASH* f = flashcat_test::add_flash(10, "SFL_LISTS", 1u << 20, 0x10105A, 0xFFFFFF);
    // Each call appends a register-write action with the given name and opcode 0x06 to one stage
    // and returns it.
    auto reg = [&](u32 stage, const char* name) {
        return flashcat_test::add_action(f, stage, GFPDB_ACT_TYPE_WRITE_REG, {{0, name}, {1, "0x06"}});
    };
    // Stage 0: A start B C end D; stage 1: A start B; stage 2: A B; stage 3: start end.
    GFPDB_ACTION* b0 = nullptr;
    GFPDB_ACTION* c0 = nullptr;
    reg(0, "A");
    flashcat_test::add_marker(f, 0, "start");
    b0 = reg(0, "B");
    c0 = reg(0, "C");
    flashcat_test::add_marker(f, 0, "end");
    reg(0, "D");
    reg(1, "A");
    flashcat_test::add_marker(f, 1, "start");
    GFPDB_ACTION* b1 = reg(1, "B");
    reg(2, "A");
    reg(2, "B");
    flashcat_test::add_marker(f, 3, "start");
    flashcat_test::add_marker(f, 3, "end");
    Rig rig;
    auto& e = rig.make();
    auto list = [&](u32 stage) { return f->stage_group(stage)->get_action_list(); };
    // `out` starts non-empty to show that the call replaces its contents rather than appending.
    std::vector<GFPDB_ACTION*> out{b0};
    EXPECT_TRUE(SEAM::get_looping_act_list(e, list(0), &out));
    EXPECT_EQ(out, (std::vector<GFPDB_ACTION*>{b0, c0}));
    // A start marker without an end runs to the end of the list.
    EXPECT_TRUE(SEAM::get_looping_act_list(e, list(1), &out));
    EXPECT_EQ(out, (std::vector<GFPDB_ACTION*>{b1}));
    // Without markers, or with nothing between them, the call returns false; in the stage without
    // markers `out` is left empty.
    EXPECT_FALSE(SEAM::get_looping_act_list(e, list(2), &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(SEAM::get_looping_act_list(e, list(3), &out));
    EXPECT_INTERNAL_ERROR(SEAM::get_looping_act_list(e, nullptr, &out), "act_list");
}

TEST_F(SflQspiDatabase, ReadRegisterPollsABusyFlashAndReportsWhatItRead) {
    struct ROW {
        // Each row sets the action's attempt count, expected bytes, mask and length, and says
        // whether the flash is made busy first.
        const char* name;
        const char* attempts;
        const char* expected;
        const char* mask;
        const char* length;
        bool busy;
        bool ok;
        const char* message;
    };
    // Five attempts give up while the flash is busy and 5000 outlast it; a missing mask compares
    // every bit, a missing expected value takes one read and passes, and size mismatches fail
    // before any read; lengths of 0 and 257 both fail.
    const ROW rows[] = {
        {"outlasts the busy time", "5000", "0x00", "0x01", "1", true, true,
         "I20531:Read Status returned 0x00/ITARVIK_FLASH_INFO\n"},
        {"gives up while busy", "5", "0x00", "0x01", "1", true, false,
         FLASH_ERROR("Read Status returned 0x01 is mismatch with the expected data (0x00)")},
        {"no mask compares every bit", "5", "0x00", "", "1", true, false,
         FLASH_ERROR("Read Status returned 0x01 is mismatch with the expected data (0x00)")},
        {"nothing expected", "1", "", "", "1", true, true, "I20531:Read Status returned 0x01/ITARVIK_FLASH_INFO\n"},
        {"no attempt", "0", "0x00", "0x01", "1", true, true, "I20531:Read Status returned 0x00/ITARVIK_FLASH_INFO\n"},
        {"expected of another size", "5", "0x00 0x00", "0x01", "1", false, false,
         FLASH_ERROR("Expected data size (2 bytes) is mismatch with the data length (1 bytes) in Read Status action")},
        {"mask of another size", "5", "0x00", "0x01 0x01", "1", false, false,
         FLASH_ERROR(
             "Expected data mask size (2 bytes) is mismatch with the data length (1 bytes) in Read Status action")},
        {"no length", "5", "", "", "0", false, false, FLASH_ERROR("Read Status failed")},
        {"too long", "5", "", "", "257", false, false, FLASH_ERROR("Read Status failed")},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.name);
        tarvik_test::reset_all();
        GFPDB_FLASH* f = flashcat_test::add_flash(10, "SFL_POLL", 1u << 20, 0x10105A, 0xFFFFFF);
        // Parameters 5 to 10 carry the action's name, opcode, length, expected bytes, mask and
        // attempt count; parameter 11 is 10 in every row.
        GFPDB_ACTION* action = flashcat_test::add_action(
            f, 0, GFPDB_ACT_TYPE_READ_REG,
            {{5, "Read Status"}, {6, "0x05"}, {7, r.length}, {8, r.expected}, {9, r.mask}, {10, r.attempts},
             {11, "10"}});
        Rig rig;
        rig.flash().set_busy_times(300, 2000, 2000, 2000);
        auto& e = rig.ready();
        ASSERT_TRUE(rig.init_ok);
        if (r.busy) {
            const u8 none = 0, address[3] = {0, 0, 0};
            // Write enable followed by a 0x20 command with a three-byte address leaves the flash
            // busy, as the assertion below checks.
            ASSERT_TRUE(SEAM::send_write_reg_cmd(e, 0x06, 0, &none));
            ASSERT_TRUE(SEAM::send_write_reg_cmd(e, 0x20, 3, address));
            ASSERT_TRUE(rig.flash().is_busy());
        }
        // An earlier read leaves its bytes behind; a run without attempts must not show them.
        ASSERT_TRUE(SEAM::send_read_reg_cmd(e, 0x9F, 3, nullptr, nullptr, false));
        msg_test::clear_posted();
        EXPECT_EQ(SEAM::do_read_reg_action(e, action, true), r.ok);
        EXPECT_EQ(tarvik_test::posted_summary(), r.message);
        EXPECT_TRUE(rig.violations().empty());
    }
}

TEST_F(SflQspiDatabase, InitializationAndTerminationRunOnEveryCascadedFlash) {
    OPTIONS o;
    o.record = "SFL_64MB_B";
    o.n_flashes = 2;
    {
        Rig rig(o);
        rig.desc->set_bv_n_bytes(2ull * (64u << 20));
        // Every cascaded flash logs its commands, so each can be checked on its own.
        for (auto& f : rig.flashes) f->record_commands(true);
        auto& e = rig.ready();
        ASSERT_TRUE(rig.init_ok);
        EXPECT_TRUE(e.execute());
        for (u32 i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            // Status polls repeat while the status write keeps the flash busy.
            std::vector<std::string> commands = rig.flash(i).commands();
            // Collapses runs of repeated status polls to one, leaving the order of distinct
            // commands.
            commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
            // Initialization writes status 0x00 after write enable and reads it back; termination
            // does the same with 0x1C.
            EXPECT_EQ(commands, (std::vector<std::string>{"50", "06", "01 00", "05", "06", "01 1C", "05"}));
            EXPECT_EQ(rig.flash(i).get_status(), 0x1C);
        }
        EXPECT_EQ(tarvik_test::posted_summary(),
                  "I20555:Initializing flash 1 at device index 1/ITARVIK_PERFORMING_FLASH_INIT\n"
                  "I20531:Read Status returned 0x00/ITARVIK_FLASH_INFO\n"
                  "I20555:Initializing flash 2 at device index 1/ITARVIK_PERFORMING_FLASH_INIT\n"
                  "I20531:Read Status returned 0x00/ITARVIK_FLASH_INFO\n"
                  "I20556:Terminating flash 1 at device index 1/ITARVIK_PERFORMING_FLASH_TERMINATION\n"
                  "I20531:Read Status returned 0x1C/ITARVIK_FLASH_INFO\n"
                  "I20556:Terminating flash 2 at device index 1/ITARVIK_PERFORMING_FLASH_TERMINATION\n"
                  "I20531:Read Status returned 0x1C/ITARVIK_FLASH_INFO\n");
        EXPECT_TRUE(rig.violations().empty());
    }
    // The second flash stays busy after its unprotect: its initialization fails, termination still runs.
    tarvik_test::reset_all();
    Rig rig(o);
    rig.desc->set_bv_n_bytes(2ull * (64u << 20));
    // The second flash never leaves busy after its status write, so its poll keeps reading 0x01.
    rig.flash(1).faults.inject(SIM_SFLASH_FAULT_STUCK_BUSY);
    auto& e = rig.ready();
    ASSERT_TRUE(rig.init_ok);
    EXPECT_FALSE(e.execute());
    const std::string posted = tarvik_test::posted_summary();
    // The mismatch is followed directly by the initialization failure for flash 2.
    EXPECT_NE(posted.find(FLASH_ERROR("Read Status returned 0x01 is mismatch with the expected data (0x00)")
                              FLASH_ERROR("Failed to initialize flash 2 at device index 1")),
              std::string::npos)
        << posted;
    // Termination still runs on both flashes: flash 1 terminates and ends with status 0x1C, while
    // flash 2 fails.
    EXPECT_NE(posted.find("I20556:Terminating flash 1 at device index 1/"), std::string::npos) << posted;
    EXPECT_NE(posted.find(FLASH_ERROR("Failed to terminate flash 2 at device index 1")), std::string::npos) << posted;
    EXPECT_EQ(rig.flash(0).get_status(), 0x1C);
}

}  // namespace
