#include "search/search_cache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/errors.h"
#include "index_store/db.h"
#include "index_store/schema.h"
#include "search/scoring.h"

namespace kelo::search {

namespace search_cache_detail {

constexpr double COLOR_NORM_EPS = 0.000000001;

int32_t clamp_to_int32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min() + 1,
                                                  std::numeric_limits<int32_t>::max()));
}

// The process's one record, with the database it was built from. Never destroyed, so a
// warm-up thread still running at exit cannot touch a dead mutex.
struct CacheSlot {
  std::mutex mutex;  // guards `db_path` and `record`; held across a rebuild
  std::string db_path;
  std::shared_ptr<const SearchCache> record;
  std::atomic<uint64_t> builds{0};
};

CacheSlot& cache_slot() {
  static CacheSlot* slot = new CacheSlot;
  return *slot;
}

uint64_t stored_hash(const index_store::Statement& row, int column) {
  if (row.is_null(column)) return 0;
  return parse_hash_text(row.text_view(column)).value_or(0);
}

int64_t stored_int(const index_store::Statement& row, int column) {
  return row.is_null(column) ? 0 : row.int64(column);
}

// The histogram when the stored JSON is a list of exactly 64 numbers.
bool stored_color(const index_store::Statement& row, int column, std::vector<float>& out) {
  if (row.is_null(column)) return false;
  return parse_color_json(row.text_view(column), out) && out.size() == 64;
}

// Image ids to slots, the first slot of an id winning: a plain table when the ids are dense,
// as SQLite row ids usually are, else a hash map.
class IdSlots {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  template <typename Staged>
  explicit IdSlots(const Staged& staged) {
    int64_t low = INT64_MAX, high = INT64_MIN;
    size_t count = 0;
    for (const auto& st : staged) {
      if (st.tile) continue;
      low = std::min(low, st.id);
      high = std::max(high, st.id);
      ++count;
    }
    dense_ = count == 0 || (low >= 0 && static_cast<uint64_t>(high) < 4 * static_cast<uint64_t>(count) + 1024);
    if (dense_) {
      table_.assign(count == 0 ? 0 : static_cast<size_t>(high) + 1, NONE);
    } else {
      map_.reserve(count);
    }
  }
  void add(int64_t id, uint32_t slot) {
    if (!dense_) {
      map_.emplace(id, slot);
    } else if (table_[static_cast<size_t>(id)] == NONE) {
      table_[static_cast<size_t>(id)] = slot;
    }
  }
  uint32_t find(int64_t id) const {
    if (!dense_) {
      auto it = map_.find(id);
      return it == map_.end() ? NONE : it->second;
    }
    return id >= 0 && static_cast<uint64_t>(id) < table_.size() ? table_[static_cast<size_t>(id)] : NONE;
  }

 private:
  bool dense_ = true;
  std::vector<uint32_t> table_;
  std::unordered_map<int64_t, uint32_t> map_;
};

}  // namespace search_cache_detail

void* allocate_column_bytes(size_t bytes) {
#if defined(__linux__)
  constexpr size_t HUGE_PAGE = size_t{2} << 20;
  if (bytes >= 4 * HUGE_PAGE) {
    const size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without huge pages the column still works
    return p;
  }
#endif
  return ::operator new(bytes);
}

void free_column_bytes(void* p, size_t bytes) noexcept {
#if defined(__linux__)
  constexpr size_t HUGE_PAGE = size_t{2} << 20;
  if (bytes >= 4 * HUGE_PAGE) {
    ::munmap(p, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
    return;
  }
#endif
  ::operator delete(p);
}

uint8_t aspect_level_of_ratio(double ratio) {
  if (!(ratio > 0)) return NO_ASPECT_LEVEL;
  double level = std::floor((std::log(ratio) + ASPECT_LOG_RANGE) * (ASPECT_LEVELS / (2 * ASPECT_LOG_RANGE)));
  return static_cast<uint8_t>(std::clamp(level, 0.0, static_cast<double>(ASPECT_LEVELS - 1)));
}

size_t SearchCache::scoring_bytes() const {
  return phash.size() * 8 + dhash.size() * 8 + color_norm.size() * 4 + aspect_ratio.size() * 8 + aspect_level.size();
}

size_t SearchCache::column_bytes() const {
  return scoring_bytes() + color_zero.size() + image_of.size() * 4 + path_of.size() * 4 + is_region.size() +
         region_y.size() * 4 + region_height.size() * 4 + images.size() * sizeof(ImageEntry) +
         path_spans.size() * sizeof(path_spans[0]);
}

uint32_t SearchCacheBuilder::stage_text(std::string_view s) {
  auto offset = static_cast<uint32_t>(text_.size());
  text_.append(s);
  return offset;
}

void SearchCacheBuilder::reserve(size_t images, size_t tiles) {
  staged_.reserve(images + tiles);
  colors_.reserve((images + tiles) * 64);
}

void SearchCacheBuilder::add_image(int64_t id, std::string_view path, std::string_view name, int64_t file_size,
                                   int64_t width, int64_t height, uint64_t phash, uint64_t dhash,
                                   const float* color) {
  Staged s{};
  s.phash = phash;
  s.dhash = dhash;
  s.id = id;
  s.width = width;
  s.height = height;
  s.y = -1;
  s.tile = false;
  s.path_offset = stage_text(path);
  s.path_length = static_cast<uint32_t>(path.size());
  s.name_offset = stage_text(name);
  s.name_length = static_cast<uint32_t>(name.size());
  s.file_size = file_size;
  s.has_color = color != nullptr;
  staged_.push_back(s);
  if (color) {
    colors_.insert(colors_.end(), color, color + 64);
  } else {
    colors_.resize(colors_.size() + 64, 0.0f);
  }
}

void SearchCacheBuilder::add_tile(int64_t image_id, std::string_view path, int64_t y, int64_t width, int64_t height,
                                  uint64_t phash, uint64_t dhash, const float* color) {
  Staged s{};
  s.phash = phash;
  s.dhash = dhash;
  s.id = image_id;
  s.width = width;
  s.height = height;
  s.y = y;
  s.tile = true;
  // Tiles of one image arrive together and share its path: keep one copy of the text.
  bool reused = false;
  if (!staged_.empty()) {
    const Staged& last = staged_.back();
    if (std::string_view(text_).substr(last.path_offset, last.path_length) == path) {
      s.path_offset = last.path_offset;
      s.path_length = last.path_length;
      reused = true;
    }
  }
  if (!reused) {
    s.path_offset = stage_text(path);
    s.path_length = static_cast<uint32_t>(path.size());
  }
  s.has_color = color != nullptr;
  staged_.push_back(s);
  if (color) {
    colors_.insert(colors_.end(), color, color + 64);
  } else {
    colors_.resize(colors_.size() + 64, 0.0f);
  }
}

std::shared_ptr<const SearchCache> SearchCacheBuilder::finish(const DbSignature& sig) {
  using namespace search_cache_detail;
  auto cache = std::make_shared<SearchCache>();
  cache->sig = sig;

  // Whole images by id, so that tiles find their image's entry.
  IdSlots image_slot(staged_);
  for (uint32_t i = 0; i < staged_.size(); ++i) {
    if (!staged_[i].tile) image_slot.add(staged_[i].id, i);
  }
  std::vector<uint32_t> order;
  order.reserve(staged_.size());
  for (uint32_t i = 0; i < staged_.size(); ++i) {
    if (!staged_[i].tile || image_slot.find(staged_[i].id) != IdSlots::NONE) order.push_back(i);
  }
  auto path_of_staged = [&](uint32_t i) {
    return std::string_view(text_).substr(staged_[i].path_offset, staged_[i].path_length);
  };
  // By path, whole image first, tiles in arrival order: the candidates under a folder are
  // then contiguous.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (staged_[a].path_offset != staged_[b].path_offset || staged_[a].path_length != staged_[b].path_length) {
      int c = path_of_staged(a).compare(path_of_staged(b));
      if (c != 0) return c < 0;
    }
    return staged_[a].tile < staged_[b].tile;
  });

  const size_t n = order.size();
  SearchCache& c = *cache;
  c.n = n;
  c.phash.resize(n);
  c.dhash.resize(n);
  c.color_norm.resize(n * 64);
  c.color_zero.resize(n);
  c.aspect_ratio.resize(n);
  c.aspect_level.resize(n);
  c.image_of.resize(n);
  c.path_of.resize(n);
  c.is_region.resize(n);
  c.region_y.resize(n);
  c.region_height.resize(n);

  // Image entries first (in candidate order), so tiles can point at them.
  c.images.reserve(n);
  c.path_spans.reserve(n);
  c.text.reserve(text_.size());
  IdSlots entry_of_id(staged_);
  for (uint32_t s : order) {
    const Staged& st = staged_[s];
    if (st.tile) continue;
    SearchCache::ImageEntry e;
    e.id = st.id;
    e.file_size = st.file_size;
    e.width = st.width;
    e.height = st.height;
    e.name_offset = static_cast<uint32_t>(c.text.size());
    e.name_length = st.name_length;
    c.text.append(std::string_view(text_).substr(st.name_offset, st.name_length));
    entry_of_id.add(st.id, static_cast<uint32_t>(c.images.size()));
    c.images.push_back(e);
  }

  std::string_view previous_path;
  bool have_path = false;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t s = order[i];
    const Staged& st = staged_[s];
    std::string_view path = path_of_staged(s);
    if (!have_path || path != previous_path) {
      c.path_spans.emplace_back(static_cast<uint32_t>(c.text.size()), static_cast<uint32_t>(path.size()));
      c.text.append(path);
      previous_path = path;
      have_path = true;
    }
    c.path_of[i] = static_cast<uint32_t>(c.path_spans.size() - 1);
    c.phash[i] = st.phash;
    c.dhash[i] = st.dhash;
    const uint32_t entry = entry_of_id.find(st.id);
    c.image_of[i] = entry;
    const bool tile = st.tile;
    c.is_region[i] = tile;
    c.region_y[i] = tile ? clamp_to_int32(st.y) : -1;
    c.region_height[i] = tile ? clamp_to_int32(st.height) : 0;
    if (tile) {
      int64_t bottom = st.y + std::max<int64_t>(st.height, 0);
      c.images[entry].region_source_height = std::max(c.images[entry].region_source_height, bottom);
    }
    double ratio = 0.0;
    if (st.width != 0 && st.height != 0) {
      ratio = std::max(static_cast<double>(st.width) / static_cast<double>(st.height), ASPECT_RATIO_FLOOR);
    }
    c.aspect_ratio[i] = ratio;
    c.aspect_level[i] = aspect_level_of_ratio(ratio);

    const float* src = &colors_[static_cast<size_t>(s) * 64];
    double sum = 0.0;
    for (int j = 0; j < 64; ++j) sum += static_cast<double>(src[j]) * src[j];
    const float norm = static_cast<float>(std::sqrt(sum));
    if (!st.has_color || !(norm >= COLOR_NORM_EPS)) {
      c.color_zero[i] = 1;  // a zero row: colour similarity 0
      std::fill_n(&c.color_norm[i * 64], 64, 0.0f);
    } else {
      c.color_zero[i] = 0;
      float* dst = &c.color_norm[i * 64];
      for (int j = 0; j < 64; ++j) dst[j] = src[j] / norm;
    }
  }
  for (size_t i = 0; i < n; ++i) (c.is_region[i] ? c.tile_count : c.image_count)++;

  staged_.clear();
  staged_.shrink_to_fit();
  colors_.clear();
  colors_.shrink_to_fit();
  text_.clear();
  text_.shrink_to_fit();
  return cache;
}

DbSignature _db_signature(index_store::Connection& con) {
  DbSignature sig;
  {
    auto stmt = con.prepare("SELECT COUNT(*), MAX(indexed_at) FROM images");
    if (stmt.step()) {
      sig.images = stmt.int64(0);
      sig.images_indexed_at = stmt.is_null(1) ? 0.0 : stmt.real(1);
    }
  }
  auto stmt = con.prepare("SELECT COUNT(*), MAX(indexed_at) FROM image_regions");
  if (stmt.step()) {
    sig.regions = stmt.int64(0);
    sig.regions_indexed_at = stmt.is_null(1) ? 0.0 : stmt.real(1);
  }
  return sig;
}

std::shared_ptr<const SearchCache> build_search_cache(const std::string& db_path) {
  using namespace search_cache_detail;
  index_store::Connection con = index_store::connect_db(db_path);
  try {
    con.exec("CREATE INDEX IF NOT EXISTS idx_images_indexed_at ON images(indexed_at)");
    con.commit();
  } catch (const DatabaseError&) {
    // Only the signature query gets slower; a read-only or busy database still searches.
  }
  // One read transaction: the signature and the rows come from the same state of the index.
  con.begin();
  const DbSignature sig = _db_signature(con);
  SearchCacheBuilder builder;
  builder.reserve(static_cast<size_t>(std::max<int64_t>(sig.images, 0)),
                  static_cast<size_t>(std::max<int64_t>(sig.regions, 0)));
  std::vector<float> color;
  {
    auto rows = con.prepare(
        "SELECT id, path, name, file_size, width, height, phash, dhash, color_json FROM images");
    while (rows.step()) {
      const bool has_color = stored_color(rows, 8, color);
      builder.add_image(stored_int(rows, 0), rows.text_view(1), rows.text_view(2), stored_int(rows, 3),
                        stored_int(rows, 4), stored_int(rows, 5), stored_hash(rows, 6), stored_hash(rows, 7),
                        has_color ? color.data() : nullptr);
    }
  }
  {
    auto rows = con.prepare(
        "SELECT r.image_id, r.path, r.y, r.width, r.height, r.phash, r.dhash, r.color_json"
        " FROM image_regions r JOIN images i ON i.id = r.image_id");
    while (rows.step()) {
      const bool has_color = stored_color(rows, 7, color);
      builder.add_tile(stored_int(rows, 0), rows.text_view(1), stored_int(rows, 2), stored_int(rows, 3),
                       stored_int(rows, 4), stored_hash(rows, 5), stored_hash(rows, 6),
                       has_color ? color.data() : nullptr);
    }
  }
  con.close();
  return builder.finish(sig);
}

std::shared_ptr<const SearchCache> get_search_cache(const std::string& db_path) {
  using namespace search_cache_detail;
  DbSignature current;
  {
    index_store::Connection con = index_store::connect_db(db_path);
    current = _db_signature(con);
  }
  CacheSlot& slot = cache_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.record || slot.db_path != db_path || !(slot.record->sig == current)) {
    slot.record = build_search_cache(db_path);
    slot.db_path = db_path;
    ++slot.builds;
  }
  return slot.record;
}

uint64_t search_cache_builds() { return search_cache_detail::cache_slot().builds; }

void warm_search_cache_async(const std::string& db_path) {
  std::thread([db_path] {
    try {
      get_search_cache(db_path);
    } catch (const std::exception& e) {
      std::string trace = error_stack_trace(e);
      std::fprintf(stderr, "search cache warm-up failed: %s: %s\n%s", error_type_name(e).c_str(), e.what(),
                   trace.c_str());
    }
  }).detach();
}

}  // namespace kelo::search
