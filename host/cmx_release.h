// Version service of the host.
#pragma once
#include <string>
#include "host_export.h"

HOST_API std::string rel_get_product_name();
HOST_API std::string rel_get_version_text();

// The same texts under the names the programming algorithms use; the style argument is accepted
// for any value and gives the full version text.
HOST_API std::string ver_get_korvel_product_name();
HOST_API std::string ver_get_full_version(int style);
