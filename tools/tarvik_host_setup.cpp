// The players' device set-up and the flash and card they write back.
#include "tarvik_host_setup.h"

namespace reference_host {

namespace {

// The end of what a sparse store holds that is not erased: its stored extent read backwards, a
// block at a time, to the last byte other than 0xFF.
u64 written_end(u64 stored_end, const std::function<void(u64 address, u8* out, u64 n)>& peek) {
    // Reads at most 64 KiB at a time, so the buffer never grows with the store. For a stored end
    // of 70000, the first pass reads [4464, 70000) and, if that is all 0xFF, the second pass reads
    // [0, 4464).
    constexpr u64 block = 65536;
    std::vector<u8> bytes(block);
    for (u64 end = stored_end; end > 0;) {
        const u64 from = end > block ? end - block : 0;
        peek(from, bytes.data(), end - from);
        // Scans from the block's last byte down to its first. A non-0xFF byte found at offset i
        // gives an end just past it, so a last written byte at address 100 yields 101.
        for (u64 i = end - from; i-- > 0;)
            if (bytes[i] != 0xFF) return from + i + 1;
        end = from;
    }
    // Reached when the stored extent is empty or every byte in it is 0xFF, so the caller writes a
    // zero-length file.
    return 0;
}

// Writes [0, n) of a store to an opened output, a block at a time.
int write_store(OUTPUT_FILE& out, const std::string& path, const char* what, u64 n,
                const std::function<void(u64 address, u8* out, u64 n)>& peek) {
    constexpr u64 block = 65536;
    std::vector<u8> bytes(block);
    // Every block is full except the last, which takes the remainder n - at.
    for (u64 at = 0; at < n; at += block) {
        const u64 count = std::min(block, n - at);
        peek(at, bytes.data(), count);
        out.stream()->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(count));
    }
    // Commits even when n is 0, so an all-erased store still leaves an empty file behind.
    if (!commit_output(out)) return 2;
    if (n == 0)
        std::printf("%s written to %s: 0 bytes, all of it erased\n", what, printable(path).c_str());
    else
        std::printf("%s written to %s: %llu bytes from address 0, erased past them\n", what, printable(path).c_str(),
                    static_cast<unsigned long long>(n));
    return 0;
}

}  // namespace

const std::vector<std::string> device_setup_options = {"--flash",     "--flash-in", "--flash-out",
                                                       "--card-size", "--card-out", "--fuses"};
const std::vector<std::string> device_setup_flags = {"--firmware"};
const std::vector<std::string> device_setup_lists = {"--card-in"};

// Does all option checks before any file is read, and reads before any output is opened. A usage
// error therefore reads nothing, and an input error leaves no output file touched.
int read_device_setup(std::map<std::string, std::string>& values,
                      std::map<std::string, std::vector<std::string>>& lists, DEVICE_SETUP& setup) {
    setup.firmware = values.count("--firmware") != 0;
    std::string error;
    if (values.count("--flash")) {
        error = find_qspi_flash(values["--flash"], setup.flash);
        if (!error.empty()) return usage_error(error);
    }
    // This check lets the later --flash-in read rely on setup.flash being set.
    if (!setup.flash && (values.count("--flash-in") || values.count("--flash-out")))
        return usage_error("--flash-in and --flash-out need --flash NAME");
    const std::vector<std::string>& card_in = lists["--card-in"];
    // Any one of the card options gives the target a card, so --card-in alone implies one of the
    // default size find_card picks.
    setup.card = values.count("--card-size") || values.count("--card-out") || !card_in.empty();
    if (setup.card) {
        const GFPDB_FLASH* record = nullptr;
        // Only the card size is kept here; the database record is not used further.
        error = find_card(values, setup.card_size, record);
        if (!error.empty()) return usage_error(error);
    }
    // Every item's ADDRESS:FILE form is checked before any card file is read.
    error = check_address_files("--card-in", card_in);
    if (!error.empty()) return usage_error(error);
    for (const std::string& item : card_in) {
        // A file past the card is refused by its size, before it is read; an empty one (an erased
        // card) by its address.
        const auto fits = [&](u64 address, u64 size) {
            return card_fit_error("--card-in", item, address, size, setup.card_size);
        };
        u64 address = 0;
        std::vector<u8> data;
        bool file_error = false;
        error = read_address_file("--card-in", item, address, data, "card data", true, fits, &file_error);
        // The size check is repeated on the bytes actually read, which is also where an empty
        // file's address is judged.
        if (error.empty()) error = fits(address, data.size());
        // A failure in reading the file itself is an input error; a bad address or size is a usage
        // error.
        if (!error.empty()) return file_error ? input_error(error) : usage_error(error);
        setup.card_in.emplace_back(address, std::move(data));
    }
    // The flash image once the options hold, the card's among them: a usage error costs no reading.
    if (values.count("--flash-in")) {
        const std::string& path = values["--flash-in"];
        error = read_held_file(path, setup.flash_in, "flash image",
                               size_at_most("flash image", path, setup.flash->get_size_n_bytes(),
                                            "of flash " + setup.flash->get_name()));
        if (!error.empty()) return input_error(error);
    }
    if (values.count("--fuses")) {
        error = read_fuse_file(values["--fuses"], setup.fuses);
        if (!error.empty()) return input_error(error);
    }
    // An absent option leaves the path empty, and an empty path means no output is opened or
    // written.
    setup.flash_out_path = values.count("--flash-out") ? values["--flash-out"] : std::string();
    setup.card_out_path = values.count("--card-out") ? values["--card-out"] : std::string();
    if (!setup.flash_out_path.empty() && open_output(setup.flash_out, setup.flash_out_path) != 0) return 2;
    if (!setup.card_out_path.empty() && open_output(setup.card_out, setup.card_out_path) != 0) return 2;
    return 0;
}

int apply_device_setup(HOST_CHAIN& chain, const CHAIN_DESC& desc, DEVICE_SETUP& setup, bool svf) {
    // With nothing to set up, the chain's target is not looked up, so a device without an SDM is
    // accepted.
    const bool any = setup.firmware || setup.flash || setup.card || !setup.fuses.empty();
    if (!any) return 0;
    SIM_FPGA* const fpga = target_fpga(chain, desc, "has no SDM for --firmware, --flash, a card or --fuses");
    if (!fpga) return 2;
    std::string what;
    // Joins the parts with ", " in the order they are applied, for the single summary line printed
    // at the end.
    auto add = [&what](const std::string& part) { what += (what.empty() ? "" : ", ") + part; };
    if (setup.firmware) {
        fpga->config.set_configured();
        add("running its firmware");
    }
    if (setup.flash) {
        SIM_QSPI_FLASH& flash = insert_qspi_flash(*fpga, *setup.flash);
        // The image is placed from address 0. Its size was already bounded by the flash size when
        // it was read.
        if (!setup.flash_in.empty())
            flash.poke(0, setup.flash_in.data(), static_cast<u32>(setup.flash_in.size()));
        add("flash " + setup.flash->get_name() + " holding " + std::to_string(setup.flash_in.size()) +
            " bytes from address 0");
    }
    if (setup.card) {
        SIM_SDM_SDMMC& card = insert_card(*fpga, setup.card_size);
        // A file cannot poll: it reads the write status once, after its wait.
        if (svf) card.set_busy_polls(0);
        u64 bytes = 0;
        // Each part is poked at its own address, and bytes counts the total of all parts.
        for (const auto& part : setup.card_in) {
            card.poke(part.first, part.second.data(), part.second.size());
            bytes += part.second.size();
        }
        add("an SD card of " + std::to_string(setup.card_size) + " bytes holding " + std::to_string(bytes) + " bytes");
    }
    if (!setup.fuses.empty()) {
        blow_fuse_banks(setup.fuses, fpga->fuses);
        add(std::to_string(setup.fuses.size()) + " fuse bank" + (setup.fuses.size() == 1 ? "" : "s") + " blown");
    }
    std::printf("Device %u: %s\n", device_number(desc.target), what.c_str());
    return 0;
}

// Counts IR and DR scans together, so a play that shifted either kind counts as having reached the
// chain.
u64 chain_scans(HOST_CHAIN& chain) { return chain.sim().get_ir_scan_count() + chain.sim().get_dr_scan_count(); }

int write_device_outputs(HOST_CHAIN& chain, const CHAIN_DESC& desc, DEVICE_SETUP& setup) {
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    // A target that is not a simulated FPGA has no flash or card to write, which counts as
    // success.
    if (!fpga) return 0;
    if (!setup.flash_out_path.empty() && fpga->qspi.flash()) {
        SIM_QSPI_FLASH& flash = *fpga->qspi.flash();
        const auto peek = [&flash](u64 address, u8* out, u64 n) {
            // The flash's peek takes 32-bit addresses and counts, which the flash sizes of the
            // database fit.
            flash.peek(static_cast<u32>(address), out, static_cast<u32>(n));
        };
        const int written = write_store(setup.flash_out, setup.flash_out_path, "Flash",
                                        written_end(flash.get_stored_end(), peek), peek);
        if (written != 0) return written;
    }
    // The card is looked up on the SDM after the play, so it is whatever card the set-up inserted.
    SIM_SDM_SDMMC* const card = fpga->sdm.get_family<SIM_SDM_SDMMC>();
    if (!setup.card_out_path.empty() && card) {
        const auto peek = [card](u64 address, u8* out, u64 n) {
            const std::vector<u8> bytes = card->peek(address, n);
            std::copy(bytes.begin(), bytes.end(), out);
        };
        // Each output runs from address 0 to the last byte that is not 0xFF, matching how
        // --card-in reads past a file's end as erased.
        const int written = write_store(setup.card_out, setup.card_out_path, "Card",
                                        written_end(card->get_stored_end(), peek), peek);
        if (written != 0) return written;
    }
    return 0;
}

}  // namespace reference_host
