// Version service of the host.
#include "cmx_release.h"

std::string rel_get_product_name() { return "Korvel Programmer"; }
std::string rel_get_version_text() { return "Version 1.0.0 Build 1"; }
// Delegates to rel_get_product_name, so both names always give the same text.
std::string ver_get_korvel_product_name() { return rel_get_product_name(); }
std::string ver_get_full_version(int) { return rel_get_version_text(); }
