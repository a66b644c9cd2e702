// The reference host's sfl command: a serial configuration flash behind the flash-loader core of the
// target device.
#include "tarvik_host_flash.h"

namespace reference_host {

int cmd_sfl(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    std::vector<std::string> own{"--flash", "--ops", "--image", "--examine-out", "--flashes"};
    own.insert(own.end(), back_end_options.begin(), back_end_options.end());
    const int parsed = parse_device_command(args, own, {}, desc, values);
    if (parsed != 0) return parsed;
    BACK_END_CHOICE choice;
    const std::string choice_error = read_back_end_choice(values, choice);
    if (!choice_error.empty()) return usage_error(choice_error);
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
    // The loader cascades flashes of 256 Mb and more only, and splits the image evenly between them.
    constexpr u64 smallest_cascaded = 0x2000000;
    if (n_flashes > 1 && flash_size < smallest_cascaded)
        return usage_error("--flashes " + std::to_string(n_flashes) + " needs serial flashes of at least " +
                           std::to_string(smallest_cascaded) + " bytes (256 Mb), the smallest the flash loader " +
                           "cascades; " + flash_name + " has " + std::to_string(flash_size) + " bytes");

    u32 asked = 0;
    std::string unknown;
    if (!parse_operations(values["--ops"], asked, unknown))
        return usage_error("unknown serial flash operation '" + unknown + "'");
    if (asked == 0) return usage_error("sfl needs --ops OP[,OP]...");
    // The erases the record knows: the largest is the flash's sector, the smallest the grain an
    // erase of the image's range is made of.
    u32 largest_erase = 0x10000, smallest_erase = 0;
    for (GFPDB_STAGE_GROUP* g : *record->get_stage_groups(0))
        for (GFPDB_ACTION* a : *g->get_action_list())
            if (a->get_action_type() == GFPDB_ACT_TYPE_ERASE) {
                const u32 size = a->get_field_u32(34);
                largest_erase = std::max(largest_erase, size);
                if (size != 0 && (smallest_erase == 0 || size < smallest_erase)) smallest_erase = size;
            }
    // The engine erases whole erase blocks and writes whole pages: an image that ends inside one is
    // padded with erased bytes to the next, and verify and examine take the image's own bytes.
    const u64 grain = std::max<u64>(smallest_erase, 256);
    // An image that does not fit the flashes, or does not fill cascaded ones, is refused by its size,
    // before it is read.
    const u64 cascade_bytes = flash_size * n_flashes;
    const std::string flashes_text = n_flashes == 1 ? "of flash " + record->get_name()
                                                    : "of the " + std::to_string(n_flashes) + " flashes " +
                                                          record->get_name();
    const auto image_size = [&](const std::string& path) -> SIZE_CHECK {
        const SIZE_CHECK fits = size_at_most("image", path, cascade_bytes, flashes_text);
        return [&, fits, path](u64 size) {
            std::string refused = fits(size);
            if (refused.empty() && n_flashes > 1 && size != cascade_bytes)
                refused = "--flashes " + std::to_string(n_flashes) + " of " + flash_name + " needs an image of " +
                          std::to_string(cascade_bytes) + " bytes, filling every flash (" +
                          std::to_string(n_flashes) + " x " + std::to_string(flash_size) + " bytes); '" + path +
                          "' has " + std::to_string(size);
            if (refused.empty() && PADDED_IMAGE(size, grain, asked).padded_bytes > cascade_bytes)
                refused = "the image of " + std::to_string(size) + " bytes, padded to whole " +
                          std::to_string(grain) + "-byte erase blocks, does not fit the flash";
            return refused;
        };
    };
    std::vector<u8> image;
    std::string examine_path;
    OUTPUT_FILE examine_out;
    const int files_opened = open_flash_files(values, asked, image, examine_path, examine_out, image_size);
    if (files_opened != 0) return files_opened;
    const PADDED_IMAGE sizes(image.size(), grain, asked);

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = target_fpga(chain, desc, "has no virtual JTAG hub");
    if (!fpga) return 2;
    if (check_flash_operations(chain, desc, asked, "SFL_QSPI", choice) != 0) return 2;
    OUTPUT_FILE program_out;
    if (open_program_output(choice, program_out) != 0) return 2;
    // The loader on the device's hub with its flashes; they leave the device before the chain goes.
    SIM_VJTAG_HUB hub(*fpga);
    SIM_FLASH_LOADER loader;
    std::vector<std::unique_ptr<SIM_SERIAL_FLASH>> flashes;
    for (u32 i = 0; i < n_flashes; ++i) {
        flashes.push_back(std::make_unique<SIM_SERIAL_FLASH>(flash_size, largest_erase, record->get_id(true, nullptr),
                                                             record->get_int_attribute(5, nullptr)));
        loader.attach_flash(*flashes.back());
    }
    loader.plug_into(hub);

    sizes.pad(image, "whole " + std::to_string(grain) + "-byte erase blocks of " + record->get_name());
    // The image from flash address 0; without one, every flash is the range.
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const u64 range = image.empty() ? cascade_bytes : sizes.own_bytes;
    auto* info = new TARVIK_FLASH_INFO_QSPI(record->get_name(), flash_size, image.empty() ? nullptr : image.data(),
                                            static_cast<u32>(image.empty() ? range : sizes.padded_bytes), 0, n_flashes);
    element->add_flash_info(info);

    const std::string subject = "serial flash " + record->get_name() + " (" + std::to_string(range) + " bytes)";
    const auto before = [&](u32 operation) {
        sizes.select(info, operation);
        if (operation == TARVIK_DB_F_OP_EXAMINE) release_flash_image(info, image);
    };
    const FLASH_RUN run =
        run_flash_operations(chain, desc, element, asked, "SFL_QSPI", subject, before, choice, program_out);
    if (run == FLASH_RUN::NO_KEY) return 1;
    if (run == FLASH_RUN::NOT_WRITTEN) return 2;
    const int status = run == FLASH_RUN::OK ? 0 : 1;
    // The engine finds the loader by reading the hub while it runs, which a writer cannot.
    if (status != 0 && choice.writes())
        print_failure("The serial flash engine finds the flash loader on the device's virtual JTAG hub by reading the "
                      "hub as it runs; the %s writer reads nothing, so the library writes no program for it\n",
                      choice.name());
    for (const std::string& v : loader.violations()) print_failure("Flash loader violation: %s\n", v.c_str());
    if (status == 0 && (asked & TARVIK_DB_F_OP_EXAMINE)) {
        const int written = write_examined_flash(examine_out, examine_path, info->get_bv(), range);
        if (written != 0) return written;
    }
    element->set_flags(0);
    return status;
}

}  // namespace reference_host
