// Ground rules shared by every source of the library: export visibility, broken-precondition
// reports and the per-file memory category.
#pragma once
#include <cstdint>
#include <string>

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

// A broken precondition: reported to the host as the failed condition, the category "TARVIK" and
// the source as "pgm/tarvik/" and the file's stem, whatever directory the build ran in. Never returns.
#define TARVIK_ASSERT(cond) ((cond) ? (void)0 : ::tarvik_assert_failed(#cond, __FILE__, __LINE__))

// A broken precondition described by a printf-style text.
#define TARVIK_INTERNAL_ERROR(...) ::tarvik_internal_error(__FILE__, __LINE__, __VA_ARGS__)

[[noreturn]] TARVIK_EXPORT void tarvik_assert_failed(const char* expression, const char* file, int line);
[[noreturn]] TARVIK_EXPORT void tarvik_internal_error(const char* file, int line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// printf into a std::string, for the texts the library builds from values and device answers.
std::string tarvik_format_text(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Every source file registers the library's memory category once.
#define TARVIK_MEM_CATEGORY \
    namespace { const MEM_INITIALIZER tarvik_mem_initializer("TARVIK"); }
