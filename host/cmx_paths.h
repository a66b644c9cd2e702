// Paths service of the host.
#pragma once
#include <string>
#include "host_export.h"

// Turns a path into a full path that the file system can open.
HOST_API std::string fio_get_unc_full_path(const std::string& path);
HOST_API bool fio_file_exists(const std::string& path);
// "dir/base.ext" -> "dir/base"; extension includes its dot.
HOST_API std::string fio_remove_extension(const std::string& path);
HOST_API std::string fio_get_extension(const std::string& path);

// The file system part of the paths service.
class HOST_API FIO_FILE_SYSTEM {
public:
    // True for an existing regular file.
    static bool exists(const std::string& path);
};
