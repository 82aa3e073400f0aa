#pragma once
// The program's embedded web pages: the main window's page ("/") and the
// recording overlay's page ("src/overlay/index.html"), each file one Brotli
// stream, with the policy hashes of the scripts.

#include "platform/shell/assets.hpp"

namespace velto::web_assets {

platform::shell::AssetTable asset_table();

// Window pages.
inline constexpr std::string_view kMainPage = "/";
inline constexpr std::string_view kOverlayPage = "src/overlay/index.html";

}  // namespace velto::web_assets
