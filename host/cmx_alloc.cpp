/*
 * Counts MEM_INITIALIZER constructions per category in a map that is built on first use and never
 * freed. It also formats printf-style text into a std::string of any length, trying a 256-byte
 * stack buffer first and formatting a second time only when the result does not fit.
 */
#include "cmx_alloc.h"

#include <cstdarg>
#include <cstdio>
#include <map>

namespace {
std::map<std::string, int>& categories() {
    static auto* c = new std::map<std::string, int>;
    return *c;
}
}  // namespace

MEM_INITIALIZER::MEM_INITIALIZER(const char* category) { ++categories()[category ? category : ""]; }
MEM_INITIALIZER::~MEM_INITIALIZER() = default;

namespace MEM_DETAIL {
void stl_raw_vsprintf(std::string& text, const char* format, va_list args) {
    va_list copy;
    // The copy is used up by the first attempt, which leaves args untouched for the second
    // vsnprintf.
    va_copy(copy, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        text.clear();
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
        return;
    }
    // For a 300-character result, n is 300: the string gets 301 bytes so vsnprintf can write its
    // terminator, then it is cut back to 300.
    text.assign(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
}

void stl_raw_sprintf(std::string& text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    stl_raw_vsprintf(text, format, args);
    va_end(args);
}
}  // namespace MEM_DETAIL

namespace mem_test {
int category_count(const std::string& category) {
    auto it = categories().find(category);
    return it == categories().end() ? 0 : it->second;
}
}  // namespace mem_test
