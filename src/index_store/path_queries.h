// Which stored paths lie under a library root. Roots and stored paths come in several
// spellings (macOS mount paths with "/", Windows drive and UNC paths with "\", mixtures), so
// every such question goes through these operations, which accept all of them. LIKE
// patterns only ever travel as bound parameters.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "index_store/db.h"

namespace kelo::index_store {

// The prefixes that mark a path as lying below `root`: for the root without trailing
// separators, each distinct spelling (as given, all "/", all "\") followed by "/" and by
// "\"; a bare drive such as "C:" comes first as itself. Empty for an empty or
// separators-only root.
std::vector<std::string> path_prefix_variants(const std::string& root);

// True when `path` is the root itself (in any spelling) or lies below it.
bool path_is_under(const std::string& path, const std::string& root);

// The part of `path` below `root` ("" for the root itself); nothing when it is not under it.
std::optional<std::string> relative_path_under(const std::string& path, const std::string& root);

// Escapes LIKE's special characters for the escape character "\".
std::string escape_sql_like(const std::string& text);

// One LIKE pattern per prefix variant of `root`.
std::vector<std::string> root_like_patterns(const std::string& root);

// A condition in fixed SQL text with its values, to be bound in order.
struct SqlCondition {
  std::string sql;
  std::vector<std::string> params;
};

// "(<column> LIKE ? ESCAPE '\' OR ...)" over the patterns of all `roots`, or a condition
// that matches nothing when there are none. `column` is the name of the path column as the
// calling statement knows it (e.g. "r.path"); it is part of the code, never outside input.
SqlCondition path_like_where(const std::vector<std::string>& roots, const std::string& column = "path");

// What an index run knows of a file from its last indexing.
struct ExistingImageRecord {
  std::int64_t file_size = 0;
  std::int64_t mtime_ns = 0;
  int width = 0;
  int height = 0;
};

// The stored records of every file under `roots`, by stored path.
std::unordered_map<std::string, ExistingImageRecord> existing_image_records_for_roots(
    Connection& con, const std::vector<std::string>& roots);

// The number of tiles of every file under `roots` that has any, by stored path.
std::unordered_map<std::string, std::int64_t> existing_region_counts_for_roots(Connection& con,
                                                                               const std::vector<std::string>& roots);

}  // namespace kelo::index_store
