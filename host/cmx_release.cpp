// Version service of the host.
#include "cmx_release.h"

std::string rel_get_product_name() { return "Korvel Programmer"; }
std::string rel_get_version_text() { return "Version 1.0.0 Build 1"; }
