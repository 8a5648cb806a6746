// The search cache: every fingerprint of the index held in memory as columns, so that a
// search scores a million candidates without touching the database. One record per process,
// rebuilt when the index changes; a record is never modified once built, so searches that
// still hold an older record keep working on it undisturbed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::index_store {
class Connection;
}

namespace kelo::search {

// What identifies one state of the index: row count and newest indexed_at of `images`, then
// of `image_regions`. Any insertion, deletion or re-indexing of a row changes it.
struct DbSignature {
  int64_t images = 0;
  double images_indexed_at = 0;
  int64_t regions = 0;
  double regions_indexed_at = 0;
  bool operator==(const DbSignature&) const = default;
};

DbSignature _db_signature(index_store::Connection& con);

// Memory of the large columns: big blocks are backed by huge pages where the system offers
// them (a million colour rows are 256 MB: with small pages, building the record spends most
// of its time taking page faults, and each scattered row read of a search a TLB miss).
void* allocate_column_bytes(size_t bytes);
void free_column_bytes(void* p, size_t bytes) noexcept;

// Allocator of those columns. Elements are left uninitialised on resize: every column is
// written in full when the record is packed.
template <typename T>
struct ColumnAllocator {
  using value_type = T;
  ColumnAllocator() = default;
  template <typename U>
  ColumnAllocator(const ColumnAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_column_bytes(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { free_column_bytes(p, n * sizeof(T)); }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  template <typename U>
  bool operator==(const ColumnAllocator<U>&) const noexcept { return true; }
};
template <typename T>
using Column = std::vector<T, ColumnAllocator<T>>;

// Levels of the coarse aspect column: 0..ASPECT_LEVELS-1 for a log ratio, NO_ASPECT_LEVEL
// for a candidate without a width or height.
inline constexpr int ASPECT_LEVELS = 254;
inline constexpr uint8_t NO_ASPECT_LEVEL = 255;
// Log ratios outside ±ASPECT_LOG_RANGE share the outermost levels.
inline constexpr double ASPECT_LOG_RANGE = 8.0;

// The level of a candidate whose aspect ratio (max(w/h, floor)) is `ratio`; 0 = none.
uint8_t aspect_level_of_ratio(double ratio);

// A run of candidate positions [begin, end).
struct CandidateRange {
  uint32_t begin = 0, end = 0;
};

// Where a path's bytes lie in the record's text.
struct PathSpan {
  uint32_t offset = 0, length = 0;
};

// Candidates are whole images and region tiles. They are stored ordered by path (whole image
// before its tiles, tiles by region index), so that the candidates under a folder form a few
// contiguous ranges; the order among equal scores is left open, so this costs nothing.
//
// The columns are views: into memory the record owns, or into a snapshot file mapped
// read-only. `storage` keeps whichever it is alive as long as any record shares it.
//
// A record can also describe a later state of the index as a patch of its columns: `live`
// then lists the candidates still current, and `overlay` holds the candidates of every image
// added or re-indexed since the columns were packed. An image's candidates are all in one of
// the two, never split between them.
struct SearchCache {
  struct ImageEntry {
    int64_t id = 0;
    int64_t file_size = 0;
    int64_t width = 0;   // the image's stored size, also reported for its tiles
    int64_t height = 0;
    // Height of the picture the image's tiles were cut from: the largest y + height among its
    // tiles (the last window ends at that picture's bottom); 0 without tiles.
    int64_t region_source_height = 0;
    uint32_t name_offset = 0, name_length = 0;  // in `text`
  };

  DbSignature sig;
  size_t n = 0;             // candidates: images + tiles
  size_t image_count = 0;
  size_t tile_count = 0;

  // Scoring columns, one entry per candidate (colour: 64 per candidate).
  std::span<const uint64_t> phash, dhash;
  // Histograms divided by their Euclidean norm; rows whose histogram is missing, unreadable,
  // not exactly 64 numbers or of norm below 1e-9 are all zero, which scores colour 0.
  std::span<const float> color_norm;
  std::span<const uint8_t> color_zero;
  // max(width / height, ASPECT_RATIO_FLOOR) of the scored size (the tile's for tiles); 0 when
  // the width or height is 0.
  std::span<const double> aspect_ratio;
  std::span<const uint8_t> aspect_level;  // coarse log ratio, for the score bounds of the search

  // Result columns.
  std::span<const uint32_t> image_of;   // index into `images`
  std::span<const uint32_t> path_of;    // index into `path_spans`; non-decreasing along candidates
  std::span<const uint8_t> is_region;   // 1 for tiles
  std::span<const int32_t> region_y;    // −1 for whole images
  std::span<const int32_t> region_height;  // 0 for whole images
  std::span<const ImageEntry> images;
  std::span<const PathSpan> path_spans;  // sorted by bytes
  std::string_view text;

  std::shared_ptr<const void> storage;  // owns what the views above point at

  // Patch of a later index state (see above); without `live`, every candidate is current.
  std::optional<std::vector<CandidateRange>> live;
  std::shared_ptr<const SearchCache> overlay;
  // Rows of `image_regions` the columns were packed from that have no image (left out).
  int64_t orphan_tiles = 0;

  std::string_view path(size_t i) const { return path_text(path_of[i]); }
  std::string_view path_text(uint32_t p) const {
    return text.substr(path_spans[p].offset, path_spans[p].length);
  }
  std::string_view name(size_t i) const {
    const ImageEntry& e = images[image_of[i]];
    return text.substr(e.name_offset, e.name_length);
  }
  // Bytes of the columns a score reads, and of all columns (strings excluded).
  size_t scoring_bytes() const;
  size_t column_bytes() const;
};

// Collects candidates in any order and packs them into a record.
class SearchCacheBuilder {
 public:
  // `color`: 64 values, or nullptr when the stored histogram is unusable.
  void add_image(int64_t id, std::string_view path, std::string_view name, int64_t file_size, int64_t width,
                 int64_t height, uint64_t phash, uint64_t dhash, const float* color);
  // A tile of the image with id `image_id`, added before or after it; a tile whose image was
  // never added is left out (the database join drops such tiles too).
  void add_tile(int64_t image_id, std::string_view path, int64_t y, int64_t width, int64_t height, uint64_t phash,
                uint64_t dhash, const float* color);
  void reserve(size_t images, size_t tiles);
  size_t size() const { return staged_.size(); }
  // `orphan_tiles`: rows of image_regions read but left out for want of their image.
  std::shared_ptr<const SearchCache> finish(const DbSignature& sig, int64_t orphan_tiles = 0);

 private:
  struct Staged {
    uint64_t phash, dhash;
    int64_t id;  // image id (for tiles: their image's)
    int64_t width, height;
    int64_t y;   // tiles only
    uint32_t path_offset, path_length;
    uint32_t name_offset, name_length;  // images only
    int64_t file_size;                   // images only
    bool has_color;
    bool tile;
  };
  uint32_t stage_text(std::string_view s);
  Column<Staged> staged_;
  Column<float> colors_;  // 64 per staged candidate
  std::string text_;
};

// Reads the whole index (images, then tiles joined with their image) over one connection and
// packs it. Creates idx_images_indexed_at first, which keeps the signature query cheap.
std::shared_ptr<const SearchCache> build_search_cache(const std::string& db_path);

// The process's record for `db_path`, rebuilt first when the index has changed since it was
// built. Concurrent callers wait for one build rather than each building their own. A new
// process starts from the snapshot beside the index (see cache_snapshot.h) when it matches;
// a changed index patches the packed columns with the rows that changed rather than reading
// every row again; a full build writes a new snapshot.
std::shared_ptr<const SearchCache> get_search_cache(const std::string& db_path);

// Builds the record on a background thread so that the next search does not pay for it;
// a failure is written to the error output and leaves the previous record in place.
void warm_search_cache_async(const std::string& db_path);
// Runs `build` on a background thread; a failure is written to the error output.
void warm_in_background(std::function<void()> build);

// Drops the process's record, so the next get_search_cache starts as a new process would.
void _forget_search_cache();

// How many records get_search_cache (and so the warm-up) has built in this process.
uint64_t search_cache_builds();

}  // namespace kelo::search
