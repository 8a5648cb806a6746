/*
 * Finds index rows whose paths look like cache pictures, matched either by a folder segment or by
 * an Adobe rendition path, and deletes the ones outside every enabled library root along with
 * their region rows. purge_indexed_cache_junk first checks the app_meta flag and stops if it is
 * set. It then deletes and commits, and compacts the file on a second connection.
 */
#include "index_store/cache_junk.h"

#include <nlohmann/json.hpp>  // before runtime_log.h, whose defaults need the full Json
#include "core/runtime_log.h"
#include "index_store/schema.h"
#include "index_store/writes.h"

namespace kelo::index_store {

namespace cache_junk_detail {

bool is_cache_segment(std::string_view segment) {
  if (segment == "previews" || segment == "thumbs") return true;
  // Besides the two fixed names, a segment counts when it contains both of the two substrings, in
  // either order and with other text around them.
  return segment.find("预览") != std::string_view::npos && segment.find("缓存") != std::string_view::npos;
}

// Library roots as the repair compares them: trailing "/" removed, empty ones dropped.
std::vector<std::string> comparable_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  // Every trailing slash is stripped, so "/lib//" becomes "/lib", while "/" becomes empty and is
  // dropped.
  for (std::string root : roots) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (!root.empty()) out.push_back(std::move(root));
  }
  return out;
}

bool is_under_any(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (path == root) return true;
    // A "/" must follow the root, so "/lib/a.jpg" is under "/lib" but "/library/a.jpg" is not.
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
      return true;
  }
  return false;
}

// Deletes the junk rows and their tiles and records that the repair ran, in one
// transaction. Returns the number of rows removed.
std::int64_t remove_junk_rows(Connection& con, const std::vector<std::string>& enabled_roots) {
  const std::vector<std::string> roots = comparable_roots(enabled_roots);
  std::vector<std::int64_t> ids;
  {
    Statement all = con.prepare("SELECT id, path FROM images");
    while (all.step()) {
      const std::string path = all.text(1);
      if (is_indexed_cache_junk_path(path) && !is_under_any(path, roots)) ids.push_back(all.int64(0));
    }
  }
  if (!ids.empty()) {
    // The ids go through a temporary table so the deletes can match them with a subquery instead
    // of binding one parameter per id.
    con.exec("CREATE TEMP TABLE IF NOT EXISTS kelo_junk_ids (id INTEGER PRIMARY KEY)");
    Statement insert = con.prepare("INSERT OR IGNORE INTO temp.kelo_junk_ids (id) VALUES (?)");
    for (std::int64_t id : ids) {
      insert.reset();
      insert.bind(1, id).run();
    }
    // Regions are removed first because they are found by path through the images rows that the
    // next statement deletes.
    con.execute(
        "DELETE FROM image_regions WHERE path IN "
        "(SELECT path FROM images WHERE id IN (SELECT id FROM temp.kelo_junk_ids))");
    con.execute("DELETE FROM images WHERE id IN (SELECT id FROM temp.kelo_junk_ids)");
    con.exec("DROP TABLE temp.kelo_junk_ids");
  }
  const auto removed = static_cast<std::int64_t>(ids.size());
  // The flag is written even when nothing was removed, so a database with nothing to remove is not
  // scanned again at later starts.
  write_app_meta(con, CACHE_JUNK_PURGED_KEY, std::to_string(removed));
  con.commit();
  return removed;
}

}  // namespace cache_junk_detail

bool is_indexed_cache_junk_path(const std::string& path) {
  std::string_view rest(path);
  for (;;) {
    size_t cut = rest.find('/');
    // Every "/"-separated segment is tested, the file name included, so "/a/thumbs/b.jpg" matches
    // on "thumbs".
    if (cache_junk_detail::is_cache_segment(rest.substr(0, cut))) return true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return path.find("/Library/Application Support/Adobe/") != std::string::npos &&
         path.find("/rendition/") != std::string::npos;
}

PurgeResult purge_indexed_cache_junk(const std::string& db_path, const std::vector<std::string>& enabled_roots) {
  PurgeResult result;
  try {
    std::int64_t removed = 0;
    {
      Connection con = connect_db(db_path);
      Statement flag = con.prepare("SELECT 1 FROM app_meta WHERE key = ?");
      flag.bind(1, CACHE_JUNK_PURGED_KEY);
      // Any row under the key means the repair already ran; the connection closes as this scope
      // ends.
      if (flag.step()) {
        result.already = true;
        return result;
      }
      removed = cache_junk_detail::remove_junk_rows(con, enabled_roots);
    }
    write_runtime_log("info", "cache_junk_purged",
                      "一次性清理误索引的缓存图记录:删除 " + std::to_string(removed) + " 条",
                      Json{{"removed", removed}});
    if (removed > 0) {
      // Compacting is a nicety: the rows are gone whether or not it succeeds.
      try {
        // This is a fresh connection, opened after the first one has committed and closed, so
        // VACUUM runs outside any transaction.
        Connection con = connect_db(db_path);
        con.exec("VACUUM");
      } catch (const std::exception& e) {
        write_exception_log("cache_junk_vacuum_failed", e);
      }
    }
    result.ran = true;
    result.removed = removed;
  } catch (const std::exception& e) {
    write_exception_log("cache_junk_purge_failed", e);
    // The result starts over from defaults, so a failure reports only the error, with ran, already
    // and removed all cleared.
    result = PurgeResult{};
    result.error = e.what();
  }
  return result;
}

}  // namespace kelo::index_store
