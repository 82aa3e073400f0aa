#pragma once
// The model-hub cache helpers under the names the registry's callers use;
// the layout code itself lives in platform/hub.

#include "platform/hub/hub_cache.hpp"

namespace velto::model {

using hub::hub_cache_dirs;
using hub::hub_cache_lookup;
using hub::read_ref_file;
using hub::remove_dir_recursive;
using hub::remove_path;
using hub::scan_hub_snapshots;

}  // namespace velto::model
