// Fills in the local features of indexed files that have none (indexed before they existed,
// or by an older extraction), the way owed thumbnails are filled: each run does the files
// it finds missing, so an existing index gains them without a full re-index.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "index_store/db.h"
#include "indexing/index_item.h"
#include "indexing/scan.h"

namespace kelo::indexing {

// The local features of one library file, opened as the fingerprint opens it (design files
// from their cached preview only). Never raises: a failure goes into `error`.
PreparedResult prepare_local_features(const IndexItem& item);

// Files under `roots` whose local features are missing or outdated get them, prepared by
// `workers` threads (0: INDEX_WORKERS) and written on `con`, committed every 20 files. Rows
// of files that left the index are removed. A file that cannot be opened stays missing and
// is tried again next time. Returns the number of files filled.
long fill_missing_local_features(index_store::Connection& con, const std::vector<std::string>& roots,
                                 const StopTest& should_stop = nullptr,
                                 const std::function<void(long done, long owed)>& on_progress = nullptr,
                                 int workers = 0);

}  // namespace kelo::indexing
