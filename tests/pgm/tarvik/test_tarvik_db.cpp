/*
 * Checks the algorithm database in TARVIK_DB: the rows its map holds under
 * "FAMILY:ENGINE:OPERATION" keys, and the object, action, API mask and flags each row carries. It
 * also checks the static lookups is_algo_exist and get_algo_db_info, and gen_operation_keys, which
 * turns an operation bit mask and a key prefix into keys. Each key is split with split_key and
 * compared against tables written out in the tests, so any added or changed row fails the first
 * two tests until those tables change with it. Precondition failures and debug output are observed
 * through the fixture's internal-error and message-capture hooks.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include "free_watch.h"
#include "tarvik_db.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;

namespace {

// The three colon-separated parts of a database key, all left empty when the key does not have
// exactly three parts.
struct KEY {
    std::string family, engine, operation;
};

// Finds the first two colons and rejects keys with fewer than two or more than two. For
// "ORMELT:SRAM:PROGRAM", a=6 and b=11, giving family "ORMELT", engine "SRAM" and operation
// "PROGRAM". "A:B" and "A:B:C:D" both return an empty KEY, while "::" passes and yields three
// empty parts.
KEY split_key(const std::string& key) {
    KEY k;
    const size_t a = key.find(':');
    // With no first colon, b stays npos so the check below rejects the key without a second
    // search.
    const size_t b = a == std::string::npos ? a : key.find(':', a + 1);
    if (b == std::string::npos || key.find(':', b + 1) != std::string::npos) return k;
    k.family = key.substr(0, a);
    k.engine = key.substr(a + 1, b - a - 1);
    k.operation = key.substr(b + 1);
    return k;
}

// Matching on substrings covers the VOL_, NONVOL_ and BBRAM_ variants; these are the engines whose
// rows must name SDM_FUSE in the row test.
bool is_fuse_engine(const std::string& engine) {
    return engine.find("PUBKEY") != std::string::npos || engine.find("FUSE") != std::string::npos ||
           engine.find("AESKEY") != std::string::npos;
}

using AlgorithmDb = TarvikTest;

// Which engines and operations each family offers, stated independently of how the rows are made.
TEST_F(AlgorithmDb, FamiliesOfferTheirEnginesAndOperations) {
    // The operation lists are written in alphabetical order to match how the loop below appends
    // them.
    const std::string flash = "BLANK_CHECK,ERASE,EXAMINE,PROGRAM,VERIFY";
    const std::string fuse = "BLANK_CHECK,EXAMINE,PROGRAM,VERIFY";
    // One SDM table is shared: BRISKWATER receives a copy first, and only then is HPS_CERT added
    // for ORMELT, so the order of the next three statements matters.
    std::map<std::string, std::string> sdm = {
        {"SRAM", "PROGRAM"},        {"PR", "PROGRAM"},          {"SDM_QSPI", flash},   {"TRACE", "TRACE"},
        {"VOL_PUBKEY", fuse},       {"NONVOL_PUBKEY", fuse},    {"VOL_FUSE", fuse},    {"NONVOL_FUSE", fuse},
        {"VOL_AESKEY", fuse},       {"NONVOL_AESKEY", fuse},    {"BBRAM_AESKEY", fuse}, {"SDM_SDMMC", flash},
        {"COMPACT_CERT", "EXAMINE,PROGRAM"}, {"PUF", "EXAMINE"}, {"PUF_WKEY", "EXAMINE"},
    };
    std::map<std::string, std::map<std::string, std::string>> expected;
    expected["BRISKWATER"] = sdm;  // no HPS
    sdm["HPS_CERT"] = "EXAMINE,PROGRAM";
    expected["ORMELT"] = sdm;
    expected["COPPERGLADE"] = {{"SRAM", "PROGRAM"}, {"SDM_QSPI", flash}};
    expected["GENERIC"] = {{"TEST", "PROGRAM"}, {"SFL_QSPI", flash}};

    const TARVIK_DB db;
    // The map is owned by db and read through a pointer, so db must outlive the loop.
    const TARVIK_DB_MAP& rows = *db.get_key_to_object_name_map();
    std::map<std::string, std::map<std::string, std::string>> found;
    std::map<std::string, size_t> per_family;
    for (const auto& row : rows) {
        const KEY k = split_key(row.first);
        // A key that split_key rejects stops the test here and names the key.
        ASSERT_FALSE(k.family.empty()) << row.first;
        // The nested operator[] creates entries on first sight, so any family or engine missing
        // from expected makes the comparison below fail instead of being skipped.
        std::string& ops = found[k.family][k.engine];
        ops += (ops.empty() ? "" : ",") + k.operation;  // map order keeps the operations sorted
        ++per_family[k.family];
    }
    EXPECT_EQ(found, expected);
    // 104 is 47 + 45 + 6 + 6; a row added to any family changes both this total and its family
    // count.
    EXPECT_EQ(rows.size(), 104u);
    EXPECT_EQ(per_family, (std::map<std::string, size_t>{{"ORMELT", 47}, {"BRISKWATER", 45}, {"COPPERGLADE", 6},
                                                         {"GENERIC", 6}}));
}

TEST_F(AlgorithmDb, RowsFollowTheirEngineAndOperation) {
    // Every object name a row may carry; the check after the loop also requires each of them to be
    // used by at least one row.
    const std::set<std::string> factory_objects = {"SDM_CONFIGURE", "SDM_QSPI",  "SDM_TRACE_LOG",    "SDM_FUSE",
                                                   "SDM_HPS_CERT",  "SDM_SDMMC", "SDM_COMPACT_CERT", "SDM_PUF",
                                                   "TEST_ENGINE",   "SFL_QSPI"};
    // Default op_flags per operation; flag_exceptions overrides them by "ENGINE:OPERATION" in
    // every family.
    const std::map<std::string, u32> flags_by_operation = {{"PROGRAM", 0xC0000003}, {"VERIFY", 0xC0000008},
                                                           {"BLANK_CHECK", 0x80000004}, {"EXAMINE", 0x80000010},
                                                           {"ERASE", 0x80000002}};
    const std::map<std::string, u32> flag_exceptions = {
        {"SRAM:PROGRAM", 0x40000000},          {"PR:PROGRAM", 0x40000000}, {"HPS_CERT:PROGRAM", 0x40000000},
        {"COMPACT_CERT:PROGRAM", 0xC0000001}, {"TRACE:TRACE", 0},         {"TEST:PROGRAM", 0}};
    // Rows on these engines, and every EXAMINE row, must carry the hardware-only API mask; all
    // other rows must carry the all-API mask.
    const std::set<std::string> hardware_only_engines = {"PR", "TRACE", "HPS_CERT", "PUF", "PUF_WKEY"};
    std::set<std::string> engine_names;
    // Valid engine names are those returned for enum values 0 through 19, so a key whose engine is
    // not among them fails.
    for (int t = 0; t <= 19; ++t)
        engine_names.insert(TARVIK_STRING::get_engine_type_name(static_cast<TARVIK_ENGINE_TYPE>(t)));

    const TARVIK_DB db;
    std::set<std::string> objects_used;
    for (const auto& entry : *db.get_key_to_object_name_map()) {
        SCOPED_TRACE(entry.first);
        const KEY k = split_key(entry.first);
        const TARVIK_DB_INFO& row = entry.second;
        const std::string engine_op = k.engine + ":" + k.operation;
        EXPECT_EQ(engine_names.count(k.engine), 1u);
        EXPECT_NE(k.engine, "SDM_UTIL");  // reached by engine type only
        EXPECT_EQ(factory_objects.count(row.object_name), 1u) << row.object_name;
        objects_used.insert(row.object_name);

        // For example, "ORMELT:SDM_QSPI:EXAMINE" is hardware-only because of its operation, and
        // "ORMELT:PR:PROGRAM" because of its engine.
        const bool hardware_only = k.operation == "EXAMINE" || hardware_only_engines.count(k.engine) != 0;
        EXPECT_EQ(row.api_mask, hardware_only ? TARVIK_DB_API_HARDWARE_ONLY : TARVIK_DB_API_ALL);

        const auto exception = flag_exceptions.find(engine_op);
        // at() throws for an operation found in neither table, which fails this test with the key
        // in the trace.
        EXPECT_EQ(row.op_flags, exception != flag_exceptions.end() ? exception->second
                                                                   : flags_by_operation.at(k.operation));

        // The expected action is the operation name unless one of the branches below renames it.
        std::string action = k.operation;
        if (is_fuse_engine(k.engine)) {
            // PUBKEY is tested before AESKEY, and FUSE is the fallback for any other fuse engine.
            const std::string kind = k.engine.find("PUBKEY") != std::string::npos   ? "PUBKEY"
                                   : k.engine.find("AESKEY") != std::string::npos ? "AESKEY"
                                                                                  : "FUSE";
            // For example, NONVOL_AESKEY with VERIFY expects "AESKEY_VERIFY", BLANK_CHECK on any
            // fuse engine expects "FUSE_BLANK_CHECK", and EXAMINE keeps "EXAMINE".
            if (k.operation == "PROGRAM" || k.operation == "VERIFY") action = kind + "_" + k.operation;
            if (k.operation == "BLANK_CHECK") action = "FUSE_BLANK_CHECK";
            EXPECT_EQ(row.object_name, "SDM_FUSE");
        } else if (k.engine == "SRAM" || k.engine == "PR") {
            action = "CONFIGURE";
        } else if (engine_op == "HPS_CERT:PROGRAM") {
            action = "CERT_PROGRAM";
        } else if (k.engine == "TEST") {
            action = "TEST";
        }
        EXPECT_EQ(row.m_action_name, action);
    }
    EXPECT_EQ(objects_used, factory_objects);
}

TEST_F(AlgorithmDb, KeyLookupIsExactAndCaseSensitive) {
    // A lookup hits only on an exact key: changed case, a trailing space, an empty operation or an
    // empty string all miss. An engine valid in one family misses in a family whose table lacks
    // it, such as PR under COPPERGLADE or HPS_CERT under BRISKWATER.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ORMELT:SRAM:PROGRAM", true},         {"COPPERGLADE:SRAM:PROGRAM", true},
        {"ORMELT:HPS_CERT:PROGRAM", true},     {"GENERIC:SFL_QSPI:ERASE", true},
        {"COPPERGLADE:PR:PROGRAM", false},     {"BRISKWATER:HPS_CERT:EXAMINE", false},
        {"COPPERGLADE:SDM_SDMMC:PROGRAM", false}, {"GENERIC:SFL_QSPI:TRACE", false},
        {"ORMELT:SDM_UTIL:PROGRAM", false},    {"ormelt:SRAM:PROGRAM", false},
        {"ORMELT:sram:PROGRAM", false},        {"ORMELT:SRAM:program", false},
        {"ORMELT:SRAM:PROGRAM ", false},       {"ORMELT:SRAM:", false},
        {"", false},
    };
    // Both lookups are static and are called here without a TARVIK_DB instance.
    for (const auto& c : cases) EXPECT_EQ(TARVIK_DB::is_algo_exist(c.first), c.second) << c.first;

    const TARVIK_DB_INFO cert = TARVIK_DB::get_algo_db_info("ORMELT:HPS_CERT:PROGRAM");
    EXPECT_EQ(cert.object_name, "SDM_CONFIGURE");
    EXPECT_EQ(cert.m_action_name, "CERT_PROGRAM");
    EXPECT_EQ(cert.api_mask, TARVIK_DB_API_HARDWARE_ONLY);
    // A missing key returns a default TARVIK_DB_INFO with empty names instead of raising an error.
    const TARVIK_DB_INFO missing = TARVIK_DB::get_algo_db_info("ormelt:SRAM:PROGRAM");
    EXPECT_EQ(missing.object_name, "");
    EXPECT_EQ(missing.m_action_name, "");
}

// The queries answer from one index built on first use: every row of a freshly built database, and
// nothing built per query.
TEST_F(AlgorithmDb, QueriesAnswerEveryRowFromOneIndex) {
    const TARVIK_DB db;
    ASSERT_EQ(db.get_key_to_object_name_map()->size(), 104u);
    // Every row of a freshly built database must come back field for field through the static
    // queries.
    for (const auto& row : *db.get_key_to_object_name_map()) {
        SCOPED_TRACE(row.first);
        EXPECT_TRUE(TARVIK_DB::is_algo_exist(row.first));
        const TARVIK_DB_INFO info = TARVIK_DB::get_algo_db_info(row.first);
        EXPECT_EQ(info.object_name, row.second.object_name);
        EXPECT_EQ(info.m_action_name, row.second.m_action_name);
        EXPECT_EQ(info.api_mask, row.second.api_mask);
        EXPECT_EQ(info.op_flags, row.second.op_flags);
    }

    REQUIRE_FREE_WATCH();
    // Both keys are built before the counter starts, so their own allocations are not counted.
    const std::string present = "GENERIC:SFL_QSPI:VERIFY";
    const std::string missing = "GENERIC:SFL_QSPI:TRACE";
    // From here on, 100 hits and 100 misses must allocate nothing, which rules out building a key
    // or an index on each query.
    tarvik_test::AllocationCount allocations;
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(TARVIK_DB::is_algo_exist(present));
        EXPECT_FALSE(TARVIK_DB::is_algo_exist(missing));
    }
    EXPECT_EQ(allocations.count(), 0u);
}

using OperationKeys = TarvikTest;

TEST_F(OperationKeys, MaskBitsInOrderAndUnhandledBitsWarned) {
    // Debug output is switched on so the "Add engine key" lines and the warning are captured.
    msg_test::set_debug(true);
    std::map<std::string, TARVIK_ENGINE_TYPE> keys;
    // 0x8FF yields five keys and one warning naming 0x70, written after the keys. The map
    // comparison ignores order, so only the debug lines check the order in which keys are added.
    TARVIK_DB::gen_operation_keys(0x8FF, "GENERIC:SFL_QSPI:", TARVIK_ENGINE_TYPE_SFL_QSPI, &keys);
    EXPECT_EQ(keys, (std::map<std::string, TARVIK_ENGINE_TYPE>{
                        {"GENERIC:SFL_QSPI:ERASE", TARVIK_ENGINE_TYPE_SFL_QSPI},
                        {"GENERIC:SFL_QSPI:BLANK_CHECK", TARVIK_ENGINE_TYPE_SFL_QSPI},
                        {"GENERIC:SFL_QSPI:PROGRAM", TARVIK_ENGINE_TYPE_SFL_QSPI},
                        {"GENERIC:SFL_QSPI:VERIFY", TARVIK_ENGINE_TYPE_SFL_QSPI},
                        {"GENERIC:SFL_QSPI:EXAMINE", TARVIK_ENGINE_TYPE_SFL_QSPI}}));
    EXPECT_EQ(msg_test::debug_lines(), (std::vector<std::string>{
                                           "Add engine key: GENERIC:SFL_QSPI:ERASE (engine type: SFL_QSPI)",
                                           "Add engine key: GENERIC:SFL_QSPI:BLANK_CHECK (engine type: SFL_QSPI)",
                                           "Add engine key: GENERIC:SFL_QSPI:PROGRAM (engine type: SFL_QSPI)",
                                           "Add engine key: GENERIC:SFL_QSPI:VERIFY (engine type: SFL_QSPI)",
                                           "Add engine key: GENERIC:SFL_QSPI:EXAMINE (engine type: SFL_QSPI)",
                                           "Warning: Find unhandled op mask 0x00000070",
                                       }));

    // Only bits whose operation has a row become keys; other bits are warned about, never keys.
    const struct {
        u32 mask;
        const char* prefix;
        TARVIK_ENGINE_TYPE type;
        std::vector<std::string> keys;
        std::vector<std::string> debug;
    } cases[] = {
        {0x800, "ORMELT:TRACE:", TARVIK_ENGINE_TYPE_TRACE, {"ORMELT:TRACE:TRACE"},
         {"Add engine key: ORMELT:TRACE:TRACE (engine type: TRACE)"}},
        {0x70, "ORMELT:SDM_QSPI:", TARVIK_ENGINE_TYPE_SDM_QSPI, {}, {"Warning: Find unhandled op mask 0x00000070"}},
        {0x80000080, "ORMELT:VOL_FUSE:", TARVIK_ENGINE_TYPE_VOL_FUSE, {},
         {"Warning: Find unhandled op mask 0x80000000"}},
        {0x0, "ORMELT:SRAM:", TARVIK_ENGINE_TYPE_SRAM, {}, {}},
        {0x8FF, "COPPERGLADE:PR:", TARVIK_ENGINE_TYPE_PR, {}, {"Warning: Find unhandled op mask 0x00000070"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        // Clears the captured lines so each case compares only its own output.
        msg_test::clear_debug();
        std::map<std::string, TARVIK_ENGINE_TYPE> found;
        TARVIK_DB::gen_operation_keys(c.mask, c.prefix, c.type, &found);
        std::vector<std::string> names;
        for (const auto& f : found) {
            names.push_back(f.first);
            EXPECT_EQ(f.second, c.type);
        }
        EXPECT_EQ(names, c.keys);
        EXPECT_EQ(msg_test::debug_lines(), c.debug);
    }
}

TEST_F(OperationKeys, ExistingEntriesKeepTheirEngineType) {
    // The SRAM key is seeded with the PR type, and an unrelated key is present, to show that
    // existing entries are neither overwritten nor removed.
    std::map<std::string, TARVIK_ENGINE_TYPE> keys = {{"ORMELT:SRAM:PROGRAM", TARVIK_ENGINE_TYPE_PR},
                                                     {"SOMETHING:ELSE:ENTIRELY", TARVIK_ENGINE_TYPE_TEST}};
    TARVIK_DB::gen_operation_keys(0x01, "ORMELT:SRAM:", TARVIK_ENGINE_TYPE_SRAM, &keys);
    TARVIK_DB::gen_operation_keys(0x01, "ORMELT:PR:", TARVIK_ENGINE_TYPE_PR, &keys);
    EXPECT_EQ(keys, (std::map<std::string, TARVIK_ENGINE_TYPE>{{"ORMELT:SRAM:PROGRAM", TARVIK_ENGINE_TYPE_PR},
                                                               {"ORMELT:PR:PROGRAM", TARVIK_ENGINE_TYPE_PR},
                                                               {"SOMETHING:ELSE:ENTIRELY", TARVIK_ENGINE_TYPE_TEST}}));
}

TEST_F(OperationKeys, EmptyPrefixOrMissingMapIsAnInternalError) {
    std::map<std::string, TARVIK_ENGINE_TYPE> keys;
    // Each precondition failure is reported with the text of the failed condition.
    EXPECT_INTERNAL_ERROR(TARVIK_DB::gen_operation_keys(0x1, "", TARVIK_ENGINE_TYPE_SRAM, &keys), "!key_prefix.empty()");
    EXPECT_INTERNAL_ERROR(TARVIK_DB::gen_operation_keys(0x1, "ORMELT:SRAM:", TARVIK_ENGINE_TYPE_SRAM, nullptr),
                          "keys != NULL");
    // Calls that fail their preconditions leave the map unchanged.
    EXPECT_TRUE(keys.empty());
    try {
        TARVIK_DB::gen_operation_keys(0x1, "", TARVIK_ENGINE_TYPE_SRAM, &keys);
    } catch (const tarvik_test::InternalError& e) {
        // The error records its source path without an extension.
        EXPECT_EQ(e.file, "pgm/tarvik/tarvik_db");
    }
}

}  // namespace
