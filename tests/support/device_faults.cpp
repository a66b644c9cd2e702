/*
 * Builds the table of faults that break a simulated FPGA and sweeps them against the keys they
 * name. device_faults returns entries whose apply callbacks call the simulator's injection hooks.
 * check_fault_the_hardware_sees runs the hardware back-end and one writer on each matching key
 * with that callback, keeps the keys whose hardware run failed, and hands both runs to the
 * caller's check. for_each_fault_the_hardware_sees does this for every fault, building the table
 * afresh on each call.
 */
#include "device_faults.h"

#include <gtest/gtest.h>

#include <memory>

#include "sim_fpga.h"
#include "sim_qspi_flash.h"
#include "sim_sdm_sdmmc.h"
#include "tarvik.h"
#include "tarvik_db.h"

namespace tarvik_test {

std::vector<DEVICE_FAULT> device_faults() {
    // 1 MiB: the card faults' offsets count from it. A write failure falls at block 1048576 / 512
    // + 3 = 2051, and a card of exactly this size ends where the image partition starts.
    const u64 image = 1u << 20;  // the sweep's image partition on the card
    // The sweep's flash and card images hold three 64 KiB chunks and a short last one: faults sit
    // in the first chunk and in the last.
    const u32 last_chunk = 0x30000;
    // The card faults need the mailbox to hold an SD/MMC family, since the pointer get_family
    // returns is dereferenced as it is.
    const auto card = [](SIM_FPGA& f) -> SIM_SDM_SDMMC& { return *f.sdm.get_family<SIM_SDM_SDMMC>(); };
    // Reads one flash byte and writes it back with bit 6 (0x40) inverted, e.g. 0x00 becomes 0x40
    // and 0x45 becomes 0x05.
    const auto flip_flash_byte = [](u32 address) {
        return [address](SIM_FPGA& f) {
            u8 b = f.qspi.flash()->peek(address);
            b ^= 0x40;
            f.qspi.flash()->poke(address, &b, 1);
        };
    };
    // A key takes a fault when its name contains any of the fault's substrings, e.g. every key
    // holding ":SDM_QSPI:" takes the flash faults.
    std::vector<DEVICE_FAULT> faults = {
        {"bitstream error", {":SRAM:"}, [](SIM_FPGA& f) { f.config.fail_configuration(0xF0010003, 0, 7); }},
        // The error reported behind a header-only answer: the configuration request's, sent twice,
        // or one sent first with the status answer's client, id and code. Every family and back-end
        // has NOOP, SYNC and the request answered before the status.
        {"bitstream error behind a duplicated answer", {":SRAM:"},
         [](SIM_FPGA& f) {
             f.config.fail_configuration(0xF0010003, 0, 7);
             f.sdm.faults.inject(SIM_SDM_FAULT_DUPLICATE_RESPONSE, 2);
         }},
        {"bitstream error behind an extra answer", {":SRAM:"},
         [](SIM_FPGA& f) {
             f.config.fail_configuration(0xF0010003, 0, 7);
             f.sdm.faults.inject(SIM_SDM_FAULT_EXTRA_RESPONSE, 3, 0x00001000);
         }},
        {"firmware never starts", {":SRAM:"}, [](SIM_FPGA& f) { f.config.firmware_fails(true); }},
        {"program-data count past the data", {":SRAM:", ":SDM_QSPI:", ":SDM_SDMMC:"},
         [](SIM_FPGA& f) { f.receiver.misreport_count_after_blocks(2, 0x4001); }},
        {"program-data count at its largest", {":SRAM:", ":SDM_QSPI:", ":SDM_SDMMC:"},
         [](SIM_FPGA& f) { f.receiver.misreport_count_after_blocks(1, 0x3FFFFFFF); }},
        {"fuse read refused", {"FUSE:", "PUBKEY:"},
         [](SIM_FPGA& f) { f.fuses.inject_error(SIM_SDM_FUSES::EFUSE_READ, SIM_SDM_RESP_INVALID_PARAMS); }},
        {"fuse read without its rows", {"FUSE:", "PUBKEY:"},
         [](SIM_FPGA& f) { f.fuses.faults.inject(SIM_SDM_FUSES::EFUSE_READ, 0, SIM_SDM_ANSWER()); }},
        {"fuse write not answered", {"FUSE:"},
         [](SIM_FPGA& f) { f.fuses.inject_no_answer(SIM_SDM_FUSES::EFUSE_WRITE); }},
        {"overlay write refused", {"FUSE:"},
         [](SIM_FPGA& f) { f.fuses.inject_error(SIM_SDM_FUSES::EFUSE_TEST_WRITE, SIM_SDM_RESP_INVALID_PARAMS); }},
        {"public key refused", {"PUBKEY:"},
         [](SIM_FPGA& f) { f.fuses.inject_error(SIM_SDM_FUSES::EFUSE_PROGRAM_PUBKEY, SIM_SDM_RESP_INVALID_PARAMS); }},
        {"AES key refused", {"AESKEY:"},
         [](SIM_FPGA& f) { f.fuses.inject_error(SIM_SDM_FUSES::EFUSE_AES_PROGRAM, SIM_SDM_RESP_INVALID_PARAMS); }},
        {"battery-backed key not answered", {"AESKEY:"},
         [](SIM_FPGA& f) { f.fuses.inject_no_answer(SIM_SDM_FUSES::VOLATILE_AES_WRITE); }},
        {"a fuse of the bank blown that the data does not have", {"FUSE:"},
         [](SIM_FPGA& f) { f.fuses.blow(1, 6, 0x80000000); }},
        {"a row past the hash blown", {"PUBKEY:"}, [](SIM_FPGA& f) { f.fuses.blow(0, 46, 1); }},
        {"a hash word with a bit too many", {"PUBKEY:"}, [](SIM_FPGA& f) { f.fuses.blow(0, 38, 0x100000); }},
        {"certificate refused", {"COMPACT_CERT:"}, [](SIM_FPGA& f) { f.cert.inject_refusal(0xF007); }},
        {"certificate refused in three words", {"COMPACT_CERT:"}, [](SIM_FPGA& f) { f.cert.inject_refusal_words(3); }},
        {"flash of an unknown ID", {":SDM_QSPI:"},
         [](SIM_FPGA& f) {
             // The new flash keeps the old one's size and its first 0x40000 bytes. Those are four
             // 64 KiB chunks, reaching past the image's last chunk at 0x30000, so the key finds
             // its data behind a different ID.
             const u32 size = f.qspi.flash()->get_size_n_bytes();
             std::vector<u8> held(0x40000);
             f.qspi.flash()->peek(0, held.data(), u32(held.size()));
             // insert_qspi_flash returns the flash it put in place, and the held bytes are then
             // poked into it.
             f.insert_qspi_flash(std::make_unique<SIM_QSPI_FLASH>(size, 65536, 256, 0x00DEAD))
                 .poke(0, held.data(), u32(held.size()));
         }},
        {"flash interface refused", {":SDM_QSPI:"},
         [](SIM_FPGA& f) { f.qspi.fail_open(SIM_SDM_QSPI::RESP_OPEN_ELSEWHERE); }},
        {"flash program failure", {":SDM_QSPI:"}, [](SIM_FPGA& f) { f.qspi.flash()->inject_program_fail(0x100); }},
        {"flash program failure in the last chunk", {":SDM_QSPI:"},
         [=](SIM_FPGA& f) { f.qspi.flash()->inject_program_fail(last_chunk + 0x100); }},
        // The write status reads busy after a stream for longer than the poll asks: the poll runs
        // out of passes (the status read before any stream still reads idle).
        {"flash busy past the polls", {":SDM_QSPI:"}, [](SIM_FPGA& f) { f.qspi.set_busy_time_us(10000000); }},
        {"flash byte changed", {":SDM_QSPI:"}, flip_flash_byte(0x100)},
        {"flash byte of the last chunk changed", {":SDM_QSPI:"}, flip_flash_byte(last_chunk + 0x2901)},
        {"no card", {":SDM_SDMMC:"}, [=](SIM_FPGA& f) { card(f).insert_card(SIM_SDM_SDMMC::CARD_NONE, 0); }},
        {"card smaller than the data", {":SDM_SDMMC:"},
         [=](SIM_FPGA& f) { card(f).insert_card(SIM_SDM_SDMMC::CARD_SD, image); }},
        // 2 MiB: room for the data, but no card of the flash database.
        {"card of a size the database lacks", {":SDM_SDMMC:"},
         [=](SIM_FPGA& f) { card(f).insert_card(SIM_SDM_SDMMC::CARD_SD, u64{2} << 20); }},
        {"card information cut short", {":SDM_SDMMC:"}, [=](SIM_FPGA& f) { card(f).short_card_info(3); }},
        {"card write failure", {":SDM_SDMMC:"}, [=](SIM_FPGA& f) { card(f).fail_write_at(image / 512 + 3); }},
        {"card write failure in the last chunk", {":SDM_SDMMC:"},
         [=](SIM_FPGA& f) { card(f).fail_write_at((image + last_chunk) / 512 + 3); }},
        {"card write status not answered", {":SDM_SDMMC:"},
         [=](SIM_FPGA& f) { card(f).silence_command(SIM_SDM_SDMMC::SDMMC_WRITE_STATUS); }},
        {"card busy for ever", {":SDM_SDMMC:"}, [=](SIM_FPGA& f) { card(f).busy_forever(true); }},
        {"card erase refused", {":SDM_SDMMC:"},
         [=](SIM_FPGA& f) { card(f).fail_command(SIM_SDM_SDMMC::SDMMC_ERASE, SIM_SDM_SDMMC::RESP_INVALID_PARAMS); }},
        {"card word read back wrong", {":SDM_SDMMC:"},
         [=](SIM_FPGA& f) { card(f).corrupt_word(image + 0x100, 0x100); }},
        {"card word of the last chunk read back wrong", {":SDM_SDMMC:"},
         [=](SIM_FPGA& f) { card(f).corrupt_word(image + last_chunk + 0x2900, 0x100); }},
        {"card table word read back wrong", {":SDM_SDMMC:"}, [=](SIM_FPGA& f) { card(f).corrupt_word(0x10, 0x100); }},
    };
    // The interface test's target shows a version of its part the host's mask lets through, but
    // not the first scan, which compares the whole code: the procedures then read the device the
    // setting picks, which is not the target.
    faults.push_back({"target of another version", {":TEST:"}, [](SIM_FPGA& f) {
                          // An IDCODE scan now captures this 32-bit value in place of the device's
                          // own.
                          f.attach(JAPI_INSTR_IDCODE, std::make_unique<SIM_VALUE_REGISTER>(32, 0x129030DDu));
                      }});
    // The mailbox's own faults, on early answers of one family's keys.
    for (u32 skip : {0u, 2u, 3u})
        for (const auto& kind : {std::make_pair("dropped", SIM_SDM_FAULT_DROP_RESPONSE),
                                 std::make_pair("corrupt", SIM_SDM_FAULT_CORRUPT_RESPONSE),
                                 std::make_pair("extra", SIM_SDM_FAULT_EXTRA_RESPONSE)})
            faults.push_back({std::string(kind.first) + " answer after " + std::to_string(skip), {"ORMELT:"},
                              [=](SIM_FPGA& f) { f.sdm.faults.inject(kind.second, skip, 0x00001000); }});

    // Besides the fixed entries and the version fault, the table ends with nine mailbox faults:
    // three skips times dropped, corrupt and extra. They are named like "dropped answer after 0",
    // and each captures its kind and skip by value.
    return faults;
}

void check_fault_the_hardware_sees(
    const std::string& scratch_dir, TARVIK_API_TYPE writer, const DEVICE_FAULT& fault,
    const std::function<void(const DEVICE_FAULT&, const std::string&, const TARVIK_SWEEP_RUN&,
                             const TARVIK_SWEEP_RUN&)>& check) {
    // Every failure raised below, check's included, carries the fault's name.
    SCOPED_TRACE(fault.name);
    const TARVIK_DB db;
    size_t hardware_failed = 0;
    for (const auto& row : *db.get_key_to_object_name_map()) {
        const std::string& key = row.first;
        bool named = false;
        for (const std::string& part : fault.keys) named = named || key.find(part) != std::string::npos;
        // A key is skipped unless one of the fault's substrings occurs in it and its row's
        // api_mask has the writer's bit, e.g. a writer of value 3 needs bit 0x8.
        if ((row.second.api_mask & (1u << writer)) == 0 || !named) continue;
        TARVIK_SWEEP_RUN hardware, written;
        // When the writer is TARVIK_API_TYPE_PGM itself, the mask has a single bit, and hardware
        // and written below end up as the same run.
        const u32 back_ends = (1u << TARVIK_API_TYPE_PGM) | (1u << writer);
        for (const TARVIK_SWEEP_RUN& run : tarvik_sweep(scratch_dir, key, nullptr, fault.apply, back_ends)) {
            // Runs of other keys are dropped, and a later run of the same back-end replaces an
            // earlier one.
            if (run.key != key) continue;
            if (run.api_type == TARVIK_API_TYPE_PGM) hardware = run;
            if (run.api_type == writer) written = run;
        }
        // Only a hardware run that failed with a detail starting "failed " (7 characters) counts.
        // Any other outcome leaves this key unchecked.
        if (hardware.status != TARVIK_SWEEP_FAILED || hardware.detail.compare(0, 7, "failed ") != 0) continue;
        ++hardware_failed;
        check(fault, key, hardware, written);
    }
    // EXPECT_GT is not fatal: the test is marked failed, but the remaining faults of a table still
    // run.
    EXPECT_GT(hardware_failed, 0u);
}

void for_each_fault_the_hardware_sees(
    const std::string& scratch_dir, TARVIK_API_TYPE writer,
    const std::function<void(const DEVICE_FAULT&, const std::string&, const TARVIK_SWEEP_RUN&,
                             const TARVIK_SWEEP_RUN&)>& check) {
    // Faults run one after another in table order, each with its own sweep.
    for (const DEVICE_FAULT& fault : device_faults()) check_fault_the_hardware_sees(scratch_dir, writer, fault, check);
}

}  // namespace tarvik_test
