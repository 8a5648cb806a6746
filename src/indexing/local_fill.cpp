/*
 * Finds indexed files under the roots whose stored local features are missing or outdated,
 * prepares their features on a thread pool through PreparedStream, and writes each success on the
 * caller's connection in queue order, committing in batches.
 */
#include "indexing/local_fill.h"

#include "analysis/fingerprint.h"
#include "analysis/local_features.h"
#include "analysis/normalize.h"
#include "core/settings.h"
#include "index_store/local_feature_store.h"
#include "indexing/pipeline.h"

namespace kelo::indexing {

PreparedResult prepare_local_features(const IndexItem& item) {
  PreparedResult r;
  r.path = item.path;
  r.queue_label = item.queue_label;
  // The action 'local' marks these results; the fill below looks only at error and local_features.
  r.action = "local";
  try {
    analysis::Image picture =
        analysis::normalize_image(analysis::open_image_with_installed_opener(item.path, item.generate_design_preview));
    analysis::LocalFeatures local = analysis::library_local_features_of_normalized(picture);
    r.local_keypoints = int(local.size());
    r.local_features = analysis::encode_local_features(local);
  } catch (const std::exception& e) {
    r.error = IndexFailure::from(e);
  }
  return r;
}

long fill_missing_local_features(index_store::Connection& con, const std::vector<std::string>& roots,
                                 const StopTest& should_stop, const std::function<void(long, long)>& on_progress,
                                 int workers) {
  // The table, the orphan removal and the list of owed paths are committed before any worker
  // starts, so a stop later does not undo the cleanup.
  index_store::ensure_local_feature_table(con);
  index_store::delete_orphan_local_features(con);
  const std::vector<std::string> owed = index_store::paths_missing_local_features(con, roots, analysis::LOCAL_FEATURES_VERSION);
  con.commit();
  if (owed.empty()) return 0;
  std::vector<IndexItem> items;
  items.reserve(owed.size());
  for (const std::string& path : owed) items.push_back(IndexItem{path, false, RASTER_QUEUE_LABEL});
  if (workers <= 0) workers = settings().index_workers;
  PreparedStream stream(std::move(items), prepare_local_features, workers);
  long done = 0, filled = 0;
  while (auto result = stream.next()) {
    // The stop is checked after a result is taken, so that result is dropped unwritten and its
    // file stays owed.
    if (should_stop && should_stop()) {
      stream.close();
      break;
    }
    ++done;
    // A failed file gets no row written and is found owed again on the next run.
    if (!result->error && result->local_features) {
      index_store::replace_local_features(con, result->path, analysis::LOCAL_FEATURES_VERSION, result->local_keypoints,
                                          *result->local_features);
      ++filled;
    }
    if (done % 20 == 0) {
      con.commit();
      if (on_progress) on_progress(done, long(owed.size()));
    }
  }
  con.commit();
  if (on_progress) on_progress(done, long(owed.size()));
  return filled;
}

}  // namespace kelo::indexing
