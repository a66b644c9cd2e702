// The flash commands' shared operations.
#include "tarvik_host_flash.h"

namespace reference_host {

namespace {

// The QSPI operations in the order a run takes them, with their element operation flags.
struct QSPI_OPERATION {
    // The name as the --ops list spells it and as it ends a key FAMILY:ENGINE:OPERATION.
    const char* name = "";
    // A single operation bit, OR-ed into the asked mask and set alone on the element for its run.
    u32 flag = 0;
};

// The table order is the run order, whatever order the --ops list gives: an image is erased and
// blank-checked before PROGRAM, and VERIFY and EXAMINE come after it.
const QSPI_OPERATION qspi_operations[] = {
    {"ERASE", TARVIK_DB_F_OP_ERASE},     {"BLANK_CHECK", TARVIK_DB_F_OP_BLANKCHECK},
    {"PROGRAM", TARVIK_DB_F_OP_PROGRAM}, {"VERIFY", TARVIK_DB_F_OP_VERIFY},
    {"EXAMINE", TARVIK_DB_F_OP_EXAMINE},
};

// Why a flash key failed, where the host can tell: the SDM takes flash and card commands only
// while it runs its firmware, and the library sees no more than a refused command.
std::string flash_failure_reason(HOST_CHAIN& chain, u32 target, const std::string& engine) {
    const SIM_FPGA* const fpga = chain.fpga(target);
    // The reason is empty with no simulated device, with a device that is already configured, or
    // with an engine other than SDM_QSPI or SDM_SDMMC.
    if (!fpga || fpga->config.is_configured() || (engine != "SDM_QSPI" && engine != "SDM_SDMMC")) return std::string();
    return std::string(": the device does not run its firmware, and its SDM takes ") +
           (engine == "SDM_QSPI" ? "flash" : "card") + " commands only then (run with --firmware)";
}

}  // namespace

size_t count_operations(u32 asked) {
    size_t n = 0;
    // Only the five table flags are counted; any other bit in asked adds nothing.
    for (const QSPI_OPERATION& op : qspi_operations) n += (asked & op.flag) != 0;
    return n;
}

bool parse_operations(const std::string& text, u32& asked, std::string& unknown) {
    // asked is reset, so a failed parse leaves no stale bits; a name given twice just sets its
    // flag again.
    asked = 0;
    std::stringstream list(text);
    // Empty text yields no items and succeeds with asked 0; "ERASE,,PROGRAM" yields an empty item,
    // which is reported as the unknown name.
    for (std::string item; std::getline(list, item, ',');) {
        u32 flag = 0;
        for (const QSPI_OPERATION& op : qspi_operations)
            if (item == op.name) flag = op.flag;
        if (flag == 0) {
            unknown = item;
            return false;
        }
        asked |= flag;
    }
    return true;
}

int open_flash_files(std::map<std::string, std::string>& values, u32 asked, std::vector<u8>& image,
                     std::string& examine_path, OUTPUT_FILE& examine_out,
                     const std::function<SIZE_CHECK(const std::string& path)>& image_size) {
    // What the command lacks before the image is read: a usage error costs no reading.
    if ((asked & (TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY)) && !values.count("--image"))
        return usage_error("PROGRAM and VERIFY need --image FILE");
    // operator[] inserts an empty value when the option is absent, so an empty path means
    // --examine-out was not given.
    examine_path = values["--examine-out"];
    if ((asked & TARVIK_DB_F_OP_EXAMINE) && examine_path.empty()) return usage_error("EXAMINE needs --examine-out FILE");
    // The image is read whenever --image is given, even when only ERASE or EXAMINE is asked.
    if (values.count("--image")) {
        const std::string& path = values["--image"];
        const std::string error = read_data_file(path, image, "image", image_size(path));
        if (!error.empty()) return input_error(error);
    }
    // The examine output is opened only after the image has been read, so a bad image leaves no
    // output file behind.
    if ((asked & TARVIK_DB_F_OP_EXAMINE) && open_output(examine_out, examine_path) != 0) return 2;
    return 0;
}

int check_flash_operations(HOST_CHAIN& chain, const CHAIN_DESC& desc, u32 asked, const char* engine,
                           const BACK_END_CHOICE& choice) {
    const std::string family = desc.devices[desc.target].family->name;
    // The count of asked operations is checked against the back-end, since a writer takes a single
    // operation.
    const std::string one = one_operation_error(choice, count_operations(asked), "--ops");
    if (!one.empty()) return usage_error(one);
    for (const QSPI_OPERATION& op : qspi_operations) {
        if ((asked & op.flag) == 0) continue;
        TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
        // For example, family F, engine SDM_QSPI and PROGRAM give the key "F:SDM_QSPI:PROGRAM".
        const std::string key = family + ":" + engine + ":" + op.name;
        if (!find_device_key(chain, desc, key, engine_type)) return 2;
        const std::string refused = back_end_refusal(key, choice);
        if (!refused.empty()) return usage_error(refused);
    }
    return 0;
}

FLASH_RUN run_flash_operations(HOST_CHAIN& chain, const CHAIN_DESC& desc, TARVIK_ELEMENT* element, u32 asked,
                               const char* engine, const std::string& subject,
                               const std::function<void(u32 operation)>& before, const BACK_END_CHOICE& choice,
                               OUTPUT_FILE& out, u32 extra_flags) {
    const DEVICE_DESC& target = desc.devices[desc.target];
    // The element's map from key to engine type supplies the engine type that run_key needs for
    // each operation.
    const auto& keys = *element->get_engine_key_to_type_map();
    for (const QSPI_OPERATION& op : qspi_operations) {
        if ((asked & op.flag) == 0) continue;
        // before runs ahead of the key lookup, so it sees an operation even when its key then
        // proves missing.
        before(op.flag);
        const std::string key = std::string(target.family->name) + ":" + engine + ":" + op.name;
        const auto found = keys.find(key);
        if (found == keys.end()) {
            print_failure("'%s' is not an algorithm key of device %u\n", printable(key).c_str(),
                        device_number(desc.target));
            return FLASH_RUN::NO_KEY;
        }
        // Setting the flags replaces those of the previous operation, so each run carries only its
        // own operation bit plus extra_flags.
        element->set_flags(op.flag | extra_flags);
        std::printf("%s of %s on device %u, key %s%s\n", op.name, subject.c_str(), device_number(desc.target),
                    key.c_str(), choice.on_writer().c_str());
        const int status = run_key(chain, desc.target, key, found->second, choice, out);
        if (status != 0) {
            // A writer back-end prints no failure line, in the same way that it prints no success
            // line below.
            if (!choice.writes())
                print_failure("%s failed%s\n", op.name, flash_failure_reason(chain, desc.target, engine).c_str());
            // Status 2 from run_key maps to NOT_WRITTEN; any other nonzero status maps to FAILED.
            return status == 2 ? FLASH_RUN::NOT_WRITTEN : FLASH_RUN::FAILED;
        }
        if (!choice.writes()) std::printf("%s succeeded\n", op.name);
    }
    return FLASH_RUN::OK;
}

PADDED_IMAGE::PADDED_IMAGE(u64 n_bytes, u64 grain, u32 asked) : own_bytes(n_bytes), padded_bytes(n_bytes) {
    // The size rounds up to whole grains: 70000 bytes with a 65536-byte grain gives (70000 +
    // 65535) / 65536 = 2 blocks, so 131072 bytes. grain must be nonzero.
    if (asked & (TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_BLANKCHECK | TARVIK_DB_F_OP_PROGRAM))
        padded_bytes = (n_bytes + grain - 1) / grain * grain;
}

void PADDED_IMAGE::pad(std::vector<u8>& image, const std::string& blocks) const {
    // An image that needs no padding is left untouched and nothing is printed.
    if (padded_bytes == own_bytes) return;
    // The padding bytes are 0xFF, the erased value, so the added tail programs and blank-checks as
    // erased flash.
    image.resize(static_cast<size_t>(padded_bytes), 0xFF);
    std::printf("The image of %llu bytes is padded with 0xFF to %llu bytes, %s; VERIFY and EXAMINE take its %llu "
                "bytes\n",
                static_cast<unsigned long long>(own_bytes), static_cast<unsigned long long>(padded_bytes),
                blocks.c_str(), static_cast<unsigned long long>(own_bytes));
}

void PADDED_IMAGE::select(TARVIK_FLASH_INFO* info, u32 operation) const {
    // With an empty image the descriptor's byte count is left as it was.
    if (own_bytes == 0) return;
    const bool reads = operation == TARVIK_DB_F_OP_VERIFY || operation == TARVIK_DB_F_OP_EXAMINE;
    // VERIFY and EXAMINE take the image's own length, so the padded tail is neither compared nor
    // written to the examine output.
    info->set_bv_n_bytes(reads ? own_bytes : padded_bytes);
}

void release_flash_image(TARVIK_FLASH_INFO* info, std::vector<u8>& image) {
    info->set_bv(nullptr);
    // Swapping with an empty vector releases the capacity as well, which clear() would keep.
    std::vector<u8>().swap(image);
}

int write_examined_flash(OUTPUT_FILE& out, const std::string& path, const u8* data, u64 n_bytes) {
    // With no examined data, nothing is written and the call counts as success.
    if (!data) return 0;
    out.stream()->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n_bytes));
    // The write is counted only once the output is committed; a failed commit returns 2.
    if (!commit_output(out)) return 2;
    std::printf("Examined flash written to %s\n", printable(path).c_str());
    return 0;
}

std::string find_qspi_flash(const std::string& name, const GFPDB_FLASH*& record) {
    // With no manager for the family, the lookup falls through to the not-found message.
    const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    record = mgr ? mgr->find_by_name(name, true) : nullptr;
    if (!record)
        return "the flash database has no flash '" + name + "'" + known_flashes(DEV_FAMILY_QSPI_FLASH, false);
    const u64 flash_size = record->get_size_n_bytes();
    // The accepted size is a power of two from 64 KiB to 2 GiB, so the u32 cast in
    // insert_qspi_flash cannot truncate.
    if (flash_size < 65536 || flash_size > 0x80000000u || (flash_size & (flash_size - 1)) != 0)
        return "flash '" + name + "' has a size the simulated flash cannot take";
    return std::string();
}

SIM_QSPI_FLASH& insert_qspi_flash(SIM_FPGA& fpga, const GFPDB_FLASH& record) {
    u32 mask = 0;
    // get_id fills mask, which is not read here; only the ID itself is passed to the simulated
    // flash.
    return fpga.insert_qspi_flash(std::make_unique<SIM_QSPI_FLASH>(static_cast<u32>(record.get_size_n_bytes()), 65536,
                                                                   256, record.get_id(true, &mask)));
}

std::string find_card(std::map<std::string, std::string>& values, u64& card_size, const GFPDB_FLASH*& record) {
    // The default card size is 1 << 30 bytes, which is 1 GiB.
    card_size = u64(1) << 30;
    if (values.count("--card-size")) {
        // --card-size must lie in 1 through the largest u64, so a zero size is refused at parsing.
        const std::string error = parse_number("--card-size", values["--card-size"], u64{1}, ~u64{0}, card_size);
        if (!error.empty()) return error;
    }
    const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_SDMMC, false);
    record = mgr ? mgr->find_by_size(card_size) : nullptr;
    if (!record)
        return "the flash database has no card of " + std::to_string(card_size) + " bytes" +
               known_flashes(DEV_FAMILY_SDMMC, false);
    return std::string();
}

SIM_SDM_SDMMC& insert_card(SIM_FPGA& fpga, u64 card_size) {
    // The SDMMC family is added to the device's SDM with the FPGA's receiver, and the card is then
    // inserted into it.
    SIM_SDM_SDMMC& card = fpga.sdm.add_family(std::make_unique<SIM_SDM_SDMMC>(fpga.receiver));
    card.insert_card(SIM_SDM_SDMMC::CARD_SD, card_size);
    return card;
}

std::string read_held_file(const std::string& path, std::vector<u8>& data, const std::string& what,
                           const SIZE_CHECK& check) {
    // The trailing true switches read_data_file to the held reading, where an empty file stands
    // for an erased flash or card.
    return read_data_file(path, data, what, check, true);
}

namespace {

// ADDRESS:FILE into its address and path; false when it is not one.
bool split_address_file(const std::string& item, u64& address, std::string& path) {
    // The split is at the first colon, so "0x1000:a:b.bin" gives address 0x1000 and path
    // "a:b.bin".
    const size_t colon = item.find(':');
    // address is reset first, so an item that fails to parse leaves it at 0.
    address = 0;
    if (colon == std::string::npos || !parse_u64(item.substr(0, colon), address)) return false;
    path = item.substr(colon + 1);
    return true;
}

std::string hex_address(u64 address) {
    char text[24];
    // The buffer of 24 bytes holds "0x", 16 hex digits and the terminator.
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(address));
    return text;
}

}  // namespace

std::string read_address_file(const std::string& option, const std::string& item, u64& address,
                              std::vector<u8>& data, const std::string& what, bool held,
                              const std::function<std::string(u64 address, u64 size)>& check, bool* file_error) {
    std::string path;
    // file_error starts as false, so an item that is not ADDRESS:FILE reports an error in the item
    // rather than in the file.
    if (file_error) *file_error = false;
    if (!split_address_file(item, address, path))
        return "invalid " + option + " '" + item + "' (ADDRESS:FILE, the ADDRESS a 64-bit number, decimal or 0x hex)";
    const u64 at = address;
    // The size check binds this item's address, so read_data_file's check of size alone reaches
    // the check of address and size; it captures check by reference and is used only within this
    // call.
    const SIZE_CHECK size_check = [&check, at](u64 size) { return check(at, size); };
    const std::string error =
        held ? read_held_file(path, data, what, size_check) : read_data_file(path, data, what, size_check);
    if (file_error) *file_error = !error.empty();
    return error;
}

std::string card_fit_error(const std::string& option, const std::string& item, u64 address, u64 size,
                           u64 card_size) {
    // The test avoids overflow by checking the address first and then comparing size with the room
    // left; with a card of 1024 bytes, address 1000 and size 30, 30 > 24 gives the error.
    if (address <= card_size && size <= card_size - address) return std::string();
    return option + " " + item + " does not fit on the card: " + std::to_string(size) + " bytes from byte " +
           std::to_string(address) + ", on a card of " + std::to_string(card_size) + " bytes";
}

std::string check_address_files(const std::string& option, const std::vector<std::string>& items) {
    struct PLACED {
        const std::string* item;
        std::string path;
        u64 address;
        u64 size;
    };
    std::vector<PLACED> placed;
    for (const std::string& item : items) {
        // item points into items, which outlives the vector placed within this call.
        PLACED file{&item, std::string(), 0, 0};
        std::error_code ec;
        // What cannot be placed is refused where it is read, with its reason.
        if (!split_address_file(item, file.address, file.path) ||
            !std::filesystem::is_regular_file(std::filesystem::status(file.path, ec)))
            continue;
        // A size that cannot be read skips the item here, in the same way as an unparseable item.
        file.size = std::filesystem::file_size(file.path, ec);
        if (ec) continue;
        for (const PLACED& earlier : placed) {
            const std::string both = option + " '" + *earlier.item + "' and '" + item + "'";
            // equivalent reports false when it sets ec, so an error here never refuses the pair.
            if (std::filesystem::equivalent(earlier.path, file.path, ec))
                return both + " name the same file: give each file once";
            // Without overflow: the distance between the starts against the length of the one first.
            // An empty file (an erased card there) takes no byte, so it overlaps nothing.
            const bool overlap = earlier.size != 0 && file.size != 0 &&
                                 (earlier.address <= file.address ? file.address - earlier.address < earlier.size
                                                                  : earlier.address - file.address < file.size);
            if (!overlap) continue;
            // The last byte of each, at most the last address there is (the fit on the card comes later).
            const auto last = [](const PLACED& p) {
                // When address + size - 1 would pass the largest u64, the last byte is clamped to
                // that value.
                return p.size - 1 > ~u64{0} - p.address ? ~u64{0} : p.address + (p.size - 1);
            };
            const u64 from = std::max(earlier.address, file.address);
            const u64 to = std::min(last(earlier), last(file));
            return both + " overlap at bytes " + hex_address(from) + " to " + hex_address(to) +
                   ": each byte of the card takes one file";
        }
        // Each placed file is checked against every later one, so every pair is compared once.
        placed.push_back(std::move(file));
    }
    return std::string();
}

std::string known_flashes(u32 family, bool serial_only) {
    const GFPDB_MGR* const mgr = GFPDB_HELPER::get_flash_manager(family, false);
    std::string list;
    // With no manager the loop does not run, and the list stays empty.
    for (size_t i = 0; mgr && i < mgr->get_flash_count(); ++i) {
        GFPDB_FLASH* const flash = mgr->get_flash(i);
        // With serial_only, a record whose first stage group is empty is left out.
        if (serial_only && flash->get_stage_groups(0)->empty()) continue;
        if (!list.empty()) list += ", ";
        // Cards are listed by size and then name, as in "1073741824 (NAME)", since --card-size
        // takes a size; QSPI flashes are listed by name alone.
        list += family == DEV_FAMILY_SDMMC
                    ? std::to_string(flash->get_qword_size_n_bytes()) + " (" + flash->get_name() + ")"
                    : flash->get_name();
    }
    // An empty list, including one where serial_only filtered out every record, gives the "none"
    // text instead of an empty "known" list.
    return list.empty() ? std::string(" (the database has none)") : " (known: " + list + ")";
}

}  // namespace reference_host
