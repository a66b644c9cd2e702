// Settings service of the host. Settings come from an INI file (path in TARVIK_INI, else
// "tarvik.ini" in the working directory) and from in-process overrides.
#pragma once
#include <string>
#include "host_export.h"

typedef int KORVEL_BOOL;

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
