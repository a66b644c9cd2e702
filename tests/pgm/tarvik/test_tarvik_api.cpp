/*
 * Checks the operation interface TARVIK_API and the progress holder TARVIK_API_CALLBACK.
 * Compile-time asserts fix the interface's shape and the numeric back-end types. A RECORDING_API
 * back-end is called only through a TARVIK_API pointer; it logs each operation's name in calls and
 * its trailing arguments in last, so tests can compare the order of calls and the defaulted values
 * that arrive. On gcc-style x86 builds, virtual slots are read from member function pointers and
 * must be consecutive in declaration order. The progress tests share one static list of reported
 * percentages, which record_progress fills and a hook registered with tarvik_test::add_reset
 * empties.
 */
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "recording_api.h"
#include "tarvik_api.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;

namespace {

// Fails the build if TARVIK_API ever gains bodies for all its pure virtual functions, so every
// back-end has to supply its own.
static_assert(std::is_abstract<TARVIK_API>::value, "the interface has no implementation of its own");
// Without a virtual destructor, deleting a back-end through a TARVIK_API pointer would skip the
// derived destructor.
static_assert(std::has_virtual_destructor<TARVIK_API>::value, "engines delete back-ends through the interface");
static_assert(!std::is_copy_constructible<TARVIK_API>::value && !std::is_copy_assignable<TARVIK_API>::value,
              "back-ends own what they free and are never copied");
// These numbers cross to the host as plain integers, so renumbering the enumerators would change
// which back-end a stored value selects; TARVIK_API_TYPE_LAST equals the count of types.
static_assert(TARVIK_API_TYPE_PGM == 0 && TARVIK_API_TYPE_JAM == 1 && TARVIK_API_TYPE_SVF == 2 &&
                  TARVIK_API_TYPE_LAST == 3,
              "the host passes back-end types as numbers");

// Every operation reaches the back-end's own implementation through the interface, in slot order,
// and the defaulted trailing arguments of print_msg and print_progress may be left out.
TEST(OperationInterface, EveryOperationDispatchesToTheBackEnd) {
    // RECORDING_API appends each operation's name to calls, which is compared below against the
    // declaration order.
    RECORDING_API backend;
    // Calling through the base pointer forces virtual dispatch, so a name in calls shows that the
    // slot reached the back-end's override.
    TARVIK_API* api = &backend;
    std::string text;
    u8 bytes[5] = {};

    api->print_identity();
    // The recording back-end reports 0, which the static_assert above fixes as
    // TARVIK_API_TYPE_PGM.
    EXPECT_EQ(api->get_api_type(), 0u);
    api->start("PROGRAM", 2);
    api->end(true);
    // The address is compared, so the returned pointer must be the back-end's own callback member.
    EXPECT_EQ(api->get_callback(), &backend.callback);
    api->assign_bits(nullptr, nullptr, 0, 0, 32);
    api->assign(nullptr, nullptr);
    api->set_bool(nullptr, true);
    api->set_dword(nullptr, 1);
    api->loop_state(nullptr, nullptr, nullptr, "p", {}, {}, 0xFFFFFFFF, 0, nullptr, nullptr);
    api->if_state_assign(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    api->if_state_call_multi({}, {}, {false, true}, "t", {}, "f", {}, true);
    api->if_state_call(nullptr, nullptr, nullptr, "t", {}, "", {}, true);
    api->call_proc("p", {}, "", nullptr, false);
    api->set_action_optional_flag("a", "f");
    api->access_ir(57, 0, 8);
    api->access_dr(bytes, bytes, nullptr, nullptr, 34, 16, nullptr);
    api->wait_us(100);
    api->check_jtag_chain(&text);
    api->refresh_jtag_chain(true);
    // Only four arguments are given; print_msg's trailing parameters are defaulted.
    api->print_msg(false, false, 18952, "text");
    api->print_text("text");
    // print_progress is likewise called with its defaulted trailing arguments left out.
    api->print_progress(true);
    api->check_idcode(0, nullptr, nullptr, nullptr, true, nullptr, nullptr);
    api->check_flash_dev_id(nullptr, nullptr, nullptr, true);
    api->flush_response_fifo();
    api->send_packet({}, nullptr, nullptr, false);
    api->send_vtx_program_data(bytes, sizeof bytes, 1000, false, 0, nullptr, true);
    api->sdm2mm_write({}, nullptr);
    api->sdm2mm_read({}, nullptr);
    api->init_commands(nullptr, 0, 0, nullptr, 0x27, 1, 0);
    api->set_command_word(nullptr, 0, 0, nullptr);
    api->init_responses(nullptr, 0, 0, nullptr, 0, 0, 0xFFFFFFFF);
    api->set_response_word(nullptr, 0, 0, nullptr, nullptr);
    api->get_response_length(nullptr, nullptr);
    api->get_response_word(nullptr, 0, nullptr);
    api->add(nullptr, nullptr, nullptr);
    api->subtract(nullptr, nullptr, nullptr);
    api->multiply(nullptr, nullptr, nullptr);
    api->divide(nullptr, nullptr, nullptr);
    api->bit_or(nullptr, nullptr, nullptr);
    api->modulo(nullptr, nullptr, nullptr);
    api->get_flash_start_address(nullptr, 0);
    api->get_flash_end_address(nullptr, 0);
    api->get_flash_partition_start_address(nullptr, nullptr, 0);
    api->get_flash_partition_end_address(nullptr, nullptr, 0);
    api->get_flash_data_count(nullptr, 0, nullptr, nullptr, nullptr);
    api->get_flash_bypass_data(nullptr, 0, nullptr, nullptr);
    api->get_flash_data(nullptr, 0, 2, 0, nullptr, nullptr);
    api->get_flash_data_to_responses(nullptr, 0, 0, 0, nullptr, nullptr);
    api->get_flash_sha(nullptr, 0, 0, 0, {});
    api->get_flash_crc(0, {});
    api->check_crc(0, nullptr, nullptr, nullptr, nullptr, nullptr);
    api->get_fuse_bank_count(nullptr);
    api->get_fuse_bank_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    api->get_fuse_row_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    api->get_fuse_data(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    api->get_fuse_data_to_responses(nullptr, nullptr, nullptr, nullptr, nullptr);
    api->get_bv_data(nullptr, nullptr, nullptr);
    api->get_bv_data_to_responses(nullptr, nullptr, nullptr);
    api->enable_auto_flush();
    api->disable_auto_flush();

    // Names are listed in the order the operations are declared, and the calls above are made in
    // the same order.
    const std::vector<std::string> slots = {
        "print_identity", "get_api_type", "start", "end", "get_callback", "assign_bits", "assign", "set_bool",
        "set_dword", "loop_state", "if_state_assign", "if_state_call_multi", "if_state_call", "call_proc",
        "set_action_optional_flag", "access_ir", "access_dr", "wait_us", "check_jtag_chain", "refresh_jtag_chain",
        "print_msg", "print_text", "print_progress", "check_idcode", "check_flash_dev_id", "flush_response_fifo",
        "send_packet", "send_vtx_program_data", "sdm2mm_write", "sdm2mm_read", "init_commands", "set_command_word",
        "init_responses", "set_response_word", "get_response_length", "get_response_word", "add", "subtract",
        "multiply", "divide", "bit_or", "modulo", "get_flash_start_address", "get_flash_end_address",
        "get_flash_partition_start_address", "get_flash_partition_end_address", "get_flash_data_count",
        "get_flash_bypass_data", "get_flash_data", "get_flash_data_to_responses", "get_flash_sha", "get_flash_crc",
        "check_crc", "get_fuse_bank_count", "get_fuse_bank_info", "get_fuse_row_info", "get_fuse_data",
        "get_fuse_data_to_responses", "get_bv_data", "get_bv_data_to_responses", "enable_auto_flush",
        "disable_auto_flush"};
    // Keeps this list at 62 entries, one per operation, so an operation left out of both the calls
    // and the list is still caught.
    ASSERT_EQ(slots.size(), 62u);
    // Vector equality checks count and order at once: an operation that reaches the wrong override
    // shows up as a mismatched name at its position.
    EXPECT_EQ(backend.calls, slots);
}

// Back-ends and engines built apart share the interface's virtual table: its slots keep their
// order, so moving or swapping two declarations breaks them. The slot of a virtual function is read
// from its member pointer, where the Itanium C++ ABI (gcc and clang, mingw-w64 included) keeps
// 1 + its byte offset in the table.
template <typename F>
std::ptrdiff_t vtable_slot(F member) {
    // An Itanium pointer to member function is two words. The first holds the function address,
    // or, for a virtual function, 1 plus its byte offset in the table; the second holds the this
    // adjustment.
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t), "an Itanium member function pointer");
    std::ptrdiff_t words[2];
    // memcpy reads the representation directly, because the language allows no conversion of a
    // member pointer to an integer.
    std::memcpy(words, &member, sizeof words);
    // On a 64-bit build, slot 2 sits at byte offset 16 and is stored as 17, so (17 - 1) / 8 gives
    // 2.
    return (words[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

TEST(OperationInterface, SlotsKeepTheirOrder) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// #name keeps the operation's name for the failure message.
#define SLOT(name) std::make_pair(std::string(#name), vtable_slot(&TARVIK_API::name))
    const std::pair<std::string, std::ptrdiff_t> slots[] = {
        SLOT(print_identity), SLOT(get_api_type), SLOT(start), SLOT(end), SLOT(get_callback), SLOT(assign_bits),
        SLOT(assign), SLOT(set_bool), SLOT(set_dword), SLOT(loop_state), SLOT(if_state_assign),
        SLOT(if_state_call_multi), SLOT(if_state_call), SLOT(call_proc), SLOT(set_action_optional_flag),
        SLOT(access_ir), SLOT(access_dr), SLOT(wait_us), SLOT(check_jtag_chain), SLOT(refresh_jtag_chain),
        SLOT(print_msg), SLOT(print_text), SLOT(print_progress), SLOT(check_idcode), SLOT(check_flash_dev_id),
        SLOT(flush_response_fifo), SLOT(send_packet), SLOT(send_vtx_program_data), SLOT(sdm2mm_write),
        SLOT(sdm2mm_read), SLOT(init_commands), SLOT(set_command_word), SLOT(init_responses), SLOT(set_response_word),
        SLOT(get_response_length), SLOT(get_response_word), SLOT(add), SLOT(subtract), SLOT(multiply), SLOT(divide),
        SLOT(bit_or), SLOT(modulo), SLOT(get_flash_start_address), SLOT(get_flash_end_address),
        SLOT(get_flash_partition_start_address), SLOT(get_flash_partition_end_address), SLOT(get_flash_data_count),
        SLOT(get_flash_bypass_data), SLOT(get_flash_data), SLOT(get_flash_data_to_responses), SLOT(get_flash_sha),
        SLOT(get_flash_crc), SLOT(check_crc), SLOT(get_fuse_bank_count), SLOT(get_fuse_bank_info),
        SLOT(get_fuse_row_info), SLOT(get_fuse_data), SLOT(get_fuse_data_to_responses), SLOT(get_bv_data),
        SLOT(get_bv_data_to_responses), SLOT(enable_auto_flush), SLOT(disable_auto_flush),
    };
#undef SLOT
    // The two destructor entries come first.
    std::ptrdiff_t expected = 2;
    // Each entry must sit exactly one slot after the previous one, starting at 2; the streamed
    // name identifies the operation that is out of place.
    for (const auto& slot : slots) EXPECT_EQ(slot.second, expected++) << slot.first;
    // Confirms that all 62 entries were checked.
    EXPECT_EQ(expected, 2 + 62);
#else
    GTEST_SKIP() << "reads slots the Itanium C++ ABI's way";
#endif
}

// Engines ask for messages without a text, and for loops and IDCODE checks without the trailing
// wait, done flag, found texts or capture result: what they leave out arrives empty.
TEST(OperationInterface, LeftOutTrailingArgumentsArriveEmpty) {
    RECORDING_API backend;
    TARVIK_API* api = &backend;

    // Only three arguments are given, so the defaulted text arrives empty, the condition arrives
    // null and always arrives false.
    api->print_msg(true, true, 20091);
    EXPECT_EQ(backend.last.text, "");
    EXPECT_EQ(backend.last.condition, nullptr);
    EXPECT_FALSE(backend.last.always);

    // Seven of loop_state's ten arguments are given; the wait, done flag and capture result take
    // their defaults.
    api->loop_state(nullptr, nullptr, nullptr, "do_blank_check_per_bank", {}, {}, 0xFFFFFFFF);
    EXPECT_EQ(backend.last.wait_time_us, 0u);
    EXPECT_EQ(backend.last.done_flag, nullptr);
    EXPECT_EQ(backend.last.capture_result, nullptr);

    // Starts check_idcode from a freshly constructed TRAILING record, so the fields checked below
    // are not left over from loop_state.
    backend.last = RECORDING_API::TRAILING();
    api->check_idcode(0, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(backend.last.found_codes, nullptr);
    EXPECT_EQ(backend.last.capture_result, nullptr);
    // Each call is still logged once, in order, whatever arguments were omitted.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"print_msg", "loop_state", "check_idcode"}));
}

}  // namespace

namespace {

// A function-local static is constructed on first use, so record_progress and the reset hook can
// reach it even during this file's static initialisation.
std::vector<unsigned>& reported() {
    static std::vector<unsigned> r;
    return r;
}
// A plain function, which is the form set_function takes.
void record_progress(unsigned percent) { reported().push_back(percent); }
// The bool exists only to run add_reset at static initialisation; the hook it registers empties
// reported().
const bool reset_reported = tarvik_test::add_reset([] { reported().clear(); });

using ProgressHolder = TarvikTest;

TEST_F(ProgressHolder, CancelFlagIsReadThroughThePointerAndAbsentMeansNotCancelled) {
    // A default-constructed holder has no cancel flag, which counts as not cancelled.
    TARVIK_API_CALLBACK holder;
    EXPECT_FALSE(holder.is_cancelled());
    bool cancel = false;
    // The holder keeps the pointer, not the value, so the change below is seen without calling
    // set_cancel_flag again.
    holder.set_cancel_flag(&cancel);
    EXPECT_FALSE(holder.is_cancelled());
    cancel = true;  // the host sets its flag after handing it over
    EXPECT_TRUE(holder.is_cancelled());
    // init forgets the flag pointer, so the host flag is no longer read even though it is still
    // true.
    holder.init();
    EXPECT_FALSE(holder.is_cancelled());
}

TEST_F(ProgressHolder, ReportsOnlyWithAFunction) {
    TARVIK_API_CALLBACK holder;
    // With no function set, both reporting paths drop the value silently.
    holder.report(50);
    holder.report_ratio(1, 2);
    EXPECT_TRUE(reported().empty());

    holder.set_function(record_progress);
    holder.report(0);
    holder.report(100);
    EXPECT_EQ(reported(), (std::vector<unsigned>{0, 100}));

    // init also forgets the function, so the report of 7 is dropped and the count stays at 2.
    holder.init();
    holder.report(7);
    EXPECT_EQ(reported().size(), 2u);
}

TEST_F(ProgressHolder, RatioIsTruncatedPercentForAnyOperands) {
    constexpr u64 GiB4 = u64(1) << 32;
    // The percent is done * 100 / total, truncated, so 2/3 gives 66 rather than 67. Operands whose
    // product would overflow 32 or 64 bits still give the exact truncated quotient. A done value
    // above total gives more than 100, and a quotient above UINT_MAX becomes UINT_MAX.
    struct Case {
        u64 done, total;
        unsigned percent;
    } cases[] = {
        {3, 4, 75},
        {0, 10, 0},
        {1, 3, 33},
        {2, 3, 66},
        {10, 10, 100},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 100},  // the product no longer fits 32 bits
        {0x80000000u, 0xFFFFFFFFu, 50},
        {3 * GiB4, 4 * GiB4, 75},  // totals above 4 GiB
        {GiB4 - 1, GiB4 + 1, 99},
        {UINT64_MAX / 2, UINT64_MAX, 49},  // even the 64-bit product would overflow
        {UINT64_MAX - 1, UINT64_MAX, 99},
        {5, 4, 125},
        {UINT64_MAX, 1, UINT_MAX},  // saturates rather than wrapping
    };
    TARVIK_API_CALLBACK holder;
    holder.set_function(record_progress);
    for (const auto& c : cases) {
        // Cleared for each case, so each report_ratio call must add exactly one entry.
        reported().clear();
        holder.report_ratio(c.done, c.total);
        // ASSERT stops the case before reported()[0] is read from an empty list.
        ASSERT_EQ(reported().size(), 1u) << c.done << "/" << c.total;
        EXPECT_EQ(reported()[0], c.percent) << c.done << "/" << c.total;
    }
}

TEST_F(ProgressHolder, ZeroTotalReportsNothing) {
    TARVIK_API_CALLBACK holder;
    holder.set_function(record_progress);
    // A zero total reports nothing, whether done is zero or not, instead of dividing by zero.
    holder.report_ratio(0, 0);
    holder.report_ratio(5, 0);
    EXPECT_TRUE(reported().empty());
}

}  // namespace
