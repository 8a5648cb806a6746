// The forms in which colleagues name one file on the studio's shares: the macOS mount path,
// the Windows UNC path or mapped drive letter, and the SMB URL; the tests that tell them
// apart, the conversions between them, and the record of every form that each search
// result carries.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_util.h"
#include "paths/share_mapping.h"

namespace kelo::paths {

// Full Unicode case folding of UTF-8 text (invalid bytes become U+FFFD).
std::string casefold(std::string_view text);

// Windows comparison form: "/" to "\", trailing "\" removed, case-folded.
std::string normalize_windows_path(std::string_view path);

// UNC (two leading "\" once "/" became "\") or drive form ("X:\..."; the first character
// may be any character).
bool is_windows_path(std::string_view path);

// Starts with "smb://" in any letter case.
bool is_smb_url(std::string_view text);

// The Windows path at or under some mapping's \\host\share (case-insensitive).
bool path_matches_windows_root(const std::string& path, const ShareMappings& mappings);
// The Windows path at or under some of `roots` that is itself a Windows path.
bool path_matches_windows_roots(const std::string& path, const std::vector<std::string>& roots);
// The SMB URL at or under some mapping's smb://host/share (case-insensitive).
bool path_matches_smb_root(const std::string& url, const ShareMappings& mappings);

// \\host\share\a b\c.psd -> smb://host/share/a%20b/c.psd through the first mapping whose
// Windows root covers the path; none when no mapping does.
std::optional<std::string> windows_path_to_smb_url(const std::string& path, const ShareMappings& mappings);

// /Volumes/设计/a -> \\nas01\设计\a through the best mapping; none without one.
std::optional<std::string> mac_path_to_windows_path(const std::string& path, const ShareMappings& mappings);

// The UNC root a drive ("Z:") is mapped to on a Windows server; none elsewhere or when the
// drive is no network drive. Answers, negative ones included, are kept for the life of the
// process: a drive mapped later is noticed after a restart.
std::optional<std::string> _query_drive_unc(const std::string& drive);
// Forgets every kept drive answer (tests only).
void _clear_drive_unc_cache_for_test();

// Z:\a\b -> \\server\share\a\b when Z: is a mapped network drive; none otherwise (also for
// texts that are no drive path, such as Z:a).
std::optional<std::string> resolve_mapped_drive_to_unc(const std::string& path);

// (Windows form, Mac form) of a path, each only when it can really be opened somewhere.
std::pair<std::optional<std::string>, std::optional<std::string>> dual_display_paths(const std::string& path);

// Display-path entries, Windows first: {"os", "label", "path", "openable"}. `windows_path`
// (from a share mapping) stands in when the path itself has no Windows form.
Json display_paths_for(const std::string& path, const std::optional<std::string>& windows_path = std::nullopt);

// Windows path and SMB URL of `path` through one mapping (none when it does not cover the
// path).
std::pair<std::optional<std::string>, std::optional<std::string>> mapped_forms(const std::string& path,
                                                                               const ShareMapping& mapping);

// True when `path` resolves (symbolic links followed where they exist, "." and ".."
// removed) to `parent` or to something under it; any failure counts as not contained.
bool is_relative_to_path(const std::string& path, const std::string& parent);

}  // namespace kelo::paths
