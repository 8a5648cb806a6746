#include "search/search_cache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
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
#include "search/cache_snapshot.h"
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
  std::mutex mutex;  // guards `db_path`, `record` and `base`; held across a rebuild or patch
  std::string db_path;
  std::shared_ptr<const SearchCache> record;  // the current record, possibly a patch of `base`
  std::shared_ptr<const SearchCache> base;    // the packed columns patches start from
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

// Stored histograms are lists of 64 plain decimals ("0.012261"): a decimal of at most 15
// digits is an integer below 2^53 divided by an exact power of ten, which one IEEE division
// rounds correctly, so the value equals the general parser's (from_chars, then narrowed to
// float). Anything else (exponents, long digit strings, stray characters) is left to the
// general parser. Returns false when the text needs it.
bool parse_plain_color(std::string_view text, float* out) {
  static constexpr double POW10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = text.data();
  const char* end = p + text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (p < end && blank(*p)) ++p;
  if (p == end || *p != '[') return false;
  ++p;
  for (int count = 0;; ++count) {
    while (p < end && blank(*p)) ++p;
    if (count == 64) break;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    if (*p == '0' && p + 1 < end && p[1] >= '0' && p[1] <= '9') return false;  // leading zero
    uint64_t mantissa = 0;
    int digits = 0, fraction = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    if (p < end && *p == '.') {
      ++p;
      if (p == end || *p < '0' || *p > '9') return false;
      for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits, ++fraction)
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (digits > 15 || (p < end && (*p == 'e' || *p == 'E'))) return false;
    const double value = static_cast<double>(mantissa) / POW10[fraction];
    out[count] = static_cast<float>(negative ? -value : value);
    while (p < end && blank(*p)) ++p;
    if (p == end) return false;
    if (*p == ',' && count < 63) {
      ++p;
    } else if (*p == ']' && count == 63) {
      ++p;
    } else {
      return false;
    }
  }
  return p == end;
}

// The histogram when the stored JSON is a list of exactly 64 numbers.
bool stored_color(const index_store::Statement& row, int column, std::vector<float>& out) {
  if (row.is_null(column)) return false;
  const std::string_view text = row.text_view(column);
  out.resize(64);
  if (parse_plain_color(text, out.data())) return true;
  return parse_color_json(text, out) && out.size() == 64;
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

// Columns a record built in memory owns.
struct OwnedColumns {
  std::vector<uint64_t> phash, dhash;
  Column<float> color_norm;
  std::vector<uint8_t> color_zero;
  std::vector<double> aspect_ratio;
  std::vector<uint8_t> aspect_level;
  std::vector<uint32_t> image_of, path_of;
  std::vector<uint8_t> is_region;
  std::vector<int32_t> region_y, region_height;
  std::vector<SearchCache::ImageEntry> images;
  std::vector<PathSpan> path_spans;
  std::string text;
};

void attach_columns(SearchCache& c, std::shared_ptr<OwnedColumns> owned) {
  const OwnedColumns& o = *owned;
  c.phash = o.phash;
  c.dhash = o.dhash;
  c.color_norm = std::span<const float>(o.color_norm.data(), o.color_norm.size());
  c.color_zero = o.color_zero;
  c.aspect_ratio = o.aspect_ratio;
  c.aspect_level = o.aspect_level;
  c.image_of = o.image_of;
  c.path_of = o.path_of;
  c.is_region = o.is_region;
  c.region_y = o.region_y;
  c.region_height = o.region_height;
  c.images = o.images;
  c.path_spans = o.path_spans;
  c.text = o.text;
  c.storage = std::move(owned);
}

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

std::shared_ptr<const SearchCache> SearchCacheBuilder::finish(const DbSignature& sig, int64_t orphan_tiles) {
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
  // then contiguous. Sorted first by the 8 bytes that follow the prefix all paths share
  // (integer compares), then each run of equal keys by the full order.
  size_t shared = order.empty() ? 0 : path_of_staged(order[0]).size();
  for (uint32_t i : order) {
    const std::string_view a = path_of_staged(order[0]), b = path_of_staged(i);
    size_t k = 0;
    const size_t limit = std::min({shared, a.size(), b.size()});
    while (k < limit && a[k] == b[k]) ++k;
    shared = k;
  }
  auto key_of = [&](uint32_t i) {
    const std::string_view p = path_of_staged(i);
    uint64_t key = 0;
    for (size_t k = 0; k < 8; ++k)
      key = (key << 8) | (shared + k < p.size() ? static_cast<unsigned char>(p[shared + k]) : 0u);
    return key;
  };
  auto full_less = [&](uint32_t a, uint32_t b) {
    if (staged_[a].path_offset != staged_[b].path_offset || staged_[a].path_length != staged_[b].path_length) {
      int c = path_of_staged(a).compare(path_of_staged(b));
      if (c != 0) return c < 0;
    }
    if (staged_[a].tile != staged_[b].tile) return staged_[a].tile < staged_[b].tile;
    return a < b;
  };
  {
    std::vector<std::pair<uint64_t, uint32_t>> keyed;
    keyed.reserve(order.size());
    for (uint32_t i : order) keyed.emplace_back(key_of(i), i);
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
    for (size_t b = 0; b < keyed.size();) {
      size_t e = b + 1;
      while (e < keyed.size() && keyed[e].first == keyed[b].first) ++e;
      if (e - b > 1) std::sort(order.begin() + static_cast<ptrdiff_t>(b), order.begin() + static_cast<ptrdiff_t>(e), full_less);
      b = e;
    }
  }

  // Colour rows into candidate order in place when every staged row is kept (the usual
  // case), so the histograms are never held twice.
  const bool in_place = order.size() == staged_.size();
  if (in_place) {
    std::vector<uint8_t> placed(order.size(), 0);
    alignas(64) float held[64];
    for (size_t start = 0; start < order.size(); ++start) {
      if (placed[start]) continue;
      placed[start] = 1;
      if (order[start] == start) continue;
      std::memcpy(held, &colors_[start * 64], sizeof held);
      size_t j = start;
      for (;;) {
        const size_t k = order[j];
        if (k == start) {
          std::memcpy(&colors_[j * 64], held, sizeof held);
          break;
        }
        std::memcpy(&colors_[j * 64], &colors_[k * 64], sizeof held);
        placed[k] = 1;
        j = k;
      }
    }
  }

  const size_t n = order.size();
  auto owned = std::make_shared<OwnedColumns>();
  OwnedColumns& c = *owned;
  c.phash.resize(n);
  c.dhash.resize(n);
  if (in_place) {
    c.color_norm = std::move(colors_);
  } else {
    c.color_norm.resize(n * 64);
  }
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
      c.path_spans.push_back(PathSpan{static_cast<uint32_t>(c.text.size()), static_cast<uint32_t>(path.size())});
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

    // A local copy: source and destination are the same row when the colours moved in
    // place, and the copy lets the division run as vector instructions either way.
    alignas(64) float src[64];
    std::memcpy(src, in_place ? &c.color_norm[i * 64] : &colors_[static_cast<size_t>(s) * 64], sizeof src);
    double sum = 0.0;
    for (int j = 0; j < 64; ++j) sum += static_cast<double>(src[j]) * src[j];
    const float norm = static_cast<float>(std::sqrt(sum));
    float* dst = &c.color_norm[i * 64];
    if (!st.has_color || !(norm >= COLOR_NORM_EPS)) {
      c.color_zero[i] = 1;  // a zero row: colour similarity 0
      std::fill_n(dst, 64, 0.0f);
    } else {
      c.color_zero[i] = 0;
      for (int j = 0; j < 64; ++j) dst[j] = src[j] / norm;
    }
  }
  cache->n = n;
  for (size_t i = 0; i < n; ++i) (c.is_region[i] ? cache->tile_count : cache->image_count)++;
  cache->orphan_tiles = orphan_tiles;
  attach_columns(*cache, std::move(owned));

  staged_.clear();
  staged_.shrink_to_fit();
  colors_.clear();
  colors_.shrink_to_fit();
  text_.clear();
  text_.shrink_to_fit();
  return cache;
}

DbSignature _db_signature(index_store::Connection& con) {
  // Four statements rather than two: SQLite answers a bare COUNT(*) from the b-tree's entry
  // counts and a bare MAX from one end of the indexed_at index, but computes the pair
  // together by visiting every row (0.7 s instead of a few ms at a million images).
  auto one = [&con](const char* sql, auto read) {
    auto stmt = con.prepare(sql);
    if (stmt.step() && !stmt.is_null(0)) read(stmt);
  };
  DbSignature sig;
  one("SELECT COUNT(*) FROM images", [&](auto& s) { sig.images = s.int64(0); });
  one("SELECT MAX(indexed_at) FROM images", [&](auto& s) { sig.images_indexed_at = s.real(0); });
  one("SELECT COUNT(*) FROM image_regions", [&](auto& s) { sig.regions = s.int64(0); });
  one("SELECT MAX(indexed_at) FROM image_regions", [&](auto& s) { sig.regions_indexed_at = s.real(0); });
  return sig;
}

namespace search_cache_detail {

constexpr const char* IMAGE_COLUMNS = "id, path, name, file_size, width, height, phash, dhash, color_json";
constexpr const char* TILE_COLUMNS = "r.image_id, r.path, r.y, r.width, r.height, r.phash, r.dhash, r.color_json";

void add_image_row(SearchCacheBuilder& builder, const index_store::Statement& rows, std::vector<float>& color) {
  const bool has_color = stored_color(rows, 8, color);
  builder.add_image(stored_int(rows, 0), rows.text_view(1), rows.text_view(2), stored_int(rows, 3),
                    stored_int(rows, 4), stored_int(rows, 5), stored_hash(rows, 6), stored_hash(rows, 7),
                    has_color ? color.data() : nullptr);
}

void add_tile_row(SearchCacheBuilder& builder, const index_store::Statement& rows, std::vector<float>& color) {
  const bool has_color = stored_color(rows, 7, color);
  builder.add_tile(stored_int(rows, 0), rows.text_view(1), stored_int(rows, 2), stored_int(rows, 3),
                   stored_int(rows, 4), stored_hash(rows, 5), stored_hash(rows, 6), has_color ? color.data() : nullptr);
}

// The whole index as of the caller's open read transaction, whose signature is `sig`.
std::shared_ptr<const SearchCache> build_in_transaction(index_store::Connection& con, const DbSignature& sig) {
  SearchCacheBuilder builder;
  builder.reserve(static_cast<size_t>(std::max<int64_t>(sig.images, 0)),
                  static_cast<size_t>(std::max<int64_t>(sig.regions, 0)));
  std::vector<float> color;
  int64_t tiles_read = 0;
  {
    auto rows = con.prepare(std::string("SELECT ") + IMAGE_COLUMNS + " FROM images");
    while (rows.step()) add_image_row(builder, rows, color);
  }
  {
    auto rows = con.prepare(std::string("SELECT ") + TILE_COLUMNS +
                            " FROM image_regions r JOIN images i ON i.id = r.image_id");
    while (rows.step()) {
      ++tiles_read;
      add_tile_row(builder, rows, color);
    }
  }
  return builder.finish(sig, std::max<int64_t>(sig.regions - tiles_read, 0));
}

// Patches larger than this are not worth keeping beside the packed columns: a full build
// packs them in.
size_t patch_limit(const SearchCache& base) { return std::max<size_t>(5000, base.n / 32); }

// `base` patched up to the state of the caller's open read transaction, whose signature is
// `sig`: the images added or re-indexed since `base` was packed (every row at or after its
// newest indexed_at, tiles by their image) form the overlay, and the candidates of those
// images and of deleted ones leave the live ranges. The row counts of `sig` must come out
// exactly; when they do not (a change the times do not show, such as a tile deleted alone)
// or the patch grows too large, nothing is returned and the caller builds in full.
std::shared_ptr<const SearchCache> patch_in_transaction(const SearchCache& base, index_store::Connection& con,
                                                        const DbSignature& sig) {
  if (base.live || base.overlay || base.n == 0) return nullptr;
  const size_t limit = patch_limit(base);
  SearchCacheBuilder builder;
  std::vector<float> color;
  std::vector<int64_t> changed;  // image ids whose candidates the overlay holds
  {
    auto rows = con.prepare(std::string("SELECT ") + IMAGE_COLUMNS + " FROM images WHERE indexed_at >= ?");
    rows.bind(1, base.sig.images_indexed_at);
    while (rows.step()) {
      changed.push_back(stored_int(rows, 0));
      add_image_row(builder, rows, color);
      if (builder.size() > limit) return nullptr;
    }
  }
  std::sort(changed.begin(), changed.end());
  auto is_changed = [&](int64_t id) { return std::binary_search(changed.begin(), changed.end(), id); };
  int64_t new_orphans = 0;
  {
    // Tiles re-written without their image row.
    std::vector<int64_t> tile_images;
    auto ids = con.prepare("SELECT DISTINCT image_id FROM image_regions WHERE indexed_at >= ?");
    ids.bind(1, base.sig.regions_indexed_at);
    while (ids.step()) {
      const int64_t id = stored_int(ids, 0);
      if (!is_changed(id)) tile_images.push_back(id);
      if (tile_images.size() > limit) return nullptr;
    }
    auto image = con.prepare(std::string("SELECT ") + IMAGE_COLUMNS + " FROM images WHERE id = ?");
    auto orphans = con.prepare("SELECT COUNT(*) FROM image_regions WHERE image_id = ? AND indexed_at >= ?");
    for (int64_t id : tile_images) {
      image.reset();
      image.bind(1, id);
      if (image.step()) {
        add_image_row(builder, image, color);
        changed.push_back(id);
      } else {
        orphans.reset();
        orphans.bind(1, id);
        orphans.bind(2, base.sig.regions_indexed_at);
        if (orphans.step()) new_orphans += orphans.int64(0);
      }
    }
    std::sort(changed.begin(), changed.end());
  }
  const auto overlay_images = static_cast<int64_t>(builder.size());
  {
    auto tiles = con.prepare(std::string("SELECT ") + TILE_COLUMNS + " FROM image_regions r WHERE r.image_id = ?");
    for (int64_t id : changed) {
      tiles.reset();
      tiles.bind(1, id);
      while (tiles.step()) add_tile_row(builder, tiles, color);
      if (builder.size() > limit) return nullptr;
    }
  }
  const int64_t overlay_tiles = static_cast<int64_t>(builder.size()) - overlay_images;

  // Image entries of `base` that are no longer current: re-indexed (in the overlay) or gone.
  std::vector<uint8_t> removed(base.images.size(), 0);
  int64_t removed_images = 0;
  for (size_t e = 0; e < base.images.size(); ++e) {
    if (is_changed(base.images[e].id)) {
      removed[e] = 1;
      ++removed_images;
    }
  }
  if (static_cast<int64_t>(base.image_count) - removed_images + overlay_images > sig.images) {
    // Fewer rows than the times account for: find the deleted images by their ids.
    std::vector<int64_t> present;
    present.reserve(static_cast<size_t>(std::max<int64_t>(sig.images, 0)));
    auto ids = con.prepare("SELECT id FROM images");
    while (ids.step()) present.push_back(ids.int64(0));
    std::sort(present.begin(), present.end());
    for (size_t e = 0; e < base.images.size(); ++e) {
      if (!removed[e] && !std::binary_search(present.begin(), present.end(), base.images[e].id)) {
        removed[e] = 1;
        ++removed_images;
      }
    }
  }
  if (static_cast<int64_t>(base.image_count) - removed_images + overlay_images != sig.images) return nullptr;

  auto patched = std::make_shared<SearchCache>(base);
  std::vector<CandidateRange> live;
  int64_t removed_tiles = 0;
  for (size_t i = 0; i < base.n; ++i) {
    if (removed[base.image_of[i]]) {
      removed_tiles += base.is_region[i];
      continue;
    }
    if (!live.empty() && live.back().end == i) {
      ++live.back().end;
    } else {
      live.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)});
    }
  }
  const int64_t orphans = base.orphan_tiles + new_orphans;
  if (static_cast<int64_t>(base.tile_count) - removed_tiles + overlay_tiles + orphans != sig.regions) return nullptr;
  patched->sig = sig;
  patched->live = std::move(live);
  patched->overlay = builder.finish(sig);
  patched->orphan_tiles = orphans;
  return patched;
}

void create_signature_index(index_store::Connection& con) {
  try {
    con.exec("CREATE INDEX IF NOT EXISTS idx_images_indexed_at ON images(indexed_at)");
    con.commit();
  } catch (const DatabaseError&) {
    // Only the signature query gets slower; a read-only or busy database still searches.
  }
}

void print_snapshot_error(const std::exception& e) {
  std::fprintf(stderr, "search cache snapshot not written: %s: %s\n", error_type_name(e).c_str(), e.what());
}

}  // namespace search_cache_detail

std::shared_ptr<const SearchCache> build_search_cache(const std::string& db_path) {
  using namespace search_cache_detail;
  index_store::Connection con = index_store::connect_db(db_path);
  create_signature_index(con);
  // One read transaction: the signature and the rows come from the same state of the index.
  con.begin();
  const DbSignature sig = _db_signature(con);
  auto cache = build_in_transaction(con, sig);
  con.close();
  return cache;
}

std::shared_ptr<const SearchCache> get_search_cache(const std::string& db_path) {
  using namespace search_cache_detail;
  CacheSlot& slot = cache_slot();
  bool have_record;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    have_record = slot.record && slot.db_path == db_path;
  }
  std::optional<DbSignature> current;
  if (have_record) {
    index_store::Connection con = index_store::connect_db(db_path);
    current = _db_signature(con);
  }
  std::shared_ptr<const SearchCache> to_save;
  std::string snapshot;
  std::shared_ptr<const SearchCache> result;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (current && slot.record && slot.db_path == db_path && slot.record->sig == *current) return slot.record;
    if (slot.db_path != db_path) {
      slot.record.reset();
      slot.base.reset();
      slot.db_path = db_path;
    }
    snapshot = cache_snapshot_path(index_store::resolve_db_path(db_path));
    if (!slot.base) slot.base = load_cache_snapshot(snapshot);  // stale or not: a base to patch

    index_store::Connection con = index_store::connect_db(db_path);
    if (!slot.base) create_signature_index(con);
    con.begin();
    const DbSignature sig = _db_signature(con);
    if (slot.record && slot.record->sig == sig) return slot.record;  // another caller caught up
    std::shared_ptr<const SearchCache> record;
    if (slot.base && slot.base->sig == sig) {
      record = slot.base;
    } else if (slot.base) {
      record = patch_in_transaction(*slot.base, con, sig);
    }
    if (!record) {
      record = build_in_transaction(con, sig);
      slot.base = record;
      to_save = record;
    }
    con.close();
    slot.record = record;
    ++slot.builds;
    result = record;
  }
  // Written outside the lock: searches need not wait for the disk.
  if (to_save) {
    try {
      write_cache_snapshot(*to_save, snapshot);
    } catch (const std::exception& e) {
      print_snapshot_error(e);
    }
  }
  return result;
}

void _forget_search_cache() {
  search_cache_detail::CacheSlot& slot = search_cache_detail::cache_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.record.reset();
  slot.base.reset();
  slot.db_path.clear();
}

uint64_t search_cache_builds() { return search_cache_detail::cache_slot().builds; }

void warm_in_background(std::function<void()> build) {
  std::thread([build = std::move(build)] {
    try {
      build();
    } catch (const std::exception& e) {
      std::string trace = error_stack_trace(e);
      std::fprintf(stderr, "search cache warm-up failed: %s: %s\n%s", error_type_name(e).c_str(), e.what(),
                   trace.c_str());
    }
  }).detach();
}

void warm_search_cache_async(const std::string& db_path) {
  warm_in_background([db_path] { get_search_cache(db_path); });
}

}  // namespace kelo::search
