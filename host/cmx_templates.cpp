// File-stream service.
#include "cmx_templates.h"

#include <filesystem>
#include <system_error>

#include "cmx_paths.h"

namespace {

template <class STREAM>
void open_stream(STREAM& stream, const std::string& path, std::ios_base::openmode mode) {
    const auto full = std::filesystem::u8path(fio_get_unc_full_path(path));
    std::error_code ec;
    if (path.empty() || std::filesystem::is_directory(full, ec)) {
        stream.setstate(std::ios_base::failbit);
        return;
    }
    stream.open(full, mode);
    if (stream.is_open())
        stream.clear();
    else
        stream.setstate(std::ios_base::failbit);
}

}  // namespace

RVL_ZOFSTREAM::RVL_ZOFSTREAM(const std::string& path, std::ios_base::openmode mode) { open(path, mode); }

void RVL_ZOFSTREAM::open(const std::string& path, std::ios_base::openmode mode) {
    if (is_open()) return;
    open_stream<std::ofstream>(*this, path, mode | std::ios_base::out);
}

RVL_ZIFSTREAM::RVL_ZIFSTREAM(const std::string& path, std::ios_base::openmode mode) { open(path, mode); }

void RVL_ZIFSTREAM::open(const std::string& path, std::ios_base::openmode mode) {
    if (is_open()) return;
    open_stream<std::ifstream>(*this, path, mode | std::ios_base::in);
}
