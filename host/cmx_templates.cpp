// File-stream service.
#include "cmx_templates.h"

#include <cstdarg>
#include <filesystem>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include "cmx_messages.h"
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

void RVL_ZOFSTREAM::open_private(const std::string& path, std::ios_base::openmode mode) {
    rvl_open_private_stream(*this, path, mode);
}

bool rvl_open_private(std::filebuf& file, const std::string& path, std::ios_base::openmode mode) {
    if (path.empty() || file.is_open()) return false;
    const std::string full = fio_get_unc_full_path(path);
#if defined(_WIN32)
    const auto native = std::filesystem::u8path(full);
    std::error_code ec;
    if (std::filesystem::is_directory(native, ec)) return false;
    // A file with another name would be written under that name too (see below).
    const std::uintmax_t links = std::filesystem::hard_link_count(native, ec);
    if (!ec && links > 1) return false;
    return file.open(native, mode) != nullptr;
#else
    // The file is made or found through the name once, without following a link there; the
    // stream then opens what that descriptor holds, so a link put in its place meanwhile is not
    // followed either.
    int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= (mode & std::ios_base::in) ? O_RDWR : O_WRONLY;
    const int fd = ::open(full.c_str(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    struct stat st {};
    // A file with another hard link is refused too, before its mode or content changes: writing it
    // would write the file another name stands for, as a symbolic link would.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
    if (ok && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    if (ok) ok = rvl_open_descriptor(file, fd, mode);
    ::close(fd);
    return ok;
#endif
}

#if !defined(_WIN32)
bool rvl_open_descriptor(std::filebuf& file, int fd, std::ios_base::openmode mode) {
#  if defined(__linux__)
    const std::string held = "/proc/self/fd/" + std::to_string(fd);
#  else
    const std::string held = "/dev/fd/" + std::to_string(fd);
#  endif
    return file.open(held, mode) != nullptr;
}
#endif

RVL_ZIFSTREAM::RVL_ZIFSTREAM(const std::string& path, std::ios_base::openmode mode) { open(path, mode); }

void RVL_ZIFSTREAM::open(const std::string& path, std::ios_base::openmode mode) {
    if (is_open()) return;
    open_stream<std::ifstream>(*this, path, mode | std::ios_base::in);
}

namespace {
void print_debug(const char* category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    msg_local_vdebug(category, 2, format, args);
    va_end(args);
}
}  // namespace

RVL_PROFILER::RVL_PROFILER(const char* category, const char* label, uint32_t limit_ms, bool enabled)
    : m_category(category ? category : ""),
      m_label(label ? label : ""),
      m_limit_ms(limit_ms),
      m_enabled(enabled),
      m_start(std::chrono::steady_clock::now()) {}

double RVL_PROFILER::elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
}

RVL_PROFILER::~RVL_PROFILER() {
    if (!m_enabled) return;
    const double ms = elapsed_ms();
    if (m_limit_ms != 0xFFFFFFFF && ms < double(m_limit_ms)) return;
    print_debug(m_category.c_str(), "Profile %s: %.3f ms", m_label.c_str(), ms);
}
