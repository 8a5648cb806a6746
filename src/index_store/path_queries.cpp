/*
 * Turns a library root into the prefixes a stored path may start with, in both separator styles.
 * These prefixes are used to test and cut paths in memory, and to build LIKE conditions whose
 * patterns are bound as parameters. The two loaders read image rows and region counts for paths
 * under the given roots into maps keyed by path.
 */
#include "index_store/path_queries.h"

#include <algorithm>

namespace kelo::index_store {

namespace path_queries_detail {

std::string strip_trailing_separators(const std::string& root) {
  // Every trailing "/" or "\" is stripped, so "C:\Photos\" gives "C:\Photos" and "///" gives an
  // empty string.
  size_t end = root.find_last_not_of("/\\");
  return end == std::string::npos ? std::string() : root.substr(0, end + 1);
}

bool is_bare_drive(const std::string& r) {
  return r.size() == 2 && r[1] == ':' && ((r[0] >= 'A' && r[0] <= 'Z') || (r[0] >= 'a' && r[0] <= 'z'));
}

std::string with_separator(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// The root as given, with "/" everywhere and with "\" everywhere.
std::vector<std::string> spellings(const std::string& r) {
  return {r, with_separator(r, '\\', '/'), with_separator(r, '/', '\\')};
}

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

bool equals_root(const std::string& path, const std::string& r) {
  if (r.empty()) return false;
  for (const std::string& s : spellings(r))
    if (path == s) return true;
  return false;
}

}  // namespace path_queries_detail

std::vector<std::string> path_prefix_variants(const std::string& root) {
  namespace d = path_queries_detail;
  const std::string r = d::strip_trailing_separators(root);
  std::vector<std::string> variants;
  if (r.empty()) return variants;
  // A bare drive keeps itself as a prefix: "D:\" is stripped to "D:", which gives the prefixes
  // "D:", "D:/" and "D:\".
  if (d::is_bare_drive(r)) variants.push_back(r);
  // For "/lib" the three spellings give four distinct prefixes, "/lib/", "/lib\", "\lib/" and
  // "\lib\", because add_once drops the repeats.
  for (const std::string& s : d::spellings(r)) {
    d::add_once(variants, s + "/");
    d::add_once(variants, s + "\\");
  }
  return variants;
}

bool path_is_under(const std::string& path, const std::string& root) {
  return relative_path_under(path, root).has_value();
}

std::optional<std::string> relative_path_under(const std::string& path, const std::string& root) {
  // The root itself gives an empty relative path; otherwise the first matching prefix is cut off,
  // so "/lib/a/b.jpg" under "/lib/" gives "a/b.jpg".
  if (path_queries_detail::equals_root(path, path_queries_detail::strip_trailing_separators(root))) return "";
  for (const std::string& prefix : path_prefix_variants(root))
    if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
  return std::nullopt;
}

std::string escape_sql_like(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is the ESCAPE character that path_like_where declares, so it is escaped along
    // with the two wildcards, and "a_b" becomes "a\_b".
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> root_like_patterns(const std::string& root) {
  std::vector<std::string> patterns;
  for (const std::string& prefix : path_prefix_variants(root)) patterns.push_back(escape_sql_like(prefix) + "%");
  return patterns;
}

SqlCondition path_like_where(const std::vector<std::string>& roots, const std::string& column) {
  SqlCondition condition;
  for (const std::string& root : roots)
    for (std::string& pattern : root_like_patterns(root)) condition.params.push_back(std::move(pattern));
  // When every root is empty there are no patterns, and "(0)" then matches no row instead of
  // leaving an empty OR.
  if (condition.params.empty()) {
    condition.sql = "(0)";
    return condition;
  }
  condition.sql = "(";
  for (size_t i = 0; i < condition.params.size(); ++i) {
    if (i) condition.sql += " OR ";
    // There is one LIKE per pattern, joined by OR, and the patterns stay as parameters so root
    // text never enters the SQL.
    condition.sql += column + " LIKE ? ESCAPE '\\'";
  }
  condition.sql += ")";
  return condition;
}

std::unordered_map<std::string, ExistingImageRecord> existing_image_records_for_roots(
    Connection& con, const std::vector<std::string>& roots) {
  const SqlCondition where = path_like_where(roots);
  Statement stmt = con.prepare("SELECT path, file_size, mtime_ns, width, height FROM images WHERE " + where.sql);
  stmt.bind_texts(where.params);
  std::unordered_map<std::string, ExistingImageRecord> records;
  {
    // Sized once for the whole table (a cheap count): growing a map of a large library
    // step by step rehashes it a dozen times.
    Statement count = con.prepare("SELECT COUNT(*) FROM images");
    // The count covers the whole table, not only the rows under the roots, so the map may be sized
    // larger than it needs to be.
    if (count.step()) records.reserve(size_t(std::max<std::int64_t>(0, count.int64(0))));
  }
  while (stmt.step()) {
    // A path seen twice keeps its last row.
    records[stmt.text(0)] = ExistingImageRecord{stmt.int64(1), stmt.int64(2), static_cast<int>(stmt.int64(3)),
                                                static_cast<int>(stmt.int64(4))};
  }
  return records;
}

std::unordered_map<std::string, std::int64_t> existing_region_counts_for_roots(Connection& con,
                                                                               const std::vector<std::string>& roots) {
  const SqlCondition where = path_like_where(roots);
  Statement stmt =
      con.prepare("SELECT path, COUNT(*) FROM image_regions WHERE " + where.sql + " GROUP BY path");
  stmt.bind_texts(where.params);
  std::unordered_map<std::string, std::int64_t> counts;
  while (stmt.step()) counts[stmt.text(0)] = stmt.int64(1);
  return counts;
}

}  // namespace kelo::index_store
