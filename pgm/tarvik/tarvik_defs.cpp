/*
 * Formats printf-style text into strings, and reports failed assertions and internal errors
 * through MSG_INTERNAL_ERROR under "TARVIK", naming the source as "pgm/tarvik/" plus the file's
 * stem, whatever directory the compiler gave.
 */
#include "tarvik_defs.h"

#include <cstdarg>
#include <string>

TARVIK_MEM_CATEGORY

namespace {
// "…/pgm/tarvik/tarvik_util.cpp" -> "pgm/tarvik/tarvik_util".
std::string source_stem(const char* file) {
    // A null file name leaves just "pgm/tarvik/".
    std::string path = file ? file : "";
    // Backslashes become slashes so Windows paths split at their last separator too.
    for (char& c : path)
        if (c == '\\') c = '/';
    const size_t slash = path.find_last_of('/');
    std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = stem.find_last_of('.');
    // Only the last extension goes: "a.b.cpp" gives "a.b".
    if (dot != std::string::npos) stem.resize(dot);
    return "pgm/tarvik/" + stem;
}

std::string vformat_text(const char* format, va_list args) {
    std::string text;
    MEM_DETAIL::stl_raw_vsprintf(text, format, args);
    return text;
}
}  // namespace

std::string tarvik_format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat_text(format, args);
    va_end(args);
    return text;
}

void tarvik_assert_failed(const char* expression, const char* file, int line) {
    const std::string source = source_stem(file);
    MSG_INTERNAL_ERROR::report(expression, "TARVIK", source.c_str(), line);
}

void tarvik_internal_error(const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformat_text(format, args);
    va_end(args);
    const std::string source = source_stem(file);
    MSG_INTERNAL_ERROR::report(text.c_str(), "TARVIK", source.c_str(), line);
}
