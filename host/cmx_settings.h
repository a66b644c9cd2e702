// Settings service of the host. Settings come from an INI file (path in TARVIK_INI, else
// "tarvik.ini" in the working directory) and from in-process overrides.
#pragma once
#include <cstdint>
#include <string>
#include "host_export.h"

typedef int KORVEL_BOOL;

// The most an INI file may hold: far more than any settings file, far less than would hold the
// process up. A larger file gives no settings at all rather than some of them.
constexpr std::uint64_t cfg_max_ini_bytes = 65536;

// The INI file of the working directory, which settings come from without TARVIK_INI.
constexpr const char cfg_default_ini_path[] = "tarvik.ini";

// The INI file the settings come from: TARVIK_INI's value when it has one, else cfg_default_ini_path.
HOST_API std::string cfg_ini_path();

HOST_API int cfg_get_int_value(const char* name, int default_value);
HOST_API std::string cfg_get_value(const char* name);
HOST_API KORVEL_BOOL cfg_is_on(const char* name, KORVEL_BOOL default_value);
// Numbered user switch N: the switch setting "user_ini_N" (INI file or override).
HOST_API bool cfg_user_ini_is_on(int number, bool default_value);

namespace cfg_test {
HOST_API void set(const std::string& name, const std::string& value);
HOST_API void unset(const std::string& name);
// Sets user switch N directly, ahead of any "user_ini_N" setting.
HOST_API void set_user_ini(int number, bool on);
// Drops every override and rereads the INI file on the next lookup.
HOST_API void reset();
}  // namespace cfg_test
