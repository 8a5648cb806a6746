#include "indexing/prepare.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>

#include "analysis/fingerprint.h"
#include "analysis/local_features.h"
#include "analysis/normalize.h"
#include "analysis/psd_reader.h"
#include "analysis/regions.h"
#include "cache/cache_files.h"
#include "cache/cache_roots.h"
#include "core/settings.h"
#include "indexing/file_env.h"
#include "indexing/file_kinds.h"

namespace kelo::indexing {

namespace prepare_detail {

namespace fs = std::filesystem;

// The file's normalised picture, opened on first use and shared by the fingerprint, the
// tiles and the thumbnail, so a raster file is decoded once per preparation.
class LazyPicture {
 public:
  LazyPicture(const std::string& path, bool generate_design_preview)
      : path_(path), generate_(generate_design_preview) {}
  const analysis::Image& get() {
    if (!picture_) picture_ = analysis::normalize_image(analysis::open_image_with_installed_opener(path_, generate_));
    return *picture_;
  }

 private:
  const std::string& path_;
  bool generate_;
  std::optional<analysis::Image> picture_;
};

// Tiles are cut from the opened picture only where that is the picture the tile source
// would open anyway: design documents get a sharper rendering of their own.
std::vector<analysis::RegionFeatures> tiles_for(const IndexItem& item, LazyPicture& picture) {
  if (is_design_file_name(item.path) || analysis::has_photoshop_signature(item.path))
    return analysis::extract_region_features_from_path(item.path, item.generate_design_preview);
  return analysis::region_features_of_source(analysis::reduce_region_source(picture.get()));
}

// Local features are an addition to the fingerprint: a picture they fail on is still indexed.
void add_local_features(PreparedResult& r, const analysis::Image& frame) {
  try {
    analysis::LocalFeatures local = analysis::library_local_features(frame);
    r.local_keypoints = int(local.size());
    r.local_features = analysis::encode_local_features(local);
  } catch (const std::exception&) {
    r.local_features.reset();
  }
}

// Whether the design file's preview for this version is in the cache (a zero-byte file
// counts as absent).
bool cached_preview_exists(const std::string& path, const FileStatus& st) {
  std::error_code ec;
  fs::path p = fs::path(cache::preview_dir_for_path(path)) / cache::preview_name(path, st.size, st.mtime_ns);
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

}  // namespace prepare_detail

bool may_need_region_index(const std::string& path, const std::optional<index_store::ExistingImageRecord>& record) {
  if (is_photoshop_file_name(path)) {
    auto size = analysis::read_photoshop_dimensions(path);
    if (!size) return false;
    // PSB sides reach 300 000: far inside int, but the header is outside input.
    const auto side = [](auto v) { return int(std::min<int64_t>(int64_t(v), INT_MAX)); };
    return analysis::should_index_regions(side(size->first), side(size->second));
  }
  return record && analysis::should_index_regions(record->width, record->height);
}

PreparedResult prepare_index_item(const IndexItem& item, const ExistingRecords& existing,
                                  const ExistingRegionCounts& existing_region_counts) {
  PreparedResult r;
  r.path = item.path;
  r.queue_label = item.queue_label;
  try {
    const FileStatus st = file_env()->stat(item.path);
    r.stat = st;
    if (is_photoshop_file_name(item.path) && st.size == 0) {
      r.action = "delete";
      return r;
    }
    std::optional<index_store::ExistingImageRecord> record;
    if (auto it = existing.find(item.path); it != existing.end()) record = it->second;
    const long expected = record ? analysis::expected_region_tile_count(record->width, record->height) : 0;
    long have = 0;
    if (auto it = existing_region_counts.find(item.path); it != existing_region_counts.end()) have = long(it->second);
    const bool same = record && record->file_size == st.size && record->mtime_ns == st.mtime_ns;
    const bool fill_tiles = same && expected > 0 && have < expected && may_need_region_index(item.path, record);

    prepare_detail::LazyPicture picture(item.path, item.generate_design_preview);
    std::vector<analysis::Image> reduced;  // the thumbnail-sized picture, when made with the fingerprint
    if (same && !fill_tiles) {
      r.action = "skip";
    } else if (same) {
      r.regions = prepare_detail::tiles_for(item, picture);
      r.action = "regions";
    } else {
      // A missing thumbnail is reduced in the fingerprint's pass over the picture's rows.
      const analysis::Image& pic = picture.get();
      // So is the grey frame the local features are found in.
      std::vector<analysis::ResizeTarget> also;
      const auto [fw, fh] = analysis::library_frame_size(pic.width, pic.height);
      also.push_back({fw, fh, true});
      const auto [tw, th] = cache::thumbnail_size(pic.width, pic.height);
      std::error_code ec;
      if ((tw != pic.width || th != pic.height) &&
          !(fs::file_size(cache::thumbnail_path(item.path, st.size, st.mtime_ns), ec) > 0 && !ec))
        also.push_back({tw, th, false});
      r.features = analysis::extract_features_from_normalized(pic, also, &reduced);
      prepare_detail::add_local_features(r, reduced.front());
      reduced.erase(reduced.begin());
      index_store::ExistingImageRecord fresh{st.size, st.mtime_ns, r.features->width, r.features->height};
      if (may_need_region_index(item.path, fresh)) r.regions = prepare_detail::tiles_for(item, picture);
      r.action = "index";
    }
    r.thumb = cache::ensure_cached_thumbnail_from_picture(
        item.path, st.size, st.mtime_ns, [&]() -> const analysis::Image& { return picture.get(); },
        reduced.empty() ? nullptr : &reduced.front());
    r.thumb_ok = true;
    if (is_design_file_name(item.path)) {
      try {
        r.preview_ok = prepare_detail::cached_preview_exists(item.path, st);
      } catch (const std::exception&) {
        r.preview_ok = false;
      }
    }
  } catch (const std::exception& e) {
    r.error = IndexFailure::from(e);
  }
  return r;
}

std::unique_ptr<PreparedStream> parallel_prepared_items(std::vector<IndexItem> items,
                                                        std::shared_ptr<const ExistingRecords> existing,
                                                        std::shared_ptr<const ExistingRegionCounts> existing_region_counts,
                                                        int workers) {
  if (workers <= 0) workers = settings().index_workers;
  PrepareFunction prepare = [existing, existing_region_counts](const IndexItem& item) {
    return prepare_index_item(item, *existing, *existing_region_counts);
  };
  return std::make_unique<PreparedStream>(std::move(items), std::move(prepare), workers);
}

}  // namespace kelo::indexing
