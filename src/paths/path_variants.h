// The record of every path form that each search result carries: the stored path, its
// Windows and SMB forms through the share mappings, whether it lies on a network volume,
// and the display rows for Windows and Mac users.
#pragma once
#include <optional>
#include <string>

#include "core/json_util.h"
#include "paths/share_mapping.h"

namespace kelo::paths {

// {"path", "mac_path", "windows_path", "smb_path", "is_cloud", "display_paths"} for an
// indexed path, through the best of `mappings` (the application state's list).
Json path_variants(const std::string& path, const ShareMappings& mappings);
// The same through one mapping, or none; the network test then uses the application
// state's mappings when a state exists.
Json path_variants(const std::string& path, const std::optional<ShareMapping>& mapping = std::nullopt);

}  // namespace kelo::paths
