// File-stream service of the host: binary file streams that open the host's full path of a name.
#pragma once
#include <fstream>
#include <ios>
#include <string>
#include "host_export.h"

// A directory is never opened: the stream then reports failure as for a missing file.
class HOST_API RVL_ZOFSTREAM : public std::ofstream {
public:
    RVL_ZOFSTREAM() = default;
    RVL_ZOFSTREAM(const std::string& path, std::ios_base::openmode mode);
    RVL_ZOFSTREAM(const RVL_ZOFSTREAM&) = delete;
    RVL_ZOFSTREAM& operator=(const RVL_ZOFSTREAM&) = delete;
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::out);
};

class HOST_API RVL_ZIFSTREAM : public std::ifstream {
public:
    RVL_ZIFSTREAM() = default;
    RVL_ZIFSTREAM(const std::string& path, std::ios_base::openmode mode);
    RVL_ZIFSTREAM(const RVL_ZIFSTREAM&) = delete;
    RVL_ZIFSTREAM& operator=(const RVL_ZIFSTREAM&) = delete;
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::in);
};
