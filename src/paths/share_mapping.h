// Share mappings: which SMB share (server and share name) a mounted folder of this machine
// shows, so that a file indexed under the mount can also be named by its Windows UNC path
// and its SMB URL.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"

namespace kelo::paths {

struct ShareMapping {
  std::string local_mount;  // absolute POSIX mount point without trailing "/", e.g. /Volumes/设计
  std::string host;         // server name, decoded, without user or domain
  std::string share;        // share name, decoded

  // \\host\share
  std::string windows_root() const;
  // smb://host/share
  std::string smb_root() const;

  bool operator==(const ShareMapping&) const = default;
};

using ShareMappings = std::vector<ShareMapping>;

// The mapping for one library root: the fixed pair of environment variables
// WINDOWS_SHARE_ROOT and LOCAL_SHARE_MOUNT when both are set, else the SMB share of the
// mount table whose mount point is the longest one containing the root; none otherwise.
// Reads the mount table (runs /sbin/mount on macOS), so callers decide when it runs.
std::optional<ShareMapping> find_share_mapping(const std::string& root);

// The same decision from an already read table (SMB entries in table order).
std::optional<ShareMapping> share_mapping_from_mounts(const std::string& root,
                                                      const std::vector<ShareMapping>& smb_mounts);

// True when `path` is the mount point or lies under it (case-sensitive; "." and ".."
// segments are resolved first, so /Volumes/设计/../x is not under /Volumes/设计).
bool mapping_matches_path(const std::string& path, const ShareMapping& mapping);

// The matching mapping with the longest mount point; the earlier one on equal length.
std::optional<ShareMapping> best_mapping_for_path(const std::string& path, const ShareMappings& mappings);

// {"local_mount", "windows_root", "smb_root"}: how the statistics answer lists a mapping.
Json share_mapping_entry(const ShareMapping& mapping);

// True when `path` equals `root` or continues it after `separator` (no case folding).
bool lies_at_or_under(std::string_view path, std::string_view root, char separator);

// POSIX normal form: repeated "/" collapsed, "." removed, ".." resolved lexically, no
// trailing "/" ("." for an empty path, a leading "//" kept as POSIX allows).
std::string normalize_posix_path(std::string_view path);

}  // namespace kelo::paths
