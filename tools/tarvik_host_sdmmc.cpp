// The reference host's sdmmc command: the SD card behind the SDM of the target device.
#include "tarvik_host_flash.h"

namespace reference_host {

int cmd_sdmmc(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    std::vector<std::string> own{"--ops", "--partitions", "--card-size", "--examine-out"};
    own.insert(own.end(), back_end_options.begin(), back_end_options.end());
    const int parsed = parse_device_command(args, own, {"--firmware"}, desc, values);
    if (parsed != 0) return parsed;
    BACK_END_CHOICE choice;
    std::string error = read_back_end_choice(values, choice);
    if (!error.empty()) return usage_error(error);
    u64 card_size = 0;
    const GFPDB_FLASH* record = nullptr;
    error = find_card(values, card_size, record);
    if (!error.empty()) return usage_error(error);

    u32 asked = 0;
    std::string unknown;
    if (!parse_operations(values["--ops"], asked, unknown))
        return usage_error("unknown SD/MMC operation '" + unknown + "'");
    if (asked == 0) return usage_error("sdmmc needs --ops OP[,OP]...");

    // Partitions as ADDRESS:FILE, each padded with 0xFF to whole sectors; the table sector is the
    // first partition. Each file's address and size are checked before it is read: a partition past
    // the card, or flash data past what a JAM program holds (the table sector among it), costs no
    // memory.
    std::vector<std::vector<u8>> images;
    std::vector<std::pair<u64, u64>> entries;
    std::vector<std::string> items;
    std::stringstream parts(values["--partitions"]);
    for (std::string item; std::getline(parts, item, ',');) items.push_back(item);
    // What the command lacks before any partition is read: a usage error costs no reading.
    if ((asked & (TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY)) && items.empty())
        return usage_error("PROGRAM and VERIFY need --partitions ADDRESS:FILE[,ADDRESS:FILE]...");
    const std::string examine_path = values["--examine-out"];
    if ((asked & TARVIK_DB_F_OP_EXAMINE) && examine_path.empty()) return usage_error("EXAMINE needs --examine-out FILE");
    error = check_address_files("--partitions", items);
    if (!error.empty()) return usage_error(error);
    for (const std::string& item : items) {
        // An address off the sectors is the item's, however the file reads.
        bool bad_address = false;
        const auto check = [&](u64 address, u64 size) {
            bad_address = address < 512 || address % 512 != 0;
            if (bad_address)
                return "invalid --partitions '" + item +
                       "' (a partition is ADDRESS:FILE with a sector address past the table: a multiple of 512 "
                       "from 512)";
            const u64 padded = (size + 511) / 512 * 512;
            std::string refused = card_fit_error("--partitions", item, address, padded, card_size);
            if (refused.empty() && choice.api_type == TARVIK_API_TYPE_JAM) {
                std::vector<std::pair<u64, u64>> runs{{0, 512}};
                runs.insert(runs.end(), entries.begin(), entries.end());
                runs.emplace_back(address, padded);
                refused = tarvik_jam_flash_refusal(runs);
            }
            return refused;
        };
        u64 address = 0;
        std::vector<u8> data;
        bool file_error = false;
        error = read_address_file("--partitions", item, address, data, "partition image", false, check, &file_error);
        if (!error.empty()) return file_error && !bad_address ? input_error(error) : usage_error(error);
        data.resize((data.size() + 511) / 512 * 512, 0xFF);
        entries.emplace_back(address, data.size());
        images.push_back(std::move(data));
    }
    OUTPUT_FILE out;
    if ((asked & TARVIK_DB_F_OP_EXAMINE) && open_output(out, examine_path) != 0) return 2;

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = target_fpga(chain, desc, "has no SDM with an SD/MMC interface");
    if (!fpga) return 2;
    if (values.count("--firmware")) fpga->config.set_configured();
    insert_card(*fpga, card_size);
    if (check_flash_operations(chain, desc, asked, "SDM_SDMMC", choice) != 0) return 2;
    OUTPUT_FILE program_out;
    if (open_program_output(choice, program_out) != 0) return 2;

    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    std::vector<u8> table = SIM_SDM_SDMMC::table_sector(entries);
    auto* info = new TARVIK_FLASH_INFO_SDMMC(record->get_name(), card_size, nullptr, 0);
    info->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(table.data(), 0, 512));
    for (size_t i = 0; i < images.size(); ++i)
        info->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(images[i].data(), entries[i].first,
                                                                        entries[i].second));
    element->add_flash_info(info);

    const u32 partitions = info->get_partition_count();
    const std::string subject = "card " + record->get_name() + " (" + std::to_string(partitions) +
                                (partitions == 1 ? " partition)" : " partitions)");
    // The examine reads the card's own table back and describes the partitions anew.
    const auto release_images = [&](u32 operation) {
        if (operation != TARVIK_DB_F_OP_EXAMINE) return;
        for (u32 i = 0; i < info->get_partition_count(); ++i) info->get_flash_partition_info(i)->set_bv(nullptr);
        std::vector<std::vector<u8>>().swap(images);
    };
    const FLASH_RUN run = run_flash_operations(chain, desc, element, asked, "SDM_SDMMC", subject, release_images,
                                               choice, program_out, TARVIK_DB_F_DEV_QV5REVA);
    if (run != FLASH_RUN::OK) return run == FLASH_RUN::NOT_WRITTEN ? 2 : 1;
    if (asked & TARVIK_DB_F_OP_EXAMINE) {
        // The examined partitions one after the other, as the card's table lists them.
        for (u32 i = 0; i < info->get_partition_count(); ++i) {
            const TARVIK_FLASH_PARTITION_INFO* p = info->get_flash_partition_info(i);
            std::printf("Partition %u: address 0x%llX, %llu bytes\n", static_cast<unsigned>(i),
                        static_cast<unsigned long long>(p->get_address()),
                        static_cast<unsigned long long>(p->get_size()));
            if (p->get_bv()) out.stream()->write(reinterpret_cast<const char*>(p->get_bv()), std::streamsize(p->get_size()));
        }
        if (!commit_output(out)) return 2;
        std::printf("Examined card written to %s\n", printable(examine_path).c_str());
    }
    return 0;
}

}  // namespace reference_host
