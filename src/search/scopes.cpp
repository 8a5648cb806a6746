/*
 * Turns scope identifiers into the roots and folders a search covers, and builds the folder tree
 * and flat option list that scopes are picked from, each entry with a count of indexed images.
 * Every identifier is parsed against the enabled roots only, so the i in "root:{i}" is a position
 * in that filtered list, and labels_of assigns labels in the same order. Counts come from the
 * images table through path_like_where conditions; count_paths_under gets a root's total and its
 * per-first-folder counts from a single scan of paths. Folder names come from the disk, the index
 * or both, depending on the listing. checked_folder keeps folder scopes inside their root and
 * existing whenever the root itself can be reached.
 */
#include "search/scopes.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "index_store/path_queries.h"
#include "index_store/schema.h"
#include "cache/cache_roots.h"
#include "indexing/scan.h"
#include "paths/path_forms.h"
#include "core/text_util.h"

namespace kelo::search {

namespace scopes_detail {

namespace fs = std::filesystem;

// Both separator kinds are stripped, so "C:\a\" becomes "C:\a" and "/" becomes "", which is why
// last_component and parent_path of "/" give "".
std::string strip_separators(std::string s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// The last path component ("" when the path has none, as for "/" or a bare drive).
std::string last_component(const std::string& path) {
  std::string s = strip_separators(path);
  size_t cut = s.find_last_of("/\\");
  std::string name = cut == std::string::npos ? s : s.substr(cut + 1);
  // After stripping, "C:\" leaves "C:", which is a drive and not a name, so library_root_label
  // falls back to the whole path.
  if (name.size() == 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return {};
  return name;
}

// "" when no separator remains; "/photos/2020/" gives "/photos", and "/photos" cuts at position 0
// and gives "".
std::string parent_path(const std::string& path) {
  std::string s = strip_separators(path);
  size_t cut = s.find_last_of("/\\");
  return cut == std::string::npos ? std::string{} : s.substr(0, cut);
}

// An empty name also counts as hidden, so a blank piece is never taken for a folder.
bool hidden_or_cache(const std::string& name) {
  return name.empty() || name[0] == '.' || name == cache::CACHE_FOLDER_NAME;
}

void sort_by_lower_name(std::vector<std::string>& names) {
  // Orders by ASCII lowercase, and the exact string breaks ties so the order is fixed: "b", "B",
  // "a" sort to "a", "B", "b".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string la = ascii_lower(a), lb = ascii_lower(b);
    return la != lb ? la < lb : a < b;
  });
}

// Order is kept; positions in this list are the indices that "root:{i}" refers to.
std::vector<LibraryRoot> enabled_of(const std::vector<LibraryRoot>& roots) {
  std::vector<LibraryRoot> out;
  for (const LibraryRoot& r : roots)
    if (r.enabled) out.push_back(r);
  return out;
}

// Labels of the enabled roots in order, each joining the used set before the next one.
std::vector<std::string> labels_of(const std::vector<LibraryRoot>& enabled) {
  // Each label joins the set before the next root is labelled, so for "/a/photos" then "/b/photos"
  // the first keeps "photos" and the second gets "b/photos".
  std::set<std::string> used;
  std::vector<std::string> labels;
  for (const LibraryRoot& r : enabled) {
    labels.push_back(library_root_label(r.path, &used));
    used.insert(labels.back());
  }
  return labels;
}

int64_t count_where(const std::string& db_path, const std::vector<std::string>& roots) {
  index_store::Connection con = index_store::connect_db(db_path);
  index_store::SqlCondition where = index_store::path_like_where(roots);
  auto stmt = con.prepare("SELECT COUNT(*) FROM images WHERE " + where.sql);
  stmt.bind_texts(where.params);
  // One COUNT over all conditions, so an image matching several roots is counted once; 0 if no row
  // comes back.
  return stmt.step() ? stmt.int64(0) : 0;
}

// The indexed paths under `base` (one query), counted by the first folder below it. Images
// directly in `base` count for no folder.
std::pair<int64_t, FolderCounts> count_paths_under(index_store::Connection& con, const std::string& base) {
  index_store::SqlCondition where = index_store::path_like_where({base});
  auto stmt = con.prepare("SELECT path FROM images WHERE " + where.sql);
  stmt.bind_texts(where.params);
  int64_t total = 0;
  FolderCounts folders;
  while (stmt.step()) {
    ++total;
    // Paths that relative_path_under cannot place under base still count in the total but under no
    // folder.
    auto rest = index_store::relative_path_under(stmt.text(0), base);
    if (!rest) continue;
    std::vector<std::string> pieces;
    size_t i = 0;
    // Only the first two non-empty pieces are needed, and empty pieces from doubled separators are
    // skipped.
    while (i < rest->size() && pieces.size() < 2) {
      size_t j = rest->find_first_of("/\\", i);
      if (j == std::string::npos) j = rest->size();
      if (j > i) pieces.push_back(rest->substr(i, j - i));
      i = j + 1;
    }
    // Two pieces are required so the first is a folder and not the file itself: "a/x.jpg" and
    // "a/b/x.jpg" count for "a", "x.jpg" for none. Hidden and cache folders stay in the total
    // only.
    if (pieces.size() >= 2 && !hidden_or_cache(pieces[0])) ++folders[pieces[0]];
  }
  return {total, std::move(folders)};
}

FolderCounts folder_counts_under(const std::string& base, const std::string& db_path) {
  index_store::Connection con = index_store::connect_db(db_path);
  // The total from the scan is discarded; only the per-folder counts are returned.
  return count_paths_under(con, base).second;
}

// Real subfolders of `folder`, neither hidden nor the cache folder; none when it cannot be read.
std::vector<std::string> real_subfolders(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Unreadable entries are skipped; if the folder cannot be opened at all, the result is empty.
  fs::directory_iterator it(fs::path(folder), fs::directory_options::skip_permission_denied, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway through throws away the names gathered so far, so the folder is treated as
    // unreadable, not half listed.
    if (ec) return {};
    std::string name = it->path().filename().string();
    std::error_code dir_ec;
    // On error is_directory reports false, so entries that cannot be inspected are left out.
    if (!hidden_or_cache(name) && fs::is_directory(it->path(), dir_ec)) names.push_back(name);
  }
  return names;
}

// The first-level folder names of a root: its real subfolders when it can be listed and has
// any, else the names found in the index; trimmed, without empty ones, sorted.
std::vector<std::string> first_level_names(const std::string& root, const FolderCounts& indexed) {
  std::vector<std::string> names = real_subfolders(root);
  // Index names are used only when the disk listing is empty, so a readable root with even one
  // subfolder hides folders known only to the index.
  if (names.empty())
    for (const auto& [name, count] : indexed) names.push_back(name);
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::string t = std::string(trim_whitespace(n));
    // Trimming can make "a " and "a" equal, so duplicates are removed after trimming.
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  sort_by_lower_name(out);
  return out;
}

int64_t count_of(const FolderCounts& counts, const std::string& name) {
  auto it = counts.find(name);
  // Names the index never saw count 0.
  return it == counts.end() ? 0 : it->second;
}

std::string join_segments(const std::vector<std::string>& segments, const char* separator) {
  std::string out;
  for (const std::string& s : segments) out += (out.empty() ? "" : separator) + s;
  return out;
}

// The folder a parsed scope with segments names, checked: inside its root, and a folder when
// the root can be reached. `missing_text` names it in the error.
std::string checked_folder(const std::string& root, const std::vector<std::string>& segments,
                           const std::string& missing_text) {
  if (segments.empty()) {
    std::error_code ec;
    // A root scope fails only when the root exists and is not a folder; an unreachable root
    // passes.
    if (fs::exists(root, ec) && !fs::is_directory(root, ec)) throw ValueError(SCOPE_MISSING_PREFIX + missing_text);
    return root;
  }
  std::string base = root;
  // A separator is added only when the root lacks one, so "/lib/" and "/lib" both give "/lib/a/b".
  if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += "/";
  const std::string folder = base + join_segments(segments, "/");
  // Segments cannot climb out, but a link inside the library can point elsewhere.
  std::error_code ec;
  // When the root cannot be reached, both checks below are skipped and the folder path is returned
  // unchecked.
  const bool root_exists = fs::exists(root, ec);
  if (root_exists && !paths::is_relative_to_path(folder, root)) throw ValueError(SCOPE_OUTSIDE_ROOT_ERROR);
  if (root_exists && !fs::is_directory(folder, ec)) throw ValueError(SCOPE_MISSING_PREFIX + missing_text);
  return folder;
}

}  // namespace scopes_detail

using namespace scopes_detail;

int64_t count_indexed(const std::string& db_path, const std::optional<std::string>& root) {
  if (!root) {
    index_store::Connection con = index_store::connect_db(db_path);
    // No root: every image in the table is counted, with no path condition.
    auto stmt = con.prepare("SELECT COUNT(*) FROM images");
    return stmt.step() ? stmt.int64(0) : 0;
  }
  // An empty root counts 0 without opening the database.
  if (root->empty()) return 0;
  return count_where(db_path, {*root});
}

int64_t count_indexed_roots(const std::string& db_path, const std::vector<std::string>& roots) {
  std::vector<std::string> unique;
  for (const std::string& r : roots)
    if (!r.empty() && std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(r);
  if (unique.empty()) return 0;
  return count_where(db_path, unique);
}

int64_t count_indexed_roots(const std::string& db_path, const std::optional<std::vector<LibraryRoot>>& roots) {
  // Only a missing list means all images; a list with no enabled roots gives 0 through the other
  // overload.
  if (!roots) return count_indexed(db_path, std::nullopt);
  std::vector<std::string> paths;
  for (const LibraryRoot& r : *roots)
    if (r.enabled) paths.push_back(r.path);
  return count_indexed_roots(db_path, paths);
}

std::map<std::string, int64_t> count_indexed_by_root(const std::string& db_path,
                                                     const std::vector<LibraryRoot>& roots) {
  std::map<std::string, int64_t> counts;
  // Each root is preset to 0 so it appears even when its query yields no row; roots sharing a path
  // share one entry.
  for (const LibraryRoot& r : roots) counts[r.path] = 0;
  if (roots.empty()) return counts;
  index_store::Connection con = index_store::connect_db(db_path);
  for (const LibraryRoot& r : roots) {
    index_store::SqlCondition where = index_store::path_like_where({r.path});
    auto stmt = con.prepare("SELECT COUNT(*) FROM images WHERE " + where.sql);
    stmt.bind_texts(where.params);
    if (stmt.step()) counts[r.path] = stmt.int64(0);
  }
  return counts;
}

std::pair<std::map<std::string, int64_t>, std::map<std::string, FolderCounts>> indexed_scope_counts_by_root(
    const std::string& db_path, const std::vector<LibraryRoot>& roots) {
  std::map<std::string, int64_t> totals;
  std::map<std::string, FolderCounts> folders;
  // With no roots, both maps are returned empty and no connection is opened.
  if (roots.empty()) return {totals, folders};
  index_store::Connection con = index_store::connect_db(db_path);
  for (const LibraryRoot& r : roots) {
    // One scan per root on the shared connection gives both the total and the first-level counts.
    auto [total, counts] = count_paths_under(con, r.path);
    totals[r.path] = total;
    folders[r.path] = std::move(counts);
  }
  return {totals, folders};
}

FolderCounts indexed_first_level_folder_counts(const std::string& root, const std::string& db_path) {
  return folder_counts_under(root, db_path);
}

Json list_first_level_folders(const std::string& root, const std::string& db_path) {
  FolderCounts counts = folder_counts_under(root, db_path);
  Json out = Json::array();
  for (const std::string& name : first_level_names(root, counts))
    out.push_back(Json{{"name", name}, {"rel_path", name}, {"indexed_count", count_of(counts, name)}});
  return out;
}

std::string library_root_label(const std::string& root, const std::set<std::string>* used) {
  std::string label = last_component(root);
  if (label.empty()) return root;
  // Without a used set, or while the short name is free, the last component is enough.
  if (!used || !used->count(label)) return label;
  std::string parent = last_component(parent_path(root));
  // For "/photos" when "photos" is taken, the parent is empty and the label becomes "/photos".
  if (!parent.empty()) {
    std::string combined = parent + "/" + label;
    if (!used->count(combined)) return combined;
  }
  return root;
}

std::vector<std::string> scope_path_segments(const std::string& folder_path) {
  std::string text = std::string(trim_whitespace(folder_path));
  // Leading and trailing '/' are dropped and only '/' separates pieces, so a '\' left inside a
  // piece is rejected.
  size_t b = text.find_first_not_of('/');
  text = b == std::string::npos ? std::string{} : text.substr(b);
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::vector<std::string> segments;
  size_t i = 0;
  // Each piece is trimmed and blanks skipped: " /a/ b //c/" gives ["a", "b", "c"]; an empty text
  // gives no segments.
  while (i <= text.size() && !text.empty()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string piece = std::string(trim_whitespace(text.substr(i, j - i)));
    if (!piece.empty()) {
      if (piece == "." || piece == ".." || piece.find('\\') != std::string::npos) throw ValueError(SCOPE_FORMAT_ERROR);
      segments.push_back(piece);
    }
    i = j + 1;
  }
  return segments;
}

std::string scope_id_from_parts(size_t root_index, const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  // Parts are trimmed and blank ones dropped: (2, {" x ", ""}) gives "root:2/x".
  for (const std::string& p : parts) {
    std::string t = std::string(trim_whitespace(p));
    if (!t.empty()) kept.push_back(t);
  }
  std::string id = "root:" + std::to_string(root_index);
  if (!kept.empty()) id += "/" + join_segments(kept, "/");
  return id;
}

ParsedScope parse_scope_id(const std::vector<LibraryRoot>& roots, const std::string& scope_id) {
  ParsedScope parsed;
  parsed.enabled_roots = enabled_of(roots);
  const std::string id = std::string(trim_whitespace(scope_id));
  // An empty identifier leaves root_index unset, meaning all enabled roots.
  if (id.empty()) return parsed;
  static const std::string prefix = "root:";
  if (id.compare(0, prefix.size(), prefix) != 0) {
    // The bare folder form is accepted only when exactly one root is enabled, since it names no
    // root.
    if (parsed.enabled_roots.size() != 1) throw ValueError(SCOPE_FORMAT_ERROR);
    parsed.root_index = 0;
    parsed.segments = scope_path_segments(id);
    return parsed;
  }
  const std::string rest = id.substr(prefix.size());
  const size_t slash = rest.find('/');
  // With no slash, npos takes the whole rest as the position.
  const std::string position = rest.substr(0, slash);
  // Digits only, so "root:", "root:-1" or "root:x" are format errors, not stale ones.
  if (position.empty() || position.find_first_not_of("0123456789") != std::string::npos)
    throw ValueError(SCOPE_FORMAT_ERROR);
  // Positions too long to be a real one are stale, like any other past the end.
  if (position.size() > 9 || std::stoul(position) >= parsed.enabled_roots.size()) throw ValueError(SCOPE_STALE_ERROR);
  // The position is at most nine digits and below the enabled count, so this stoul cannot overflow
  // and the index is valid.
  parsed.root_index = std::stoul(position);
  // "root:0/" yields no segments and means the root itself.
  if (slash != std::string::npos) parsed.segments = scope_path_segments(rest.substr(slash + 1));
  return parsed;
}

int64_t indexed_descendant_count(const std::string& folder, const std::string& db_path) {
  return count_where(db_path, {folder});
}

Json list_scope_child_folders(const std::string& folder, const std::string& db_path) {
  FolderCounts counts = folder_counts_under(folder, db_path);
  std::vector<std::string> names;
  // Folders with indexed images come first; disk folders are added only if not already present,
  // with a count of 0.
  for (const auto& [name, count] : counts) names.push_back(name);
  for (const std::string& name : real_subfolders(folder))
    if (!counts.count(name)) names.push_back(name);
  sort_by_lower_name(names);
  Json out = Json::array();
  for (const std::string& name : names) out.push_back(Json{{"name", name}, {"indexed_count", count_of(counts, name)}});
  return out;
}

Json list_scope_children(const std::vector<LibraryRoot>& roots, const std::string& scope_id,
                         const std::string& db_path) {
  ParsedScope parsed = parse_scope_id(roots, scope_id);
  const std::vector<std::string> labels = labels_of(parsed.enabled_roots);
  Json payload = Json::object();
  // The all-roots scope lists each enabled root as a child, keyed by its path for the count.
  if (!parsed.root_index) {
    auto counts = count_indexed_by_root(db_path, parsed.enabled_roots);
    Json children = Json::array();
    for (size_t i = 0; i < parsed.enabled_roots.size(); ++i)
      children.push_back(Json{{"name", ROOT_LABEL_PREFIX + labels[i]},
                              {"scope_id", scope_id_from_parts(i, {})},
                              {"indexed_count", counts[parsed.enabled_roots[i].path]}});
    // An empty scope_id with a null parent marks the top of the tree.
    payload["scope_id"] = "";
    payload["label"] = ALL_ROOTS_LABEL;
    payload["parent_scope_id"] = nullptr;
    payload["can_select"] = true;
    payload["children"] = std::move(children);
    return payload;
  }
  const size_t i = *parsed.root_index;
  const std::string& root = parsed.enabled_roots[i].path;
  const std::string folder =
      checked_folder(root, parsed.segments, parsed.segments.empty() ? root : join_segments(parsed.segments, "/"));
  Json children = Json::array();
  for (const Json& child : list_scope_child_folders(folder, db_path)) {
    // Each child's identifier extends the current segments by its name.
    std::vector<std::string> parts = parsed.segments;
    parts.push_back(child["name"].get<std::string>());
    children.push_back(Json{{"name", child["name"]}, {"scope_id", scope_id_from_parts(i, parts)},
                            {"indexed_count", child["indexed_count"]}});
  }
  payload["scope_id"] = scope_id_from_parts(i, parsed.segments);
  if (parsed.segments.empty()) {
    payload["label"] = ROOT_LABEL_PREFIX + labels[i];
    payload["parent_scope_id"] = "";
  } else {
    payload["label"] = labels[i] + " / " + join_segments(parsed.segments, " / ");
    // Dropping the last segment gives the parent; with one segment that is "root:{i}".
    payload["parent_scope_id"] =
        scope_id_from_parts(i, std::vector<std::string>(parsed.segments.begin(), parsed.segments.end() - 1));
  }
  payload["can_select"] = true;
  payload["children"] = std::move(children);
  // Counts the whole subtree; the all-roots payload carries no count of its own.
  payload["indexed_count"] = indexed_descendant_count(folder, db_path);
  return payload;
}

Json list_scope_options(const std::vector<LibraryRoot>& roots, const std::string& db_path) {
  const std::vector<LibraryRoot> enabled = enabled_of(roots);
  const std::vector<std::string> labels = labels_of(enabled);
  auto [totals, folders] = indexed_scope_counts_by_root(db_path, enabled);
  // A single enabled root gets no root entry, and its folders are shown by bare name.
  const bool several = enabled.size() > 1;
  Json options = Json::array();
  for (size_t i = 0; i < enabled.size(); ++i) {
    const std::string& root = enabled[i].path;
    if (several) {
      const std::string id = scope_id_from_parts(i, {});
      options.push_back(Json{{"name", ROOT_LABEL_PREFIX + labels[i]}, {"rel_path", id}, {"scope_id", id},
                             {"root", root}, {"root_index", i}, {"folder", ""}, {"indexed_count", totals[root]}});
    }
    const FolderCounts& counts = folders[root];
    for (const std::string& name : first_level_names(root, counts)) {
      const std::string id = "root:" + std::to_string(i) + "/" + name;
      options.push_back(Json{{"name", several ? labels[i] + " / " + name : name}, {"rel_path", id}, {"scope_id", id},
                             {"root", root}, {"root_index", i}, {"folder", name},
                             {"indexed_count", count_of(counts, name)}});
    }
  }
  return options;
}

std::pair<std::vector<std::string>, std::string> resolve_scope_paths(const std::vector<LibraryRoot>& roots,
                                                                     const std::string& scope_id) {
  ParsedScope parsed = parse_scope_id(roots, scope_id);
  if (!parsed.root_index) {
    std::vector<std::string> paths;
    for (const LibraryRoot& r : parsed.enabled_roots) paths.push_back(r.path);
    return {paths, ALL_ROOTS_LABEL};
  }
  const std::string& root = parsed.enabled_roots[*parsed.root_index].path;
  // No used set is passed, so two roots with the same last component both get the short name here,
  // unlike the labels_of labels in the tree.
  const std::string label = library_root_label(root);
  // A root scope returns the root unchecked; only folder scopes go through checked_folder.
  if (parsed.segments.empty()) return {{root}, ROOT_LABEL_PREFIX + label};
  const std::string segments_text = join_segments(parsed.segments, "/");
  return {{checked_folder(root, parsed.segments, segments_text)}, label + " / " + join_segments(parsed.segments, " / ")};
}

}  // namespace kelo::search
