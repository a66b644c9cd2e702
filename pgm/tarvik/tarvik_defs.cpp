#include "tarvik_defs.h"

#include <cstdarg>
#include <string>

TARVIK_MEM_CATEGORY

void tarvik_internal_error(const char* file, int line, const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    MEM_DETAIL::stl_raw_vsprintf(text, format, args);
    va_end(args);
    MSG_INTERNAL_ERROR::report(text.c_str(), "TARVIK", file, line);
}
