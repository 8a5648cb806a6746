// Preparation of one queued file: decide whether it is unchanged, changed or new, whether
// its region tiles are incomplete, whether it is an empty Photoshop document to drop, and
// make sure its thumbnail exists. Runs on pool threads and never touches the database.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "index_store/path_queries.h"
#include "indexing/index_item.h"
#include "indexing/pipeline.h"

namespace kelo::indexing {

using ExistingRecords = std::unordered_map<std::string, index_store::ExistingImageRecord>;
using ExistingRegionCounts = std::unordered_map<std::string, std::int64_t>;

// Whether a library file may need region tiles, decided before any pixel is decoded:
// Photoshop documents (by name) by the size in their header, no when it cannot be read;
// every other file by the size of `record`, no without one.
bool may_need_region_index(const std::string& path, const std::optional<index_store::ExistingImageRecord>& record);

// One prepared result; never raises (a failure goes into `error`).
PreparedResult prepare_index_item(const IndexItem& item, const ExistingRecords& existing,
                                  const ExistingRegionCounts& existing_region_counts);

// The results of `items` in queue order, prepared by `workers` threads (0: INDEX_WORKERS).
// The maps are shared read-only with the workers; the caller keeps its own to change.
std::unique_ptr<PreparedStream> parallel_prepared_items(std::vector<IndexItem> items,
                                                        std::shared_ptr<const ExistingRecords> existing,
                                                        std::shared_ptr<const ExistingRegionCounts> existing_region_counts,
                                                        int workers = 0);

}  // namespace kelo::indexing
