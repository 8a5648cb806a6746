// The extended match: finds what the whole-image fingerprint misses — mirrored copies,
// details of a library picture and one screen of a long page — by matching local features
// (keypoints) and checking that the matches agree on one geometry. A checked match scores
// at least 80 and says where in the library picture the query lies; anything the check does
// not confirm keeps at most the score the fingerprint search gives it, so an unrelated
// picture is never raised. Without the option the fingerprint search runs exactly as before.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/features.h"
#include "analysis/image.h"
#include "analysis/local_features.h"
#include "analysis/regions.h"
#include "core/json_util.h"
#include "paths/share_mapping.h"
#include "search/engine.h"
#include "search/search_cache.h"

namespace kelo::search {

// Everything the extended match needs of a query, made from the one decoded picture.
struct ExtendedQuery {
  analysis::QueryFeatures query;     // fingerprint and tiles, as the fingerprint search takes them
  analysis::ImageFeatures mirrored;  // fingerprint of the left-right mirror image
  analysis::LocalFeatures local;     // keypoints of the picture
  analysis::LocalFeatures local_mirrored;  // and of its mirror image
};
ExtendedQuery prepare_extended_query(analysis::Image decoded);

// Where in a library picture a query lies, in the pixels of the picture's stored size.
struct MatchRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

// What the geometric check of one library picture found.
struct Verification {
  bool verified = false;
  bool judged = false;     // both sides had keypoints enough to be checked
  bool mirrored = false;   // the mirror image of the query matched
  int inliers = 0;         // matches consistent with the geometry
  int close_inliers = 0;   // those of them whose descriptors are close
  int matches = 0;         // descriptor matches before the check
  MatchRect rect;          // in the library picture's frame of local features
  double coverage = 0;     // share of the library frame the query covers
};

// Checks `query` against one library picture's local features: descriptor matches (nearest
// neighbour, ratio test, one query keypoint per library keypoint) and a RANSAC similarity
// transform (rotation within a few degrees, uniform scale). `rect` is the query's outline
// mapped into the library frame, clipped to it.
Verification verify_local_match(const analysis::LocalFeatures& query, const analysis::LocalFeatures& library);

// For each query keypoint the nearest library descriptor, its distance and the second-nearest
// distance (three runs of query.size() values), by the kernel asked for (0 plain, 1 popcnt,
// 2 AVX2; the best the processor has when it lacks that one). The kernels must agree exactly.
std::vector<int> nearest_descriptors(const analysis::LocalFeatures& query, const analysis::LocalFeatures& library,
                                     int kernel);

// The score of a confirmed match by its inlier count: 80 up to six inliers, then three
// quarters of a point for each further one, at most 99.
double verified_score(int inliers);

// Local features of the whole index in memory, with an inverted index over descriptor
// pieces that proposes candidates for the check. Rebuilt when the index changes.
struct LocalIndex;
std::shared_ptr<const LocalIndex> get_local_index(const std::string& db_path);
// Builds the fingerprint search cache and then the record of local features on a background
// thread, so that the first search of either kind after a start or an index run need not wait
// (the record of local features takes seconds at a hundred thousand pictures).
void warm_search_async(const std::string& db_path);
// Pictures and keypoints held, and the bytes of memory they take.
size_t local_index_pictures(const LocalIndex& index);
size_t local_index_keypoints(const LocalIndex& index);
size_t local_index_bytes(const LocalIndex& index);
// Builds a record from given pictures (benchmarks and tests without a database).
struct LocalIndexEntry {
  int64_t id = 0;
  std::string path, name;
  int64_t file_size = 0, width = 0, height = 0;
  analysis::LocalFeatures features;
};
std::shared_ptr<const LocalIndex> build_local_index(std::vector<LocalIndexEntry> entries);

// The extended search: the fingerprint search of the query, of its mirror image and of its
// tiles, plus the pictures the inverted index proposes, each checked geometrically. A
// picture the check could judge but did not confirm loses 10 points of a fingerprint score
// below 90 (the usual false alarms: similar colours and layout); none gains. Records
// as the fingerprint search gives them, with `score` the extended score and two more keys:
// `match_kind` ("whole", "tile", "mirrored" or "detail") and, where known, `match_rect`
// ({x, y, width, height} in the library picture's pixels). The limit is clamped to 1..100.
Json search_extended(const ExtendedQuery& query, int limit, const std::string& db_path,
                     const paths::ShareMappings& mappings, double min_score, const ScopePaths& scope_paths);

// A search from a query picture as the web route and the command line run it: with
// `extended_match` false exactly the fingerprint search (whole query and its tiles); with
// true the extended search. The records go to `results`; returns the query's fingerprint
// and tiles (the route reports the query's size and tile count).
analysis::QueryFeatures search_query_picture(analysis::Image decoded, int limit, const std::string& db_path,
                                             const paths::ShareMappings& mappings, double min_score,
                                             const ScopePaths& scope_paths, bool extended_match, Json& results);
// The same from uploaded bytes (format from the content). Throws UnidentifiedImageError
// for bytes that are no picture.
analysis::QueryFeatures search_query_bytes(std::string_view bytes, int limit, const std::string& db_path,
                                           const paths::ShareMappings& mappings, double min_score,
                                           const ScopePaths& scope_paths, bool extended_match, Json& results);

}  // namespace kelo::search
