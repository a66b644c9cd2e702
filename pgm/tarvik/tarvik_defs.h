// Ground rules shared by every source of the library: export visibility, broken-precondition
// reports and the per-file memory category.
#pragma once
#include <cstdint>

#include "cmx_alloc.h"
#include "cmx_messages.h"

#if defined(_WIN32)
#  if defined(TARVIK_BUILDING)
#    define TARVIK_EXPORT __declspec(dllexport)
#  else
#    define TARVIK_EXPORT __declspec(dllimport)
#  endif
#else
#  define TARVIK_EXPORT __attribute__((visibility("default")))
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t i32;
typedef int64_t i64;

namespace tarvik_detail {
// The report names the source from "pgm/tarvik/" on, whatever directory the build ran in.
constexpr const char* source_path(const char* file) {
    const char* best = file;
    for (const char* p = file; *p; ++p) {
        if (p[0] == 'p' && p[1] == 'g' && p[2] == 'm' && (p[3] == '/' || p[3] == '\\')) best = p;
    }
    return best;
}
}  // namespace tarvik_detail

#define TARVIK_SOURCE_PATH ::tarvik_detail::source_path(__FILE__)

// A broken precondition: reported to the host, never returns.
#define TARVIK_ASSERT(cond) \
    ((cond) ? (void)0 : MSG_INTERNAL_ERROR::report(#cond, "TARVIK", TARVIK_SOURCE_PATH, __LINE__))

// A broken precondition described by a printf-style text.
#define TARVIK_INTERNAL_ERROR(...) ::tarvik_internal_error(TARVIK_SOURCE_PATH, __LINE__, __VA_ARGS__)

[[noreturn]] void tarvik_internal_error(const char* file, int line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Every source file registers the library's memory category once.
#define TARVIK_MEM_CATEGORY \
    namespace { const MEM_INITIALIZER tarvik_mem_initializer("TARVIK"); }
