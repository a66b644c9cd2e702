#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "free_watch.h"
#include "tarvik_db.h"
#include "tarvik_element.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;

namespace {

using ElementTest = TarvikTest;

u8* owned_bytes(u32 n, u8 fill) {
    u8* p = new u8[n];
    std::memset(p, fill, n);
    return p;
}

TEST_F(ElementTest, IdcodeMatchingUnderMasks) {
    TARVIK_JTAG_INFO info(10, 0x0234ABCD, 0x0FFFFFFF);
    info.add_idcode(0x11111111, 0xFFFFFFFF, false);
    info.add_idcode(TARVIK_IDCODE{0x00000ABC, 0x00000FFF}, true);

    const struct {
        u32 id;
        bool second;
        bool match;
    } cases[] = {
        {0x1234ABCD, false, true},   // the version field is masked off
        {0x0234ABCD, false, true},
        {0x0234ABCE, false, false},
        {0x11111111, false, true},   // the second entry of the list
        {0x1234ABCD, true, false},   // the second list is another list
        {0xFFFFFABC, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(info.compare_idcode(c.id, c.second), c.match) << std::hex << c.id << " second " << c.second;
        EXPECT_EQ(info.compare_idcode(TARVIK_IDCODE{c.id, 0}, c.second), c.match) << std::hex << c.id;
    }

    TARVIK_JTAG_INFO exact(10, 0x0234ABCD, 0xFFFFFFFF);
    EXPECT_FALSE(exact.compare_idcode(0x1234ABCD, false));
    // An empty list matches nothing, not even zero under a zero mask.
    TARVIK_JTAG_INFO empty;
    EXPECT_FALSE(empty.compare_idcode(0u, false));
    EXPECT_FALSE(empty.compare_idcode(0u, true));

    EXPECT_EQ(info.n_idcodes(false), 2u);
    EXPECT_EQ(info.n_idcodes(true), 1u);
    EXPECT_EQ(info.idcode(1, false).value, 0x11111111u);
    const TARVIK_IDCODE past = empty.idcode(5, true);
    EXPECT_EQ(past.value, 0u);
    EXPECT_EQ(past.mask, 0u);

    // The record packs into one 64-bit value, value in the low half.
    const TARVIK_IDCODE packed{0x12345678, 0x9ABCDEF0};
    u64 raw = 0;
    std::memcpy(&raw, &packed, sizeof raw);
    EXPECT_EQ(raw, 0x9ABCDEF012345678ull);
}

TEST_F(ElementTest, ConstructionByNameAndByFamily) {
    TARVIK_ELEMENT scanned("found", 0x0234ABCD, 8, 2);
    EXPECT_TRUE(scanned.get_partial_init());
    EXPECT_EQ(scanned.get_jtag_instr(), nullptr);
    EXPECT_EQ(scanned.get_jtag_instr_entry(JAPI_INSTR_IDCODE), nullptr);
    EXPECT_EQ(scanned.get_n_dr_bits(), 0u);
    EXPECT_EQ(scanned.get_user_family_type(), DEV_FAMILY_UNKNOWN);
    EXPECT_EQ(scanned.get_dev_name(), "found");
    EXPECT_EQ(scanned.get_dev_idcode(), 0x0234ABCDu);
    EXPECT_EQ(scanned.get_dev_n_ir_bits(), 8u);
    EXPECT_EQ(scanned.get_position(), 2u);
    EXPECT_EQ(scanned.get_puf_info()->get_puf_type(), 1u);
    EXPECT_EQ(scanned.get_flags(), 0u);
    EXPECT_EQ(scanned.get_jtag_info()->n_idcodes(false), 0u);
    // No table: the IR length comes from the scan.
    EXPECT_EQ(scanned.get_effective_ir_length(JAPI_INSTR_IDCODE), 8u);

    u8 data[16] = {};
    TARVIK_ELEMENT made(DEV_FAMILY_ORMELT, 7, TARVIK_JTAG_INFO(12, 0x0234ABCD, 0x0FFFFFFF), 1, sizeof data, data);
    EXPECT_FALSE(made.get_partial_init());
    EXPECT_EQ(made.get_jtag_instr(), JAPI::get_family_jtag_instruction(DEV_FAMILY_ORMELT));
    EXPECT_EQ(made.get_jtag_instr_count(), JAPI::get_family_jtag_instruction_count(DEV_FAMILY_ORMELT));
    EXPECT_EQ(made.get_jtag_instr_entry(made.get_jtag_instr_count()), nullptr);
    EXPECT_EQ(made.get_n_dr_bits(), 256u);
    EXPECT_EQ(made.get_device_type(), 7u);
    EXPECT_EQ(made.get_bv(), data);
    EXPECT_EQ(made.get_bv_size(), 16u);
    EXPECT_TRUE(made.get_jtag_info()->compare_idcode(0x1234ABCD, false));
    EXPECT_EQ(made.get_dev_idcode(), 0u);
    EXPECT_TRUE(made.get_dev_name().empty());
    EXPECT_EQ(made.get_effective_ir_length(JAPI_INSTR_IDCODE),
              made.get_jtag_instr_entry(JAPI_INSTR_IDCODE)->ir_length);

    // A family without a table falls back to the JTAG information's IR length.
    scanned.build(DEV_FAMILY_SDMMC, 3, TARVIK_JTAG_INFO(6, 0, 0));
    EXPECT_FALSE(scanned.get_partial_init());
    EXPECT_EQ(scanned.get_n_dr_bits(), 256u);
    EXPECT_EQ(scanned.get_jtag_instr(), nullptr);
    EXPECT_EQ(scanned.get_effective_ir_length(JAPI_INSTR_IDCODE), 6u);

    // The key map is the one the database's key query fills.
    TARVIK_DB::gen_operation_keys(0x1, "ORMELT:SRAM:", TARVIK_ENGINE_TYPE_SRAM, made.get_engine_key_to_type_map());
    EXPECT_EQ(made.get_engine_key_to_type_map()->count("ORMELT:SRAM:PROGRAM"), 1u);

    static_assert(!std::is_copy_constructible<TARVIK_ELEMENT>::value, "elements own buffers");
    static_assert(!std::is_copy_assignable<TARVIK_ELEMENT>::value, "elements own buffers");
}

TEST_F(ElementTest, IndexErrors) {
    TARVIK_ELEMENT e("d", 0, 10, 0);
    EXPECT_INTERNAL_ERROR(e.get_flash_info(0), "index < m_flash_list.size()");
    EXPECT_INTERNAL_ERROR(e.get_fuse_bank_info(0), "index < m_fuse_bank_list.size()");
    TARVIK_FUSE_BANK_INFO bank(0, 0, 4, nullptr, nullptr);
    EXPECT_INTERNAL_ERROR(bank.get_fuse_info(0), "index < m_fuse_list.size()");
    EXPECT_INTERNAL_ERROR(e.add_flash_info(nullptr), "flash_info");
}

TEST_F(ElementTest, FuseWriteMasks) {
    // Bank of 6 rows from row 10; mask bytes non-zero in row 11 (bytes 4..7) only.
    u8 mask[24] = {};
    mask[5] = 0x80;
    TARVIK_FUSE_BANK_INFO bank(1, 10, 6, nullptr, mask);
    bank.add_fuse_info(TARVIK_FUSE_INFO(1, 10, 1));  // row 10: empty
    bank.add_fuse_info(TARVIK_FUSE_INFO(1, 11, 1));  // row 11: set
    bank.add_fuse_info(TARVIK_FUSE_INFO(1, 12, 4));  // rows 12..15, bytes 8..23: empty
    bank.add_fuse_info(TARVIK_FUSE_INFO(1, 9, 2));   // starts before the bank
    bank.add_fuse_info(TARVIK_FUSE_INFO(1, 13, 4));  // runs past the bank's end
    bank.add_fuse_info(TARVIK_FUSE_INFO(1, 12, 0xFFFFFFFF));  // a row count that wraps
    EXPECT_FALSE(bank.is_write_mask_empty());
    EXPECT_TRUE(bank.is_fuse_write_mask_empty(0));
    EXPECT_FALSE(bank.is_fuse_write_mask_empty(1));
    EXPECT_TRUE(bank.is_fuse_write_mask_empty(2));
    mask[8] = 1;  // the first byte of a fuse two rows into the bank
    EXPECT_FALSE(bank.is_fuse_write_mask_empty(2));
    for (u32 outside : {3u, 4u, 5u}) {
        EXPECT_INTERNAL_ERROR(bank.is_fuse_write_mask_empty(outside),
                              "holds_rows(fuse_info->get_start_row(), fuse_info->get_row_count())");
    }
    EXPECT_INTERNAL_ERROR(bank.is_fuse_write_mask_empty(6), "fuse_info");

    TARVIK_FUSE_BANK_INFO no_mask(0, 0, 2, nullptr, nullptr);
    EXPECT_TRUE(no_mask.is_write_mask_empty());
    u8 zeros[8] = {};
    no_mask.set_write_mask(zeros);
    EXPECT_TRUE(no_mask.is_write_mask_empty());
    zeros[7] = 1;
    EXPECT_FALSE(no_mask.is_write_mask_empty());
}

TEST_F(ElementTest, TraceLogPacketEncoding) {
    TARVIK_TRACE_LOG_PACKET idcode(TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE, 4);
    ASSERT_EQ(idcode.get_size(), 9u);
    EXPECT_EQ(idcode.get_type(), TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE);
    EXPECT_EQ(std::vector<u8>(idcode.get_data(), idcode.get_data() + 9),
              (std::vector<u8>{0x05, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    TARVIK_TRACE_LOG_PACKET big(TARVIK_TRACE_LOG_PACKET_TYPE_CMF_TRACE, 0x10203);
    EXPECT_EQ(big.get_size(), 0x10208u);
    EXPECT_EQ(std::vector<u8>(big.get_data(), big.get_data() + 5), (std::vector<u8>{0x04, 0x03, 0x02, 0x01, 0x00}));

    TARVIK_TRACE_LOG_PACKET end(TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE, 0);
    ASSERT_EQ(end.get_size(), 5u);
    EXPECT_EQ(std::vector<u8>(end.get_data(), end.get_data() + 5), std::vector<u8>(5, 0));

    const char* size_rule =
        "(size > 0 && type != TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE) || "
        "(size == 0 && type == TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE)";
    EXPECT_INTERNAL_ERROR(TARVIK_TRACE_LOG_PACKET(TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE, 1), size_rule);
    EXPECT_INTERNAL_ERROR(TARVIK_TRACE_LOG_PACKET(TARVIK_TRACE_LOG_PACKET_TYPE_IDCODE, 0), size_rule);
    EXPECT_INTERNAL_ERROR(TARVIK_TRACE_LOG_PACKET(TARVIK_TRACE_LOG_PACKET_TYPE_LAST, 4),
                          "type < TARVIK_TRACE_LOG_PACKET_TYPE_LAST");
    // A payload whose record size would wrap is refused before anything is allocated.
    EXPECT_INTERNAL_ERROR(TARVIK_TRACE_LOG_PACKET(TARVIK_TRACE_LOG_PACKET_TYPE_CMF_TRACE, 0xFFFFFFFB), "payload_size");

    // The packet belongs to the trace log, and says so when it is misused.
    try {
        TARVIK_TRACE_LOG_PACKET(TARVIK_TRACE_LOG_PACKET_TYPE_LAST, 4);
    } catch (const tarvik_test::InternalError& e) {
        EXPECT_EQ(e.file, "pgm/tarvik/tarvik_trace_log_mgr");
    }

    TARVIK_TRACE_LOG_PACKET none;
    EXPECT_EQ(none.get_type(), TARVIK_TRACE_LOG_PACKET_TYPE_LAST);
    EXPECT_EQ(none.get_data(), nullptr);
    EXPECT_EQ(none.get_size(), 0u);
}

TEST_F(ElementTest, TraceLogPacketsOutliveTheElement) {
    std::vector<TARVIK_TRACE_LOG_PACKET> kept;
    {
        TARVIK_ELEMENT e("d", 0, 10, 0);
        e.get_trace_log_packet_list()->emplace_back(TARVIK_TRACE_LOG_PACKET_TYPE_USERCODE, 4);
        e.get_trace_log_packet_list()->emplace_back(TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE, 0);
        e.get_trace_log_packet_list()->at(0).get_data()[5] = 0x5A;
        kept = *e.get_trace_log_packet_list();
        EXPECT_EQ(kept[0].get_data(), e.get_trace_log_packet_list()->at(0).get_data());
    }
    // The element is gone; the copied list still holds the shared records.
    EXPECT_EQ(kept[0].get_data()[0], TARVIK_TRACE_LOG_PACKET_TYPE_USERCODE);
    EXPECT_EQ(kept[0].get_data()[5], 0x5A);
}

TEST_F(ElementTest, FuseBankOwnershipAcrossGrowthAndCopies) {
    TARVIK_ELEMENT e(DEV_FAMILY_ORMELT, 0, TARVIK_JTAG_INFO(), 0, 0, nullptr);
    u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    e.add_fuse_bank_info(TARVIK_FUSE_BANK_INFO(0, 0, 2, data, nullptr));
    u8* readback = owned_bytes(8, 0xC3);
    e.get_fuse_bank_info(0)->set_readback_bv(readback);
    e.get_fuse_bank_info(0)->add_fuse_info(TARVIK_FUSE_INFO(0, 1, 1));

    // Grow the list well past a few reallocations: the first bank keeps its buffer.
    for (u32 i = 1; i < 40; ++i) {
        TARVIK_FUSE_BANK_INFO bank(i, 0, 2, data, nullptr);
        bank.set_readback_bv(owned_bytes(8, u8(i)));
        if (i % 2) {
            e.add_fuse_bank_info(bank);  // a copy: the local keeps and frees its own buffer
            EXPECT_NE(e.get_fuse_bank_info(i)->get_readback_bv(), bank.get_readback_bv());
        } else {
            e.add_fuse_bank_info(std::move(bank));
            EXPECT_EQ(bank.get_readback_bv(), nullptr);
        }
        EXPECT_EQ(e.get_fuse_bank_info(i)->get_readback_bv()[7], u8(i));
    }
    EXPECT_EQ(e.get_fuse_bank_info(0)->get_readback_bv(), readback);
    EXPECT_EQ(readback[7], 0xC3);
    EXPECT_EQ(e.get_fuse_bank_info(0)->get_fuse_info(0)->get_start_row(), 1u);

    TARVIK_FUSE_BANK_INFO copy = *e.get_fuse_bank_info(0);
    EXPECT_NE(copy.get_readback_bv(), readback);
    EXPECT_EQ(copy.get_readback_bv()[0], 0xC3);
    EXPECT_EQ(copy.get_bv(), data);
    copy = *e.get_fuse_bank_info(3);
    EXPECT_EQ(copy.get_readback_bv()[0], 3);

    e.clear_fuse_bank_info();
    EXPECT_EQ(e.get_fuse_bank_count(), 0u);
}

TEST_F(ElementTest, KeyReplacedAndCleared) {
    TARVIK_ELEMENT e("d", 0, 10, 0);
    u8* first = owned_bytes(32, 0x11);
    e.set_key_bv_and_size(first, 32);
    // The same buffer again only changes the size.
    e.set_key_bv_and_size(first, 16);
    EXPECT_EQ(e.get_key_bv(), first);
    EXPECT_EQ(e.get_key_bv_size(), 16u);
    EXPECT_EQ(first[15], 0x11);
    u8* second = owned_bytes(16, 0x22);
    e.set_key_bv_and_size(second, 16);
    EXPECT_EQ(e.get_key_bv(), second);
    e.set_key_bv_and_size(nullptr, 0);
    EXPECT_EQ(e.get_key_bv(), nullptr);
    EXPECT_EQ(e.get_key_bv_size(), 0u);

    const char* pairing = "(value == NULL && size == 0) || (value && size > 0)";
    u8 local[4] = {};
    EXPECT_INTERNAL_ERROR(e.set_key_bv_and_size(local, 0), pairing);
    EXPECT_INTERNAL_ERROR(e.set_key_bv_and_size(nullptr, 4), pairing);
    // A key left at the element's end is freed with it.
    e.set_key_bv_and_size(owned_bytes(8, 0x33), 8);
}

// Key bytes never go back to the heap readable: not when replaced, cleared, shortened or left at
// the element's end.
TEST_F(ElementTest, KeyBytesAreWipedBeforeTheyAreFreed) {
    REQUIRE_FREE_WATCH();
    auto e = std::make_unique<TARVIK_ELEMENT>("d", 0, 10, 0);
    u8* shortened = owned_bytes(32, 0x11);
    tarvik_test::FreeWatch shortened_watch(shortened, 32);
    e->set_key_bv_and_size(shortened, 32);
    e->set_key_bv_and_size(shortened, 8);
    u8* replacing = owned_bytes(16, 0x22);
    tarvik_test::FreeWatch replacing_watch(replacing, 16);
    e->set_key_bv_and_size(replacing, 16);
    EXPECT_TRUE(shortened_watch.wiped());
    e->set_key_bv_and_size(nullptr, 0);
    EXPECT_TRUE(replacing_watch.wiped());

    u8* left = owned_bytes(24, 0x33);
    tarvik_test::FreeWatch left_watch(left, 24);
    e->set_key_bv_and_size(left, 24);
    e.reset();
    EXPECT_TRUE(left_watch.wiped());
}

TEST_F(ElementTest, PufInfoSetTwiceAndCopied) {
    TARVIK_ELEMENT e("d", 0, 10, 0);
    TARVIK_PUF_INFO first(2);
    first.set_bv(owned_bytes(12, 0xAA), 12);
    e.set_puf_info(std::move(first));
    EXPECT_EQ(first.get_bv(), nullptr);  // gave its buffer up
    EXPECT_EQ(first.get_bv_size(), 0u);
    EXPECT_EQ(e.get_puf_info()->get_puf_type(), 2u);
    EXPECT_EQ(e.get_puf_info()->get_bv_size(), 12u);
    // An engine stores a read-back result.
    e.get_puf_info()->set_readback_bv(owned_bytes(120, 0x5C), 120);

    // Set again from an lvalue: the element holds a copy; the old buffers are released.
    TARVIK_PUF_INFO second(3);
    second.set_bv(owned_bytes(4, 0xBB), 4);
    e.set_puf_info(second);
    EXPECT_NE(e.get_puf_info()->get_bv(), second.get_bv());
    EXPECT_EQ(e.get_puf_info()->get_bv()[3], 0xBB);
    EXPECT_EQ(e.get_puf_info()->get_readback_bv(), nullptr);
    EXPECT_EQ(e.get_puf_info()->get_readback_bv_size(), 0u);
    EXPECT_EQ(e.get_puf_info()->get_puf_type(), 3u);

    // Assignment copies deeply; replacing a buffer frees the one before.
    TARVIK_PUF_INFO third;
    third = *e.get_puf_info();
    EXPECT_NE(third.get_bv(), e.get_puf_info()->get_bv());
    third.set_readback_bv(owned_bytes(8, 1), 8);
    third.set_readback_bv(owned_bytes(8, 2), 8);
    EXPECT_EQ(third.get_readback_bv()[0], 2);
    third.set_readback_bv(nullptr, 0);
    EXPECT_EQ(third.get_readback_bv_size(), 0u);
}

// A size never runs ahead of its buffer: setting a buffer sets its size, a size may only shrink,
// and a copy duplicates exactly the bytes the size describes.
TEST_F(ElementTest, PufSizesFollowTheirBuffers) {
    TARVIK_PUF_INFO puf;
    puf.set_bv(owned_bytes(16, 0xAA), 16);
    puf.set_readback_bv(owned_bytes(8, 0x55), 8);
    EXPECT_INTERNAL_ERROR(puf.set_bv_size(17), "size <= held_size");
    EXPECT_INTERNAL_ERROR(puf.set_readback_bv_size(9), "size <= held_size");
    EXPECT_EQ(puf.get_bv_size(), 16u);
    EXPECT_EQ(puf.get_readback_bv_size(), 8u);

    // Shortening wipes the bytes that leave the data.
    puf.set_bv_size(10);
    const std::vector<u8> seen(puf.get_bv(), puf.get_bv() + 16);
    EXPECT_EQ(seen, (std::vector<u8>{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 0, 0, 0}));
    const TARVIK_PUF_INFO copy(puf);
    EXPECT_EQ(copy.get_bv_size(), 10u);
    EXPECT_EQ(std::vector<u8>(copy.get_bv(), copy.get_bv() + 10), std::vector<u8>(seen.begin(), seen.begin() + 10));

    // A new buffer brings its own size, whether shorter or longer than the one it replaces.
    puf.set_bv(owned_bytes(64, 0xCC), 64);
    EXPECT_EQ(puf.get_bv_size(), 64u);
    puf.set_readback_bv(owned_bytes(2, 0x11), 2);
    EXPECT_EQ(puf.get_readback_bv_size(), 2u);
    EXPECT_INTERNAL_ERROR(puf.set_bv(nullptr, 4), "bv == NULL && size == 0");
}

// PUF data is a secret: replaced and released buffers are wiped over their whole length first.
TEST_F(ElementTest, PufBuffersAreWipedBeforeTheyAreFreed) {
    REQUIRE_FREE_WATCH();
    auto puf = std::make_unique<TARVIK_PUF_INFO>();
    u8* input = owned_bytes(16, 0xAA);
    u8* readback = owned_bytes(8, 0x55);
    tarvik_test::FreeWatch input_watch(input, 16), readback_watch(readback, 8);
    puf->set_bv(input, 16);
    puf->set_readback_bv(readback, 8);
    puf->set_bv(owned_bytes(4, 0xBB), 4);
    puf->set_readback_bv(owned_bytes(4, 0xBB), 4);
    EXPECT_TRUE(input_watch.wiped());
    EXPECT_TRUE(readback_watch.wiped());

    u8* shortened = owned_bytes(32, 0x77);
    tarvik_test::FreeWatch shortened_watch(shortened, 32);
    puf->set_bv(shortened, 32);
    puf->set_bv_size(1);
    puf.reset();
    EXPECT_TRUE(shortened_watch.wiped());
}

TEST_F(ElementTest, FlashDescriptorsBelongToTheElement) {
    auto* e = new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, 0, TARVIK_JTAG_INFO(), 0, 0, nullptr);
    u8 image[64] = {};
    e->add_flash_info(new TARVIK_FLASH_INFO_QSPI("qspi", 64, image, 64, 0, 1));
    auto* card = new TARVIK_FLASH_INFO_SDMMC("card", 1 << 20, nullptr, 0);
    card->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(image, 0, 64));
    e->add_flash_info(card);
    EXPECT_EQ(e->get_flash_count(), 2u);
    EXPECT_EQ(e->get_flash_info(1), card);
    EXPECT_EQ(e->get_flash_info(0)->get_name(), "qspi");
    delete e;  // the sanitizers see both descriptors and the partition freed once
}

}  // namespace
