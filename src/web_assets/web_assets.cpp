#include "web_assets/web_assets.hpp"
// The table itself is generated at build time (web_assets_table.cpp).
