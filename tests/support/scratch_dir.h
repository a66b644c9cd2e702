// A scratch directory of its own per test, removed afterwards. Several builds may run the same
// test at the same time on one machine, so its name carries a random number and it is created
// anew, never taken over.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarvik_test {

class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string stem = std::string("tarvik_scratch_") + (info ? info->test_suite_name() : "none") + "_" +
                           (info ? info->name() : "none") + "_";
        // A parameterised test's name holds '/', which would name a folder below one never made.
        for (char& c : stem)
            if (c == '/' || c == '\\') c = '_';
        // Only a directory this object created itself is ever used and removed: a name already taken
        // (by a process running the same test, or left over) is never emptied but passed over.
        std::random_device random;
        for (int attempt = 0; attempt < 64 && m_path.empty(); ++attempt) {
            const std::filesystem::path candidate =
                std::filesystem::temp_directory_path() / (stem + std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) m_path = candidate;
        }
        if (m_path.empty()) throw std::runtime_error("no scratch directory could be created under " + stem);
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Text the library or the host wrote as text: Windows line ends read back as '\n'.
    static std::string read_text(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }

private:
    std::filesystem::path m_path;
};

}  // namespace tarvik_test
