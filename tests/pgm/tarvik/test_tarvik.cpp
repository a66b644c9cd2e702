#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cmx_settings.h"
#include "tarvik.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;
namespace fs = std::filesystem;

namespace {

// A scratch directory of its own per test, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = fs::temp_directory_path() /
                 (std::string("tarvik_test_") + info->test_suite_name() + "_" + info->name());
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host's element list: the test owns whatever is left in it.
struct ElementList {
    std::vector<TARVIK_ELEMENT*> list;
    explicit ElementList(std::vector<u32> positions) {
        for (size_t i = 0; i < positions.size(); ++i)
            list.push_back(new TARVIK_ELEMENT("dev" + std::to_string(i), 0x1000u + u32(i), 10, positions[i]));
    }
    ~ElementList() {
        for (TARVIK_ELEMENT* e : list) delete e;
    }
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
    };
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
        in.open(c.path.empty() ? c.path : dir.file("missing.bin"));
        EXPECT_FALSE(in.is_open());
        EXPECT_TRUE(in.fail());
    }
}

// ---------------------------------------------------------------------------------------------
// Element editing

using ElementEditing = TarvikTest;

TEST_F(ElementEditing, GetElement) {
    ElementList chain({0, 1});
    EXPECT_EQ(TARVIK::get_element(&chain.list, 1), chain.list[1]);
    EXPECT_EQ(TARVIK::get_element(&chain.list, 2), nullptr);
    EXPECT_INTERNAL_ERROR(TARVIK::get_element(nullptr, 0), "elements");
}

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
        const TARVIK_ELEMENT* made = chain.list[c.position];
        EXPECT_EQ(made->get_dev_idcode(), 0x0234ABCDu);
        EXPECT_EQ(made->get_dev_n_ir_bits(), 10u);
        EXPECT_TRUE(made->get_partial_init());
    }
}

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
        EXPECT_INTERNAL_ERROR(TARVIK::insert_element(&chain.list, "new", 1, 10, 0),
                              "elements->at(i)->get_position() == i");
    }
    {
        ElementList chain({0, 2, 5});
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
    EXPECT_EQ(up, (std::vector<u8>{0x01, 0x80, 0x01, 0x0F}));
    std::vector<u8> down = {0x00, 0x01, 0x80, 0xF0};
    TARVIK::reverse_data_bytes(down.data() + 1, down.data(), 3);
    EXPECT_EQ(down, (std::vector<u8>{0x80, 0x01, 0x0F, 0xF0}));

    TARVIK::reverse_data_bytes(src.data(), dst.data(), 0);
    EXPECT_EQ(dst, reversed);
    EXPECT_INTERNAL_ERROR(TARVIK::reverse_data_bytes(nullptr, dst.data(), 1), "src_ptr != NULL");
    EXPECT_INTERNAL_ERROR(TARVIK::reverse_data_bytes(src.data(), nullptr, 1), "dst_ptr != NULL");
}

using EmuBitstream = TarvikTest;

TEST_F(EmuBitstream, WithoutTheSettingThereIsNoBitstream) {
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
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + 3);
    std::ofstream(path, std::ios::binary) << content;

    cfg_test::set("pgm_qv_use_rbf_file", path);
    msg_test::set_debug(true);
    u8* bv = nullptr;
    u32 size = 0;
    TARVIK::create_emu_bitstream(&bv, &size);
    std::unique_ptr<u8[]> owned(bv);
    ASSERT_NE(bv, nullptr);
    ASSERT_EQ(size, content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bv), size), content);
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
    fs::resize_file(huge, 0x100000000ull, ec);

    struct Case {
        std::string path;
        std::string error;
    };
    std::vector<Case> cases = {
        {missing, "You use pgm_qv_use_rbf_file INI and the specified file, " + missing + " does not exist"},
        {empty, "The file " + empty + " named by pgm_qv_use_rbf_file is empty"},
    };
    if (!ec) cases.push_back({huge, "has 4294967296 bytes, more than 4 GiB"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        cfg_test::set("pgm_qv_use_rbf_file", c.path);
        msg_test::set_debug(true);
        msg_test::clear_debug();
        u8* bv = reinterpret_cast<u8*>(&bv);
        u32 size = 5;
        EXPECT_INTERNAL_ERROR(TARVIK::create_emu_bitstream(&bv, &size), c.error);
        EXPECT_EQ(bv, nullptr);
        EXPECT_EQ(size, 0u);
    }
    cfg_test::set("pgm_qv_use_rbf_file", missing);
    msg_test::clear_debug();
    u8* bv = nullptr;
    u32 size = 0;
    EXPECT_INTERNAL_ERROR(TARVIK::create_emu_bitstream(&bv, &size), "does not exist");
    EXPECT_EQ(msg_test::debug_lines(), std::vector<std::string>{"QV_SIM: " + missing + " does not exist"});
}

}  // namespace
