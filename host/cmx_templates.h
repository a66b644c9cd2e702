// File-stream service of the host: binary file streams that open the host's full path of a name.
#pragma once
#include <chrono>
#include <cstdint>
#include <fstream>
#include <ios>
#include <string>
#include "host_export.h"

// Opens the full path of `path` for writing into `file` as a private file: never through a
// symbolic link or a hard link (either in its place is refused, and the file it names is left
// alone), created for its owner alone and an existing file of the process's user narrowed to that;
// a file of another user or one that is not a regular file is refused. Where files have no such
// owner and symbolic-link semantics (Windows), an ordinary open of a file without other hard links.
// False, with `file` closed, when it is refused.
HOST_API bool rvl_open_private(std::filebuf& file, const std::string& path, std::ios_base::openmode mode);

#if !defined(_WIN32)
// Opens into `file` the file that the open descriptor `fd` holds, through the process's own entry
// for the descriptor and never by a name in a folder: a link or another file put at the name it was
// made under is neither followed nor written. The descriptor stays the caller's. False when the
// file cannot be opened.
HOST_API bool rvl_open_descriptor(std::filebuf& file, int fd, std::ios_base::openmode mode);
#endif

// An output stream's open_private: rvl_open_private on its buffer, the stream's state set by the outcome;
// an open stream stays as it is.
template <class STREAM>
void rvl_open_private_stream(STREAM& stream, const std::string& path, std::ios_base::openmode mode) {
    if (stream.is_open()) return;
    if (rvl_open_private(*stream.rdbuf(), path, mode | std::ios_base::out))
        stream.clear();
    else
        stream.setstate(std::ios_base::failbit);
}

// A directory is never opened: the stream then reports failure as for a missing file.
class HOST_API RVL_ZOFSTREAM : public std::ofstream {
public:
    RVL_ZOFSTREAM() = default;
    RVL_ZOFSTREAM(const std::string& path, std::ios_base::openmode mode);
    RVL_ZOFSTREAM(const RVL_ZOFSTREAM&) = delete;
    RVL_ZOFSTREAM& operator=(const RVL_ZOFSTREAM&) = delete;
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::out);
    // As open, through rvl_open_private.
    void open_private(const std::string& path, std::ios_base::openmode mode = std::ios_base::out);
};

class HOST_API RVL_ZIFSTREAM : public std::ifstream {
public:
    RVL_ZIFSTREAM() = default;
    RVL_ZIFSTREAM(const std::string& path, std::ios_base::openmode mode);
    RVL_ZIFSTREAM(const RVL_ZIFSTREAM&) = delete;
    RVL_ZIFSTREAM& operator=(const RVL_ZIFSTREAM&) = delete;
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::in);
};

// Profiler scope: times the scope it lives in and, when enabled and the category's debug output is
// on, reports the label and the elapsed wall-clock time on the debug print when it ends. `limit_ms`
// keeps quiet scopes that ended sooner (0xFFFFFFFF: report every one at level 2).
class HOST_API RVL_PROFILER {
public:
    RVL_PROFILER(const char* category, const char* label, uint32_t limit_ms, bool enabled);
    ~RVL_PROFILER();
    RVL_PROFILER(const RVL_PROFILER&) = delete;
    RVL_PROFILER& operator=(const RVL_PROFILER&) = delete;
    // Milliseconds since the scope began.
    double elapsed_ms() const;

private:
    std::string m_category;
    std::string m_label;
    uint32_t m_limit_ms = 0xFFFFFFFF;
    bool m_enabled = false;
    std::chrono::steady_clock::time_point m_start;
};
