/*
 * Decides which SMB share a local folder belongs to and whether a path lies under a mount point.
 * Paths and mount points are first brought to a lexical POSIX normal form with no trailing slash,
 * then compared with lies_at_or_under, and among the matches the longest mount point wins.
 * find_share_mapping prefers the fixed pair from the environment and otherwise turns the
 * platform's SMB mount table into candidate mappings before making that choice.
 */
#include "paths/share_mapping.h"

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "core/text_util.h"
#include "platform/mount_table.h"

namespace kelo::paths {

namespace share_mapping_detail {

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Path and mount point compared in the same form: normal form, no trailing "/".
std::string comparable_posix(std::string_view path) {
  std::string norm = normalize_posix_path(path);
  // The root "/" and a bare "//" both come out empty, and callers treat an empty mount as matching
  // nothing, so a share mounted at the root never matches.
  return norm == "/" ? std::string() : without_trailing_slashes(norm);
}

// The mapping fixed by WINDOWS_SHARE_ROOT (\\host\share) and LOCAL_SHARE_MOUNT.
std::optional<ShareMapping> fixed_mapping_from_environment() {
  std::string windows_root(trim_whitespace(env_text("WINDOWS_SHARE_ROOT")));
  std::string local_mount(trim_whitespace(env_text("LOCAL_SHARE_MOUNT")));
  if (windows_root.empty() || local_mount.empty()) return std::nullopt;
  size_t b = windows_root.find_first_not_of('\\');
  if (b == std::string::npos) return std::nullopt;
  size_t e = windows_root.find_last_not_of('\\');
  std::string inner = windows_root.substr(b, e - b + 1);
  size_t split = inner.find('\\');
  if (split == std::string::npos) return std::nullopt;
  // The mount is kept as given apart from trailing slashes; it is normalized only when it is
  // compared.
  return ShareMapping{without_trailing_slashes(local_mount), inner.substr(0, split), inner.substr(split + 1)};
}

}  // namespace share_mapping_detail

using namespace share_mapping_detail;

bool lies_at_or_under(std::string_view path, std::string_view root, char separator) {
  if (path == root) return true;
  // The separator check keeps /Volumes/ab from counting as under /Volumes/a, because the character
  // right after the root must be the separator.
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == separator;
}

std::string ShareMapping::windows_root() const { return "\\\\" + host + "\\" + share; }
std::string ShareMapping::smb_root() const { return "smb://" + host + "/" + share; }

std::string normalize_posix_path(std::string_view path) {
  if (path.empty()) return ".";
  size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  // Exactly two leading slashes are kept as "//"; one slash, or three or more, collapse to "/".
  std::string prefix = leading == 2 ? "//" : leading > 0 ? "/" : "";
  std::vector<std::string_view> parts;
  size_t i = leading;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." drops the previous real segment. On a relative path with nothing to drop it is
      // kept, so "../a/.." yields "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (!prefix.empty()) continue;  // ".." above the root stays at the root
    }
    parts.push_back(part);
  }
  std::string out = prefix;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // An empty relative result, such as that of "a/..", becomes ".".
  return out.empty() ? "." : out;
}

std::optional<ShareMapping> share_mapping_from_mounts(const std::string& root,
                                                      const std::vector<ShareMapping>& smb_mounts) {
  std::string wanted = comparable_posix(root);
  const ShareMapping* best = nullptr;
  std::string best_mount;
  for (const ShareMapping& m : smb_mounts) {
    std::string mount = comparable_posix(m.local_mount);
    if (mount.empty() || !lies_at_or_under(wanted, mount, '/')) continue;
    // Only a strictly longer mount replaces the current best, so on equal length the earlier table
    // entry stays.
    if (!best || mount.size() > best_mount.size()) {
      best = &m;
      best_mount = mount;
    }
  }
  if (!best) return std::nullopt;
  // The returned local_mount is the normalized mount point, not the table's spelling.
  return ShareMapping{best_mount, best->host, best->share};
}

std::optional<ShareMapping> find_share_mapping(const std::string& root) {
  // When both variables are set and well formed, the environment pair wins even if the root does
  // not lie under LOCAL_SHARE_MOUNT.
  if (auto fixed = fixed_mapping_from_environment()) return fixed;
  auto mounts = platform::read_smb_mounts();
  // An unreadable mount table gives no mapping, the same result as a table with no matching share.
  if (!mounts) return std::nullopt;
  std::vector<ShareMapping> candidates;
  candidates.reserve(mounts->size());
  for (const auto& m : *mounts) candidates.push_back(ShareMapping{m.mount_point, m.host, m.share});
  return share_mapping_from_mounts(root, candidates);
}

bool mapping_matches_path(const std::string& path, const ShareMapping& mapping) {
  std::string mount = comparable_posix(mapping.local_mount);
  // A mapping whose mount normalizes to empty, as "/" does, matches no path.
  if (mount.empty()) return false;
  return lies_at_or_under(comparable_posix(path), mount, '/');
}

std::optional<ShareMapping> best_mapping_for_path(const std::string& path, const ShareMappings& mappings) {
  std::string wanted = comparable_posix(path);
  const ShareMapping* best = nullptr;
  size_t best_length = 0;
  for (const ShareMapping& m : mappings) {
    std::string mount = comparable_posix(m.local_mount);
    if (mount.empty() || !lies_at_or_under(wanted, mount, '/')) continue;
    if (!best || mount.size() > best_length) {
      best = &m;
      best_length = mount.size();
    }
  }
  if (!best) return std::nullopt;
  // Unlike share_mapping_from_mounts, this returns the stored mapping unchanged, keeping its
  // local_mount as it was saved.
  return *best;
}

Json share_mapping_entry(const ShareMapping& mapping) {
  Json entry = Json::object();
  entry["local_mount"] = mapping.local_mount;
  entry["windows_root"] = mapping.windows_root();
  entry["smb_root"] = mapping.smb_root();
  return entry;
}

}  // namespace kelo::paths
