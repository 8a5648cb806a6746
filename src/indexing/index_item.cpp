/*
 * Sorts the scan's image paths into the run's queue by extension, raster first, then Photoshop,
 * then Illustrator, and tells a result's stage by the prefix of its queue label.
 */
#include "indexing/index_item.h"

#include "indexing/file_kinds.h"
#include "indexing/path_text.h"

namespace kelo::indexing {

bool is_raster_label(const std::string& label) { return label.rfind("JPG", 0) == 0; }

std::vector<IndexItem> prioritized_index_items(const std::vector<std::string>& image_paths, QueueStats* stats) {
  std::vector<IndexItem> raster, photoshop, ai;
  for (const auto& p : image_paths) {
    if (is_photoshop_file_name(p)) {
      photoshop.push_back({p, true, PHOTOSHOP_QUEUE_LABEL});
    } else if (is_design_file_name(p)) {
      ai.push_back({p, true, AI_QUEUE_LABEL});
    } else {
      raster.push_back({p, true, RASTER_QUEUE_LABEL});
    }
  }
  std::vector<IndexItem> out = std::move(raster);
  out.insert(out.end(), std::make_move_iterator(photoshop.begin()), std::make_move_iterator(photoshop.end()));
  out.insert(out.end(), std::make_move_iterator(ai.begin()), std::make_move_iterator(ai.end()));
  // The stats count the whole queue as raster and give zero for both design counts.
  if (stats) *stats = QueueStats{long(out.size()), 0, 0};
  return out;
}

}  // namespace kelo::indexing
