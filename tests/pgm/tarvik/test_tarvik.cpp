/*
 * Exercises the algorithm library's host-side surface: the file stream wrappers, the element-list
 * helpers that keep each element's position equal to its index, per-byte bit reversal, the
 * emulation bitstream loader driven by the pgm_qv_use_rbf_file setting, and the factories that
 * build algorithm and back-end objects. ElementList builds heap elements with chosen positions and
 * deletes whatever remains, so insert and remove results are checked through names and positions.
 * The factory tests walk every database key on each back-end type and compare the object built, a
 * silent refusal or a debug line against the row's api_mask and the set of built engines. Library
 * faults are checked with EXPECT_INTERNAL_ERROR and a fragment of the error text.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cmx_settings.h"
#include "recording_api.h"
#include "scratch_dir.h"
#include "tarvik.h"
#include "tarvik_param.h"
#include "tarvik_test.h"

using tarvik_test::ScratchDir;
using tarvik_test::TarvikTest;
namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host's element list: the test owns whatever is left in it.
struct ElementList {
    // These are raw owning pointers: insert_element and remove_element change this vector in
    // place, and the destructor frees whatever is left afterwards.
    std::vector<TARVIK_ELEMENT*> list;
    // Element i is named "dev" plus i and gets idcode 0x1000+i and the same 10 as every other
    // element. Its position comes from the argument rather than from i, so a test can build a list
    // that is numbered wrongly on purpose, such as {0, 1, 5}.
    explicit ElementList(std::vector<u32> positions) {
        for (size_t i = 0; i < positions.size(); ++i)
            list.push_back(new TARVIK_ELEMENT("dev" + std::to_string(i), 0x1000u + u32(i), 10, positions[i]));
    }
    ~ElementList() {
        for (TARVIK_ELEMENT* e : list) delete e;
    }
    // Positions and names are read back in list order, so a single comparison checks both the
    // order and the renumbering.
    std::vector<u32> positions() const {
        std::vector<u32> out;
        for (const TARVIK_ELEMENT* e : list) out.push_back(e->get_position());
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const TARVIK_ELEMENT* e : list) out.push_back(e->get_dev_name());
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// File streams

using FileStreams = TarvikTest;

TEST_F(FileStreams, RelativePathsOpenFromTheWorkingDirectoryAndASecondOpenIsIgnored) {
    ScratchDir dir;
    const fs::path previous = fs::current_path();
    // Relative paths resolve against the scratch directory. Restore puts the old working directory
    // back in its destructor, even when an ASSERT leaves the test early.
    fs::current_path(dir.path());
    struct Restore {
        fs::path to;
        ~Restore() { fs::current_path(to); }
    } restore{previous};

    std::korvel_ofstream out;
    // The mode given gets output added: an append-only request still writes.
    out.open("first.txt", std::ios_base::app);
    ASSERT_TRUE(out.is_open());
    EXPECT_TRUE(out.good());
    out << "one";
    out.open("second.txt");  // already open: nothing happens
    out << "two";
    out.close();
    // "onetwo" in first.txt shows that the second open neither closed nor redirected the stream.
    EXPECT_EQ(read_all(dir.file("first.txt")), "onetwo");
    EXPECT_FALSE(fs::exists(dir.path() / "second.txt"));

    std::korvel_ifstream in;
    in.open("first.txt", std::ios_base::binary);
    ASSERT_TRUE(in.is_open());
    std::string text;
    in >> text;
    EXPECT_EQ(text, "onetwo");
    in.open("missing.txt");  // already open: still reading first.txt
    EXPECT_TRUE(in.is_open());
}

TEST_F(FileStreams, FailedOpensSetTheFailBitAndALaterOpenClearsIt) {
    ScratchDir dir;
    const struct {
        const char* what;
        std::string path;
    } bad[] = {
        {"empty path", ""},
        {"missing directory", dir.file("no/such/dir/x.txt")},
        {"a directory", dir.path().string()},
    };
    // Each bad path must leave the stream closed with failbit set, and then a good open must clear
    // that state.
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        std::korvel_ofstream out;
        out.open(c.path);
        EXPECT_FALSE(out.is_open());
        EXPECT_TRUE(out.fail());
        // A failed stream recovers on the next successful open.
        out.open(dir.file("ok.txt"));
        EXPECT_TRUE(out.is_open());
        EXPECT_TRUE(out.good());

        std::korvel_ifstream in;
        // The empty path and the directory are reused for reading. For the missing-directory case,
        // the read targets a file that is absent from the scratch directory instead.
        in.open(c.path.empty() || fs::is_directory(c.path) ? c.path : dir.file("missing.bin"));
        EXPECT_FALSE(in.is_open());
        EXPECT_TRUE(in.fail());
    }
    // The sharing mode the back-ends pass along.
    std::korvel_ofstream shared;
    shared.open(dir.file("shared.txt"), std::ios_base::out, TARVIK_FILE_SHARE_DEFAULT);
    EXPECT_TRUE(shared.is_open());
}

// ---------------------------------------------------------------------------------------------
// Element editing

using ElementEditing = TarvikTest;

TEST_F(ElementEditing, GetElement) {
    ElementList chain({0, 1});
    // An index past the end gives null rather than an error. Only a null list is an internal
    // error.
    EXPECT_EQ(TARVIK::get_element(&chain.list, 1), chain.list[1]);
    EXPECT_EQ(TARVIK::get_element(&chain.list, 2), nullptr);
    EXPECT_INTERNAL_ERROR(TARVIK::get_element(nullptr, 0), "elements");
}

// The position must name an existing element, so inserting at the count (3) fails and an empty
// list takes nothing: there is no append. On success the new element sits at that index, and later
// elements whose position equals their old index move up by one.
TEST_F(ElementEditing, InsertGoesBeforeAnExistingElementAndRenumbersTheLaterOnes) {
    const struct {
        std::vector<u32> before;
        u32 position;
        bool inserted;
        std::vector<std::string> names;
        std::vector<u32> after;
    } cases[] = {
        // There must be an element to insert before.
        {{0, 1, 2}, 3, false, {"dev0", "dev1", "dev2"}, {0, 1, 2}},
        {{0, 1, 2}, 7, false, {"dev0", "dev1", "dev2"}, {0, 1, 2}},
        {{}, 0, false, {}, {}},
        {{0, 1, 2}, 0, true, {"new", "dev0", "dev1", "dev2"}, {0, 1, 2, 3}},
        {{0, 1, 2}, 2, true, {"dev0", "dev1", "new", "dev2"}, {0, 1, 2, 3}},
        // A later element that already has its new position is left as it is.
        {{0, 1, 3}, 1, true, {"dev0", "new", "dev1", "dev2"}, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "insert at " << c.position << " into " << c.before.size());
        ElementList chain(c.before);
        EXPECT_EQ(TARVIK::insert_element(&chain.list, "new", 0x0234ABCD, 10, c.position), c.inserted);
        EXPECT_EQ(chain.names(), c.names);
        EXPECT_EQ(chain.positions(), c.after);
        if (!c.inserted) continue;
        // The created element gets the idcode and the 10 passed to insert_element, and it is
        // flagged as partially initialised.
        const TARVIK_ELEMENT* made = chain.list[c.position];
        EXPECT_EQ(made->get_dev_idcode(), 0x0234ABCDu);
        EXPECT_EQ(made->get_dev_n_ir_bits(), 10u);
        EXPECT_TRUE(made->get_partial_init());
    }
}

// An index at or past the count returns false and changes nothing. On success the element is
// freed, so ElementList's destructor never sees it, and later elements are renumbered down.
TEST_F(ElementEditing, RemoveDeletesAndRenumbersTheLaterOnes) {
    const struct {
        std::vector<u32> before;
        u32 index;
        bool removed;
        std::vector<std::string> names;
        std::vector<u32> after;
    } cases[] = {
        {{0, 1, 2}, 3, false, {"dev0", "dev1", "dev2"}, {0, 1, 2}},
        {{}, 0, false, {}, {}},
        {{0, 1, 2}, 0, true, {"dev1", "dev2"}, {0, 1}},
        {{0, 1, 2}, 1, true, {"dev0", "dev2"}, {0, 1}},
        {{0, 1, 2}, 2, true, {"dev0", "dev1"}, {0, 1}},
        {{0, 1, 1}, 0, true, {"dev1", "dev2"}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "remove " << c.index << " of " << c.before.size());
        ElementList chain(c.before);
        EXPECT_EQ(TARVIK::remove_element(&chain.list, c.index), c.removed);
        EXPECT_EQ(chain.names(), c.names);
        EXPECT_EQ(chain.positions(), c.after);
    }
}

TEST_F(ElementEditing, BrokenListsAreInternalErrors) {
    {
        // Later positions that are neither the old nor the new index mean the list was not
        // numbered by chain position.
        ElementList chain({0, 1, 5});
        // When inserting at 0, dev2 at index 2 holds position 5, which is neither its old index 2
        // nor its new index 3.
        EXPECT_INTERNAL_ERROR(TARVIK::insert_element(&chain.list, "new", 1, 10, 0),
                              "elements->at(i)->get_position() == i");
    }
    {
        ElementList chain({0, 2, 5});
        // When removing 0, dev1 at index 1 holds position 2, which is neither its old index 1 nor
        // its new index 0.
        EXPECT_INTERNAL_ERROR(TARVIK::remove_element(&chain.list, 0), "elements->at(i)->get_position() == i");
    }
    EXPECT_INTERNAL_ERROR(TARVIK::insert_element(nullptr, "new", 1, 10, 0), "elements");
    EXPECT_INTERNAL_ERROR(TARVIK::remove_element(nullptr, 0), "elements");
}

// ---------------------------------------------------------------------------------------------
// Helpers

using Helpers = TarvikTest;

TEST_F(Helpers, ReverseDataBytesOutOfPlaceInPlaceAndOverlapping) {
    const std::vector<u8> src = {0x01, 0x80, 0xF0};
    // Bits are reversed within each byte while the byte order is kept: 0x01 becomes 0x80, 0x80
    // becomes 0x01 and 0xF0 becomes 0x0F.
    const std::vector<u8> reversed = {0x80, 0x01, 0x0F};

    std::vector<u8> dst(3, 0xAA);
    TARVIK::reverse_data_bytes(src.data(), dst.data(), dst.size());
    EXPECT_EQ(dst, reversed);

    std::vector<u8> in_place = src;
    TARVIK::reverse_data_bytes(in_place.data(), in_place.data(), in_place.size());
    EXPECT_EQ(in_place, reversed);

    // Destination one byte into the source, and source one byte into the destination.
    std::vector<u8> up = {0x01, 0x80, 0xF0, 0x00};
    TARVIK::reverse_data_bytes(up.data(), up.data() + 1, 3);
    // The destination starts one byte above the source, so the result is 80, 01, 0F written from
    // index 1. The source bytes are used as they were before any write, as memmove would copy
    // them.
    EXPECT_EQ(up, (std::vector<u8>{0x01, 0x80, 0x01, 0x0F}));
    std::vector<u8> down = {0x00, 0x01, 0x80, 0xF0};
    TARVIK::reverse_data_bytes(down.data() + 1, down.data(), 3);
    // With the source one byte above the destination, the first three bytes become 80, 01, 0F and
    // the last byte keeps its F0.
    EXPECT_EQ(down, (std::vector<u8>{0x80, 0x01, 0x0F, 0xF0}));

    // A zero count writes nothing, so dst still holds the earlier result.
    TARVIK::reverse_data_bytes(src.data(), dst.data(), 0);
    EXPECT_EQ(dst, reversed);
    EXPECT_INTERNAL_ERROR(TARVIK::reverse_data_bytes(nullptr, dst.data(), 1), "src_ptr != NULL");
    EXPECT_INTERNAL_ERROR(TARVIK::reverse_data_bytes(src.data(), nullptr, 1), "dst_ptr != NULL");
}

using EmuBitstream = TarvikTest;

TEST_F(EmuBitstream, WithoutTheSettingThereIsNoBitstream) {
    // bv starts non-null, pointing at itself, and size starts at 77, so the test sees both cleared
    // when the setting is absent.
    u8* bv = reinterpret_cast<u8*>(&bv);
    u32 size = 77;
    TARVIK::create_emu_bitstream(&bv, &size);
    EXPECT_EQ(bv, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_INTERNAL_ERROR(TARVIK::create_emu_bitstream(nullptr, &size), "bv != NULL");
    EXPECT_INTERNAL_ERROR(TARVIK::create_emu_bitstream(&bv, nullptr), "bv_n_bytes != NULL");
}

TEST_F(EmuBitstream, ReadsTheWholeFile) {
    ScratchDir dir;
    const std::string path = dir.file("image.rbf");
    std::string content(70000, '\0');
    // The bytes vary with their offset, so a read from the wrong offset or a short read would show
    // in the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + 3);
    std::ofstream(path, std::ios::binary) << content;

    cfg_test::set("pgm_qv_use_rbf_file", path);
    msg_test::set_debug(true);
    u8* bv = nullptr;
    u32 size = 0;
    TARVIK::create_emu_bitstream(&bv, &size);
    // The caller owns the returned buffer and frees it with delete[] through unique_ptr<u8[]>.
    std::unique_ptr<u8[]> owned(bv);
    ASSERT_NE(bv, nullptr);
    ASSERT_EQ(size, content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bv), size), content);
    // With debug output on, the loader reports the path, the byte count and status 1 in a single
    // line.
    EXPECT_EQ(msg_test::debug_lines(),
              std::vector<std::string>{"QV_SIM: " + path + " size 70000 bytes, status 1"});
}

TEST_F(EmuBitstream, MissingEmptyAndOversizedFilesAreInternalErrors) {
    ScratchDir dir;
    const std::string missing = dir.file("missing.rbf");
    const std::string empty = dir.file("empty.rbf");
    std::ofstream(empty, std::ios::binary).close();
    // A sparse file: its size is what counts, nothing is read before the check.
    const std::string huge = dir.file("huge.rbf");
    std::ofstream(huge, std::ios::binary).close();
    std::error_code ec;
    // 0x100000000 is 4294967296 bytes, one more than a u32 can hold. The resize may fail on some
    // file systems, and then ec is set and that case is left out.
    fs::resize_file(huge, 0x100000000ull, ec);

    struct Case {
        std::string path;
        std::string error;
    };
    std::vector<Case> cases = {
        {missing, "You use pgm_qv_use_rbf_file INI and the specified file, " + missing + " does not exist"},
        {empty, "The file " + empty + " named by pgm_qv_use_rbf_file is empty"},
    };
    // The file is sparse, so no data needs to be read for the size check to reject it.
    if (!ec) cases.push_back({huge, "has 4294967296 bytes, more than the 4294967295 a bitstream size can count"});
    // A directory is no file, whatever size the platform gives it.
    cases.push_back({dir.path().string(), "You use pgm_qv_use_rbf_file INI and the specified file, " +
                                              dir.path().string() + " does not exist"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        cfg_test::set("pgm_qv_use_rbf_file", c.path);
        msg_test::set_debug(true);
        msg_test::clear_debug();
        // bv and size start with junk values, so every failure is seen to clear both before the
        // internal error.
        u8* bv = reinterpret_cast<u8*>(&bv);
        u32 size = 5;
        EXPECT_INTERNAL_ERROR(TARVIK::create_emu_bitstream(&bv, &size), c.error);
        EXPECT_EQ(bv, nullptr);
        EXPECT_EQ(size, 0u);
    }
    // Debug output is still on from the loop. A missing file also leaves its own QV_SIM debug line
    // besides the internal error.
    cfg_test::set("pgm_qv_use_rbf_file", missing);
    msg_test::clear_debug();
    u8* bv = nullptr;
    u32 size = 0;
    EXPECT_INTERNAL_ERROR(TARVIK::create_emu_bitstream(&bv, &size), "does not exist");
    EXPECT_EQ(msg_test::debug_lines(), std::vector<std::string>{"QV_SIM: " + missing + " does not exist"});
}

// ---------------------------------------------------------------------------------------------
// The algorithm object and its factories

// An engine of the tests only: it proves the base class can be derived from and owns what it holds.
class TestEngine : public TARVIK {
public:
    TestEngine(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain)
        : TARVIK(elements, device_index, chain) {}
    void attach(TARVIK_API* api) { m_api = api; }

    // The overrides do no work. Only the construction, ownership and accessors of the base class
    // are under test.
    bool do_func(std::string, std::vector<TARVIK_PARAM*>) override { return true; }
    bool execute() override { return true; }
    bool init() override { return true; }
    void terminate(bool) override {}
};

// DyingApi sets the flag it was given when it is destroyed. That flag has to outlive the object.
class DyingApi : public RECORDING_API {
public:
    explicit DyingApi(bool* deleted) : m_deleted(deleted) {}
    ~DyingApi() override { *m_deleted = true; }

private:
    bool* m_deleted = nullptr;
};

using AlgorithmObject = TarvikTest;

TEST_F(AlgorithmObject, HoldsTheChainAndOwnsItsBackEndAndParameters) {
    ElementList chain({0, 1});
    // The handle is just the address of the list cast to ZOJ_CHAIN. It is only stored and
    // compared, never dereferenced here.
    const ZOJ_CHAIN handle = reinterpret_cast<ZOJ_CHAIN>(&chain);
    bool api_deleted = false;
    {
        TestEngine engine(&chain.list, 1, handle);
        EXPECT_EQ(engine.elements(), &chain.list);
        EXPECT_EQ(engine.device_index(), 1u);
        // The device index can be changed after construction, and the getter reflects the new
        // value.
        engine.set_device_index(0);
        EXPECT_EQ(engine.device_index(), 0u);
        EXPECT_EQ(engine.chain_id(), handle);
        EXPECT_FALSE(engine.debug_log());
        EXPECT_FALSE(engine.debug_log_outfp()->is_open());
        // A directly constructed engine has no database key: its info reports the UNKNOWN engine
        // type and an empty key.
        EXPECT_EQ(engine.get_info()->get_engine_type(), TARVIK_ENGINE_TYPE_UNKNOWN);
        EXPECT_EQ(engine.get_info()->get_key(), "");
        // Parameters belong to the object's metadata and go with it (the leak check watches).
        TARVIK_PARAM::alloc_dword(&engine, 5, true, "");
        TARVIK_PARAM::alloc_bool_array(&engine, 40, nullptr, false);
        EXPECT_EQ(engine.get_info()->get_owned_param_count(), 2u);
        // The engine takes over the new DyingApi, and the closing brace destroys it.
        engine.attach(new DyingApi(&api_deleted));
    }
    EXPECT_TRUE(api_deleted);
}

// The object names whose engines this library builds; the factory table below expects an object
// for these and none, with a debug line, for the others.
const std::set<std::string> built_engines = {"SDM_CONFIGURE", "SDM_FUSE",     "SDM_QSPI",         "SDM_SDMMC",
                                             "SDM_TRACE_LOG", "SFL_QSPI",     "TEST_ENGINE",      "SDM_HPS_CERT",
                                             "SDM_COMPACT_CERT", "SDM_PUF"};
// The back-ends this library builds (by type): an engine asked for on another one is dropped.
const std::map<u32, std::string> missing_back_ends = {};

// Maps each object name the database uses to the class name shown in the "not part of this
// library" debug line. SDM_UTIL is the only entry absent from built_engines.
const std::map<std::string, std::string> engine_class_names = {
    {"TEST_ENGINE", "TARVIK_DO_TEST_ENGINE"},     {"SDM_CONFIGURE", "TARVIK_DO_SDM_CONFIGURE"},
    {"SDM_QSPI", "TARVIK_DO_SDM_QSPI"},           {"SDM_TRACE_LOG", "TARVIK_DO_SDM_TRACE_LOG"},
    {"SDM_FUSE", "TARVIK_DO_SDM_FUSE"},           {"SFL_QSPI", "TARVIK_DO_SFL_QSPI"},
    {"SDM_HPS_CERT", "TARVIK_DO_SDM_HPS_CERT"},   {"SDM_SDMMC", "TARVIK_DO_SDM_SDMMC"},
    {"SDM_COMPACT_CERT", "TARVIK_DO_SDM_COMPACT_CERT"}, {"SDM_PUF", "TARVIK_DO_SDM_PUF"},
    {"SDM_UTIL", "TARVIK_DO_SDM_UTIL"},
};

// Takes the field between the first and second colon, so "ORMELT:SRAM:PROGRAM" gives "SRAM", and
// matches it against the name of every type up to and including UNKNOWN. If nothing matches, the
// failure is recorded and UNKNOWN is returned.
TARVIK_ENGINE_TYPE engine_type_of_key(const std::string& key) {
    const size_t first = key.find(':');
    const std::string engine = key.substr(first + 1, key.find(':', first + 1) - first - 1);
    for (int type = 0; type <= TARVIK_ENGINE_TYPE_UNKNOWN; ++type)
        if (TARVIK_STRING::get_engine_type_name(TARVIK_ENGINE_TYPE(type)) == engine) return TARVIK_ENGINE_TYPE(type);
    ADD_FAILURE() << "no engine type for " << key;
    return TARVIK_ENGINE_TYPE_UNKNOWN;
}

using Factory = TarvikTest;

TEST_F(Factory, EveryKeyOnEveryBackEnd) {
    ScratchDir dir;
    std::korvel_ofstream out;
    out.open(dir.file("out.txt"));
    ASSERT_TRUE(out.is_open());
    ElementList chain({0, 1});
    const ZOJ_CHAIN handle = reinterpret_cast<ZOJ_CHAIN>(&chain);
    msg_test::set_debug(true);

    const TARVIK_DB db;
    size_t objects = 0, refused = 0;
    // Every family configures in full; partial reconfiguration and certificates run on hardware only.
    size_t configuration_keys_on_hardware = 0;
    // Counts every SDM_CONFIGURE row. These all build on the hardware back-end and so feed the
    // final object count.
    for (const auto& row : *db.get_key_to_object_name_map())
        configuration_keys_on_hardware += row.second.object_name == "SDM_CONFIGURE" ? 1 : 0;
    EXPECT_GE(configuration_keys_on_hardware, 3u);
    // Three families with five QSPI operations each, every one on the hardware back-end.
    const size_t qspi_keys_on_hardware = 3u * 5u;
    // Two families with five SD/MMC operations each, every one on the hardware back-end.
    const size_t sdmmc_keys_on_hardware = 2u * 5u;
    // The JAM writer takes every key whose engine the library has and whose row allows it.
    size_t keys_on_jam = 0;
    for (const auto& row : *db.get_key_to_object_name_map())
        keys_on_jam += built_engines.count(row.second.object_name) && (row.second.api_mask & 2u) ? 1 : 0;
    EXPECT_GE(keys_on_jam, 2u * 7u * 3u);
    size_t keys_on_svf = 0;
    for (const auto& row : *db.get_key_to_object_name_map())
        keys_on_svf += built_engines.count(row.second.object_name) && (row.second.api_mask & 4u) ? 1 : 0;
    EXPECT_GE(keys_on_svf, 2u * 7u * 3u);
    for (const auto& row : *db.get_key_to_object_name_map()) {
        const std::string& key = row.first;
        const TARVIK_ENGINE_TYPE engine_type = engine_type_of_key(key);
        // Every row's object name must be in engine_class_names, or the expected debug text below
        // could not be built.
        ASSERT_EQ(engine_class_names.count(row.second.object_name), 1u) << key;
        for (u32 api = TARVIK_API_TYPE_PGM; api < TARVIK_API_TYPE_LAST; ++api) {
            SCOPED_TRACE(key + " on back-end " + std::to_string(api));
            msg_test::clear_debug();
            // A clear bit means the factory must refuse the key on that back-end silently: it
            // returns null and emits no debug line.
            const bool allowed = (row.second.api_mask >> api) & 1u;
            std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, &chain.list, 1, handle, engine_type,
                                                                    TARVIK_API_TYPE(api), nullptr, nullptr,
                                                                    1000000, &out));
            // No outcome, whether built, refused or not built, may post a summary message.
            EXPECT_EQ(tarvik_test::posted_summary(), "");
            if (!allowed) {
                ++refused;
                EXPECT_EQ(algo, nullptr);
                EXPECT_TRUE(msg_test::debug_lines().empty());
                continue;
            }
            if (built_engines.count(row.second.object_name) == 0) {
                EXPECT_EQ(algo, nullptr);
                EXPECT_EQ(msg_test::debug_lines(),
                          std::vector<std::string>{"No algorithm object for " + key + ": " +
                                                   engine_class_names.at(row.second.object_name) +
                                                   " is not part of this library"});
                continue;
            }
            if (missing_back_ends.count(api) != 0) {
                EXPECT_EQ(algo, nullptr);
                EXPECT_EQ(msg_test::debug_lines(),
                          std::vector<std::string>{"No back-end of type " + std::to_string(api) + ": " +
                                                   missing_back_ends.at(api) + " is not part of this library"});
                continue;
            }
            ++objects;
            ASSERT_NE(algo, nullptr);
            const TARVIK_INFO* info = algo->get_info();
            EXPECT_EQ(info->get_key(), key);
            EXPECT_EQ(info->get_object_name(), row.second.object_name);
            EXPECT_EQ(info->get_action_name(), row.second.m_action_name);
            EXPECT_EQ(info->get_engine_type(), engine_type);
            EXPECT_EQ(algo->elements(), &chain.list);
            EXPECT_EQ(algo->device_index(), 1u);
            EXPECT_EQ(algo->chain_id(), handle);
            // Only JAM objects get an active procedure, and that procedure is named after the
            // row's object name.
            if (api == TARVIK_API_TYPE_JAM) {
                ASSERT_NE(info->get_active_proc(), nullptr);
                EXPECT_EQ(info->get_active_proc()->get_name(), row.second.object_name);
            } else {
                EXPECT_EQ(info->get_active_proc(), nullptr);
            }
        }
    }
    // The key and fuse keys (two families, seven engine types, four operations), the configuration
    // keys, the QSPI and SD/MMC keys, the two trace keys, the test key, the HPS certificate key (one
    // family) and the compact certificate and PUF keys (two families, four keys) on the hardware
    // back-end, the keys the JAM and SVF writers take, and the five serial-flash keys.
    EXPECT_EQ(objects, 2u * 7u * 4u + configuration_keys_on_hardware + qspi_keys_on_hardware +
                           sdmmc_keys_on_hardware + 2u + 1u + 1u + 2u * 4u + keys_on_jam + keys_on_svf + 5u);
    // The examine, PR, trace, certificate and PUF rows are the hardware back-end's only.
    EXPECT_GT(refused, 0u);
}

// The first five cases give null with no debug line. EXAMINE is refused on JAM and SVF, and
// neither the EXAMINE_ALL key nor the lowercase-family key builds on hardware. An engine type that
// differs from the key's is reported in a debug line with the type's name and number; type 42 has
// an empty name, hence the two spaces.
TEST_F(Factory, QspiExamineRunsOnHardwareOnlyAndMissingKeysGiveNothing) {
    ScratchDir dir;
    std::korvel_ofstream out;
    out.open(dir.file("out.jam"));
    ElementList chain({0});
    msg_test::set_debug(true);
    const struct {
        const char* key;
        TARVIK_API_TYPE api;
        TARVIK_ENGINE_TYPE type;
        const char* debug;  // null: no debug line either
    } cases[] = {
        {"ORMELT:SDM_QSPI:EXAMINE", TARVIK_API_TYPE_JAM, TARVIK_ENGINE_TYPE_SDM_QSPI, nullptr},
        {"ORMELT:SDM_QSPI:EXAMINE", TARVIK_API_TYPE_SVF, TARVIK_ENGINE_TYPE_SDM_QSPI, nullptr},
        {"ORMELT:SDM_QSPI:EXAMINE_ALL", TARVIK_API_TYPE_PGM, TARVIK_ENGINE_TYPE_SDM_QSPI, nullptr},
        {"ormelt:SDM_QSPI:EXAMINE", TARVIK_API_TYPE_PGM, TARVIK_ENGINE_TYPE_SDM_QSPI, nullptr},
        {"COPPERGLADE:PR:PROGRAM", TARVIK_API_TYPE_PGM, TARVIK_ENGINE_TYPE_PR, nullptr},
        // The engine type must be the one the key names: never volatile work for a non-volatile key.
        {"ORMELT:NONVOL_FUSE:PROGRAM", TARVIK_API_TYPE_PGM, TARVIK_ENGINE_TYPE_VOL_FUSE,
         "No algorithm object for ORMELT:NONVOL_FUSE:PROGRAM: engine type VOL_FUSE (6) does not match the key"},
        {"ORMELT:BBRAM_AESKEY:VERIFY", TARVIK_API_TYPE_JAM, TARVIK_ENGINE_TYPE(42),
         "No algorithm object for ORMELT:BBRAM_AESKEY:VERIFY: engine type  (42) does not match the key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        msg_test::clear_debug();
        EXPECT_EQ(TARVIK::create_algo_object(c.key, &chain.list, 0, nullptr, c.type, c.api, nullptr, nullptr, 0, &out),
                  nullptr);
        EXPECT_EQ(msg_test::debug_lines(), c.debug ? std::vector<std::string>{c.debug} : std::vector<std::string>{});
        EXPECT_EQ(tarvik_test::posted_summary(), "");
    }
    std::unique_ptr<TARVIK> examine(TARVIK::create_algo_object("ORMELT:SDM_QSPI:EXAMINE", &chain.list, 0, nullptr,
                                                               TARVIK_ENGINE_TYPE_SDM_QSPI, TARVIK_API_TYPE_PGM,
                                                               nullptr, nullptr, 0, &out));
    ASSERT_NE(examine, nullptr);
    // On hardware the same key builds, and its action name comes from the database row.
    EXPECT_EQ(examine->get_info()->get_action_name(), TARVIK::get_algo_db_info("ORMELT:SDM_QSPI:EXAMINE").m_action_name);
}

TEST_F(Factory, BrokenRequestsAreInternalErrors) {
    ElementList chain({0, 1});
    std::korvel_ofstream out;  // stands in for an open stream: nothing is written before the checks
    const struct {
        const char* what;
        const char* key;
        bool list;
        u32 device_index;
        TARVIK_API_TYPE api;
        bool stream;
        const char* error;
    } cases[] = {
        {"empty key", "", true, 0, TARVIK_API_TYPE_PGM, false, "!key.empty()"},
        {"no element list", "ORMELT:SRAM:PROGRAM", false, 0, TARVIK_API_TYPE_PGM, false, "elements != NULL"},
        {"back-end type 3", "ORMELT:SRAM:PROGRAM", true, 0, TARVIK_API_TYPE_LAST, true,
         "api_type < TARVIK_API_TYPE_LAST"},
        {"back-end type 3, unknown key", "NO:SUCH:KEY", true, 0, TARVIK_API_TYPE_LAST, true,
         "api_type < TARVIK_API_TYPE_LAST"},
        // A host's back-end number that is negative or far out never becomes a shift count.
        {"back-end type 7", "ORMELT:SRAM:PROGRAM", true, 0, TARVIK_API_TYPE(7), true,
         "api_type < TARVIK_API_TYPE_LAST"},
        {"back-end type -1", "ORMELT:SRAM:PROGRAM", true, 0, TARVIK_API_TYPE(-1), true,
         "api_type < TARVIK_API_TYPE_LAST"},
        {"JAM without a stream", "ORMELT:SRAM:PROGRAM", true, 0, TARVIK_API_TYPE_JAM, false, "outfp"},
        {"SVF without a stream", "BRISKWATER:SRAM:PROGRAM", true, 0, TARVIK_API_TYPE_SVF, false, "outfp"},
        {"device index at the count", "ORMELT:SRAM:PROGRAM", true, 2, TARVIK_API_TYPE_PGM, false,
         "device_index < elements->size()"},
        {"device index far out", "NO:SUCH:KEY", true, 0xFFFFFFFF, TARVIK_API_TYPE_PGM, false,
         "device_index < elements->size()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_INTERNAL_ERROR(TARVIK::create_algo_object(c.key, c.list ? &chain.list : nullptr, c.device_index,
                                                         nullptr, TARVIK_ENGINE_TYPE_SRAM, c.api, nullptr, nullptr, 0,
                                                         c.stream ? &out : nullptr),
                              c.error);
    }
    // The database's factory checks on its own too.
    EXPECT_INTERNAL_ERROR(TARVIK_DB::create_object("ORMELT:SRAM:PROGRAM", nullptr, 0, nullptr,
                                                   TARVIK_ENGINE_TYPE_SRAM, TARVIK_API_TYPE_PGM, nullptr, nullptr, 0,
                                                   nullptr),
                          "elements != NULL");
}

TEST_F(Factory, BackEnds) {
    ElementList chain({0});
    TestEngine engine(&chain.list, 0, nullptr);
    std::korvel_ofstream out;
    msg_test::set_debug(true);
    // The hardware back-end needs no stream and hands the host's progress function and cancel
    // flag to its holder.
    {
        bool cancel = true;
        std::unique_ptr<TARVIK_API> pgm(
            TARVIK::create_api_object(TARVIK_API_TYPE_PGM, &engine, [](unsigned) {}, &cancel, 0, nullptr));
        ASSERT_NE(pgm, nullptr);
        // The reported back-end types are 0 for hardware, 1 for JAM and 2 for SVF, which match the
        // api_mask bits the factory tests use.
        EXPECT_EQ(pgm->get_api_type(), 0u);
        ASSERT_NE(pgm->get_callback(), nullptr);
        EXPECT_TRUE(pgm->get_callback()->is_cancelled());
    }
    // The JAM writer writes to the host's stream and has no holder.
    {
        std::unique_ptr<TARVIK_API> jam(TARVIK::create_api_object(TARVIK_API_TYPE_JAM, &engine, nullptr, nullptr, 0, &out));
        ASSERT_NE(jam, nullptr);
        EXPECT_EQ(jam->get_api_type(), 1u);
        EXPECT_EQ(jam->get_callback(), nullptr);
        EXPECT_INTERNAL_ERROR(TARVIK::create_api_object(TARVIK_API_TYPE_JAM, &engine, nullptr, nullptr, 0, nullptr),
                              "outfp");
    }
    {
        std::unique_ptr<TARVIK_API> svf(
            TARVIK::create_api_object(TARVIK_API_TYPE_SVF, &engine, nullptr, nullptr, 1000000, &out));
        ASSERT_NE(svf, nullptr);
        EXPECT_EQ(svf->get_api_type(), 2u);
        EXPECT_EQ(svf->get_callback(), nullptr);
        // SVF needs a nonzero TCK frequency, while JAM accepts 0. With a frequency given, a
        // missing stream is still refused.
        EXPECT_INTERNAL_ERROR(TARVIK::create_api_object(TARVIK_API_TYPE_SVF, &engine, nullptr, nullptr, 0, &out),
                              "tck_frequency > 0");
        EXPECT_INTERNAL_ERROR(TARVIK::create_api_object(TARVIK_API_TYPE_SVF, &engine, nullptr, nullptr, 1000, nullptr),
                              "outfp");
    }
    // Both the end marker and a negative value are out of range for every factory.
    for (const TARVIK_API_TYPE bad : {TARVIK_API_TYPE_LAST, TARVIK_API_TYPE(-1)})
        EXPECT_INTERNAL_ERROR(TARVIK::create_api_object(bad, &engine, nullptr, nullptr, 0, &out),
                              "api_type < TARVIK_API_TYPE_LAST");
    // The stream is checked before anything else is looked at.
    EXPECT_INTERNAL_ERROR(TARVIK::create_api_object(TARVIK_API_TYPE_JAM, nullptr, nullptr, nullptr, 0, nullptr),
                          "outfp");
    // The hardware back-end needs no stream, so the null engine is what gets reported.
    EXPECT_INTERNAL_ERROR(TARVIK::create_api_object(TARVIK_API_TYPE_PGM, nullptr, nullptr, nullptr, 0, nullptr),
                          "algo");
}

TEST_F(Factory, CustomObjectsByEngineType) {
    ElementList chain({0, 1});
    msg_test::set_debug(true);
    const struct {
        // Every type without an engine of its own, including UNKNOWN and the out-of-range 77, is
        // built by the configuration engine.
        int type;
        const char* engine_class;
    } cases[] = {
        {TARVIK_ENGINE_TYPE_SDM_QSPI, "TARVIK_DO_SDM_QSPI"},
        {TARVIK_ENGINE_TYPE_SFL_QSPI, "TARVIK_DO_SFL_QSPI"},
        {TARVIK_ENGINE_TYPE_SDM_SDMMC, "TARVIK_DO_SDM_SDMMC"},
        {TARVIK_ENGINE_TYPE_SDM_UTIL, "TARVIK_DO_SDM_UTIL"},
        // Every type without an engine of its own goes to the configuration engine.
        {TARVIK_ENGINE_TYPE_SRAM, "TARVIK_DO_SDM_CONFIGURE"},
        {TARVIK_ENGINE_TYPE_NONVOL_PUBKEY, "TARVIK_DO_SDM_CONFIGURE"},
        {TARVIK_ENGINE_TYPE_TEST, "TARVIK_DO_SDM_CONFIGURE"},
        {TARVIK_ENGINE_TYPE_UNKNOWN, "TARVIK_DO_SDM_CONFIGURE"},
        {77, "TARVIK_DO_SDM_CONFIGURE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        msg_test::clear_debug();
        const TARVIK_ENGINE_TYPE type = TARVIK_ENGINE_TYPE(c.type);
        std::unique_ptr<TARVIK> algo(TARVIK::create_custom_tarvik_object(type, &chain.list, 1, nullptr));
        // All five classes in this table are built by the library. Their objects carry the
        // requested engine type and an empty key, since no database row is involved.
        if (std::string(c.engine_class) == "TARVIK_DO_SDM_CONFIGURE" ||
            std::string(c.engine_class) == "TARVIK_DO_SDM_QSPI" || std::string(c.engine_class) == "TARVIK_DO_SDM_UTIL" ||
            std::string(c.engine_class) == "TARVIK_DO_SFL_QSPI" || std::string(c.engine_class) == "TARVIK_DO_SDM_SDMMC") {
            ASSERT_NE(algo, nullptr);
            EXPECT_EQ(algo->get_info()->get_engine_type(), type);
            EXPECT_EQ(algo->get_info()->get_key(), "");
            continue;
        }
        EXPECT_EQ(algo, nullptr);
        EXPECT_EQ(msg_test::debug_lines(),
                  std::vector<std::string>{"No algorithm object for engine type " +
                                           TARVIK_STRING::get_engine_type_name(type) + " (" + std::to_string(c.type) +
                                           "): " + c.engine_class + " is not part of this library"});
    }
    EXPECT_INTERNAL_ERROR(TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SRAM, nullptr, 0, nullptr),
                          "elements != NULL");
    // The device index must be below the count, so 2 fails for a two-element list.
    EXPECT_INTERNAL_ERROR(TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SRAM, &chain.list, 2, nullptr),
                          "device_index < elements->size()");
}

TEST_F(Factory, QueriesForwardToTheDatabase) {
    // The database holds the TEST PROGRAM row but no TEST VERIFY row.
    EXPECT_TRUE(TARVIK::is_algo_exist("GENERIC:TEST:PROGRAM"));
    EXPECT_FALSE(TARVIK::is_algo_exist("GENERIC:TEST:VERIFY"));
    EXPECT_EQ(TARVIK::get_algo_db_info("ORMELT:HPS_CERT:PROGRAM").m_action_name, "CERT_PROGRAM");
    std::map<std::string, TARVIK_ENGINE_TYPE> keys;
    // Mask 0x01 produces only the PROGRAM key. The prefix is used as given, and the key maps to
    // the engine type passed in.
    TARVIK::gen_operation_keys(0x01, "ORMELT:SRAM:", TARVIK_ENGINE_TYPE_SRAM, &keys);
    EXPECT_EQ(keys, (std::map<std::string, TARVIK_ENGINE_TYPE>{{"ORMELT:SRAM:PROGRAM", TARVIK_ENGINE_TYPE_SRAM}}));
}

}  // namespace
