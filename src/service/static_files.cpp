/*
 * Maps a request path to a regular file inside the web folder, resolving links and dot segments
 * before checking containment.
 */
#include "service/static_files.h"

#include <algorithm>

namespace kelo::service {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_static_file(const fs::path& web_root, const std::string& relative_path) {
  std::error_code ec;
  fs::path root = fs::canonical(web_root, ec);
  if (ec || relative_path.empty() || relative_path.find('\0') != std::string::npos) return std::nullopt;
  fs::path target = fs::weakly_canonical(root / fs::path(relative_path).relative_path(), ec);
  if (ec) return std::nullopt;
  // A component-wise prefix test, so a root of "/w" does not contain "/w2/x".
  auto [root_end, unused] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  (void)unused;
  if (root_end != root.end() || target == root || !fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

}  // namespace kelo::service
