// Where a "/static/" request may read from: the web folder and nothing outside it. Kept
// apart from the routes so the fuzz target can drive it without a server.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace kelo::service {

// The regular file `relative_path` (already percent-decoded) names below `web_root`, with
// links followed and "." and ".." removed; none when it is empty, holds a NUL, names a
// folder or a missing file, or leads out of the web folder (plainly, encoded or by a link).
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& web_root,
                                                         const std::string& relative_path);

}  // namespace kelo::service
