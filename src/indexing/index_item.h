// What the preparation of one library file works on and what it hands back to the run.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "analysis/features.h"
#include "indexing/error_log.h"
#include "indexing/file_env.h"

namespace kelo::indexing {

inline constexpr const char* RASTER_QUEUE_LABEL = "JPG/PNG 普通图片";
inline constexpr const char* PHOTOSHOP_QUEUE_LABEL = "PSD/PSB 内嵌缩略图";
inline constexpr const char* AI_QUEUE_LABEL = "AI 渲染";

struct IndexItem {
  std::string path;
  bool generate_design_preview = true;
  std::string queue_label;
};

// A label that starts with "JPG" belongs to the raster stage; every other to the design stage.
bool is_raster_label(const std::string& label);

struct PreparedResult {
  std::string path;
  std::string queue_label;
  std::string action = "skip";  // "skip", "delete", "index" or "regions"
  std::optional<FileStatus> stat;
  std::optional<analysis::ImageFeatures> features;
  std::vector<analysis::RegionFeatures> regions;
  // Stored local features (index_store's form) and their keypoint count, for "index" (and
  // for the fill of files indexed without them); nothing when they could not be made.
  std::optional<std::string> local_features;
  int local_keypoints = 0;
  bool thumb = false;       // a thumbnail was made now
  bool thumb_ok = false;    // the thumbnail exists after preparation
  bool preview_ok = false;  // design files: a cached preview exists
  std::optional<IndexFailure> error;
};

struct QueueStats {
  long raster = 0;
  long design_ready = 0;
  long design_deferred = 0;
};

// The queue: raster files, then Photoshop documents, then Illustrator documents, each group
// in the given (scan) order.
std::vector<IndexItem> prioritized_index_items(const std::vector<std::string>& image_paths, QueueStats* stats = nullptr);

}  // namespace kelo::indexing
