#include "index_store/local_feature_store.h"

#include "core/fs_util.h"
#include "index_store/path_queries.h"

namespace kelo::index_store {

void ensure_local_feature_table(Connection& con) {
  con.exec(
      "CREATE TABLE IF NOT EXISTS image_local_features ("
      " image_id INTEGER PRIMARY KEY,"
      " path TEXT NOT NULL,"
      " version INTEGER NOT NULL,"
      " keypoints INTEGER NOT NULL,"
      " data BLOB NOT NULL,"
      " indexed_at REAL NOT NULL)");
  // The signature below reads the row count and the newest time from this index alone; without
  // it both walk the table, and the newest time sits behind every row's descriptor blob
  // (hundreds of milliseconds per search at 100 000 pictures).
  con.exec("CREATE INDEX IF NOT EXISTS idx_local_features_indexed_at ON image_local_features(indexed_at)");
}

bool has_local_feature_table(Connection& con) {
  Statement stmt = con.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'image_local_features'");
  return stmt.step();
}

void replace_local_features(Connection& con, const std::string& path, int version, int keypoints,
                            std::string_view data) {
  Statement stmt = con.prepare(
      "INSERT OR REPLACE INTO image_local_features (image_id, path, version, keypoints, data, indexed_at)"
      " SELECT id, path, ?, ?, ?, ? FROM images WHERE path = ?");
  stmt.bind(1, version).bind(2, keypoints).bind_blob(3, data).bind(4, now_seconds()).bind(5, path);
  stmt.run();
}

void delete_local_features(Connection& con, const std::string& path) {
  con.execute("DELETE FROM image_local_features WHERE path = ?", path);
}

std::vector<std::string> paths_missing_local_features(Connection& con, const std::vector<std::string>& roots,
                                                      int version) {
  SqlCondition where{"1", {}};
  if (!roots.empty()) where = path_like_where(roots, "i.path");
  Statement stmt = con.prepare(
      "SELECT i.path FROM images i LEFT JOIN image_local_features l ON l.image_id = i.id"
      " WHERE (l.image_id IS NULL OR l.version <> ?) AND (" + where.sql + ") ORDER BY i.path");
  stmt.bind(1, version);
  stmt.bind_texts(where.params, 2);
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.text(0));
  return out;
}

int delete_orphan_local_features(Connection& con) {
  return con.execute("DELETE FROM image_local_features WHERE image_id NOT IN (SELECT id FROM images)");
}

LocalFeatureSignature local_feature_signature(Connection& con) {
  // Two statements: SQLite counts from the smallest index and takes the MAX from one end of
  // the time index only when each stands alone.
  LocalFeatureSignature sig;
  Statement count = con.prepare("SELECT COUNT(*) FROM image_local_features");
  if (count.step()) sig.rows = count.int64(0);
  Statement newest = con.prepare("SELECT COALESCE(MAX(indexed_at), 0) FROM image_local_features");
  if (newest.step()) sig.indexed_at = newest.real(0);
  return sig;
}

}  // namespace kelo::index_store
