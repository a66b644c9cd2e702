// Memory and formatting service of the host.
#pragma once
#include <cstdarg>
#include <string>
#include "host_export.h"

class HOST_API MEM_INITIALIZER {
public:
    explicit MEM_INITIALIZER(const char* category);
    ~MEM_INITIALIZER();
    MEM_INITIALIZER(const MEM_INITIALIZER&) = delete;
    MEM_INITIALIZER& operator=(const MEM_INITIALIZER&) = delete;
};

namespace MEM_DETAIL {
// printf-style formatting into text, any length.
HOST_API void stl_raw_sprintf(std::string& text, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
HOST_API void stl_raw_vsprintf(std::string& text, const char* format, va_list args);
}  // namespace MEM_DETAIL

namespace mem_test {
HOST_API int category_count(const std::string& category);
}
