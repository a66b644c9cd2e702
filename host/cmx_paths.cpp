// Paths service of the host.
#include <filesystem>

#include "cmx_paths.h"

// Empty input, or input whose absolute form cannot be built, comes back unchanged. Otherwise "."
// and ".." parts are folded, so "a/./b/../c" becomes the working directory's "a/c".
std::string fio_get_unc_full_path(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    const auto full = std::filesystem::absolute(path, ec);
    return ec ? path : full.lexically_normal().string();
}

bool fio_file_exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool FIO_FILE_SYSTEM::exists(const std::string& path) { return fio_file_exists(path); }

// A dot before the last separator belongs to a folder: "dir.v2/base" gives "", and "dir/a.tar.gz"
// gives ".gz".
std::string fio_get_extension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    return path.substr(dot);
}

std::string fio_remove_extension(const std::string& path) {
    return path.substr(0, path.size() - fio_get_extension(path).size());
}
