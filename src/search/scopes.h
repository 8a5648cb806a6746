// Search scopes: the identifiers the web pages use to narrow a search to one library root or
// to a folder inside it, the folder tree they choose from with the number of indexed images
// below each entry, and the folder paths a scope stands for.
//
// Identifier forms: "" for all enabled roots; "root:{i}" for the i-th enabled root;
// "root:{i}/{a}/{b}" for a folder below it; with exactly one enabled root also "{a}/{b}".
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json_util.h"
#include "core/library_root.h"

namespace kelo::search {

inline constexpr const char* SCOPE_FORMAT_ERROR = "搜索范围格式不正确，请重新选择范围";
inline constexpr const char* SCOPE_STALE_ERROR = "搜索范围已失效，请重新选择范围";
inline constexpr const char* SCOPE_OUTSIDE_ROOT_ERROR = "搜索范围不在素材库内";
inline constexpr const char* SCOPE_MISSING_PREFIX = "搜索范围不存在：";
inline constexpr const char* ALL_ROOTS_LABEL = "全部素材";
inline constexpr const char* ROOT_LABEL_PREFIX = "素材库：";

// Images under `root` (all images for none, 0 for "").
int64_t count_indexed(const std::string& db_path, const std::optional<std::string>& root);
// Images under any of the enabled roots (duplicates counted once); all images for none.
int64_t count_indexed_roots(const std::string& db_path, const std::optional<std::vector<LibraryRoot>>& roots);
int64_t count_indexed_roots(const std::string& db_path, const std::vector<std::string>& roots);
// Images under each root separately (every given root, enabled or not): one query per root.
std::map<std::string, int64_t> count_indexed_by_root(const std::string& db_path, const std::vector<LibraryRoot>& roots);

using FolderCounts = std::map<std::string, int64_t>;
// Per root: the images under it, and the images per first-level folder, from one pass over
// the root's indexed paths.
std::pair<std::map<std::string, int64_t>, std::map<std::string, FolderCounts>> indexed_scope_counts_by_root(
    const std::string& db_path, const std::vector<LibraryRoot>& roots);
FolderCounts indexed_first_level_folder_counts(const std::string& root, const std::string& db_path);
// [{"name", "rel_path", "indexed_count"}] for the root's first-level folders.
Json list_first_level_folders(const std::string& root, const std::string& db_path);

// A readable name for a root: its last path component; when another root already uses that,
// its parent's name + "/" + it; else the whole path.
std::string library_root_label(const std::string& root, const std::set<std::string>* used = nullptr);

// The folder segments of an identifier's folder part. Throws ValueError for "." or ".." or a
// segment holding "\".
std::vector<std::string> scope_path_segments(const std::string& folder_path);
std::string scope_id_from_parts(size_t root_index, const std::vector<std::string>& parts);

struct ParsedScope {
  std::vector<LibraryRoot> enabled_roots;
  std::optional<size_t> root_index;  // none: all enabled roots
  std::vector<std::string> segments;
};
// Throws ValueError with the user's message for a malformed or stale identifier.
ParsedScope parse_scope_id(const std::vector<LibraryRoot>& roots, const std::string& scope_id);

int64_t indexed_descendant_count(const std::string& folder, const std::string& db_path);
// [{"name", "indexed_count"}]: folders below `folder` that hold indexed images or exist on disk.
Json list_scope_child_folders(const std::string& folder, const std::string& db_path);
// The tree payload of one scope and its children. Throws ValueError.
Json list_scope_children(const std::vector<LibraryRoot>& roots, const std::string& scope_id,
                         const std::string& db_path);
// Every selectable root and first-level folder as a flat list.
Json list_scope_options(const std::vector<LibraryRoot>& roots, const std::string& db_path);

// The folders a search over `scope_id` covers and the scope's label. Throws ValueError.
std::pair<std::vector<std::string>, std::string> resolve_scope_paths(const std::vector<LibraryRoot>& roots,
                                                                     const std::string& scope_id);

}  // namespace kelo::search
