// The reference host's sfl command: a serial configuration flash behind the flash-loader core of the
// target device.
#include "tarvik_host_flash.h"

namespace reference_host {

int cmd_sfl(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed =
        parse_device_command(args, {"--flash", "--ops", "--image", "--examine-out", "--flashes"}, {}, desc, values);
    if (parsed != 0) return parsed;
    const std::string flash_name = values["--flash"];
    if (flash_name.empty()) return usage_error("sfl needs --flash NAME (a serial flash of the database)");
    const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    GFPDB_FLASH* record = mgr ? mgr->find_by_name(flash_name, true) : nullptr;
    if (!record || record->get_stage_groups(0)->empty())
        return usage_error("the flash database has no serial flash '" + flash_name + "'" +
                           known_flashes(DEV_FAMILY_QSPI_FLASH, true));
    const u64 flash_size = record->get_size_n_bytes();
    if (flash_size < 65536 || flash_size > 0x80000000u || (flash_size & (flash_size - 1)) != 0)
        return usage_error("flash '" + flash_name + "' has a size the simulated flash cannot take");
    u32 n_flashes = 1;
    if (values.count("--flashes")) {
        const std::string error = parse_number("--flashes", values["--flashes"], 1u, 3u, n_flashes);
        if (!error.empty()) return usage_error(error);
    }

    u32 asked = 0;
    std::string unknown;
    if (!parse_operations(values["--ops"], asked, unknown))
        return usage_error("unknown serial flash operation '" + unknown + "'");
    if (asked == 0) return usage_error("sfl needs --ops OP[,OP]...");
    std::vector<u8> image;
    std::string examine_path;
    OUTPUT_FILE examine_out;
    const int files_opened = open_flash_files(values, asked, image, examine_path, examine_out);
    if (files_opened != 0) return files_opened;

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = target_fpga(chain, desc, "has no virtual JTAG hub");
    if (!fpga) return 2;
    // The loader on the device's hub with its flashes; they leave the device before the chain goes.
    SIM_VJTAG_HUB hub(*fpga);
    SIM_FLASH_LOADER loader;
    std::vector<std::unique_ptr<SIM_SERIAL_FLASH>> flashes;
    const u32 sector = [&] {
        // The largest erase the record knows is the flash's sector.
        u32 largest = 0x10000;
        for (GFPDB_STAGE_GROUP* g : *record->get_stage_groups(0))
            for (GFPDB_ACTION* a : *g->get_action_list())
                if (a->get_action_type() == GFPDB_ACT_TYPE_ERASE) largest = std::max(largest, a->get_field_u32(34));
        return largest;
    }();
    for (u32 i = 0; i < n_flashes; ++i) {
        flashes.push_back(std::make_unique<SIM_SERIAL_FLASH>(flash_size, sector, record->get_id(true, nullptr),
                                                             record->get_int_attribute(5, nullptr)));
        loader.attach_flash(*flashes.back());
    }
    loader.plug_into(hub);

    // The image from flash address 0; without one, every flash is the range.
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const u64 range = image.empty() ? u64{flash_size} * n_flashes : image.size();
    auto* info = new TARVIK_FLASH_INFO_QSPI(record->get_name(), flash_size, image.empty() ? nullptr : image.data(),
                                            static_cast<u32>(range), 0, n_flashes);
    element->add_flash_info(info);

    const std::string subject = "serial flash " + record->get_name() + " (" + std::to_string(range) + " bytes)";
    const FLASH_RUN run = run_flash_operations(chain, desc, element, asked, "SFL_QSPI", subject,
                                               [&] { release_flash_image(info, image); });
    if (run == FLASH_RUN::NO_KEY) return 1;
    const int status = run == FLASH_RUN::OK ? 0 : 1;
    for (const std::string& v : loader.violations()) print_failure("Flash loader violation: %s\n", v.c_str());
    if (status == 0 && (asked & TARVIK_DB_F_OP_EXAMINE)) {
        const int written = write_examined_flash(examine_out, examine_path, info->get_bv(), range);
        if (written != 0) return written;
    }
    element->set_flags(0);
    return status;
}

}  // namespace reference_host
