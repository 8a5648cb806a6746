/*
 * Builds the cache file names of a library file. cache_identity_path turns a path on a share into
 * one "//host/share/rest" form, parsing UNC paths, resolving mapped drives on Windows and using
 * the installed state's share mappings elsewhere; any lookup that fails leaves the path unchanged.
 * cache_digest hashes that identity with the size and whole-second modification time, and the name
 * and path functions only add an extension or the root's "thumbs" folder. Any change to the
 * identity form or the digest string gives every file new names, so existing cache files stop
 * being expected.
 */
#include "cache/cache_files.h"

#include <algorithm>
#include <filesystem>

#include "cache/cache_roots.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "paths/path_forms.h"
#include "paths/share_mapping.h"

namespace kelo::cache {

namespace cache_files_detail {

std::string slashes_forward(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// "//host/share/rest" of a UNC path, or nullopt when host or share is missing.
std::optional<std::string> unc_identity(const std::string& path) {
  // Example: "\\srv\pics\a\b.jpg" gives host "srv", share "pics", remainder "a\b.jpg", so
  // "//srv/pics/a/b.jpg"; "\\srv\pics" alone gives "//srv/pics/" with the trailing slash.
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  // Any number of leading backslashes is skipped, so only host and share presence is checked.
  size_t start = p.find_first_not_of('\\');
  if (start == std::string::npos) return std::nullopt;
  std::string rest = p.substr(start);
  size_t first = rest.find('\\');
  if (first == std::string::npos) return std::nullopt;
  size_t second = rest.find('\\', first + 1);
  std::string host = rest.substr(0, first);
  std::string share = rest.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  std::string remainder = second == std::string::npos ? "" : rest.substr(second + 1);
  if (host.empty() || share.empty()) return std::nullopt;
  return "//" + host + "/" + share + "/" + slashes_forward(remainder);
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Whole seconds rounded down, also for times before the epoch.
std::int64_t whole_seconds(std::int64_t ns) {
  std::int64_t s = ns / 1000000000;
  // Division truncates toward zero, so a negative remainder needs one more second down: -1 ns
  // gives 0, then -1.
  if (ns % 1000000000 < 0) --s;
  return s;
}

}  // namespace cache_files_detail

using namespace cache_files_detail;

std::string cache_identity_path(const std::string& path) {
  if (paths::is_windows_path(path)) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '/', '\\');
    // A UNC path without a share keeps its original spelling.
    if (p.rfind("\\\\", 0) == 0) return unc_identity(p).value_or(path);
    if (std::optional<std::string> unc = paths::resolve_mapped_drive_to_unc(path)) {
      // The resolved UNC string is the fallback when it cannot be split into host and share.
      return unc_identity(*unc).value_or(*unc);
    }
    return path;
  }
  // Without an installed state no mappings exist, so a non-Windows path is its own identity.
  std::shared_ptr<CacheState> state = installed_cache_state();
  if (!state) return path;
  std::optional<paths::ShareMapping> mapping;
  try {
    mapping = paths::best_mapping_for_path(path, state->get_share_mappings());
  } catch (...) {
    return path;
  }
  if (!mapping) return path;
  // The normal form is what the mapping was matched against, so "a/../b" names b.
  std::string p = strip_trailing_slashes(paths::normalize_posix_path(slashes_forward(path)));
  std::string mount = strip_trailing_slashes(slashes_forward(mapping->local_mount));
  // Example: p "/Volumes/pics/a/b.jpg" with mount "/Volumes/pics" on host "srv", share "pics"
  // gives rel "a/b.jpg" and "//srv/pics/a/b.jpg", the same identity the UNC branch yields; p equal
  // to the mount gives rel "".
  std::string rel = p.size() > mount.size() ? p.substr(mount.size() + 1) : "";
  return "//" + mapping->host + "/" + mapping->share + "/" + rel;
}

std::string cache_digest(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns) {
  // Example: identity "//srv/pics/a.jpg", 2048 bytes, mtime 1.7 s hashes
  // "//srv/pics/a.jpg:2048:1"; sub-second changes keep the name, which matches file systems with
  // coarse times.
  return sha1_hex(cache_identity_path(path) + ":" + std::to_string(file_size) + ":" +
                  std::to_string(whole_seconds(mtime_ns)));
}

std::string thumbnail_name(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns) {
  return cache_digest(path, file_size, mtime_ns) + ".jpg";
}

std::string preview_name(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns) {
  return cache_digest(path, file_size, mtime_ns) + ".png";
}

std::string thumbnail_path(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns) {
  return (fs::path(thumb_dir_for_path(path)) / thumbnail_name(path, file_size, mtime_ns)).string();
}

std::int64_t stat_mtime_ns(const struct stat& status) {
#if defined(__APPLE__)
  const struct timespec& t = status.st_mtimespec;
#else
  const struct timespec& t = status.st_mtim;
#endif
  // macOS and other platforms name the timespec field differently; seconds and nanoseconds are
  // combined into one signed count.
  return std::int64_t(t.tv_sec) * 1000000000 + std::int64_t(t.tv_nsec);
}

}  // namespace kelo::cache
