// The table of local features (keypoints and descriptors) beside the fingerprint tables.
// It is separate so that the fingerprint tables keep their exact layout: an index without
// it still answers every search but the extended one, and an index run fills it in for
// files indexed before it existed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index_store/db.h"

namespace kelo::index_store {

// Creates the table when it is missing (does not commit).
void ensure_local_feature_table(Connection& con);
bool has_local_feature_table(Connection& con);

// Stores the local features of the file at `path` (one row per `images` row, keyed by its
// id), replacing any earlier ones; nothing when the file has no `images` row. Does not commit.
void replace_local_features(Connection& con, const std::string& path, int version, int keypoints,
                            std::string_view data);
// Forgets the file's local features (does not commit).
void delete_local_features(Connection& con, const std::string& path);

// Indexed files under `roots` (all files when `roots` is empty) whose local features are
// missing or of another version than `version`, by path.
std::vector<std::string> paths_missing_local_features(Connection& con, const std::vector<std::string>& roots,
                                                      int version);
// Removes rows whose `images` row is gone; returns how many. Does not commit.
int delete_orphan_local_features(Connection& con);

// Row count and newest write of the table: what a cache of it is keyed by.
struct LocalFeatureSignature {
  int64_t rows = 0;
  double indexed_at = 0;
  bool operator==(const LocalFeatureSignature&) const = default;
};
LocalFeatureSignature local_feature_signature(Connection& con);

}  // namespace kelo::index_store
