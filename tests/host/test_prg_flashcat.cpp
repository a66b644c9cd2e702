// The host's flash database and the device library's flash list.
#include "drv_partdb.h"
#include "prg_flashcat.h"
#include "tarvik_test.h"

namespace {

// Registers a reset of both test databases with tarvik_test at static initialisation; the bool
// only gives the call a place to run.
const bool reset_databases = tarvik_test::add_reset([] {
    flashcat_test::reset();
    partdb_test::reset();
});

class FlashDatabases : public tarvik_test::TarvikTest {};

TEST_F(FlashDatabases, QspiFamilyIsFoundByNameAndByIdUnderTheFlashsMask) {
    // A family without flashes has no manager.
    EXPECT_EQ(GFPDB_HELPER::get_flash_manager(DEV_FAMILY_ORMELT, false), nullptr);
    GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    ASSERT_NE(mgr, nullptr);
    GFPDB_FLASH* f = flashcat_test::add_flash(10, "TEST_FLASH", 4u << 20, 0x1234AB, 0xFF00FF);
    EXPECT_TRUE(mgr->has_name("TEST_FLASH", true));
    // A true second argument matches names regardless of case.
    EXPECT_TRUE(mgr->has_name("test_flash", true));
    // With false, the case must match as well.
    EXPECT_FALSE(mgr->has_name("test_flash", false));
    // An empty name matches nothing.
    EXPECT_FALSE(mgr->has_name("", true));
    EXPECT_EQ(mgr->find_by_name("TEST_FLASH", true), f);
    EXPECT_EQ(mgr->find_by_name("NO_SUCH_FLASH", true), nullptr);
    // The flash's own mask leaves the middle byte out; the caller's mask narrows further.
    EXPECT_EQ(mgr->find_by_id(0xFF77AB12, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(mgr->find_by_id(0x127712AB, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(mgr->find_by_id(0x007734AB, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(mgr->find_by_id(0x127734AB, 0xFFFFFFFF), nullptr);
    // An id matches when it equals the record's id under both masks: 0x12FFAB & 0xFF00FF and
    // 0x1234AB & 0xFF00FF both give 0x1200AB.
    EXPECT_EQ(mgr->find_by_id(0x12FFAB, 0xFFFFFFFF), f);
    // Under the caller's 0x0000FF, only the low byte 0xAB is compared.
    EXPECT_EQ(mgr->find_by_id(0x99FFAB, 0x0000FF), f);
    EXPECT_EQ(f->get_name(), "TEST_FLASH");
    EXPECT_EQ(f->get_size_n_bytes(), 4u << 20);
    {
        uint32_t mask = 0;
        // With true, get_id returns the id under the flash's mask, 0x1200AB, and passes that mask
        // out.
        EXPECT_EQ(f->get_id(true, &mask), 0x1200ABu);
        EXPECT_EQ(mask, 0xFF00FFu);
    }
    // A record of the same name is replaced; removal and reset.
    GFPDB_FLASH* g = flashcat_test::add_flash(10, "TEST_FLASH", 8u << 20, 0x1234AB, 0xFFFFFF);
    // The name now finds the replacement with its 8 MiB size.
    EXPECT_EQ(mgr->find_by_name("TEST_FLASH", false)->get_size_n_bytes(), 8u << 20);
    EXPECT_EQ(mgr->find_by_id(0x1234AB, 0xFFFFFFFF), g);
    EXPECT_TRUE(flashcat_test::remove_flash(10, "TEST_FLASH"));
    // A second removal finds nothing to remove.
    EXPECT_FALSE(flashcat_test::remove_flash(10, "TEST_FLASH"));
    // A record already in the database, not added by this test, is still found by its id.
    ASSERT_NE(mgr->find_by_id(0x20BB20, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(mgr->find_by_id(0x20BB20, 0xFFFFFFFF)->get_size_n_bytes(), 64u << 20);
    // Sizes past 32 bits read whole, not cut to their low word.
    for (const uint64_t size : {uint64_t(4) << 30, uint64_t(6) << 30}) {
        GFPDB_FLASH* big = flashcat_test::add_flash(10, "BIG_FLASH", size, 0x3456AB, 0xFFFFFF);
        // Both getters return the full 64-bit size.
        EXPECT_EQ(big->get_size_n_bytes(), size);
        EXPECT_EQ(big->get_qword_size_n_bytes(), size);
    }
}

// Cards are known by their exact size, which outgrows 32 bits.
TEST_F(FlashDatabases, SdmmcCardsAreFoundByTheirExactSize) {
    GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_SDMMC, false);
    ASSERT_NE(mgr, nullptr);
    ASSERT_NE(mgr->find_by_size(uint64_t(4) << 30), nullptr);
    // Lookup by size returns the card of exactly that size.
    EXPECT_EQ(mgr->find_by_size(uint64_t(4) << 30)->get_name(), "SDMMC_4GB");
    EXPECT_EQ(mgr->find_by_size(uint64_t(64) << 30)->get_qword_size_n_bytes(), uint64_t(64) << 30);
    // Neither a size 4 GiB short (what 32 bits would keep) nor one a sector off is a card.
    EXPECT_EQ(mgr->find_by_size(0), nullptr);
    EXPECT_EQ(mgr->find_by_size((uint64_t(4) << 30) + 512), nullptr);
    // A 5 GiB card added to the card family is found by its exact size.
    GFPDB_FLASH* big = flashcat_test::add_flash(DEV_FAMILY_SDMMC, "TEST_CARD", (uint64_t(1) << 32) + (1u << 30), 0, 0);
    EXPECT_EQ(mgr->find_by_size((uint64_t(1) << 32) + (1u << 30)), big);
    EXPECT_EQ(mgr->find_by_size(uint64_t(1) << 30)->get_name(), "SDMMC_1GB");
}

TEST_F(FlashDatabases, SerialFlashesCarryTheirStageActionLists) {
    GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(10, false);
    GFPDB_FLASH* b = mgr->find_by_id(0x20415A, 0xFFFFFFFF);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->get_name(), "SFL_64MB_B");
    // Attribute 1 reads as text and attribute 5 as a number.
    EXPECT_EQ(b->get_text_attribute(1), "0x20415A");
    EXPECT_EQ(b->get_int_attribute(5, nullptr), 8u);
    std::vector<uint32_t> stages;
    for (GFPDB_STAGE_GROUP* g : *b->get_stage_groups(0)) stages.push_back(g->get_stage());
    // Stage groups come back in their stored order, not sorted by stage.
    EXPECT_EQ(stages, (std::vector<uint32_t>{0, 2, 1, 3, 4}));
    // Fields read as text, numbers and bytes; absent ones are empty.
    GFPDB_FLASH* f = flashcat_test::add_flash(10, "SFL_FIELDS", 1u << 20, 0x10105A, 0xFFFFFF);
    GFPDB_ACTION* a = flashcat_test::add_action(f, 0, GFPDB_ACT_TYPE_READ_REG,
                                                {{5, "Read"}, {6, "0x9F"}, {7, "3"}, {8, "0x5A 10 0x10"}, {10, "x"}});
    EXPECT_EQ(a->get_action_type(), GFPDB_ACT_TYPE_READ_REG);
    // Number fields take 0x hexadecimal or decimal; text that is not a number, such as x here,
    // reads 0.
    EXPECT_EQ(a->get_field_u32(6), 0x9Fu);
    EXPECT_EQ(a->get_field_u32(7), 3u);
    EXPECT_EQ(a->get_field_u32(10), 0u);
    // An absent field reads as empty text.
    EXPECT_EQ(a->get_field_text(9), "");
    uint32_t n = 99;
    // Byte fields are space-separated hexadecimal with or without 0x, so 10 gives 0x10; the caller
    // owns the returned array and frees it with delete[].
    uint8_t* data = a->get_field_bytes(8, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::vector<uint8_t>(data, data + n), (std::vector<uint8_t>{0x5A, 0x10, 0x10}));
    delete[] data;
    // An absent byte field gives null and sets the count to 0.
    EXPECT_EQ(a->get_field_bytes(9, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST_F(FlashDatabases, DeviceLibraryRecordsReadBackEveryField) {
    PGMDEV_FLASH_RECORD r;
    r.family_name = "FAMILY";
    r.name = "LIB_FLASH";
    // set_id spreads the 24-bit id over id bytes 1, 3 and 5, and get_id puts them back together.
    r.set_id(0xA1B2C3);
    r.type = "NONE";
    r.reserved[6] = 7;
    r.size_n_bits = 0x4000000;
    r.sector_size_n_bytes = 4096;
    r.options[1] = 2;
    r.timings[2] = 33;
    r.flags[5] = 0;
    r.note = "note";
    partdb_test::put_flash(r);
    // The manager's last entry is the record put last.
    PGMDEV_FLASH_MANAGER mgr(true, 1, false, false);
    ASSERT_GT(mgr.get_flash_count(), 1u);
    const PGMDEV_FLASH_RECORD* back = mgr.get_flash(mgr.get_flash_count() - 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->family_name, "FAMILY");
    EXPECT_EQ(back->name, "LIB_FLASH");
    EXPECT_EQ(back->id[1], 0xA1);
    EXPECT_EQ(back->id[3], 0xB2);
    EXPECT_EQ(back->id[5], 0xC3);
    EXPECT_EQ(back->get_id(), 0xA1B2C3u);
    EXPECT_EQ(back->type, "NONE");
    EXPECT_EQ(back->reserved[6], 7);
    EXPECT_EQ(back->size_n_bits, 0x4000000u);
    EXPECT_EQ(back->sector_size_n_bytes, 4096u);
    EXPECT_EQ(back->options[1], 2);
    EXPECT_EQ(back->timings[2], 33u);
    EXPECT_FALSE(back->is_usable());
    EXPECT_EQ(back->note, "note");
    // An index equal to the count is out of range and gives null.
    EXPECT_EQ(mgr.get_flash(mgr.get_flash_count()), nullptr);
    // A manager is a snapshot; an empty list can be set for the engine's error path.
    partdb_test::set_flashes({});
    EXPECT_GT(mgr.get_flash_count(), 1u);
    EXPECT_EQ(PGMDEV_FLASH_MANAGER(true, 1, false, false).get_flash_count(), 0u);
}

}  // namespace
