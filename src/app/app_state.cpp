/*
 * Holds the app's shared, mutable state behind separate mutexes. roots_mutex_ guards the library
 * roots, their share mappings and the cache roots; slot_mutex_ guards the single indexing slot
 * with its generation and heartbeat; status_mutex_ guards the status object; and two more mutexes
 * guard the cache and index count snapshots. Counts are made on detached threads that hold a
 * shared_ptr to the state, which is why create builds it inside one. Callers get a snapshot or a
 * placeholder at once, and a later call sees the refreshed value. Changes to roots or cache roots
 * drop the snapshots they make stale.
 */
#include "app/app_state.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/errors.h"
#include "core/fs_util.h"
#include "core/runtime_log.h"
#include "core/settings.h"
#include "index_store/writes.h"
#include "search/scopes.h"

namespace kelo {

namespace app_state_detail {

// Shape returned while no cache count exists yet: no root, not existing, null total.
Json placeholder_counts() { return Json{{"root", ""}, {"exists", false}, {"total", nullptr}}; }

// Accepts only a whole base-10 integer. Empty text, trailing characters and out-of-range values
// (stoll throws) give nullopt; leading whitespace is skipped by stoll and so accepted.
std::optional<long long> parse_integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used, 10);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes the error's type, message and stack trace to stderr, for background threads that have no
// caller to throw to.
void print_trace(const char* what, const std::exception& e) {
  std::fprintf(stderr, "%s: %s: %s\n%s", what, error_type_name(e).c_str(), e.what(), error_stack_trace(e).c_str());
}

}  // namespace app_state_detail

using namespace app_state_detail;

// The interval is read from settings each time this is called.
Json initial_index_status() {
  return Json{{"running", false},
              {"mode", "idle"},
              {"source", "system"},
              {"auto_interval_sec", settings().auto_index_interval_seconds},
              {"processed", 0},
              {"total", 0},
              {"message", "空闲"}};
}

// A cache root counts as custom only when a path was given, so an empty custom root falls back to
// the default computed below.
AppState::AppState(AppStateOptions options)
    : db_path_(std::move(options.db_path)),
      index_counter_(std::move(options.index_counter)),
      cache_counter_(std::move(options.cache_counter)),
      find_mapping_(std::move(options.find_mapping)),
      roots_(std::move(options.roots)),
      cloud_cache_root_(options.cloud_cache_root),
      local_cache_root_(options.local_cache_root),
      cloud_cache_custom_(options.cloud_cache_custom && !options.cloud_cache_root.empty()),
      local_cache_custom_(options.local_cache_custom && !options.local_cache_root.empty()),
      status_(std::make_unique<Json>(initial_index_status())),
      auto_index_enabled_(options.auto_index_enabled) {
  // Each hook left empty gets a default that calls the real lookup or counter.
  if (!find_mapping_) find_mapping_ = [](const std::string& root) { return paths::find_share_mapping(root); };
  if (!index_counter_)
    index_counter_ = [](const std::vector<LibraryRoot>& roots, const std::string& db) {
      std::map<std::string, long long> out;
      for (const auto& [path, count] : search::count_indexed_by_root(db, roots)) out[path] = count;
      return out;
    };
  if (!cache_counter_) cache_counter_ = [](const std::vector<std::string>& roots) { return cache::combine_cache_counts(roots); };
  // Mappings must exist before the default cloud cache root is computed, because that computation
  // uses them; no lock is needed while the object is still being built.
  share_mappings_ = build_share_mappings(roots_);
  recompute_default_cache_roots_locked();
}

AppState::~AppState() = default;

// Built inside a shared_ptr so shared_from_this works in the count refreshers.
std::shared_ptr<AppState> AppState::create(AppStateOptions options) {
  return std::shared_ptr<AppState>(new AppState(std::move(options)));
}

std::shared_ptr<AppState> AppState::from_config(const std::string& fallback_root, const std::string& db_path) {
  LoadedConfig cfg = load_configured_paths(fallback_root, [](const std::string& p) { return cache::is_cloud_path(p); });
  AppStateOptions o;
  o.roots = cfg.roots;
  o.db_path = db_path;
  o.cloud_cache_root = cfg.cloud_cache_root;
  o.cloud_cache_custom = cfg.cloud_cache_custom;
  o.local_cache_root = cfg.local_cache_root;
  o.local_cache_custom = cfg.local_cache_custom;
  o.auto_index_enabled = load_auto_index_enabled();
  return create(std::move(o));
}

// Reads only find_mapping_, so it can run without roots_mutex_. A root whose lookup throws is
// skipped, and a mapping found for several roots is kept once, in first-seen order.
paths::ShareMappings AppState::build_share_mappings(const std::vector<LibraryRoot>& roots) const {
  paths::ShareMappings out;
  for (const LibraryRoot& root : roots) {
    std::optional<paths::ShareMapping> m;
    try {
      m = find_mapping_(root.path);
    } catch (const std::exception&) {
      continue;
    }
    if (m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
  }
  return out;
}

// Caller holds roots_mutex_ (or is the constructor). Custom roots keep the values they were given.
void AppState::recompute_default_cache_roots_locked() {
  if (!cloud_cache_custom_) {
    std::vector<std::string> paths;
    for (const auto& r : roots_) paths.push_back(r.path);
    cloud_cache_root_ = cache::default_cloud_cache_root(paths, &share_mappings_);
  }
  if (!local_cache_custom_) local_cache_root_ = cache::default_local_cache_root();
}

void AppState::set_roots(const std::vector<LibraryRoot>& roots) {
  // The mount table is read outside the lock: it may run an outside program.
  paths::ShareMappings mappings = build_share_mappings(roots);
  bool cache_root_changed = false;
  {
    std::lock_guard lock(roots_mutex_);
    // The old cache roots are kept so that cache counts are dropped only when the recomputed
    // defaults actually differ; index counts are always dropped because the root list changed.
    std::string cloud = cloud_cache_root_, local = local_cache_root_;
    roots_ = roots;
    share_mappings_ = std::move(mappings);
    recompute_default_cache_roots_locked();
    cache_root_changed = cloud != cloud_cache_root_ || local != local_cache_root_;
  }
  // Called after the roots lock is released, so no two of these mutexes are held at once.
  invalidate_index_counts();
  if (cache_root_changed) invalidate_cache_counts();
}

// Replaces every root with a single enabled one.
void AppState::set_root(const std::string& path) { set_roots({LibraryRoot{path, true}}); }

std::string AppState::get_root() const {
  std::lock_guard lock(roots_mutex_);
  return primary_library_root_path(roots_);
}

std::vector<LibraryRoot> AppState::get_roots() const {
  std::lock_guard lock(roots_mutex_);
  return roots_;
}

std::vector<LibraryRoot> AppState::get_enabled_roots() const {
  std::lock_guard lock(roots_mutex_);
  std::vector<LibraryRoot> out;
  for (const auto& r : roots_)
    if (r.enabled) out.push_back(r);
  return out;
}

std::vector<std::string> AppState::get_enabled_root_paths() const {
  std::vector<std::string> out;
  for (const auto& r : get_enabled_roots()) out.push_back(r.path);
  return out;
}

// A non-custom value set here stays until set_roots recomputes the defaults.
void AppState::set_cloud_cache_root(const std::string& root, bool custom) {
  {
    std::lock_guard lock(roots_mutex_);
    cloud_cache_root_ = root;
    cloud_cache_custom_ = custom;
  }
  invalidate_cache_counts();
}

void AppState::set_local_cache_root(const std::string& root, bool custom) {
  {
    std::lock_guard lock(roots_mutex_);
    local_cache_root_ = root;
    local_cache_custom_ = custom;
  }
  invalidate_cache_counts();
}

std::string AppState::get_cloud_cache_root() const {
  std::lock_guard lock(roots_mutex_);
  return cloud_cache_root_;
}
std::string AppState::get_local_cache_root() const {
  std::lock_guard lock(roots_mutex_);
  return local_cache_root_;
}
// Empty for a default root, so only a custom path is shown.
std::string AppState::get_cloud_cache_root_display() const {
  std::lock_guard lock(roots_mutex_);
  return cloud_cache_custom_ ? cloud_cache_root_ : "";
}
std::string AppState::get_local_cache_root_display() const {
  std::lock_guard lock(roots_mutex_);
  return local_cache_custom_ ? local_cache_root_ : "";
}
bool AppState::is_cloud_cache_custom() const {
  std::lock_guard lock(roots_mutex_);
  return cloud_cache_custom_;
}
bool AppState::is_local_cache_custom() const {
  std::lock_guard lock(roots_mutex_);
  return local_cache_custom_;
}

// Local first, then cloud, skipping empty roots and a cloud root equal to the local one.
std::vector<std::string> AppState::get_all_cache_roots() const {
  std::lock_guard lock(roots_mutex_);
  std::vector<std::string> out;
  for (const std::string* r : {&local_cache_root_, &cloud_cache_root_})
    if (!r->empty() && std::find(out.begin(), out.end(), *r) == out.end()) out.push_back(*r);
  return out;
}

// Only custom roots are counted in the background; default roots are left out.
std::vector<std::string> AppState::get_countable_cache_roots() const {
  std::lock_guard lock(roots_mutex_);
  std::vector<std::string> out;
  const std::pair<const std::string*, bool> roots[] = {{&local_cache_root_, local_cache_custom_},
                                                       {&cloud_cache_root_, cloud_cache_custom_}};
  for (const auto& [r, custom] : roots)
    if (custom && !r->empty() && std::find(out.begin(), out.end(), *r) == out.end()) out.push_back(*r);
  return out;
}

std::vector<paths::ShareMapping> AppState::get_share_mappings() const {
  std::lock_guard lock(roots_mutex_);
  return share_mappings_;
}

// Builds mappings only while none exist. The build runs unlocked, so another thread may fill them
// meanwhile; the second check keeps whichever arrived first. An empty build changes nothing, and
// the next call tries again.
void AppState::ensure_share_mappings() {
  std::vector<LibraryRoot> roots;
  {
    std::lock_guard lock(roots_mutex_);
    if (!share_mappings_.empty()) return;
    roots = roots_;
  }
  paths::ShareMappings built = build_share_mappings(roots);
  if (built.empty()) return;
  std::lock_guard lock(roots_mutex_);
  if (share_mappings_.empty()) share_mappings_ = std::move(built);
}

// One indexing run at a time. A held slot is taken over when its heartbeat is zero or older than
// index_watchdog_sec. Example: heartbeat at 100 s, watchdog 60 s, now 170 s makes the run stale,
// so generation 4 becomes 5 and took_over is true.
std::optional<IndexClaim> AppState::try_begin_index() {
  std::lock_guard lock(slot_mutex_);
  bool took_over = false;
  if (index_active_) {
    double now = now_seconds();
    bool alive = index_heartbeat_ > 0 && now - index_heartbeat_ <= settings().index_watchdog_sec;
    if (alive) return std::nullopt;
    took_over = true;
  }
  ++index_generation_;
  index_active_ = true;
  index_heartbeat_ = now_seconds();
  return IndexClaim{index_generation_, took_over};
}

// A superseded run that ends late holds an old generation and so cannot free the newer run's slot.
void AppState::end_index_if_current(std::int64_t generation) {
  std::lock_guard lock(slot_mutex_);
  if (generation != index_generation_) return;
  index_active_ = false;
}

bool AppState::index_is_current(std::int64_t generation) const {
  std::lock_guard lock(slot_mutex_);
  return generation == index_generation_;
}

// Stale generations are ignored, so a superseded run cannot keep the slot looking alive.
void AppState::index_touch_heartbeat(std::int64_t generation) {
  std::lock_guard lock(slot_mutex_);
  if (generation == index_generation_) index_heartbeat_ = now_seconds();
}

bool AppState::index_active() const {
  std::lock_guard lock(slot_mutex_);
  return index_active_;
}

double AppState::index_heartbeat() const {
  std::lock_guard lock(slot_mutex_);
  return index_heartbeat_;
}

// The in-memory flag changes even when saving fails; that failure is only logged.
void AppState::set_auto_index_enabled(bool enabled) {
  auto_index_enabled_.store(enabled);
  try {
    save_auto_index_enabled(enabled);
  } catch (const std::exception& e) {
    write_exception_log("auto_index_save_failed", e);
  }
}

// Merges top-level keys, overwriting existing ones; a non-object argument changes nothing. Returns
// a copy of the whole status.
Json AppState::set_status(const Json& fields) {
  std::lock_guard lock(status_mutex_);
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) (*status_)[it.key()] = it.value();
  return *status_;
}

Json AppState::replace_status(const Json& fields) {
  std::lock_guard lock(status_mutex_);
  *status_ = fields.is_object() ? fields : Json::object();
  return *status_;
}

// The status lock is released before the counts are read, since those may read the index store.
// Counts saved in app meta take precedence over the in-memory snapshot.
Json AppState::get_status() const {
  Json status;
  {
    std::lock_guard lock(status_mutex_);
    status = *status_;
  }
  if (auto persisted = get_persisted_cache_counts()) {
    status["cache_counts"] = *persisted;
  } else if (auto snapshot = get_cached_cache_counts()) {
    status["cache_counts"] = *snapshot;
  }
  return status;
}

// cache_thumbs must hold an integer; cache_previews may be missing (0), but unparseable text there
// discards the whole result.
std::optional<Json> AppState::get_persisted_cache_counts() const {
  if (db_path_.empty()) return std::nullopt;
  auto thumbs_text = index_store::read_app_meta(db_path_, "cache_thumbs");
  if (!thumbs_text) return std::nullopt;
  auto thumbs = parse_integer(*thumbs_text);
  if (!thumbs) return std::nullopt;
  long long previews = 0;
  if (auto previews_text = index_store::read_app_meta(db_path_, "cache_previews")) {
    auto p = parse_integer(*previews_text);
    if (!p) return std::nullopt;
    previews = *p;
  }
  return Json{{"root", ""}, {"exists", true}, {"slow", false}, {"thumbs", *thumbs}, {"previews", previews}};
}

// A ttl of zero or less is never fresh and so always forces a refresh.
bool AppState::snapshot_fresh_locked(double ttl) const {
  return cache_snapshot_ && ttl > 0 && now_seconds() - cache_counted_at_ < ttl;
}

// Only one refresh runs at a time; a call made while one runs returns at once. The roots are read
// after the flag is set, under roots_mutex_ only.
void AppState::start_cache_count_refresh() {
  {
    std::lock_guard lock(cache_count_mutex_);
    if (cache_refreshing_) return;
    cache_refreshing_ = true;
  }
  std::vector<std::string> roots = get_countable_cache_roots();
  // The thread owns a reference to the state and is never joined: counting may hang on an
  // unreachable share, and only this single thread then waits.
  std::shared_ptr<AppState> self = shared_from_this();
  std::thread([self, roots] {
    std::optional<Json> result;
    try {
      result = cache::cache_counts_to_json(self->cache_counter_(roots));
    } catch (const std::exception& e) {
      print_trace("cache count failed", e);
    }
    // A failed count keeps the old snapshot and its time; the flag is cleared either way so a
    // later call can retry.
    std::lock_guard lock(self->cache_count_mutex_);
    if (result) {
      self->cache_snapshot_ = std::make_unique<Json>(std::move(*result));
      self->cache_counted_at_ = now_seconds();
    }
    self->cache_refreshing_ = false;
  }).detach();
}

// Waits up to CACHE_COUNT_BUDGET_SEC, polling every 50 ms, for the refresh it started or found
// running. Any snapshot, even a stale one, is returned when the refresh ends or time runs out;
// without one, the caller gets a placeholder marked slow.
Json AppState::get_cache_counts(double ttl) {
  {
    std::lock_guard lock(cache_count_mutex_);
    if (snapshot_fresh_locked(ttl)) return *cache_snapshot_;
  }
  start_cache_count_refresh();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(CACHE_COUNT_BUDGET_SEC);
  for (;;) {
    {
      std::lock_guard lock(cache_count_mutex_);
      if (!cache_refreshing_ || std::chrono::steady_clock::now() >= deadline) {
        if (cache_snapshot_) return *cache_snapshot_;
        Json p = placeholder_counts();
        p["slow"] = true;
        return p;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Never waits: returns the current snapshot, even if stale, or a placeholder, always marked
// refreshing and also slow when nothing has been counted yet.
Json AppState::get_cache_counts_nonblocking(double ttl) {
  {
    std::lock_guard lock(cache_count_mutex_);
    if (snapshot_fresh_locked(ttl)) return *cache_snapshot_;
  }
  start_cache_count_refresh();
  std::lock_guard lock(cache_count_mutex_);
  Json out = cache_snapshot_ ? *cache_snapshot_ : placeholder_counts();
  out["refreshing"] = true;
  if (!cache_snapshot_) out["slow"] = true;
  return out;
}

std::optional<Json> AppState::get_cached_cache_counts() const {
  std::lock_guard lock(cache_count_mutex_);
  if (!cache_snapshot_) return std::nullopt;
  return *cache_snapshot_;
}

void AppState::invalidate_cache_counts() {
  std::lock_guard lock(cache_count_mutex_);
  cache_snapshot_.reset();
}

// Keeps an existing snapshot current between recounts. Other buckets, non-positive amounts and a
// missing snapshot are ignored, and total is recomputed from both buckets.
void AppState::note_cache_file_created(std::string_view bucket, int amount) {
  if ((bucket != "previews" && bucket != "thumbs") || amount <= 0) return;
  std::lock_guard lock(cache_count_mutex_);
  if (!cache_snapshot_) return;
  Json& s = *cache_snapshot_;
  std::string key(bucket);
  s[key] = s.value(key, 0LL) + amount;
  s["total"] = s.value("previews", 0LL) + s.value("thumbs", 0LL);
}

// The snapshot is keyed by the ordered list of root paths, so another list or order is a miss. On
// a miss every path maps to nullopt and the bool reports a refresh, which starts here unless one
// is already running.
std::pair<std::map<std::string, std::optional<long long>>, bool> AppState::get_index_counts_nonblocking(
    const std::vector<LibraryRoot>& roots) {
  std::vector<std::string> signature;
  for (const auto& r : roots) signature.push_back(r.path);
  std::map<std::string, std::optional<long long>> out;
  {
    std::lock_guard lock(index_count_mutex_);
    if (index_snapshot_ && index_signature_ == signature) {
      for (const auto& [path, count] : *index_snapshot_) out[path] = count;
      return {out, false};
    }
    for (const auto& p : signature) out[p] = std::nullopt;
    if (index_refreshing_) return {out, true};
    index_refreshing_ = true;
  }
  std::shared_ptr<AppState> self = shared_from_this();
  std::thread([self, roots, signature] {
    std::optional<std::map<std::string, long long>> result;
    try {
      // An empty counter goes through the same failure path as a throwing one.
      if (!self->index_counter_) throw RuntimeError("no index counter");
      result = self->index_counter_(roots, self->db_path_);
    } catch (const std::exception& e) {
      print_trace("index count failed", e);
    }
    std::lock_guard lock(self->index_count_mutex_);
    if (result) {
      self->index_snapshot_ = std::move(result);
      // Stored under the signature it was computed for, so a caller with other roots still misses.
      self->index_signature_ = signature;
    }
    self->index_refreshing_ = false;
  }).detach();
  return {out, true};
}

void AppState::invalidate_index_counts() {
  std::lock_guard lock(index_count_mutex_);
  index_snapshot_.reset();
  // The signature is cleared too, so the next lookup misses whatever its roots.
  index_signature_.reset();
}

bool AppState::cache_count_refreshing() const {
  std::lock_guard lock(cache_count_mutex_);
  return cache_refreshing_;
}

bool AppState::index_count_refreshing() const {
  std::lock_guard lock(index_count_mutex_);
  return index_refreshing_;
}

}  // namespace kelo
