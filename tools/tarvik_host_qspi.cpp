// The reference host's qspi command: the QSPI flash behind the SDM of the target device.
#include "tarvik_host_flash.h"

namespace reference_host {

namespace {

// Detection: the library identifies the flash on its own and hands back its ID.
int detect_qspi_flash(HOST_CHAIN& chain, u32 target) {
    std::unique_ptr<TARVIK> algo(
        TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SDM_QSPI, chain.elements(), target, chain.handle()));
    if (!algo) {
        print_failure("No QSPI engine in this build of the library\n");
        return 1;
    }
    TARVIK_PARAM* const id = TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "");
    algo->do_func("set_flash_detect_mode", {TARVIK_PARAM::alloc_bool(algo.get(), true, true, "")});
    const bool found = algo->init() && algo->do_func("get_flash_id", {id});
    const u32 flash_id = id->get_dword();
    algo->terminate(found);
    if (!found) {
        print_failure("No flash found on device %u\n", device_number(target));
        return 1;
    }
    const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    const GFPDB_FLASH* flash = mgr ? mgr->find_by_id(flash_id, 0xFFFFFFFF) : nullptr;
    std::printf("Flash found on device %u: %s, ID 0x%06X\n", device_number(target),
                flash ? flash->get_name().c_str() : "(not in the flash database)", static_cast<unsigned>(flash_id));
    return 0;
}

}  // namespace

int cmd_qspi(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    std::vector<std::string> own{"--flash", "--ops", "--image", "--examine-out"};
    own.insert(own.end(), back_end_options.begin(), back_end_options.end());
    const int parsed = parse_device_command(args, own, {"--detect", "--firmware"}, desc, values);
    if (parsed != 0) return parsed;
    BACK_END_CHOICE choice;
    const std::string choice_error = read_back_end_choice(values, choice);
    if (!choice_error.empty()) return usage_error(choice_error);
    const std::string flash_name = values["--flash"];
    if (flash_name.empty()) return usage_error("qspi needs --flash NAME (a flash of the database)");
    const GFPDB_FLASH* record = nullptr;
    const std::string flash_error = find_qspi_flash(flash_name, record);
    if (!flash_error.empty()) return usage_error(flash_error);
    const u64 flash_size = record->get_size_n_bytes();

    // The operations asked for, in the order a run takes them whatever the order given.
    u32 asked = 0;
    std::string unknown;
    if (!parse_operations(values["--ops"], asked, unknown))
        return usage_error("unknown QSPI operation '" + unknown + "'");
    const bool detect = values.count("--detect") != 0;
    if (detect == (asked != 0)) return usage_error("qspi needs --ops OP[,OP]... or --detect");
    if (detect && choice.writes()) return usage_error("--detect runs on the hardware back-end only");
    // A file given with --detect would be read and then left unused, as if the run had used it.
    if (detect && (values.count("--image") || values.count("--examine-out")))
        return usage_error("--detect reads which flash is fitted: it takes no --image or --examine-out");
    // An image larger than the flash is refused by its size, before it is read (a JAM program holds
    // more than the largest flash of the database), unless the settings cut a range out of it to
    // write, which the library checks against the image and the flash.
    const bool range_set =
        cfg_get_int_value("PGM_QSPI_START_ADDRESS", 0) != 0 || cfg_get_int_value("PGM_QSPI_BYTE_COUNT", 0) != 0;
    const auto image_size = [&](const std::string& path) -> SIZE_CHECK {
        if (range_set) return nullptr;
        return size_at_most("image", path, flash_size, "of flash " + record->get_name());
    };
    std::vector<u8> image;
    std::string examine_path;
    OUTPUT_FILE examine_out;
    const int files_opened = open_flash_files(values, asked, image, examine_path, examine_out, image_size);
    if (files_opened != 0) return files_opened;

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = target_fpga(chain, desc, "has no SDM with a QSPI interface");
    if (!fpga) return 2;
    if (values.count("--firmware")) fpga->config.set_configured();
    insert_qspi_flash(*fpga, *record);
    if (choice.tck != 0) chain.set_tck_frequency(choice.tck);
    if (detect) return detect_qspi_flash(chain, desc.target);
    if (check_flash_operations(chain, desc, asked, "SDM_QSPI", choice) != 0) return 2;
    OUTPUT_FILE program_out;
    if (open_program_output(choice, program_out) != 0) return 2;

    // The device's fast write takes whole 64-byte lines; an image that ends inside one would be
    // written a few words a command instead, several times slower and in a file several times larger.
    // An image larger than the flash runs only with a range the settings cut out of it, which the
    // padding would not reach.
    const PADDED_IMAGE sizes(image.size(), image.size() <= flash_size ? 64 : 1, asked);
    sizes.pad(image, "whole 64-byte lines of the device's fast write");
    // The image from flash address 0; without one, the whole flash is the range.
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const u32 range = image.empty() ? flash_size : static_cast<u32>(sizes.own_bytes);
    auto* info = new TARVIK_FLASH_INFO_QSPI(record->get_name(), flash_size, image.empty() ? nullptr : image.data(),
                                            image.empty() ? range : static_cast<u32>(sizes.padded_bytes), 0, 1);
    element->add_flash_info(info);

    const std::string subject = "flash " + record->get_name() + " (" + std::to_string(range) + " bytes)";
    const FLASH_RUN run = run_flash_operations(
        chain, desc, element, asked, "SDM_QSPI", subject,
        [&](u32 operation) {
            sizes.select(info, operation);
            if (operation == TARVIK_DB_F_OP_EXAMINE) release_flash_image(info, image);
        },
        choice, program_out);
    if (run != FLASH_RUN::OK) return run == FLASH_RUN::NOT_WRITTEN ? 2 : 1;
    // The examined flash is the descriptor's, as long as the flash: a range the settings cut out of a
    // larger image is not all there.
    if (asked & TARVIK_DB_F_OP_EXAMINE)
        return write_examined_flash(examine_out, examine_path, info->get_bv(), std::min<u64>(range, flash_size));
    return 0;
}

}  // namespace reference_host
