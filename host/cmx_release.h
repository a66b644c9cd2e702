// Version service of the host.
#pragma once
#include <string>
#include "host_export.h"

HOST_API std::string rel_get_product_name();
HOST_API std::string rel_get_version_text();
