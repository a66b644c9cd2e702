// General utility service of the host: date and time text, secure random words.
#pragma once
#include <string>
#include "host_export.h"

// Local date and time as text ("2026-12-12 13:16:53"); tests fix it.
HOST_API std::string util_get_date_time_text();
// The same text under the name the programming algorithms use.
HOST_API std::string gen_get_current_date_and_time();

// The C runtime's secure random number: 0 on success.
HOST_API int rand_s(unsigned int* value);

namespace util_test {
HOST_API void set_date_time_text(const std::string& text);  // empty: real clock
HOST_API void set_random(bool fixed, unsigned int value = 0);
}  // namespace util_test
